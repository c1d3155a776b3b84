// The capture front end against the host emulation: its order of calls, what it leaves standing, and where
// it stops.
#include "../platform/emu_fixture.h"

#include "chip/mi_snr.h"
#include "chip/mi_sys.h"
#include "video/tavo_codec.h"

#include <algorithm>

namespace
{

class FrontEnd : public EmuFixture
{
  protected:
    // sensor_orien is the only field a test changes later; the orientation test sets it per case.
    CODEC_ModuleArgs_s args = {0, 1, 0, 0, 0, 0, 1};

    void SetUp() override
    {
        EmuFixture::SetUp();
        // The fixture turns the tuning server on, so a successful init ends with MI_IQSERVER_Open.
        CODEC_GetTuningArgs()->iqserver_open = 1;
    }
    // The journal's operation names, without arguments.
    static std::vector<std::string> ops(const std::vector<std::string> &journal)
    {
        std::vector<std::string> out;
        for (const std::string &c : journal)
            out.push_back(c.substr(0, c.find('(')));
        return out;
    }
    // Matches the name followed by '(' so that one name is not taken for a longer one it begins.
    // Returns the first match, or "" when there is none.
    static std::string find(const std::vector<std::string> &journal, const std::string &op)
    {
        for (const std::string &c : journal)
            if (c.compare(0, op.size() + 1, op + "(") == 0) return c;
        return "";
    }
};

TEST_F(FrontEnd, BuildsInOrderAndTearsDown)
{
    ASSERT_EQ(CODEC_BaseModuleInit(&args), 0);
    const std::vector<std::string> journal = emu_journal_take();
    const std::vector<std::string> expected = {"MI_SYS_Init",
                                               "MI_SYS_GetVersion",
                                               "MI_SYS_GetCurPts",
                                               "MI_SYS_InitPtsBase",
                                               "MI_SYS_SyncPts",
                                               "MI_SNR_SetPlaneMode",
                                               "MI_SNR_QueryResCount",
                                               "MI_SNR_GetRes",
                                               "MI_SNR_SetRes",
                                               "MI_SNR_Enable",
                                               "MI_SNR_GetPadInfo",
                                               "MI_SNR_GetPlaneInfo",
                                               "MI_VIF_SetDevAttr",
                                               "MI_VIF_EnableDev",
                                               "MI_VIF_SetChnPortAttr",
                                               "MI_SYS_SetChnOutputPortDepth",
                                               "MI_VIF_EnableChnPort",
                                               "MI_SNR_SetOrien",
                                               "MI_VPE_SetChannelRotation",
                                               "MI_VPE_CreateChannel",
                                               "MI_VPE_SetChannelParam",
                                               "MI_VPE_StartChannel",
                                               "MI_SYS_BindChnPortWithType",
                                               "MI_RGN_Init",
                                               "MI_IQSERVER_Open"};
    // The whole sequence must match, so any added, dropped or reordered SDK call fails the test.
    EXPECT_EQ(ops(journal), expected);
    EXPECT_EQ(find(journal, "MI_SNR_SetPlaneMode"), "MI_SNR_SetPlaneMode(0, 0)");
    EXPECT_EQ(find(journal, "MI_SNR_SetRes"), "MI_SNR_SetRes(0, 0)");
    EXPECT_EQ(find(journal, "MI_VIF_SetDevAttr"), "MI_VIF_SetDevAttr(0, intf 2, work 3, hdr 0)");
    // Interface mode 2: raw format 20 + 12 x precision 1 + bayer id 1.
    EXPECT_EQ(find(journal, "MI_VIF_SetChnPortAttr"), "MI_VIF_SetChnPortAttr(0, 0, 2560x1440, format 33)");
    EXPECT_EQ(find(journal, "MI_SYS_SetChnOutputPortDepth"), "MI_SYS_SetChnOutputPortDepth(6-0-0-0, 0, 6)");
    EXPECT_EQ(find(journal, "MI_VPE_CreateChannel"), "MI_VPE_CreateChannel(0, 2560x1440, format 33)");
    EXPECT_EQ(find(journal, "MI_VPE_SetChannelParam"), "MI_VPE_SetChannelParam(0, hdr 0, option 1)");
    EXPECT_EQ(find(journal, "MI_SYS_BindChnPortWithType"),
              "MI_SYS_BindChnPortWithType(6-0-0-0, 7-0-0-0, 30, 30, 4, 0)");
    // The tuning server is opened at the sensor size, the same 2560 x 1440 that VIF and VPE use.
    EXPECT_EQ(find(journal, "MI_IQSERVER_Open"), "MI_IQSERVER_Open(2560, 1440, 0)");

    // Starting both at 1 shows that the zeros read back were written by init.
    MI_BOOL mirror = 1, flip = 1;
    emu_sensor_orientation(&mirror, &flip);
    EXPECT_EQ(mirror, 0);
    EXPECT_EQ(flip, 0);
    EXPECT_EQ(emu_vpe_rotation(0), 0u);
    EXPECT_EQ(CODEC_GetModuleState()->sensor_width.load(), 2560u);
    EXPECT_EQ(CODEC_GetModuleState()->sensor_height.load(), 1440u);
    MI_BOOL plane = 1;
    EXPECT_EQ(MI_SNR_GetPlaneMode(0, &plane), 0);
    EXPECT_EQ(plane, 0);
    // The init journal is drained, so the teardown's journal is compared on its own.
    emu_journal_take();

    // Teardown unbinds first and opens and closes in roughly reverse order. It leaves the sensor
    // enabled and removes every bind.
    ASSERT_EQ(ST_BaseModuleUnInit(), 0);
    const std::vector<std::string> down = {
        "MI_SYS_UnBindChnPort", "MI_VPE_StopChannel", "MI_VPE_DestroyChannel", "MI_VIF_DisableChnPort",
        "MI_VIF_DisableDev",    "MI_SYS_Exit",        "MI_IQSERVER_Close"};
    EXPECT_EQ(ops(emu_journal_take()), down);
    EXPECT_TRUE(emu_sensor_enabled());
    EXPECT_EQ(emu_bind_count(), 0u);
}

TEST_F(FrontEnd, OrientationSetsSensorAndVpeRotation)
{
    const struct {
        uint32_t orien;
        MI_BOOL mirror, flip;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {2, 1, 1}, {3, 1, 0}, {7, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.orien);
        // Each case inits against a fresh emulation.
        emu_reset();
        args.sensor_orien = c.orien;
        ASSERT_EQ(CODEC_BaseModuleInit(&args), 0);
        // 9 is a sentinel, so a missing write shows as a mismatch.
        MI_BOOL mirror = 9, flip = 9;
        emu_sensor_orientation(&mirror, &flip);
        EXPECT_EQ(mirror, c.mirror);
        EXPECT_EQ(flip, c.flip);
        EXPECT_EQ(emu_vpe_rotation(0), c.orien <= 3 ? c.orien : 0u);
    }
}

TEST_F(FrontEnd, StopsAtAFailingStepAndOpensNoTuningServer)
{
    const MI_S32 word = MI_DEF_ERR(E_MI_MODULE_ID_VIF, E_MI_ERR_FAILED);
    emu_inject_failure("MI_VIF_EnableDev", 1, word);
    // Flushing first keeps earlier buffered output out of the capture.
    fflush(stdout);
    testing::internal::CaptureStdout();
    // Init stops at the failing step and returns that step's error word unchanged, printed in hex
    // in the log.
    EXPECT_EQ(CODEC_BaseModuleInit(&args), word);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[CODEC_BaseModuleInit]["), std::string::npos);
    EXPECT_NE(out.find("exec function failed, error:a0060214"), std::string::npos);
    std::vector<std::string> journal = ops(emu_journal_take());
    // None of the steps after VIF_EnableDev ran, the tuning server included.
    for (const char *op : {"MI_VIF_SetChnPortAttr", "MI_VPE_CreateChannel", "MI_IQSERVER_Open"})
        EXPECT_EQ(std::count(journal.begin(), journal.end(), op), 0) << op;
    EXPECT_FALSE(emu_iq_server_open());
}

TEST_F(FrontEnd, FailedSensorReadStopsBeforeTheVideoInput)
{
    const MI_S32 word = MI_DEF_ERR(E_MI_MODULE_ID_SNR, E_MI_ERR_FAILED);
    emu_inject_failure("MI_SNR_GetPlaneInfo", 1, word);
    // In the init order, VIF_SetDevAttr comes right after GetPlaneInfo, so the failure stops init
    // before any VIF call.
    EXPECT_EQ(CODEC_BaseModuleInit(&args), word);
    std::vector<std::string> journal = ops(emu_journal_take());
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "MI_VIF_SetDevAttr"), 0);
}

TEST_F(FrontEnd, ParallelSensorUsesPixelFormatZeroAndItsSyncBlock)
{
    // Interface mode 0 gives work mode 0 and pixel format 0, where mode 2 gave 3 and 33.
    configure("intf_mode=0\nsensor_width=320\nsensor_height=180\n");
    ASSERT_EQ(CODEC_BaseModuleInit(&args), 0);
    const std::vector<std::string> journal = emu_journal_take();
    EXPECT_EQ(find(journal, "MI_VIF_SetDevAttr"), "MI_VIF_SetDevAttr(0, intf 0, work 0, hdr 0)");
    EXPECT_EQ(find(journal, "MI_VIF_SetChnPortAttr"), "MI_VIF_SetChnPortAttr(0, 0, 320x180, format 0)");
}

TEST_F(FrontEnd, TuningServerStaysClosedWhenTheSettingSaysSo)
{
    CODEC_GetTuningArgs()->iqserver_open = 0;
    ASSERT_EQ(CODEC_BaseModuleInit(&args), 0);
    std::vector<std::string> journal = ops(emu_journal_take());
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "MI_IQSERVER_Open"), 0);
    // The tuning arguments are shared state that outlives the test, so the setting is put back.
    CODEC_GetTuningArgs()->iqserver_open = 1;
}

} // namespace
