#include "core/wake_signal.h"

#include <gtest/gtest.h>

#include <atomic>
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

// A waiter that looks at its queue, finds it empty and then waits must see every item stored after the
// look: the raise between look and wait is not lost. The waits are long, so only a lost raise could stall
// the run, and every item must arrive.
TEST(WakeSignal, AWaiterMissesNoWriteBetweenItsLookAndItsWait)
{
    wake_signal s;
    std::atomic<int> stored{0};
    const int items = 20000;
    std::thread writer([&] {
        for (int i = 0; i < items; i++) {
            stored.fetch_add(1);
            wake_signal_raise(&s);
            if (i % 64 == 0) std::this_thread::yield();
        }
    });
    int taken = 0, timeouts = 0;
    while (taken < items) {
        int now = stored.load();
        if (now > taken) {
            taken = now;
            continue;
        }
        if (!wake_signal_wait(&s, 5000000)) timeouts++;
    }
    writer.join();
    EXPECT_EQ(timeouts, 0);
}

} // namespace
