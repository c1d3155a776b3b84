// What every part of the MP4 library shares: its exception, checks, memory and the process-wide creation
// time.
#pragma once

#include <mp4v2/mp4v2.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace mp4v2
{
namespace impl
{

// A failure inside the library; the public functions catch it, log it and answer their failure value.
class Exception
{
  public:
    Exception(const std::string &what, const char *file, int line, const char *function);
    std::string msg() const;

    const std::string what;
    const std::string file;
    const int line;
    const std::string function;
};

#define MP4_THROW(message) throw ::mp4v2::impl::Exception((message), __FILE__, __LINE__, __FUNCTION__)
#define ASSERT(expr)                                                                                         \
    do {                                                                                                     \
        if (!(expr)) MP4_THROW("assert failure: (" #expr ")");                                               \
    } while (0)

// printf-style text for exception messages.
std::string MP4Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Allocation that throws "malloc failed" instead of answering null (size 0 answers null).
void *MP4Malloc(size_t size);
void *MP4Realloc(void *p, size_t newSize);
void MP4Free(void *p);

// The creation time of MP4SetAllCreateTime.
uint64_t MP4CreationTime();
// The clock now, in seconds since 1904 as the time fields count.
uint64_t MP4CurrentTime();

} // namespace impl
} // namespace mp4v2
