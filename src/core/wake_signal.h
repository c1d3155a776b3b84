// A wake-up for a thread that waits for work: writers raise it after they stored something for the thread;
// the thread waits until it was raised or its time ran out, instead of sleeping a whole poll period.
//
// A raise is kept until the next wait takes it, so one that comes between the thread's look at its queue
// and its wait is never lost: that wait returns at once. Raises that come together wake the thread once.
// Any thread may raise; one thread waits. A raise while nobody waits costs no system call. The record holds
// only atomic words and needs no clean-up: threads may still wait on it while the process exits.
#pragma once

#include <atomic>
#include <cstdint>

struct wake_signal {
    std::atomic<uint32_t> raised{0};
    std::atomic<uint32_t> waiting{0};
};

void wake_signal_raise(wake_signal *s);
// Waits up to timeout_us microseconds for a raise; 1 when one came (and takes it), 0 when the time ran out.
int wake_signal_wait(wake_signal *s, uint32_t timeout_us);
// The wait of a thread that has nothing to do until a raise comes. Its bound, a second, is a safety net,
// not a period (each idle thread wakes once a second at rest); tests set it far longer, so that a raise
// that a writer forgot shows as a stall.
const uint32_t WAKE_SIGNAL_IDLE_BOUND_US = 1000000;
int wake_signal_wait_idle(wake_signal *s);
void wake_signal_set_idle_bound(uint32_t timeout_us);
