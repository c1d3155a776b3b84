// Named worker threads: names and lookups, the timer rules on a clock stepped by hand (periodic with the
// callback's time taken off, one-shot, new timeouts only on the next start, the reset flag, a zero timeout,
// the millisecond wrap), data events, the private buffer's parts, and closing while others send.
#include "../e2e/process.h"
#include "core/tem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// The hand-stepped clock: its time moves only when a test or a callback moves it. The timed wait waits on
// the real condition for 1 ms at most, so a signal still wakes the worker at once, and then returns as an
// early wake-up (a real timed wait that timed out may have taken a signal with it). A step of the clock is
// therefore always first seen after such a wake-up, as when an event wakes the worker past its deadline:
// the timer must fire all the same.
std::atomic<int64_t> g_fake_ms{1000};

// A test's step of the clock is taken by the worker as it begins a wait, as time passes for a real worker
// while it waits. Made by the test thread at once, a step could land between two reads of one pass, which
// then looks as long as the step, and the worker rightly arms the timer a whole period on. Steps inside a
// pass are made on purpose only: by the callbacks (the time they take) and by g_step_after_read.
std::atomic<int64_t> g_next_ms{-1}; // none
std::atomic<int> g_waits{0};        // timed waits the worker has begun

// When the worker reads this time outside its wait, the clock moves 1 ms on just after: a step of the
// clock between two reads of one pass.
std::atomic<int64_t> g_step_after_read{0};

void to_timespec(int64_t ms, struct timespec *ts)
{
    ts->tv_sec = time_t(ms / 1000);
    ts->tv_nsec = long(ms % 1000) * 1000000L;
}

void fake_now(struct timespec *ts)
{
    const int64_t ms = g_fake_ms.load();
    int64_t step_at = ms;
    if (g_step_after_read.compare_exchange_strong(step_at, 0)) g_fake_ms = ms + 1;
    to_timespec(ms, ts);
}

int fake_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *deadline)
{
    g_waits++; // first: a test that sees its step taken has seen this wait counted
    const int64_t next = g_next_ms.exchange(-1);
    if (next >= 0) g_fake_ms = next;
    struct timespec now;
    to_timespec(g_fake_ms.load(), &now);
    if (now.tv_sec > deadline->tv_sec ||
        (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec)) {
        // Let senders in, as the real wait does: the worker holds its mutex everywhere else.
        pthread_mutex_unlock(mutex);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        pthread_mutex_lock(mutex);
        return ETIMEDOUT;
    }
    struct timespec slice;
    clock_gettime(CLOCK_MONOTONIC, &slice);
    slice.tv_nsec += 1000000L;
    if (slice.tv_nsec > 999999999L) {
        slice.tv_sec++;
        slice.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(cond, mutex, &slice);
    return 0;
}

const tem_clock_ops fake_clock = {fake_now, fake_timedwait};

// What the callbacks saw.
std::atomic<int> g_fires{0};
std::atomic<int64_t> g_fire_ms[16];
std::atomic<int64_t> g_callback_ms{0};      // time each timeout callback spends
std::atomic<int64_t> g_data_callback_ms{0}; // time each data callback spends
std::atomic<int> g_data_events{0};
std::mutex g_data_lock;
std::vector<std::string> g_data_seen;
void *g_data_ptr;

// The clock moves on before the fire is counted: a test that sees the count steps the clock only after.
void on_timeout(void *, uint32_t)
{
    const int n = g_fires.load(); // one worker writes it
    const int64_t at = g_fake_ms.fetch_add(g_callback_ms.load());
    if (n < 16) g_fire_ms[n] = at;
    g_fires.store(n + 1);
}

void on_data(void *buf, uint32_t buf_size, void *data, uint32_t size)
{
    std::lock_guard<std::mutex> lock(g_data_lock);
    g_data_ptr = data;
    g_fake_ms += g_data_callback_ms.load();
    if (size) g_data_seen.emplace_back(static_cast<char *>(data), size);
    g_data_events++;
}

bool eventually(const std::function<bool()> &cond)
{
    return poll_until(cond, 5000, 1);
}

// Moves the clock to ms at the worker's next wait, then waits for the fire count to reach fires; where no
// fire is due, for a pass that has seen the new time (a fire in it ends the wait too). Only for a running
// timer: with the timer off the worker waits untimed and takes no step.
void step_to(int64_t ms, int fires)
{
    const int before = g_fires.load();
    g_next_ms = ms;
    ASSERT_TRUE(eventually([] { return g_next_ms.load() < 0; })) << "no timed wait took the step to " << ms;
    const int taken = g_waits.load();
    if (fires > before)
        ASSERT_TRUE(eventually([&] { return g_fires.load() >= fires; })) << "at " << ms << " ms";
    else
        ASSERT_TRUE(eventually([&] { return g_fires.load() > before || g_waits.load() > taken; }))
            << "no pass after the step to " << ms << " ms";
    ASSERT_EQ(g_fires.load(), fires) << "at " << ms << " ms";
}

class Tem : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        tem_set_clock(&fake_clock);
        g_fake_ms = 1000;
        g_fires = 0;
        g_step_after_read = 0;
        g_next_ms = -1;
        g_callback_ms = 0;
        g_data_callback_ms = 0;
        g_data_events = 0;
        g_data_seen.clear();
        memset(&attr, 0, sizeof(attr));
        pthread_attr_init(&attr.thread_attr);
        attr.timeout = 500;
        attr.timeout_cb = on_timeout;
        attr.data_cb = on_data;
    }
    void TearDown() override
    {
        TemClose("w");
        pthread_attr_destroy(&attr.thread_attr);
        tem_set_clock(nullptr);
    }
    // Sends an event and waits until the worker has taken it, so the next step of the clock is seen after.
    void settle(void)
    {
        const int before = g_data_events.load();
        ASSERT_EQ(TemSend("w", nullptr, 0), 1);
        ASSERT_TRUE(eventually([&] { return g_data_events.load() > before; }));
    }
    // With the timer off no wait takes a step: the clock moves at once and an event makes the worker read it.
    void step_with_the_timer_off(int64_t ms, int fires)
    {
        g_fake_ms = ms;
        settle();
        ASSERT_EQ(g_fires.load(), fires) << "at " << ms << " ms";
    }
    TemAttr attr;
};

TEST_F(Tem, NamesAndLookups)
{
    const std::string long_name(300, 'n');
    struct {
        const char *what;
        std::function<int()> call;
        const char *line;
    } cases[] = {
        {"stop on a name never opened", [] { return TemStopTimer("venc_getdata_chn0"); },
         "Not found compaired list: venc_getdata_chn0\n"},
        {"NULL name", [] { return TemSend(nullptr, nullptr, 0); }, "pStr is NULL!!!\n"},
        {"NULL attributes", [] { return TemOpen("x", nullptr); }, "pStr or pUserData is NULL!!!\n"},
        {"NULL buffer", [] { return TemGetBuf("w", nullptr); }, "pStr or pBufferData is NULL!!!\n"},
        {"second open of a name in use", [&] { return TemOpen("w", &attr); }, "List exist: w !!!\n"},
        {"names match exactly", [] { return TemStartTimer("w "); }, "Not found compaired list: w \n"},
        {"close of an unknown name", [] { return TemClose("nobody"); }, "Not found compaired list: nobody\n"},
    };
    ASSERT_EQ(TemOpen("w", &attr), 1);
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.what;
    }
    // The first worker is unaffected by the refused second open.
    ASSERT_EQ(TemSend("w", (void *)"abc", 3), 1);
    EXPECT_TRUE(eventually([] { return g_data_events.load() == 1; }));

    for (const char *name : {"", long_name.c_str()}) {
        EXPECT_EQ(TemOpen(name, &attr), 1) << strlen(name);
        EXPECT_EQ(TemStartTimer(name), 1);
        EXPECT_EQ(TemClose(name), 1);
        EXPECT_EQ(TemStopTimer(name), 0) << "gone after close";
    }
}

// Two openers of one name at once: exactly one wins.
TEST_F(Tem, ConcurrentOpenOfOneName)
{
    for (int round = 0; round < 20; round++) {
        std::atomic<int> wins{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&] { wins += TemOpen("w", &attr); });
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(wins.load(), 1);
        EXPECT_EQ(TemClose("w"), 1);
    }
}

TEST_F(Tem, FailedThreadStartLeavesNothing)
{
    // A stack no machine can give: the thread cannot start.
    ASSERT_EQ(pthread_attr_setstacksize(&attr.thread_attr, size_t(1) << 46), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(TemOpen("w", &attr), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[PTHREAD]"), std::string::npos);
    EXPECT_EQ(TemClose("w"), 0);
}

// A 500 ms period whose callback takes 100 ms fires every 500 ms, counted from expiry to expiry.
TEST_F(Tem, PeriodicTimerKeepsItsRhythm)
{
    g_callback_ms = 100;
    ASSERT_EQ(TemOpen("w", &attr), 1);
    ASSERT_EQ(TemStartTimer("w"), 1);
    settle(); // the timer is armed at 1000
    step_to(1499, 0);
    step_to(1500, 1);
    step_to(1999, 1);
    step_to(2000, 2);
    // A data event between expiries does not push the deadline out.
    settle();
    step_to(2500, 3);
    EXPECT_EQ(g_fire_ms[2].load(), 2500);
    ASSERT_EQ(TemStopTimer("w"), 1);
    settle();
    step_with_the_timer_off(5000, 3);
}

// The clock passes the deadline between the pass's first read and the next: the fire's own start, not
// the earlier read, sets the next deadline.
TEST_F(Tem, ClockStepMidPassKeepsTheRhythm)
{
    g_callback_ms = 100;
    ASSERT_EQ(TemOpen("w", &attr), 1);
    ASSERT_EQ(TemStartTimer("w"), 1);
    settle(); // the timer is armed at 1000
    g_step_after_read = 1499;
    step_to(1499, 1);
    EXPECT_EQ(g_fire_ms[0].load(), 1500);
    step_to(1999, 1);
    step_to(2000, 2);
}

// The millisecond counter wraps after 2^32 ms; the time spent in a callback is still taken off right.
TEST_F(Tem, PeriodAcrossTheMillisecondWrap)
{
    const int64_t wrap = int64_t(1) << 32;
    g_fake_ms = wrap - 550;
    g_callback_ms = 100;
    ASSERT_EQ(TemOpen("w", &attr), 1);
    ASSERT_EQ(TemStartTimer("w"), 1);
    settle();
    step_to(wrap - 50, 1); // the callback runs from wrap - 50 to wrap + 50
    step_to(wrap + 449, 1);
    step_to(wrap + 450, 2);
}

TEST_F(Tem, OneShotFiresOnce)
{
    attr.timeout = 200;
    ASSERT_EQ(TemOpen("w", &attr), 1);
    ASSERT_EQ(TemOneShot("w"), 1);
    settle();
    step_to(1199, 0);
    step_to(1200, 1);
    step_with_the_timer_off(3000, 1);
}

// A deadline that passes while a data callback runs still fires; it is not re-armed unfired.
TEST_F(Tem, DeadlinePassingInADataCallbackStillFires)
{
    ASSERT_EQ(TemOpen("w", &attr), 1);
    ASSERT_EQ(TemStartTimer("w"), 1);
    settle(); // armed at 1000 for 1500
    g_data_callback_ms = 600;
    settle(); // the callback takes the clock to 1600
    g_data_callback_ms = 0;
    step_to(1600, 1);
    EXPECT_EQ(g_fire_ms[0].load(), 1600);
}

TEST_F(Tem, NewTimeoutOnlyFromTheNextStart)
{
    ASSERT_EQ(TemOpen("w", &attr), 1);
    ASSERT_EQ(TemStartTimer("w"), 1);
    settle();
    step_to(1500, 1);
    ASSERT_EQ(TemSetTimer("w", 200, 0), 1);
    settle();
    step_to(1800, 1);
    step_to(2000, 2); // still the old period
    // The new period starts once the deadline already set has passed.
    ASSERT_EQ(TemStartTimer("w"), 1);
    settle();
    step_to(2499, 2);
    step_to(2500, 3);
    step_to(2699, 3);
    step_to(2700, 4);
    ASSERT_EQ(TemSetTimer("w", 0, 0), 1); // a zero timeout keeps the stored one
    ASSERT_EQ(TemStartTimer("w"), 1);
    settle();
    step_to(2900, 5);
}

// With the reset flag every event restarts the timeout: steady events keep it from firing.
TEST_F(Tem, ResetFlagHoldsTheTimeoutOff)
{
    attr.reset = 1;
    ASSERT_EQ(TemOpen("w", &attr), 1);
    ASSERT_EQ(TemStartTimer("w"), 1);
    settle();
    for (int64_t t = 1300; t <= 3100; t += 300) {
        step_to(t, 0);
        settle();
    }
    step_to(3599, 0);
    step_to(3600, 1);
}

TEST_F(Tem, ZeroTimeoutFiresEveryPass)
{
    attr.timeout = 0;
    ASSERT_EQ(TemOpen("w", &attr), 1);
    ASSERT_EQ(TemStartTimer("w"), 1);
    EXPECT_TRUE(eventually([] { return g_fires.load() > 50; }));
    ASSERT_EQ(TemStopTimer("w"), 1);
}

TEST_F(Tem, DataEventsCopyOrPassThePointer)
{
    ASSERT_EQ(TemOpen("w", &attr), 1);
    char text[] = "hello";
    ASSERT_EQ(TemSend("w", text, 5), 1);
    text[0] = 'J'; // the worker has its own copy
    ASSERT_TRUE(eventually([] { return g_data_events.load() == 1; }));
    {
        std::lock_guard<std::mutex> lock(g_data_lock);
        EXPECT_NE(g_data_ptr, (void *)text);
    }
    ASSERT_EQ(TemSend("w", text, 0), 1);
    ASSERT_TRUE(eventually([] { return g_data_events.load() == 2; }));
    std::lock_guard<std::mutex> lock(g_data_lock);
    EXPECT_EQ(g_data_ptr, (void *)text) << "size 0 hands the caller's pointer on";
    ASSERT_EQ(g_data_seen.size(), 1u);
    EXPECT_EQ(g_data_seen[0], "hello");
    EXPECT_EQ(TemSend("w", nullptr, 4), 0) << "no bytes to copy";
}

// The private buffer: whole copies, and parts checked against the buffer as offset and length.
TEST_F(Tem, BufferParts)
{
    uint8_t initial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    attr.buf = initial;
    attr.buf_size = sizeof(initial);
    ASSERT_EQ(TemOpen("w", &attr), 1);
    initial[0] = 99; // the worker keeps its own copy

    uint8_t image[8];
    ASSERT_EQ(TemGetBuf("w", image), 1);
    EXPECT_EQ(image[0], 1);

    struct {
        const char *what;
        intptr_t offset;
        uint32_t length;
        bool copied;
    } cases[] = {
        {"inside", 2, 3, true},
        {"up to the end", 6, 2, true},
        {"empty part at the end", 8, 0, false}, // a zero length is refused before the lookup
        {"past the end", 6, 3, false},
        {"starting at the end", 8, 1, false},
        {"before the base", -1, 2, false},
        {"length overflowing with the offset", 4, 0xFFFFFFFDu, false},
    };
    uint8_t big[32] = {};
    uint8_t *base = big + 8;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t fill[4] = {0xA0, 0xA1, 0xA2, 0xA3};
        uint8_t before[8], after[8];
        ASSERT_EQ(TemGetBuf("w", before), 1);
        memcpy(base + c.offset, fill, std::min<size_t>(c.length, sizeof(fill)));
        testing::internal::CaptureStdout();
        const int ret = TemSetPartBuf("w", base, base + c.offset, c.length);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(TemGetBuf("w", after), 1);
        if (c.length == 0) {
            EXPECT_EQ(ret, 0);
        } else {
            EXPECT_EQ(ret, 1) << "found, copied or not";
            EXPECT_EQ(out.empty(), c.copied) << out;
        }
        if (c.copied) {
            EXPECT_EQ(memcmp(after + c.offset, fill, c.length), 0);
            EXPECT_EQ(TemGetPartBuf("w", base, base + c.offset, c.length), 1);
            EXPECT_EQ(memcmp(base + c.offset, fill, c.length), 0);
        } else {
            EXPECT_EQ(memcmp(before, after, 8), 0) << "nothing copied";
            testing::internal::CaptureStdout();
            if (c.length) {
                EXPECT_EQ(TemGetPartBuf("w", base, base + c.offset, c.length), 1);
            }
            EXPECT_EQ(testing::internal::GetCapturedStdout().empty(), c.length == 0);
        }
    }
    uint8_t fresh[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    ASSERT_EQ(TemSetBuf("w", fresh), 1);
    ASSERT_EQ(TemGetBuf("w", image), 1);
    EXPECT_EQ(memcmp(image, fresh, 8), 0);
}

// Senders keep sending while the worker closes: every send is taken or refused, none writes into a freed
// worker (ASan, TSan), and the copies still queued at the close are freed (LeakSanitizer).
TEST_F(Tem, CloseWhileOthersSend)
{
    tem_set_clock(nullptr);
    testing::internal::CaptureStdout(); // the not-found lines of sends after the close
    for (int round = 0; round < 10; round++) {
        ASSERT_EQ(TemOpen("w", &attr), 1);
        std::atomic<bool> go{true};
        std::vector<std::thread> senders;
        for (int t = 0; t < 3; t++)
            senders.emplace_back([&] {
                uint8_t payload[16] = {};
                while (go.load()) {
                    TemSend("w", payload, sizeof(payload));
                    TemStartTimer("w");
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(TemClose("w"), 1);
        go = false;
        for (auto &t : senders)
            t.join();
    }
    testing::internal::GetCapturedStdout();
}

} // namespace
