/*
 * Holds the library's exception, formatting, throwing allocation and the creation time shared by
 * all files.
 */
#include "mp4_util.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace mp4v2
{
namespace impl
{

// Zero until MP4SetAllCreateTime sets it; every modification time written takes this value.
static uint64_t g_createTime;

Exception::Exception(const std::string &what, const char *file, int line, const char *function)
    : what(what), file(file), line(line), function(function)
{
}

std::string Exception::msg() const
{
    return function + ": " + what;
}

std::string MP4Format(const char *format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    // Longer messages are cut to 511 characters.
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    return text;
}

void *MP4Malloc(size_t size)
{
    // Size 0 answers null without allocating.
    if (size == 0) return nullptr;
    void *p = malloc(size);
    if (!p) MP4_THROW("malloc failed");
    return p;
}

void *MP4Realloc(void *p, size_t newSize)
{
    // Reallocating to size 0 may answer null without throwing.
    if (!p && newSize == 0) return nullptr;
    void *n = realloc(p, newSize);
    if (!n && newSize) MP4_THROW("malloc failed");
    return n;
}

void MP4Free(void *p)
{
    free(p);
}

uint64_t MP4CreationTime()
{
    return g_createTime;
}

uint64_t MP4CurrentTime()
{
    // 66 years and 17 leap days between 1904 and 1970.
    return uint64_t(time(nullptr)) + 2082844800u;
}

} // namespace impl
} // namespace mp4v2

extern "C" void MP4SetAllCreateTime(uint64_t time)
{
    mp4v2::impl::g_createTime = time;
}

extern "C" uint64_t MP4GetAllCreateTime(void)
{
    return mp4v2::impl::g_createTime;
}
