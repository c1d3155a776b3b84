#include "core/wake_signal.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

static std::atomic<uint32_t> g_idle_bound_us{WAKE_SIGNAL_IDLE_BOUND_US};

// The flag word itself is the futex: the kernel puts the waiter to sleep only while it still reads 0, so a
// raise between the waiter's look and its sleep makes the sleep return at once.
static uint32_t *futex_word(wake_signal *s)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex is the flag word");
    return reinterpret_cast<uint32_t *>(&s->raised);
}

void wake_signal_raise(wake_signal *s)
{
    // Both steps sequentially consistent: either the waiter announced itself before this look, and gets
    // woken, or its own look at the flag comes after the raise and it does not sleep.
    if (s->raised.exchange(1) == 0 && s->waiting.load())
        syscall(SYS_futex, futex_word(s), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

int wake_signal_wait(wake_signal *s, uint32_t timeout_us)
{
    if (s->raised.exchange(0)) return 1;
    if (timeout_us == 0) return 0;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_us / 1000000;
    deadline.tv_nsec += long(timeout_us % 1000000) * 1000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
    }
    s->waiting.store(1);
    // Until raised or the deadline passed; a signal handler may cut a sleep short.
    while (s->raised.load() == 0) {
        long ret = syscall(SYS_futex, futex_word(s), FUTEX_WAIT_BITSET_PRIVATE, 0, &deadline, nullptr,
                           FUTEX_BITSET_MATCH_ANY);
        if (ret < 0 && errno != EINTR && errno != EAGAIN) break; // the deadline, or no futex to wait on
    }
    s->waiting.store(0);
    return s->raised.exchange(0) ? 1 : 0;
}

int wake_signal_wait_idle(wake_signal *s)
{
    return wake_signal_wait(s, g_idle_bound_us.load(std::memory_order_relaxed));
}

void wake_signal_set_idle_bound(uint32_t timeout_us)
{
    g_idle_bound_us.store(timeout_us, std::memory_order_relaxed);
}
