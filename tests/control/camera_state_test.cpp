/*
 * Tests the shared camera-state record and the link-activity helpers built on it. One test checks
 * the start values and must run before anything writes the record. The LinkActivity fixture clears
 * the per-link millisecond stamps around each test. Its tests stamp links directly or through
 * link_set_active_time, then check which link link_find_active reports for a window and how
 * link_get_active_link fills a reply. The last test checks the wrapping millisecond tick and the
 * signed difference across its wrap.
 */
#include "control/camera_state.h"
#include "control/link_entity.h"

#include "clock.h"

#include <gtest/gtest.h>

namespace
{

// Runs first in this program (gtest keeps the order of definition): nothing has touched the records yet.
TEST(CameraState, StartValues)
{
    camera_state_t *s = get_camera_state();
    EXPECT_EQ(s->app_log, 0xFF);
    EXPECT_EQ(s->motion_mode, 0xFF);
    EXPECT_EQ(s->mounting_dir, 0xFF);
    EXPECT_EQ(s->last_zoom_ratio, 0xFFFF);
    EXPECT_EQ(s->abs_zoom_reached, 1);
    EXPECT_EQ(s->isp_return_armed, 1);
    EXPECT_EQ(s->hybrid_arm, 1);
    EXPECT_EQ(s->hybrid_step, 1);
    EXPECT_EQ(s->zoom_level, 0);
    EXPECT_EQ(s->notify_code, 0u);
    EXPECT_EQ(s->query_state, 0u);
    for (auto &ms : s->link_active_ms)
        EXPECT_EQ(ms, 0u);
    EXPECT_EQ(get_camera_sdk_state()->auto_start_record, 0);
    EXPECT_EQ(get_ai_mode(), &get_camera_sdk_state()->ai_mode);
    EXPECT_EQ(get_custom_misc_func_state()->seconds, 0u);
    EXPECT_EQ(get_system_tick()->ms, 0u);
    for (unsigned window : {0u, 2000u, 15000u, 65535u})
        EXPECT_EQ(link_find_active(uint16_t(window)), -1) << "no link is active before any command";
}

// Clears every link stamp before and after each test, so a stamp left by one test never makes a
// link active in the next. On teardown it also hands clock_set_ops a null pointer.
class LinkActivity : public ::testing::Test
{
  protected:
    void SetUp() override { reset(); }
    void TearDown() override
    {
        reset();
        clock_set_ops(nullptr);
    }
    static void reset()
    {
        for (auto &ms : get_camera_state()->link_active_ms)
            ms = 0;
    }
    // Puts link index's stamp ms_ago milliseconds before link_get_ms(), the clock the window is
    // measured on. A negative ms_ago puts the stamp in the future.
    static void stamp(int index, int64_t ms_ago)
    {
        get_camera_state()->link_active_ms[index] = link_get_ms() - ms_ago;
    }
};

// The scan reports the lowest index whose stamp lies inside the window. Example: link 0 stamped
// 3000 ms ago is outside a 2000 ms window, so link 1 wins, but it is inside 15000 ms, so link 0
// wins again.
TEST_F(LinkActivity, ScanOrderAndWindow)
{
    link_set_active_time(1);
    EXPECT_EQ(link_find_active(2000), 1);
    link_set_active_time(0);
    EXPECT_EQ(link_find_active(2000), 0) << "link 0 comes first in the scan";
    stamp(0, 3000);
    EXPECT_EQ(link_find_active(2000), 1) << "link 0 left the 2000 ms window";
    EXPECT_EQ(link_find_active(15000), 0);
    stamp(1, 2500);
    link_set_active_time(2);
    EXPECT_EQ(link_find_active(2000), 2);
    // An age of 0 passes a window of 0, so the bound is inclusive.
    EXPECT_EQ(link_find_active(0), 2) << "a zero window still finds a link stamped this millisecond";

    reset();
    link_set_active_time(3);
    link_set_active_time(-1);
    EXPECT_EQ(link_find_active(65535), -1) << "other indices change nothing";
}

TEST_F(LinkActivity, ActiveLinkFillsTheReplyRecord)
{
    link_pack_info reply{};
    reply.prot_type = 7;
    reply.link_id = 9;
    EXPECT_EQ(link_get_active_link(&reply, 2000), 0);
    EXPECT_EQ(reply.prot_type, 7) << "the record stays alone without an active link";
    EXPECT_EQ(reply.link_id, 9);
    link_set_active_time(2);
    EXPECT_EQ(link_get_active_link(&reply, 2000), 1);
    EXPECT_EQ(reply.prot_type, LINK_PROT_SMALL);
    EXPECT_EQ(reply.link_id, 2);
}

// The window parameter is 16 bits wide, so 70000 arrives as 70000 − 65536 = 4464. A stamp 4000 ms
// old is inside that window and one 5000 ms old is outside, yet 65535 still takes the older stamp.
TEST_F(LinkActivity, WindowIsSixteenBits)
{
    int window = 70000; // as a caller may hand it over
    stamp(1, 4000);
    EXPECT_EQ(link_find_active(window), 1) << "70000 is taken as 4464";
    stamp(1, 5000);
    EXPECT_EQ(link_find_active(window), -1);
    EXPECT_EQ(link_find_active(65535), 1);
}

TEST_F(LinkActivity, StampInTheFutureIsInactive)
{
    // A stamp 1000 ms ahead of now counts as no activity, even for the widest window.
    stamp(0, -1000);
    EXPECT_EQ(link_find_active(65535), -1);
}

// Setting the camera's clock (as the time commands do) neither drops nor revives a link.
TEST_F(LinkActivity, WallClockJumpKeepsTheWindow)
{
    struct timeval now = {};
    clock_gettimeofday(&now);
    link_set_active_time(1);
    stamp(2, 2500);
    // Moves the clock back an hour, forward an hour and back a year. Each time, link 1 stays found
    // and link 2, 2500 ms old, stays outside 2000 ms but inside 3000 ms.
    for (long jump : {-3600L, 3600L, -86400L * 365}) {
        struct timeval moved = {now.tv_sec + jump, now.tv_usec};
        ASSERT_EQ(clock_get_ops()->set_time(&moved), 0);
        system_tick_refresh();
        EXPECT_NEAR(double(get_system_tick()->tv_sec), double(moved.tv_sec), 2)
            << "the tick follows the clock";
        EXPECT_EQ(link_find_active(2000), 1) << jump;
        EXPECT_EQ(link_find_active(3000), 1) << jump;
        // With link 1 cleared, only link 2 is left and it is too old. Link 1 is stamped again
        // below for the next jump.
        get_camera_state()->link_active_ms[1] = 0;
        EXPECT_EQ(link_find_active(2000), -1) << "link 2 is not revived by " << jump;
        link_set_active_time(1);
    }
    // Puts the clock back to where it was before the jumps.
    clock_get_ops()->set_time(&now);
}

TEST(SystemTick, MsValueAndWrap)
{
    // The tick is seconds·1000 + µs/1000, taken modulo 2,100,000,000. For example, 2100001 s and
    // 5000 µs give 2100001005 − 2100000000 = 1005, and 4200000 s gives exactly 0.
    EXPECT_EQ(system_tick_ms(2100001, 5000), 1005u);
    EXPECT_EQ(system_tick_ms(2099999, 999999), 2099999999u);
    EXPECT_EQ(system_tick_ms(4200000, 0), 0u);
    const struct {
        uint32_t now, then;
        int32_t diff;
    } cases[] = {
        {1050, 1000, 50},
        {1000, 1050, -50},
        {3, 2099999990u, 13},  // across the wrap to 0
        {2099999990u, 3, -13}, // and back
        {1005, system_tick_ms(2099999, 0), 2005},
    };
    // The difference is signed and taken across the wrap. For example, 3 − 2099999990 is
    // (2100000000 − 2099999990) + 3 = 13, and reversing the operands gives −13.
    for (const auto &c : cases)
        EXPECT_EQ(system_tick_diff(c.now, c.then), c.diff) << c.now << " - " << c.then;
}

} // namespace
