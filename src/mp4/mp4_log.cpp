/*
 * Implements the process-wide Log and the default log callback. vprintf checks each message's
 * level, passes a copy of the arguments to the installed callback, and then prints the message to
 * standard output. The default callback appends timestamped lines to a log file. It does so only
 * while a marker file named MP4V2LOG exists in the working directory, or when the clock at the
 * first message read at or before OLD_CLOCK_LIMIT; otherwise it closes the file. The C entry
 * points at the end set the callback and the verbosity.
 */
#include "mp4_log.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace mp4v2
{
namespace impl
{

Log log;
// The callback is static, so every Log object shares it, and it is set through the static
// setLogCallback.
MP4LogCallback Log::callback_ = MP4DefaultLogCallback;

Log::Log(MP4LogLevel verbosity) : _verbosity(verbosity) {}

void Log::setVerbosity(MP4LogLevel verbosity)
{
    _verbosity = verbosity;
}

void Log::setLogCallback(MP4LogCallback callback)
{
    callback_ = callback;
}

// Each variadic front end expands this to hand its arguments to vprintf at a fixed level. It needs
// a parameter named format in scope.
#define LOG_FORWARD(level)                                                                                   \
    va_list ap;                                                                                              \
    va_start(ap, format);                                                                                    \
    vprintf(level, format, ap);                                                                              \
    va_end(ap)

void Log::errorf(const char *format, ...)
{
    LOG_FORWARD(MP4_LOG_ERROR);
}

void Log::warningf(const char *format, ...)
{
    LOG_FORWARD(MP4_LOG_WARNING);
}

void Log::infof(const char *format, ...)
{
    LOG_FORWARD(MP4_LOG_INFO);
}

void Log::verbose1f(const char *format, ...)
{
    LOG_FORWARD(MP4_LOG_VERBOSE1);
}

void Log::printf(MP4LogLevel level, const char *format, ...)
{
    LOG_FORWARD(level);
}

void Log::errorf(const Exception &x)
{
    // The message is passed through "%s", so any % in it prints as text instead of being taken as
    // a conversion.
    errorf("%s", x.msg().c_str());
}

void Log::dump(uint8_t indent, MP4LogLevel level, const char *format, ...)
{
    // The level is checked here, before the indented format string is built, and vprintf checks it
    // again.
    if (level > _verbosity) return;
    va_list ap;
    va_start(ap, format);
    // Two spaces per level go in front of the format itself; for example, indent 3 gives six
    // spaces before the text.
    std::string indented = std::string(size_t(indent) * 2, ' ') + format;
    vprintf(level, indented.c_str(), ap);
    va_end(ap);
}

void Log::vprintf(MP4LogLevel verbosity_, const char *format, va_list ap)
{
    ASSERT(verbosity_ != MP4_LOG_NONE);
    ASSERT(format);
    // Levels greater than the verbosity are dropped, so at MP4_LOG_ERROR only levels up to that
    // value pass.
    if (verbosity_ > this->_verbosity) return;
    if (callback_) {
        va_list copy;
        // The callback gets its own copy of the list, because using up ap there would leave
        // nothing for vfprintf below.
        va_copy(copy, ap);
        callback_(verbosity_, format, copy);
        va_end(copy);
    }
    ::vfprintf(stdout, format, ap);
    ::fprintf(stdout, "\n");
}

} // namespace impl
} // namespace mp4v2

namespace mp4v2
{
namespace impl
{
// The clock defaults to time().
static LogClock g_clock = time;

void SetLogClock(LogClock clock)
{
    // A null clock brings back time().
    g_clock = clock ? clock : time;
}
} // namespace impl
} // namespace mp4v2

// State of the default callback: the log file stays open between messages.
static FILE *g_logFile;
static bool g_firstMessage = true;
static bool g_marker;
static bool g_oldClock;

// At or before this moment (2015-07-31 15:59:59 UTC) the clock was never set: such a device logs always.
static const time_t OLD_CLOCK_LIMIT = 1438358399;
static const off_t LOG_FILE_LIMIT = 0x80000;
static const char LOG_FILE[] = "log/mp4v2.log";

extern "C" void MP4DefaultLogCallback(MP4LogLevel loglevel, const char *fmt, va_list ap)
{
    if (!fmt) return;
    // The marker is checked on every message, so creating or removing it turns file logging on or
    // off while running.
    g_marker = access("MP4V2LOG", F_OK) == 0;
    if (g_firstMessage) {
        g_firstMessage = false;
        // The clock is checked only at the first message, so g_oldClock cannot change afterwards.
        if (mp4v2::impl::g_clock(nullptr) <= OLD_CLOCK_LIMIT) g_oldClock = true;
    }
    if (!g_marker && !g_oldClock) {
        // When logging is off the file is closed, and a later message reopens it.
        if (g_logFile) {
            fclose(g_logFile);
            g_logFile = nullptr;
        }
        return;
    }
    if (!g_logFile) {
        g_logFile = fopen(LOG_FILE, "a+");
        // If the log file cannot be opened, the message is dropped.
        if (!g_logFile) return;
    }
    struct stat st;
    // Once the file reaches LOG_FILE_LIMIT bytes, it is emptied in place and writing starts again
    // at its beginning.
    if (stat(LOG_FILE, &st) == 0 && st.st_size >= LOG_FILE_LIMIT) {
        if (ftruncate(fileno(g_logFile), 0) != 0) perror("ftruncate error!");
        fseek(g_logFile, 0, SEEK_SET);
    }
    time_t now = mp4v2::impl::g_clock(nullptr);
    struct tm tm;
    // localtime_r fills the caller's struct, so no shared static result is used.
    localtime_r(&now, &tm);
    fprintf(g_logFile, "[%04d/%02d/%02d %02d:%02d:%02d]", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
            tm.tm_hour, tm.tm_min, tm.tm_sec);
    vfprintf(g_logFile, fmt, ap);
    fputc('\n', g_logFile);
    // Each line is flushed at once, so the file holds every message even if the process ends
    // without closing it.
    fflush(g_logFile);
}

// Null is stored as given; vprintf then prints only to standard output.
extern "C" void MP4SetLogCallback(MP4LogCallback cb_func)
{
    mp4v2::impl::Log::setLogCallback(cb_func);
}

extern "C" MP4LogLevel MP4LogGetLevel(void)
{
    return mp4v2::impl::log.verbosity();
}

extern "C" void MP4LogSetLevel(MP4LogLevel verbosity)
{
    mp4v2::impl::log.setVerbosity(verbosity);
}
