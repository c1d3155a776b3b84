#include "core/wake_signal.h"

#include <chrono>

void wake_signal_raise(wake_signal *s)
{
    // Already raised: the waiter has a wake-up coming and this one adds nothing, so the common case of a
    // busy writer costs no lock.
    if (s->raised.exchange(true)) return;
    // Taking the lock orders the raise after a waiter's check of the flag, so it cannot slip in between
    // the check and the sleep.
    {
        std::lock_guard<std::mutex> lock(s->lock);
    }
    s->cond.notify_one();
}

int wake_signal_wait(wake_signal *s, uint32_t timeout_us)
{
    std::unique_lock<std::mutex> lock(s->lock);
    s->cond.wait_for(lock, std::chrono::microseconds(timeout_us), [s] { return s->raised.load(); });
    return s->raised.exchange(false) ? 1 : 0;
}
