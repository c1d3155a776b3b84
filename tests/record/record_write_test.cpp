// Record writer state: the SD presence check, the record status, the writer thread and the read helper.
#include "../e2e/process.h"
#include "../temp_root.h"
#include "control/camera_state.h"
#include "core/wake_signal.h"
#include "record/record_write.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

std::atomic<int> g_running{0};
std::atomic<int> g_stops{0};
std::atomic<bool> g_slow_close{false}; // the stop waits while this is set, like a slow file close
int fake_running(void)
{
    return g_running.load();
}
int fake_stop(void)
{
    while (g_slow_close)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_stops++;
    g_running = 0;
    record_write_request_stop();
    return 0;
}
const record_recorder_ops fake_recorder = {fake_running, fake_stop};

class RecordWrite : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        mkdir(temp_path("/dev").c_str(), 0755);
        temp_write("/dev/mmcblk0p1", "vfat\n");
        g_running = 0;
        g_stops = 0;
        g_slow_close = false;
        record_set_recorder(&fake_recorder);
        // Without a recording the writer thread waits for its work to be announced; a long safety net
        // makes an announcement that is missing show as a stall.
        wake_signal_set_idle_bound(60000000);
    }
    void TearDown() override
    {
        record_set_recorder(nullptr);
        record_video_data_write_deinit();
        record_write_get_state()->stop_pending = 0;
        wake_signal_set_idle_bound(WAKE_SIGNAL_IDLE_BOUND_US);
    }
};

bool eventually(const std::function<bool()> &done)
{
    return poll_until(done, 5000, 1);
}

TEST_F(RecordWrite, CardCheckFollowsTheDeviceNodeAndStopsARecording)
{
    ASSERT_EQ(record_video_data_write_init(), 0);
    camera_sdk_state_t *sdk = get_camera_sdk_state();
    record_sd_card_detect();
    EXPECT_EQ(sdk->cur_sd_insert_status, 1);
    g_running = 1;
    EXPECT_EQ(record_get_status(), 1);

    // The check returns while the file is still being closed, and the state reads "no card" meanwhile.
    g_slow_close = true;
    unlink(temp_path("/dev/mmcblk0p1").c_str());
    auto check = std::async(std::launch::async, record_sd_card_detect);
    bool returned = check.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the card check waited for the recording to stop";
    EXPECT_EQ(sdk->cur_sd_insert_status, 0);
    EXPECT_EQ(record_get_status(), 2);
    EXPECT_EQ(g_stops, 0);
    g_slow_close = false;
    check.wait();
    EXPECT_TRUE(eventually([] { return g_stops == 1; }));
    EXPECT_EQ(record_get_status(), 2);
    record_sd_card_detect();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_stops, 1) << "nothing to stop any more";

    temp_write("/dev/mmcblk0p1", "vfat\n");
    record_sd_card_detect();
    EXPECT_EQ(sdk->cur_sd_insert_status, 1);
    EXPECT_EQ(g_running, 0) << "an inserted card does not start a recording";
}

TEST_F(RecordWrite, StatusAndStateOfAStop)
{
    record_sd_card_detect();
    const struct {
        int running;
        uint8_t stop_pending;
        int state;
        uint8_t status;
    } cases[] = {{0, 0, 0, 0}, {1, 0, 1, 1}, {1, 1, 3, 0}, {0, 1, 3, 0}};
    for (const auto &c : cases) {
        g_running = c.running;
        record_write_get_state()->stop_pending = c.stop_pending;
        EXPECT_EQ(record_write_record_state(c.running), c.state);
        EXPECT_EQ(record_get_status(), c.status);
    }
    // The writer thread finishes a stop at once: the record ring stays empty.
    ASSERT_EQ(record_video_data_write_init(), 0);
    EXPECT_EQ(record_video_data_write_init(), -1) << "running already";
    record_write_get_state()->file_open = 1;
    record_write_request_stop();
    EXPECT_TRUE(eventually([] { return record_write_get_state()->stop_pending == 0; }));
    EXPECT_EQ(record_write_get_state()->file_open, 0);
    EXPECT_EQ(record_video_data_used(), 0u);
    EXPECT_EQ(record_video_data_free(), 10485759u);
}

TEST_F(RecordWrite, ReadAllStopsAtTheEndOfInput)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "12345", 5), 5);
    close(fds[1]);
    char buf[10];
    EXPECT_EQ(record_read_all(fds[0], buf, sizeof(buf)), 5);
    close(fds[0]);
    EXPECT_LT(record_read_all(-1, buf, sizeof(buf)), 0);
}

} // namespace
