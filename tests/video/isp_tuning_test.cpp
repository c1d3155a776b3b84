// The tuning-file load and the sensor orientation of the housekeeping's 1 s work, on the host emulation:
// the file chosen by the HDR flag, loaded once with the key, a missing file retried; the orientation applied
// once, in the second after the gimbal reports a direction.
#include "../platform/emu_fixture.h"

#include "control/camera_state.h"
#include "control/custom_misc_func.h"
#include "log_capture.h"
#include "video/tavo_codec.h"
#include "video/tavo_codec_isp.h"

#include <unistd.h>

namespace
{

class IspTuning : public EmuFixture
{
  protected:
    void SetUp() override
    {
        EmuFixture::SetUp();
        // Both tuning files are created under the emulation root, so either HDR flag finds its
        // file.
        for (const char *f : {CODEC_ISP_BIN_DAY, CODEC_ISP_BIN_HDR})
            std::ofstream(root + f) << "tuning placeholder\n";
        CODEC_ModuleState_s *s = CODEC_GetModuleState();
        // A load is due only when pipeline_started and main_thread_started are both set.
        s->pipeline_started = 1;
        s->main_thread_started = 1;
        s->hdr = 0;
    }
    void TearDown() override
    {
        // A test that left the load due must not leave it to the next one.
        CODEC_ModuleState_s *s = CODEC_GetModuleState();
        s->hdr = 0;
        std::ofstream(root + CODEC_ISP_BIN_DAY) << "tuning placeholder\n";
        // The day file is restored, since a test may have deleted it, and loaded before the flags
        // are cleared.
        CODEC_LoadIspBin();
        s->pipeline_started = 0;
        s->main_thread_started = 0;
        EmuFixture::TearDown();
    }

    // Drains the whole journal and keeps only the tuning-file load calls.
    static std::vector<std::string> loads()
    {
        std::vector<std::string> out;
        for (const std::string &c : emu_journal_take())
            if (c.rfind("MI_ISP_API_CmdLoadBinFile", 0) == 0) out.push_back(c);
        return out;
    }
};

TEST_F(IspTuning, FileOfTheHdrFlagLoadedOnceWithTheKey)
{
    struct row {
        uint8_t hdr;
        const char *path;
    } rows[] = {{0, CODEC_ISP_BIN_DAY}, {1, CODEC_ISP_BIN_HDR}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        // With both flags set again, the second row loads the HDR file even though the first row's
        // load succeeded.
        CODEC_GetModuleState()->hdr = r.hdr;
        CODEC_GetModuleState()->main_thread_started = 1;
        EXPECT_EQ(CODEC_LoadIspBin(), 0);
        // The call carries the configured user key; SecondTry shows that a different key is
        // refused.
        EXPECT_EQ(loads(), std::vector<std::string>{"MI_ISP_API_CmdLoadBinFile(0, " + std::string(r.path) +
                                                    ", 0x13572468)"});
        EXPECT_EQ(emu_tuning_file(), r.path);
        // A second call in the same state returns 0 without any load.
        EXPECT_EQ(CODEC_LoadIspBin(), 0);
        EXPECT_TRUE(loads().empty()) << "loaded once";
    }
}

TEST_F(IspTuning, NotDueBeforeTheReaderAndThePipelineRun)
{
    CODEC_GetModuleState()->pipeline_started = 0;
    // Each flag alone keeps the load from being due: the call returns 0 and makes no SDK call.
    EXPECT_EQ(CODEC_LoadIspBin(), 0);
    CODEC_GetModuleState()->pipeline_started = 1;
    CODEC_GetModuleState()->main_thread_started = 0;
    EXPECT_EQ(CODEC_LoadIspBin(), 0);
    EXPECT_TRUE(loads().empty());
}

TEST_F(IspTuning, MissingFileTriedTwiceEachSecondUntilItIsThere)
{
    unlink((root + CODEC_ISP_BIN_DAY).c_str());
    const MI_S32 missing = MI_DEF_ERR(E_MI_MODULE_ID_ISP, E_MI_ERR_UNEXIST);
    for (int second = 0; second < 3; second++) {
        SCOPED_TRACE(second);
        EXPECT_EQ(CODEC_LoadIspBin(), missing);
        // Each second makes two attempts and returns the missing-file word, and no tuning file
        // gets set.
        EXPECT_EQ(loads().size(), 2u);
    }
    EXPECT_EQ(emu_tuning_file(), "");

    std::ofstream(root + CODEC_ISP_BIN_DAY) << "tuning placeholder\n";
    EXPECT_EQ(CODEC_LoadIspBin(), 0);
    EXPECT_EQ(loads().size(), 1u);
    EXPECT_EQ(emu_tuning_file(), CODEC_ISP_BIN_DAY);
    EXPECT_EQ(CODEC_LoadIspBin(), 0);
    EXPECT_TRUE(loads().empty());
}

TEST_F(IspTuning, SecondTryMakesGoodAFirstFailureAndAWrongKeyIsRefused)
{
    emu_inject_failure("MI_ISP_API_CmdLoadBinFile", 1, MI_DEF_ERR(E_MI_MODULE_ID_ISP, E_MI_ERR_BUSY));
    // A BUSY first attempt is made good by the second attempt, so the call returns 0 after two
    // load calls.
    EXPECT_EQ(CODEC_LoadIspBin(), 0);
    EXPECT_EQ(loads().size(), 2u);
    EXPECT_EQ(emu_tuning_file(), CODEC_ISP_BIN_DAY);

    const uint32_t key = CODEC_GetTuningArgs()->isp_user_key;
    CODEC_GetTuningArgs()->isp_user_key = key + 1;
    CODEC_GetModuleState()->hdr = 1;
    CODEC_GetModuleState()->main_thread_started = 1;
    // With a wrong key both attempts are refused, and the error word is returned.
    EXPECT_EQ(CODEC_LoadIspBin(), MI_DEF_ERR(E_MI_MODULE_ID_ISP, E_MI_ERR_NOT_PERM));
    CODEC_GetTuningArgs()->isp_user_key = key;
    EXPECT_EQ(loads().size(), 2u);
    EXPECT_EQ(emu_tuning_file(), CODEC_ISP_BIN_DAY) << "the file loaded before stays";
}

class SensorOrien : public EmuFixture
{
  protected:
    void SetUp() override
    {
        EmuFixture::SetUp();
        *get_sensor_orien_state() = {0xFF, 1, 0};
        // 0xFF means the mounting direction is unknown; it is logged as 255.
        get_camera_state()->mounting_dir = 0xFF;
        get_camera_state()->motion_mode = 0xFF;
    }
    void TearDown() override
    {
        get_camera_state()->mounting_dir = 0xFF;
        get_camera_state()->motion_mode = 0xFF;
        *get_sensor_orien_state() = {0xFF, 1, 0};
        EmuFixture::TearDown();
    }

    static std::vector<std::string> orien_calls()
    {
        std::vector<std::string> out;
        for (const std::string &c : emu_journal_take())
            if (c.rfind("MI_SNR_SetOrien", 0) == 0) out.push_back(c);
        return out;
    }
    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
};

TEST_F(SensorOrien, AppliedOnceInTheSecondAfterTheGimbalReports)
{
    misc_schedule s = {};
    // The schedule starts zeroed, and now steps 1000 ms per pass: one pass for each second.
    uint32_t now = 5000;
    log_capture_start();
    for (int second = 0; second < 10; second++, now += 1000)
        custom_misc_func_pass(&s, now);
    EXPECT_TRUE(orien_calls().empty()) << "nothing while the direction is unknown";

    get_camera_state()->mounting_dir = 2;
    // Direction 2 gives SetOrien(0, 0, 1), which sets flip only, and is logged once as sensor
    // orien 180.
    custom_misc_func_pass(&s, now);
    EXPECT_EQ(orien_calls(), std::vector<std::string>{"MI_SNR_SetOrien(0, 0, 1)"});
    MI_BOOL mirror = 1, flip = 0;
    emu_sensor_orientation(&mirror, &flip);
    EXPECT_EQ(mirror, 0);
    EXPECT_EQ(flip, 1);

    get_camera_state()->mounting_dir = 1;
    for (int second = 0; second < 3; second++)
        custom_misc_func_pass(&s, now += 1000);
    EXPECT_TRUE(orien_calls().empty()) << "later changes have no effect";
    const std::string out = log_capture_take();
    EXPECT_EQ(count(out, "sensor orien 180"), 1u);
    EXPECT_EQ(count(out, "mounting_dir = 255"), 10u);
}

TEST_F(SensorOrien, OnceWaitsForADirectionItKnows)
{
    struct row {
        uint8_t dir;
        const char *call; // "" for none
    } rows[] = {{0xFF, ""}, {3, ""}, {0, ""}, {1, "MI_SNR_SetOrien(0, 0, 0)"}, {2, ""}};
    for (const row &r : rows) {
        SCOPED_TRACE(int(r.dir));
        get_camera_state()->mounting_dir = r.dir;
        switch_sensor_orien_once();
        std::vector<std::string> want;
        if (*r.call) want.push_back(r.call);
        EXPECT_EQ(orien_calls(), want);
    }
}

TEST_F(SensorOrien, OnTickFollowsChangesUnlessLockedInMotionMode2)
{
    struct row {
        uint8_t dir, motion;
        const char *call;
    } rows[] = {
        {1, 0, ""},                         // 1 is the direction assumed at start
        {2, 0, "MI_SNR_SetOrien(0, 0, 1)"}, //
        {2, 0, ""},                         // unchanged
        {5, 0, "MI_SNR_SetOrien(0, 0, 1)"}, // any other value than 1 flips
        {1, 0, "MI_SNR_SetOrien(0, 0, 0)"}, //
        {2, 2, ""},                         // motion mode 2 after a direction was applied
        {2, 1, "MI_SNR_SetOrien(0, 0, 1)"}, //
    };
    for (const row &r : rows) {
        SCOPED_TRACE(int(r.dir));
        get_camera_state()->mounting_dir = r.dir;
        get_camera_state()->motion_mode = r.motion;
        switch_sensor_orien_ontick();
        std::vector<std::string> want;
        if (*r.call) want.push_back(r.call);
        EXPECT_EQ(orien_calls(), want);
    }
}

} // namespace
