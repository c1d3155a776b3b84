// Pipeline wrappers against the host emulation: their outcome lines, and where they stop when a call fails.
#include "../platform/emu_fixture.h"
#include "../platform/emu_pipeline.h"

#include "chip/mi_snr.h"
#include "video/st_venc.h"
#include "video/st_vif.h"
#include "video/st_vpe.h"

#include <algorithm>
#include <functional>

namespace
{

// Stdout is captured from SetUp on, so every test can read the wrappers' log lines. Google Test
// keeps one capture at a time, so capture() and output() must alternate, and capturing records
// whether one is open.
class StWrappers : public EmuFixture
{
  protected:
    void SetUp() override
    {
        EmuFixture::SetUp();
        capture();
    }
    // A capture left open (a failed assertion, a case that never reads it) would stop the next case's.
    void TearDown() override
    {
        // Reads and discards a capture still open, so the next case can start its own.
        if (capturing) output();
        EmuFixture::TearDown();
    }
    void capture()
    {
        // Flushes so lines written before the capture are not counted in it.
        fflush(stdout);
        testing::internal::CaptureStdout();
        capturing = true;
    }
    std::string output()
    {
        // Flushes so wrapper output still in the stdio buffer is included before reading.
        fflush(stdout);
        capturing = false;
        return testing::internal::GetCapturedStdout();
    }
    bool capturing = false;
    // True when an entry starts with op followed by "(". The "(" keeps "MI_SYS_Init" from matching
    // an entry for "MI_SYS_InitPtsBase(...)".
    static bool called(const std::vector<std::string> &journal, const std::string &op)
    {
        return std::any_of(journal.begin(), journal.end(),
                           [&](const std::string &c) { return c.compare(0, op.size() + 1, op + "(") == 0; });
    }
};

// A VPE channel ready for ports, a VENC channel of the given type on channel `chn`.
void make_vpe_channel()
{
    // A VPE channel of at most 320 x 180, matching the port and encoder sizes used by the cases.
    ST_VPE_ChannelInfo_T info = {};
    info.u16VpeMaxW = 320;
    info.u16VpeMaxH = 180;
    ASSERT_EQ(ST_Vpe_CreateChannel(0, &info), 0);
}

// prepare builds the state the wrapper needs before the journal is enabled. failing_op is the
// emulated call made to fail with kWord.
struct failure_case {
    const char *name;
    std::function<void()> prepare;
    std::function<MI_S32()> wrapper;
    const char *failing_op;
    std::vector<const char *> not_called; // calls that must not follow the failure
    unsigned passes_before;               // pass lines before the error line
};

// One word serves every case, whatever module fails. Every error line must therefore print it as
// a0070212.
const MI_S32 kWord = MI_DEF_ERR(E_MI_MODULE_ID_VPE, E_MI_ERR_BUSY);

TEST_F(StWrappers, StopAtTheFirstFailureWithItsWordAndLine)
{
    static const ST_VPE_PortInfo_T port = {0, 320, 180, 11, 0};
    static const MI_VENC_ChnAttr jpeg = venc_attr(E_MI_VENC_MODTYPE_JPEGE, 320, 180, 0, 0);
    static const ST_Sys_BindInfo_T bind = {
        {E_MI_MODULE_ID_VIF, 0, 0, 0}, {E_MI_MODULE_ID_VPE, 0, 0, 0}, 30, 30, 4, 0};
    const std::vector<failure_case> cases = {
        {"sys init",
         [] {},
         [] { return ST_Sys_Init(); },
         "MI_SYS_GetCurPts",
         {"MI_SYS_InitPtsBase", "MI_SYS_SyncPts"},
         2},
        {"sys bind",
         [] { MI_SYS_Init(); },
         [] { return ST_Sys_Bind(&bind); },
         "MI_SYS_BindChnPortWithType",
         {},
         0},
        {"vpe port mode",
         make_vpe_channel,
         [] { return ST_Vpe_StartPort(1, &port); },
         "MI_VPE_SetPortMode",
         {"MI_SYS_SetChnOutputPortDepth", "MI_VPE_EnablePort"},
         1},
        {"vpe channel",
         [] {},
         [] {
             ST_VPE_ChannelInfo_T info = {};
             info.u16VpeMaxW = 320;
             info.u16VpeMaxH = 180;
             return ST_Vpe_CreateChannel(0, &info);
         },
         "MI_VPE_CreateChannel",
         {"MI_VPE_SetChannelParam"},
         0},
        {"venc jpeg param",
         [] {},
         [] { return ST_Venc_CreateChannel(12, &jpeg); },
         "MI_VENC_GetJpegParam",
         {"MI_VENC_SetJpegParam", "MI_VENC_GetChnDevid"},
         1},
        {"venc destroy",
         [] { ST_Venc_CreateChannel(12, &jpeg); },
         [] { return ST_Venc_DestoryChannel(12); },
         "MI_VENC_StopRecvPic",
         {"MI_VENC_DestroyChn"},
         0},
        {"vif device",
         [] {},
         [] {
             MI_SNR_PADInfo pad = {};
             MI_SNR_GetPadInfo(0, &pad);
             return ST_Vif_EnableDev(0, 3, 0, &pad);
         },
         "MI_VIF_SetDevAttr",
         {"MI_VIF_EnableDev"},
         0},
        {"vif port", [] {}, [] { return ST_Vif_StartPort(0, 0, 0); }, "MI_VIF_EnableChnPort", {}, 1},
    };
    // Each case starts from a reset emulation. Calls made in prepare happen before journalling is
    // enabled, so not_called is checked only against the wrapper's own calls.
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        emu_reset();
        c.prepare();
        emu_journal_enable(true);
        emu_inject_failure(c.failing_op, 1, kWord);
        // Discards what prepare logged and reopens the capture, so out holds only the wrapper's
        // lines.
        output();
        capture();
        EXPECT_EQ(c.wrapper(), kWord);
        std::string out = output();
        // Reopened so that TearDown, or the next case's output(), has a capture to close.
        capture();
        std::vector<std::string> journal = emu_journal_take();
        for (const char *op : c.not_called)
            EXPECT_FALSE(called(journal, op)) << op;
        size_t err = out.find("exec function failed, error:a0070212\n");
        ASSERT_NE(err, std::string::npos) << out;
        // A red colour prefix must come before the error line, searched backwards from it.
        EXPECT_NE(out.rfind("\033[1;31m[", err), std::string::npos);
        // The colour reset must follow the error line's newline immediately.
        EXPECT_EQ(out.find("\033[m", err), err + strlen("exec function failed, error:a0070212\n"));
        unsigned passes = 0;
        // Counts pass lines ending before the error line. at++ moves past each match so the same
        // one is not found again.
        for (size_t at = 0; (at = out.find("exec function pass\n", at)) != std::string::npos && at < err;
             at++)
            passes++;
        EXPECT_EQ(passes, c.passes_before) << out;
    }
}

TEST_F(StWrappers, PassLinesNameTheFileFunctionAndLine)
{
    ASSERT_EQ(ST_Sys_Init(), 0);
    std::string out = output();
    EXPECT_NE(out.find("[st_common.cpp][ST_Sys_Init]["), std::string::npos) << out;
    EXPECT_NE(out.find("][ST_Sys_Init "), std::string::npos) << out;
    EXPECT_NE(out.find("u8Version:"), std::string::npos);
    EXPECT_NE(out.find("u64Pts:0x"), std::string::npos);
    MI_U64 pts = 0;
    MI_SYS_GetCurPts(&pts);
    // The current PTS must be at least the base that ST_Sys_Init synced.
    EXPECT_GE(pts, 0xE1237890E1237890ull); // the synced base
}

// The two injected failures hit calls whose results the wrappers log but ignore. Both wrappers
// still return 0, and two failure lines must appear; the second search starts after the first.
TEST_F(StWrappers, IgnoredResultsAreLoggedButDoNotStop)
{
    emu_inject_failure("MI_SYS_SetChnOutputPortDepth", 1, kWord);
    emu_inject_failure("MI_VPE_SetChannelParam", 1, kWord);
    MI_SYS_Init();
    MI_SNR_PADInfo pad = {};
    MI_SNR_GetPadInfo(0, &pad);
    ASSERT_EQ(ST_Vif_EnableDev(0, 3, 0, &pad), 0);
    ST_VIF_PortInfo_T vif = {0, 0, 320, 180, 320, 180, 0, 0, 33};
    ASSERT_EQ(ST_Vif_CreatePort(0, 0, &vif), 0);
    EXPECT_EQ(ST_Vif_StartPort(0, 0, 0), 0);
    ST_VPE_ChannelInfo_T info = {};
    info.u16VpeMaxW = 320;
    info.u16VpeMaxH = 180;
    EXPECT_EQ(ST_Vpe_CreateChannel(0, &info), 0);
    std::string out = output();
    size_t first = out.find("exec function failed, error:a0070212");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(out.find("exec function failed, error:a0070212", first + 1), std::string::npos);
}

TEST_F(StWrappers, VencCreateAppliesJpegQualityAndLiveRateControl)
{
    // A null attribute is refused with -1 and logs an [ERR] line with "invalid param".
    EXPECT_EQ(ST_Venc_CreateChannel(3, nullptr), -1);
    std::string out = output();
    EXPECT_NE(out.find("\033[0;31m[ERR]:ST_Venc_CreateChannel["), std::string::npos) << out;
    EXPECT_NE(out.find("invalid param\n"), std::string::npos);

    // Reopened because output() closed the capture.
    capture();
    MI_VENC_ChnAttr jpeg = venc_attr(E_MI_VENC_MODTYPE_JPEGE, 320, 180, 0, 0);
    ASSERT_EQ(ST_Venc_CreateChannel(12, &jpeg), 0);
    MI_VENC_ParamJpeg param = {};
    ASSERT_EQ(MI_VENC_GetJpegParam(12, &param), 0);
    // The JPEG channel must carry a quality factor of 90 and log it.
    EXPECT_EQ(param.u32Qfactor, 90u);
    out = output();
    EXPECT_NE(out.find("[INFO]:ST_Venc_CreateChannel["), std::string::npos);
    EXPECT_NE(out.find("Set u32Qfactor:90\n"), std::string::npos);

    capture();
    for (MI_VENC_CHN chn : {0, 1}) {
        MI_VENC_ChnAttr h265 = venc_attr(E_MI_VENC_MODTYPE_H265E, 320, 180, 30, 500000);
        ASSERT_EQ(ST_Venc_CreateChannel(chn, &h265), 0);
        MI_VENC_RcParam rc = {};
        ASSERT_EQ(MI_VENC_GetRcParam(chn, &rc), 0);
        // Words 3 to 7 of the rate-control parameters, five values.
        std::vector<MI_U32> words(rc.au32Word + 3, rc.au32Word + 8);
        const std::vector<MI_U32> live = {48, 22, 5, 48, 32}, untouched(5, 0);
        // Only channel 1 receives the live rate-control values; channel 0 keeps zeros.
        EXPECT_EQ(words, chn == 1 ? live : untouched);
    }
    std::vector<std::string> journal = emu_journal_take();
    EXPECT_TRUE(called(journal, "MI_VENC_SetRcParam"));
}

// The helpers nothing calls: the frame interval of a rate (all ones for 0) and the VPE answer.
TEST_F(StWrappers, FrameIntervalAndTheVpeAnswer)
{
    // The interval is 1000 / fps in integer division: 25 gives 40, 30 gives 33, 60 gives 16, and
    // 1001 gives 0. A rate of 0 returns all ones.
    const struct {
        MI_U32 fps;
        MI_U64 ms;
    } cases[] = {{0, ~MI_U64(0)}, {1, 1000}, {25, 40}, {30, 33}, {60, 16}, {1001, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(ST_Venc_FrameIntervalMs(c.fps), c.ms) << c.fps;
    EXPECT_EQ(ST_Vpe_GetFixedMode(), 24u);
}

// The mixer variant: work mode 4 on device 2, 3 elsewhere, the HDR type handed on, and a failing attribute
// write stops before the enable.
TEST_F(StWrappers, MixerEnableDevPicksTheWorkModeByDevice)
{
    MI_SYS_Init();
    MI_SNR_PADInfo pad = {};
    MI_SNR_GetPadInfo(0, &pad);
    // Drains the SYS and sensor calls, so journal[0] is the first call made by the mixer enable.
    emu_journal_take();
    ASSERT_EQ(Mixer_Vif_EnableDev(0, 1, &pad), 0);
    std::vector<std::string> journal = emu_journal_take();
    ASSERT_FALSE(journal.empty());
    EXPECT_NE(journal[0].find("work 3, hdr 1"), std::string::npos) << journal[0];
    EXPECT_TRUE(called(journal, "MI_VIF_EnableDev"));
    // Disables device 0 before the second part enables device 2.
    ASSERT_EQ(ST_Vif_DisableDev(0), 0);

    emu_journal_take();
    emu_inject_failure("MI_VIF_SetDevAttr", 1, kWord);
    EXPECT_EQ(Mixer_Vif_EnableDev(2, 0, &pad), kWord);
    journal = emu_journal_take();
    ASSERT_FALSE(journal.empty());
    EXPECT_NE(journal[0].find("work 4, hdr 0"), std::string::npos) << journal[0];
    EXPECT_FALSE(called(journal, "MI_VIF_EnableDev"));
    // Closes the capture and discards the logged error line.
    output();
}

} // namespace
