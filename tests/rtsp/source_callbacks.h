// Stream callbacks of the media sources for tests that only build a source: the open succeeds, reads give
// nothing, the close succeeds.
#pragma once

#include <cstdint>
#include <sys/time.h>

inline void *open_ok(const char *, void *)
{
    return reinterpret_cast<void *>(1);
}
inline int read_none(void *, uint8_t *, int, struct timeval *, void *)
{
    return 0;
}
inline int close_none(void *, void *)
{
    return 0;
}
