// The library log: one process-wide Log whose messages up to its verbosity go to the log callback and to
// standard output.
#pragma once

#include "mp4_util.h"

#include <cstdarg>
#include <ctime>

namespace mp4v2
{
namespace impl
{

class Log
{
  public:
    Log(MP4LogLevel verbosity = MP4_LOG_ERROR);

    void setVerbosity(MP4LogLevel verbosity);
    MP4LogLevel verbosity() const { return _verbosity; }
    static void setLogCallback(MP4LogCallback callback);

    void errorf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void warningf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void infof(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void verbose1f(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void printf(MP4LogLevel level, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void errorf(const Exception &x);
    // Indented by indent levels of two spaces, for Dump.
    void dump(uint8_t indent, MP4LogLevel level, const char *format, ...)
        __attribute__((format(printf, 4, 5)));

    // Checks "assert failure: (verbosity_ != MP4_LOG_NONE)" (the message's level) and "assert failure:
    // (format)".
    void vprintf(MP4LogLevel verbosity_, const char *format, va_list ap);

  private:
    MP4LogLevel _verbosity;
    static MP4LogCallback callback_;
};

extern Log log;

// The clock the default callback reads the time from: time() until a test puts its own in.
typedef time_t (*LogClock)(time_t *);
void SetLogClock(LogClock clock);

} // namespace impl
} // namespace mp4v2
