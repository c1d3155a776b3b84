// The recording functions of the camera actions without a recorder behind them: the notify codes of the
// start/stop toggle and the auto-start's wait for the SD card, on a root folder with no card.
#include "../temp_root.h"
#include "control/camera_action.h"
#include "control/camera_state.h"
#include "frame_util.h"

#include <gtest/gtest.h>

namespace
{

// Each test starts on a fresh temporary root with no notify queued. TearDown clears the card flag
// and auto-start, so later tests see neither.
class RecordFunctions : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        temp_root();
        camera_state_t *cs = get_camera_state();
        cs->notify_code = 0;
        cs->notify_pending = 0;
    }
    void TearDown() override
    {
        get_camera_sdk_state()->cur_sd_insert_status = 0;
        get_camera_sdk_state()->auto_start_record = 0;
    }
};

// With no card, cut_record queues notify code 4 and sets pending. With the card flag set but no
// video folder under the root, the start fails and nothing is queued. Each case also checks its
// log line.
TEST_F(RecordFunctions, ToggleQueuesOnlyWhatHappened)
{
    const struct {
        const char *name;
        uint8_t sd; // cur_sd_insert_status
        uint32_t code;
        uint8_t pending;
        const char *log;
    } rows[] = {
        {"no card: code 4", 0, 4, 1, "cur_sd_insert_status:0"},
        {"card seen but no video folder: the start fails, nothing queued", 1, 0, 0, "sd card is not mount"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        camera_state_t *cs = get_camera_state();
        cs->notify_code = 0;
        cs->notify_pending = 0;
        get_camera_sdk_state()->cur_sd_insert_status = r.sd;
        stdout_capture out;
        cut_record();
        EXPECT_EQ(cs->notify_code.load(), r.code);
        EXPECT_EQ(cs->notify_pending.load(), r.pending);
        EXPECT_NE(out.text().find(r.log), std::string::npos) << out.text();
    }
}

// With auto-start off, the tick prints nothing. With it on and no card device under the root, it
// logs the missing path and queues no notify.
TEST_F(RecordFunctions, AutoStartWaitsForTheCard)
{
    camera_sdk_state_t *sdk = get_camera_sdk_state();
    {
        stdout_capture out;
        auto_start_record_ontick();
        EXPECT_EQ(out.text(), "") << "off: nothing";
    }
    sdk->auto_start_record = 1;
    stdout_capture out;
    auto_start_record_ontick();
    EXPECT_NE(out.text().find("path [/dev/mmcblk0p1] is not exist "), std::string::npos) << out.text();
    EXPECT_EQ(get_camera_state()->notify_pending.load(), 0);
}

} // namespace
