// Host clock: the program's time of day is the machine's clock plus an offset that "setting the clock"
// changes, so a test or a host run never changes the machine's clock.
#include "clock.h"

#include "core/log.h"

#include <atomic>
#include <cstdint>

static std::atomic<int64_t> g_offset_us{0};

static int64_t machine_us(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

static int host_get_time(struct timeval *tv)
{
    int64_t us = machine_us() + g_offset_us.load(std::memory_order_relaxed);
    tv->tv_sec = (time_t)(us / 1000000);
    tv->tv_usec = (suseconds_t)(us % 1000000);
    if (tv->tv_usec < 0) {
        tv->tv_sec -= 1;
        tv->tv_usec += 1000000;
    }
    return 0;
}

static int host_set_time(const struct timeval *tv)
{
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000) return -1;
    g_offset_us.store((int64_t)tv->tv_sec * 1000000 + tv->tv_usec - machine_us(), std::memory_order_relaxed);
    return 0;
}

// A shell command could set the machine's clock: the host never runs one for the clock.
static int host_run_command(const char *command)
{
    LOG_WARN("host clock: not running [%s]\n", command ? command : "");
    return -1;
}

const clock_ops clock_host_ops = {host_get_time, host_set_time, host_run_command};

const clock_ops *clock_default_ops(void)
{
    return &clock_host_ops;
}
