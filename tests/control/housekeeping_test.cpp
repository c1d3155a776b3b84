// The control side's housekeeping: the schedule of its work, the second start refused, the camera-SDK
// connection watchdog and the SD format task on the host's folder card.
#include "../temp_root.h"
#include "clock.h"
#include "control/camera_state.h"
#include "control/custom_misc_func.h"
#include "control/link_hub.h"
#include "control/server.h"
#include "control/small_protocol.h"
#include "core/module_storage.h"
#include "core/utc_time.h"
#include "frame_util.h"
#include "host/storage_host.h"
#include "storage.h"
#include "record/record_write.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{

enum { S1 = MISC_RAN_1S, S3 = MISC_RAN_3S, M50 = MISC_RAN_50MS, ALL = S1 | S3 | M50 };

struct pass_row {
    const char *name;
    uint32_t advance_ms; // since the previous pass
    int ran;
};

// Drives passes from start_ms through the rows; checks each pass's work and that the second counter moved
// once per 1 s work.
void check_schedule(uint32_t start_ms, const std::vector<pass_row> &rows)
{
    misc_schedule s = {};
    uint32_t now = start_ms;
    EXPECT_EQ(custom_misc_func_pass(&s, now), ALL) << "the first pass runs all work";
    for (const pass_row &r : rows) {
        SCOPED_TRACE(r.name);
        now += r.advance_ms;
        uint64_t before = get_custom_misc_func_state()->seconds.load();
        EXPECT_EQ(custom_misc_func_pass(&s, now), r.ran);
        EXPECT_EQ(get_custom_misc_func_state()->seconds.load() - before, (r.ran & S1) ? 1u : 0u);
    }
}

const std::vector<pass_row> rhythm = {
    {"2 ms later: nothing", 2, 0},
    {"at 48 ms: nothing", 46, 0},
    {"at 50 ms: 50 ms work", 2, M50},
    {"at 98 ms: nothing", 48, 0},
    {"at 100 ms: 50 ms work", 2, M50},
    {"at 1000 ms: 1 s and 50 ms work", 900, S1 | M50},
    {"at 1998 ms", 998, M50},
    {"at 2000 ms: 1 s work (the 50 ms work ran 2 ms ago)", 2, S1},
    {"at 3000 ms: all", 1000, ALL},
    {"a pass of 7 s: each once, nothing caught up", 7000, ALL},
    {"2 ms later", 2, 0},
    {"1 s later", 1000, S1 | M50},
};

TEST(Housekeeping, WorkRunsAtItsRhythm)
{
    check_schedule(123456, rhythm);
}

TEST(Housekeeping, RhythmHoldsAcrossTheMillisecondWrap)
{
    check_schedule(0xFFFFFFFFu - 1500, rhythm);
    check_schedule(0xFFFFFFFFu - 20, rhythm);
}

// The time of day does not steer the work: setting the clock back an hour raises the clock-changed flag,
// which the next pass clears, and the work goes on at its rhythm.
TEST(Housekeeping, ClockSetBackKeepsTheRhythm)
{
    misc_schedule s = {};
    uint32_t now = 5000;
    custom_misc_func_pass(&s, now);
    time_t back = clock_time() - 3600;
    struct tm tm = {};
    localtime_r(&back, &tm);
    utc_time_info t = {uint16_t(tm.tm_year + 1900),
                       uint8_t(tm.tm_mon + 1),
                       uint8_t(tm.tm_mday),
                       uint8_t(tm.tm_hour),
                       uint8_t(tm.tm_min),
                       uint8_t(tm.tm_sec),
                       0};
    ASSERT_EQ(ext_utc_time_update(&t), 0);
    EXPECT_EQ(get_utc_time_changed()->load(), 1);
    EXPECT_EQ(custom_misc_func_pass(&s, now += 2), 0);
    EXPECT_EQ(get_utc_time_changed()->load(), 0);
    EXPECT_EQ(custom_misc_func_pass(&s, now += 998), S1 | M50);
    EXPECT_EQ(custom_misc_func_pass(&s, now += 2000), ALL);
    EXPECT_LT(get_system_tick()->tv_sec.load(), time(nullptr) - 3000)
        << "system_tick shows the camera's clock";
    clock_set_ops(nullptr);
}

TEST(Housekeeping, WatchdogQueuesNoCardFiveTimesPerConnection)
{
    camera_sdk_state_t *sdk = get_camera_sdk_state();
    camera_state_t *cs = get_camera_state();
    sdk->cur_sd_insert_status = 0;
    auto queued_in = [&](int ticks) {
        int n = 0;
        for (int i = 0; i < ticks; i++) {
            cs->notify_pending = 0;
            cs->notify_code = 0;
            camera_sdk_client_watchdog_ontick();
            if (cs->notify_pending == 1 && cs->notify_code == 7) n++;
        }
        return n;
    };
    sdk->client_connected = 0;
    EXPECT_EQ(queued_in(3), 0) << "no client";
    sdk->client_connected = 1;
    EXPECT_EQ(queued_in(8), 5);
    sdk->client_connected = 0;
    queued_in(1);
    sdk->client_connected = 1;
    EXPECT_EQ(queued_in(2), 2) << "a new connection counts afresh";
    sdk->cur_sd_insert_status = 1;
    EXPECT_EQ(queued_in(5), 0) << "with a card";
    sdk->client_connected = 0;
}

// The second log drain thread's 1 s work runs the recording auto-start too: with auto-start on and no card
// it says so.
TEST(Housekeeping, LogThreadWorkRunsTheAutoStart)
{
    camera_sdk_state_t *sdk = get_camera_sdk_state();
    get_custom_misc_func_state()->seconds = 0; // the log goes straight to standard output
    sdk->cur_sd_insert_status = 0;
    sdk->auto_start_record = 1;
    stdout_capture out;
    custom_misc_log_thread_1s();
    sdk->auto_start_record = 0;
    EXPECT_NE(out.text().find("path [/dev/mmcblk0p1] is not exist "), std::string::npos) << out.text();
}

// The second start changes nothing; the threads of the first one run until told to stop.
TEST(Housekeeping, SecondStartIsRefused)
{
    custom_misc_func_state_t *s = get_custom_misc_func_state();
    s->seconds = 0; // the log goes straight to standard output
    stdout_capture out;
    ASSERT_EQ(custom_misc_func_init(), 0);
    pthread_t first = s->misc_thread;
    EXPECT_EQ(custom_misc_func_init(), -1);
    EXPECT_TRUE(pthread_equal(first, s->misc_thread));
    s->misc_run = 0;
    s->photo_run = 0;
    s->mavlink_rx_run = 0;
    s->mavlink_tx_run = 0;
    pthread_join(s->misc_thread, nullptr);
    pthread_join(s->format_thread, nullptr);
    pthread_join(s->photo_thread, nullptr);
    pthread_join(s->mavlink_rx_thread, nullptr);
    pthread_join(s->mavlink_tx_thread, nullptr);
    EXPECT_NE(out.text().find("tcp_server is running now"), std::string::npos);
}

// mkfs of the host card, or a failure in its place.
int failing_mkfs(const char *)
{
    return -1;
}

class FormatTask : public ::testing::Test
{
  protected:
    storage_ops failing = storage_host_ops;
    void SetUp() override
    {
        mkdir(temp_path("/proc").c_str(), 0755);
        mkdir(temp_path("/dev").c_str(), 0755);
        temp_write("/proc/partitions", " 179        1   15554048 mmcblk0p1\n");
        temp_write("/dev/mmcblk0p1", "vfat\n");
        mkdir(temp_path("/emu").c_str(), 0755);
        mkdir(temp_path("/emu/sdcard").c_str(), 0755);
        link_hub_init();
        small_protocol_init();
        for (auto &ms : get_camera_state()->link_active_ms)
            ms = 0;
        failing.mkfs = failing_mkfs;
        StorageFindDevice();
    }
    void TearDown() override
    {
        storage_set_ops(nullptr);
        StorageUnMount();
        record_write_get_state()->format_request = 0;
    }
    // The small frames waiting for the UDP peer.
    static bytes udp_sent()
    {
        uint8_t buf[4096];
        uint32_t n = link_hub_tx_read(LINK_HUB_UDP, buf, sizeof(buf));
        return bytes(buf, buf + n);
    }
};

TEST_F(FormatTask, FormatsTheMountedCardAndReportsToTheActiveLink)
{
    const struct {
        const char *name;
        bool fail;
        int64_t udp_active_ms_ago; // -1: never
        const char *reply;         // hex, "" for none
        bool camera_sdk_client;    // a camera-SDK client also gets the result as 0x82
    } rows[] = {
        {"success, UDP active", false, 100, "55 66 02 01 00 01 00 48 01", false},
        {"failure, UDP active", true, 14000, "55 66 02 01 00 02 00 48 00", false},
        {"success, no link active within 15 s", false, 16000, "", false},
        {"success, no link ever", false, -1, "", false},
        {"failure, camera-SDK client", true, -1, "", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(StorageMount(0), 0);
        temp_write("/mnt/DCIM/100TAVO_VID/Rec_0001.mp4", "x");
        storage_set_ops(r.fail ? &failing : nullptr);
        get_camera_state()->link_active_ms[1] =
            r.udp_active_ms_ago < 0 ? 0 : link_get_ms() - r.udp_active_ms_ago;
        Commond_Server_GetState()->conn.client_connected = r.camera_sdk_client;
        record_write_get_state()->format_request = 1;
        EXPECT_EQ(storage_format_task_step(), 1);
        Commond_Server_GetState()->conn.client_connected = 0;
        uint8_t long_frame[64];
        uint32_t n = tcp_camera_tx_read(0, long_frame, sizeof(long_frame));
        // 55 66 AA BB, answer, length 1, seq, command 0x82, head CRC, data
        ASSERT_EQ(n, r.camera_sdk_client ? 21u : 0u);
        if (n) {
            EXPECT_EQ(long_frame[4], 2);
            EXPECT_EQ(long_frame[11], 0x82);
            EXPECT_EQ(long_frame[16], r.fail ? 0 : 1);
        }
        EXPECT_EQ(record_write_get_state()->format_request.load(), 0);
        EXPECT_EQ(temp_read("/emu/sdcard/DCIM/100TAVO_VID/Rec_0001.mp4") == "<missing>", !r.fail);
        bytes sent = udp_sent();
        bytes want = hex(r.reply);
        ASSERT_EQ(sent.size(), want.empty() ? 0u : want.size() + 2);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), sent.begin()));
        storage_set_ops(nullptr);
        StorageUnMount();
    }
}

TEST_F(FormatTask, RequestWaitsForAMountedCard)
{
    record_write_get_state()->format_request = 1;
    EXPECT_EQ(storage_format_task_step(), 0);
    EXPECT_EQ(record_write_get_state()->format_request.load(), 1);
    ASSERT_EQ(StorageMount(0), 0);
    EXPECT_EQ(storage_format_task_step(), 1);
}

} // namespace
