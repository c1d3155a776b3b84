// Drives the MP4 library's log in a fresh process (its state lives for the process): each argument is one
// step, run in order in the working directory.
//   error:TEXT, info:TEXT   a message at that level
//   level:N                 MP4LogSetLevel(N)
//   callback                a callback of its own that prints "callback: TEXT"
//   marker+, marker-        creates or removes the file "MP4V2LOG"
// MP4_LOG_CLOCK (environment) fixes the clock the log reads, in seconds since 1970.
#include "mp4_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include "core/program_usage.h"

static time_t g_fixed;

static time_t fixed_clock(time_t *t)
{
    if (t) *t = g_fixed;
    return g_fixed;
}

static void own_callback(MP4LogLevel, const char *fmt, va_list ap)
{
    printf("callback: ");
    vprintf(fmt, ap);
    printf("\n");
}

static bool known_step(const char *a)
{
    for (const char *prefix : {"error:", "info:", "level:"})
        if (!strncmp(a, prefix, strlen(prefix))) return true;
    return !strcmp(a, "callback") || !strcmp(a, "marker+") || !strcmp(a, "marker-");
}

int main(int argc, char **argv)
{
    const char usage[] =
        "usage: mp4_log_tool STEP...\nSteps of the MP4 library's log, in order, in the working "
        "folder: error:TEXT, info:TEXT, level:N,\ncallback, marker+, marker-.\n";
    if (program_usage(argc, argv, usage)) return 0;
    for (int i = 1; i < argc; i++)
        if (!known_step(argv[i])) return program_refuse(usage, argv[i]);
    const char *c = getenv("MP4_LOG_CLOCK");
    if (c && *c) {
        g_fixed = time_t(strtoll(c, nullptr, 10));
        mp4v2::impl::SetLogClock(fixed_clock);
    }
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strncmp(a, "error:", 6)) {
            mp4v2::impl::log.errorf("%s", a + 6);
        } else if (!strncmp(a, "info:", 5)) {
            mp4v2::impl::log.infof("%s", a + 5);
        } else if (!strncmp(a, "level:", 6)) {
            MP4LogSetLevel(MP4LogLevel(atoi(a + 6)));
        } else if (!strcmp(a, "callback")) {
            MP4SetLogCallback(own_callback);
        } else if (!strcmp(a, "marker+")) {
            fclose(fopen("MP4V2LOG", "w"));
        } else if (!strcmp(a, "marker-")) {
            unlink("MP4V2LOG");
        }
        fflush(stdout);
    }
    return 0;
}
