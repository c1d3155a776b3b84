#include "core/wake_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

// A raise is kept for the next wait, and raises that come together count once.
TEST(WakeSignal, ARaiseIsKeptForTheNextWaitAndRaisesCoalesce)
{
    wake_signal s;
    EXPECT_EQ(wake_signal_wait(&s, 0), 0);
    EXPECT_EQ(wake_signal_wait(&s, 1000), 0); // the time runs out without a raise
    wake_signal_raise(&s);
    wake_signal_raise(&s);
    EXPECT_EQ(wake_signal_wait(&s, 0), 1);
    EXPECT_EQ(wake_signal_wait(&s, 0), 0);
}

// Items handed over one at a time, each stored and raised while the waiter may be looking at its queue,
// about to sleep or asleep: every raise must wake it. A wake takes microseconds; a wait that runs on to
// its 5 s deadline means a raise was lost.
TEST(WakeSignal, EveryRaiseWakesTheWaitingThread)
{
    wake_signal s;
    std::atomic<int> stored{0}, taken{0};
    const int items = 2000;
    std::thread writer([&] {
        for (int i = 1; i <= items; i++) {
            while (taken.load() < i - 1)
                std::this_thread::yield();
            stored.store(i);
            wake_signal_raise(&s);
        }
    });
    int lost_at = -1;
    for (int seen = 0; seen < items && lost_at < 0;) {
        if (stored.load() > seen) {
            seen = stored.load();
            taken.store(seen);
            continue;
        }
        auto begun = std::chrono::steady_clock::now();
        wake_signal_wait(&s, 5000000);
        if (std::chrono::steady_clock::now() - begun > std::chrono::seconds(4)) lost_at = seen;
    }
    taken.store(items); // lets the writer finish after a loss
    writer.join();
    EXPECT_EQ(lost_at, -1);
}

} // namespace
