// A wake-up for a thread that waits for work: writers raise it after they stored something for the thread;
// the thread waits until it was raised or its period ran out, instead of sleeping the whole period.
//
// A raise is kept until the next wait takes it, so one that comes between the thread's look at its queue
// and its wait is never lost: that wait returns at once. Raises that come together wake the thread once.
// Any thread may raise; one thread waits. The lock inside is never held while other locks are taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct wake_signal {
    std::atomic<bool> raised{false};
    std::mutex lock;
    std::condition_variable cond;
};

void wake_signal_raise(wake_signal *s);
// Waits up to timeout_us microseconds for a raise; 1 when one came (and takes it), 0 when the time ran out.
int wake_signal_wait(wake_signal *s, uint32_t timeout_us);
