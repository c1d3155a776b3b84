/*
 * Routes time-of-day reads through a replaceable back-end: an atomic pointer that clock_set_ops
 * sets, falling back to the build's default when null; the camera's back-end wraps gettimeofday,
 * settimeofday and Command_System.
 */
#include "clock.h"

#include "core/command_system.h"

#include <atomic>

// Defined by the build's platform folder: the back-end used unless a test replaces it.
const clock_ops *clock_default_ops(void);

static int system_get_time(struct timeval *tv)
{
    return gettimeofday(tv, nullptr);
}
static int system_set_time(const struct timeval *tv)
{
    return settimeofday(tv, nullptr);
}

const clock_ops clock_system_ops = {system_get_time, system_set_time, Command_System};

// Null selects clock_default_ops; the release store and acquire load pair so a reader sees the
// table a setter published.
static std::atomic<const clock_ops *> g_ops{nullptr};

const clock_ops *clock_get_ops(void)
{
    const clock_ops *ops = g_ops.load(std::memory_order_acquire);
    return ops ? ops : clock_default_ops();
}

void clock_set_ops(const clock_ops *ops)
{
    g_ops.store(ops, std::memory_order_release);
}

int clock_gettimeofday(struct timeval *tv)
{
    return clock_get_ops()->get_time(tv);
}

time_t clock_time(void)
{
    struct timeval tv;
    // A failed read answers (time_t)-1, the same failure value time() uses.
    if (clock_gettimeofday(&tv) != 0) return (time_t)-1;
    return tv.tv_sec;
}
