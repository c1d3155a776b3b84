// Encoder getters and setters on the host emulation: values read back, rebuilds by row kind, checked rows,
// error words, concurrent setters, and the console commands that call them.
#include "codec_fixture.h"

#include "core/main_cmd.h"
#include "chip/mi_snr.h"
#include "chip/mi_vpe.h"
#include "video/tavo_codec_settings.h"

#include <cstring>

namespace
{

// Each test starts with the front end built and CODEC_StartPipeLines already answered 0, so the
// rows are built and bound before the test body runs.
class Settings : public CodecFixture
{
  protected:
    void SetUp() override
    {
        CodecFixture::SetUp();
        build_front_end();
        ASSERT_EQ(CODEC_StartPipeLines(), 0);
    }
    // Reads the attributes straight from the encoder emulation, not through the CODEC getters, so
    // a test sees what a setter really wrote; a failed read is a non-fatal failure and gives back
    // a zeroed struct.
    static MI_VENC_ChnAttr attr_of(MI_VENC_CHN chn)
    {
        MI_VENC_ChnAttr a = {};
        EXPECT_EQ(MI_VENC_GetChnAttr(chn, &a), 0);
        return a;
    }
};

// Counts calls of the stream-restart hook; it is global, so a test resets it before installing
// count_restart.
int restarts;
void count_restart(void)
{
    restarts++;
}

TEST_F(Settings, ValuesReadBack)
{
    // Defaults from the fixture's configuration: format 1 is H.265 and rate type 1 is CBR, as the
    // console test's output lines confirm.
    EXPECT_EQ(CODEC_GetStreamFormat(1), 1);
    EXPECT_EQ(CODEC_GetRateType(1), 1);
    EXPECT_EQ(CODEC_GetFrameRate(1), 30u);
    // The getter answers the configured bits per second divided by 1024: 0.4 * 1048576 = 419430
    // bits, and 419430 / 1024 truncates to 409.
    EXPECT_EQ(CODEC_GetRate(1), int(MI_U32(0.4f * 1024 * 1024) / 1024));

    EXPECT_EQ(CODEC_SetRate(1, 2000), 0);
    EXPECT_EQ(CODEC_GetRate(1), 2000);
    // The setter scales the other way: 2000 * 1024 = 2048000 in the encoder attribute.
    EXPECT_EQ(attr_of(1).stRcAttr.stAttrH265Cbr.u32BitRate, 2048000u);
    EXPECT_EQ(CODEC_SetRateType(1, 0), 0);
    EXPECT_EQ(attr_of(1).stRcAttr.eRcMode, 9u);
    EXPECT_EQ(CODEC_GetRateType(1), 0);
    EXPECT_EQ(CODEC_SetRateType(1, 1), 0);
    EXPECT_EQ(CODEC_GetRateType(1), 1);
    EXPECT_EQ(CODEC_SetFrameRate(1, 25), 0);
    EXPECT_EQ(CODEC_GetFrameRate(1), 25u);
    EXPECT_EQ(CODEC_GetHDRMode(), 0);
    // The test expects CODEC_SwitchHDR to answer the value it was given.
    EXPECT_EQ(CODEC_SwitchHDR(5), 5);
}

// A missing channel: getters log and answer 0 (format: neither H.264 nor H.265), setters answer the
// encoder's error word; a zero frame-rate denominator answers 0.
TEST_F(Settings, UnreadableAttributes)
{
    // Seeded with 7 so the test proves the getter writes zeros when the channel cannot be read.
    uint32_t size[2] = {7, 7};
    CODEC_GetResolution(size, 5);
    EXPECT_EQ(size[0], 0u);
    EXPECT_EQ(size[1], 0u);
    EXPECT_EQ(CODEC_GetStreamFormat(5), 2);
    EXPECT_EQ(CODEC_GetRate(5), 0);
    EXPECT_EQ(CODEC_GetRateType(5), 0);
    EXPECT_EQ(CODEC_GetFrameRate(5), 0u);
    // Channel 5 does not exist; each setter passes the encoder's word through unchanged instead of
    // a generic -1.
    const MI_S32 missing = MI_DEF_ERR(E_MI_MODULE_ID_VENC, E_MI_ERR_UNEXIST);
    EXPECT_EQ(CODEC_SetRate(5, 100), missing);
    EXPECT_EQ(CODEC_SetRateType(5, 1), missing);
    EXPECT_EQ(CODEC_SetFrameRate(5, 25), missing);
    // One injected failure: the word the encoder answered is what CODEC_SetRate returns.
    emu_inject_failure("MI_VENC_SetChnAttr", 1, MI_DEF_ERR(E_MI_MODULE_ID_VENC, E_MI_ERR_BUSY));
    EXPECT_EQ(CODEC_SetRate(1, 100), MI_DEF_ERR(E_MI_MODULE_ID_VENC, E_MI_ERR_BUSY));

    MI_VENC_ChnAttr a = attr_of(1);
    // A zero denominator written behind the CODEC layer; the getter answers 0 instead of dividing
    // by it.
    a.stRcAttr.stAttrH265Cbr.u32SrcFrmRateDen = 0;
    ASSERT_EQ(MI_VENC_SetChnAttr(1, &a), 0);
    EXPECT_EQ(CODEC_GetFrameRate(1), 0u);
}

TEST_F(Settings, ResolutionRebuildsRowByItsKind)
{
    // Taken first to show the resolution rebuild keeps the row's rate control.
    const MI_U32 bitrate = attr_of(1).stRcAttr.stAttrH265Cbr.u32BitRate;
    // The arguments are row, height, width; size[0] reads back the height and size[1] the width.
    EXPECT_EQ(CODEC_SetResolution(1, 144, 256), 0);
    uint32_t size[2] = {};
    CODEC_GetResolution(size, 1);
    EXPECT_EQ(size[0], 144u);
    EXPECT_EQ(size[1], 256u);
    EXPECT_EQ(CODEC_GetStreamFormat(1), 1);
    EXPECT_EQ(attr_of(1).stRcAttr.stAttrH265Cbr.u32BitRate, bitrate);
    EXPECT_TRUE(emu_chain_running(1));

    // The recording row goes through its DIVP channel.
    EXPECT_EQ(CODEC_SetResolution(0, 144, 256), 0);
    // Rebuilding the recording row must leave VPE port 0 bound to DIVP channel 3.
    EXPECT_TRUE(emu_is_bound({E_MI_MODULE_ID_VPE, 0, 0, 0}, {E_MI_MODULE_ID_DIVP, 0, 3, 0}));
    EXPECT_TRUE(emu_chain_running(0));
    CODEC_GetResolution(size, 0);
    EXPECT_EQ(size[1], 256u);

    // Rows outside the table, above or below, are refused with -1 and leave the channel table as
    // it was.
    EXPECT_EQ(CODEC_SetResolution(3, 144, 256), -1);
    EXPECT_EQ(CODEC_SetResolution(-1, 144, 256), -1);
    EXPECT_EQ(CODEC_GetChannelTable()[1].width, 256u);
}

TEST_F(Settings, StreamFormatRebuildsAndRestartsTheServer)
{
    restarts = 0;
    // The hook is called once for each stream-format change that succeeds.
    CODEC_SetStreamRestart(count_restart);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CODEC_SetStreamFormat(1, 0), 0);
    // Which means rebuilding a row tolerates stopping a worker that was never opened.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Not found compaired list: venc_getdata_chn1\n"),
              std::string::npos)
        << "the rebuild asks the frame-fetch worker, which is never opened, to stop its timer";
    EXPECT_EQ(CODEC_GetStreamFormat(1), 0);
    // The rate-control mode follows the codec switch.
    EXPECT_EQ(attr_of(1).stRcAttr.eRcMode, 1u);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(CODEC_SetStreamFormat(0, 0), 0) << "the recording row rebuilt through DIVP";
    EXPECT_EQ(CODEC_GetStreamFormat(0), 0);
    EXPECT_TRUE(emu_chain_running(0));
    EXPECT_EQ(CODEC_SetStreamFormat(0, 1), 0);

    EXPECT_EQ(CODEC_SetStreamFormat(3, 1), -1);
    // Row 2 is turned into a JPEG row in the table only to reach the refusal, then set back.
    CODEC_GetChannelTable()[2].codec = E_MI_VENC_MODTYPE_JPEGE;
    EXPECT_EQ(CODEC_SetStreamFormat(2, 1), -1) << "a JPEG row has no stream format";
    EXPECT_EQ(CODEC_GetChannelTable()[2].codec, unsigned(E_MI_VENC_MODTYPE_JPEGE));
    CODEC_GetChannelTable()[2].codec = E_MI_VENC_MODTYPE_H264E;
    // Three successful changes: row 1 to H.264, row 0 to H.264 and back; the refused rows 3 and 2
    // never reach the hook.
    EXPECT_EQ(restarts, 3);
    // Cleared so no later test calls into count_restart.
    CODEC_SetStreamRestart(nullptr);
}

// Settings commands arrive on several parser threads: rebuilds and attribute changes never interleave.
TEST_F(Settings, ConcurrentSetters)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 6; i++) {
                // The sizes alternate per iteration and are offset by thread, so at any moment the
                // threads ask for different sizes.
                const bool big = (i + t) % 2;
                failures += CODEC_SetResolution(1, big ? 180 : 144, big ? 320 : 256) != 0;
                failures += CODEC_SetRate(1, 300 + t) != 0;
                failures += CODEC_SetFrameRate(1, 20 + t) != 0;
                failures += CODEC_SetRateType(1, i % 2) != 0;
                // Its result is ignored: the read only mixes a getter in with the setters.
                CODEC_GetRate(1);
            }
        });
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(emu_chain_running(1));
    // After all the rebuilds the bindings are neither leaked nor lost.
    EXPECT_EQ(emu_bind_count(), 4u) << "front end, the two of the recording row, the live row's one";
}

TEST_F(Settings, ConsoleCommands)
{
    // Writable arrays because MAIN_ParseCommand takes a char pointer; the size command gives width
    // before height, unlike CODEC_SetResolution.
    char size_cmd[] = "6-1-256-144-5", rate_cmd[] = "10-1-2000", get_size[] = "5-1", get_type[] = "7-1",
         get_format[] = "3-1", set_vbr[] = "8-1-0", get_type_again[] = "7-1";
    EXPECT_EQ(MAIN_ParseCommand(size_cmd), 0);
    EXPECT_EQ(MAIN_ParseCommand(rate_cmd), 0);
    EXPECT_EQ(CODEC_GetRate(1), 2000);
    testing::internal::CaptureStdout();
    MAIN_ParseCommand(get_size);
    MAIN_ParseCommand(get_type);
    MAIN_ParseCommand(get_format);
    // The order matters: the type is read once as CBR before the switch to rate type 0, then again
    // as VBR.
    MAIN_ParseCommand(set_vbr);
    MAIN_ParseCommand(get_type_again);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("][1] height:144 width:256\n"), std::string::npos) << out;
    EXPECT_NE(out.find("][1] CBR\n"), std::string::npos) << out;
    EXPECT_NE(out.find("][1] H265\n"), std::string::npos) << out;
    EXPECT_NE(out.find("][1] VBR\n"), std::string::npos) << out;
}

TEST_F(Settings, SetVencAttrOnlyLogs)
{
    const MI_VENC_ChnAttr before = attr_of(1);
    testing::internal::CaptureStdout();
    // Answers 0 and prints the attributes; the byte comparison below proves nothing was changed.
    EXPECT_EQ(CODEC_SetVencAttr(1), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("emMediaChannal:1 "), std::string::npos) << out;
    EXPECT_NE(out.find("stAttr.stVeAttr.eType : 3"), std::string::npos) << out;
    const MI_VENC_ChnAttr after = attr_of(1);
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
}

// The restart start variant: H.264/H.265 only, its line on standard output, group of pictures 30 even on
// the live channel; a JPEG row gets no usable attributes.
TEST_F(Settings, RestartStartVariantBuildsH26xRows)
{
    CODEC_ChannelInfo_s &live = CODEC_GetChannelTable()[1];
    // The fixture started this row, so it is stopped before each restart-variant start.
    ASSERT_EQ(ST_StopPipeLine(1), 0);
    for (unsigned codec : {2u, 3u}) {
        SCOPED_TRACE(codec);
        live.codec = codec;
        testing::internal::CaptureStdout();
        // The row's codec in the table decides what is built: the test expects 2 to print the
        // H.264 line and 3 the H.265 line.
        ASSERT_EQ(SY_ST_StartPipeLine(1, live.width, live.height, 0, 0, 0, 0), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(codec == 2 ? "this is h264" : "this is h265"), std::string::npos) << out;
        const MI_VENC_ChnAttr a = attr_of(1);
        EXPECT_EQ(a.stVeAttr.eType, codec);
        // Group of pictures 30 is expected for both codecs on the live channel.
        EXPECT_EQ(a.stRcAttr.stAttrH265Cbr.u32Gop, 30u);
        EXPECT_TRUE(emu_chain_running(1));
        ASSERT_EQ(ST_StopPipeLine(1), 0);
    }
    live.codec = E_MI_VENC_MODTYPE_JPEGE;
    testing::internal::CaptureStdout();
    // A JPEG row is refused without any codec line and leaves the chain stopped.
    EXPECT_NE(SY_ST_StartPipeLine(1, live.width, live.height, 0, 0, 0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("this is"), std::string::npos);
    EXPECT_FALSE(emu_chain_running(1));
    live.codec = E_MI_VENC_MODTYPE_H265E;
    // Row 3 lies outside the table; this start variant answers 1 for it.
    EXPECT_EQ(SY_ST_StartPipeLine(3, 320, 180, 0, 0, 0, 0), 1);
}

// HDR in and out: the sensor's plane mode and frame rate follow, the VPE channel's HDR type, and the
// front end is bound again at the rate read before the switch; the rows keep running.
TEST_F(Settings, HdrSwitchRebuildsTheFrontEnd)
{
    const MI_SYS_ChnPort vif = {E_MI_MODULE_ID_VIF, 0, 0, 0}, vpe = {E_MI_MODULE_ID_VPE, 0, 0, 0};
    // On first, then off, so the test ends with HDR off.
    for (int on : {1, 0}) {
        SCOPED_TRACE(on);
        testing::internal::CaptureStdout();
        EXPECT_EQ(videoSetHDR(on), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("current use resolution idx=0"), std::string::npos) << out;
        EXPECT_NE(out.find("rect:"), std::string::npos);
        EXPECT_EQ(CODEC_GetHDRMode(), on);
        MI_U32 fps = 0;
        MI_SNR_GetFps(0, &fps);
        // The sensor runs at 25 fps in HDR and at 30 fps otherwise.
        EXPECT_EQ(fps, on ? 25u : 30u);
        MI_VPE_ChannelParam param = {};
        ASSERT_EQ(MI_VPE_GetChannelParam(0, &param), 0);
        EXPECT_EQ(param.eHDRType, MI_U32(on));
        EXPECT_TRUE(emu_is_bound(vif, vpe));
        EXPECT_TRUE(emu_sensor_enabled());
    }
    // A failing step stops the switch with its word.
    const MI_S32 word = MI_DEF_ERR(E_MI_MODULE_ID_VPE, E_MI_ERR_BUSY);
    // One failing VPE stop: videoSetHDR answers that word and runs none of the later steps, so the
    // VIF to VPE binding is still in place.
    emu_inject_failure("MI_VPE_StopChannel", 1, word);
    EXPECT_EQ(videoSetHDR(1), word);
    EXPECT_TRUE(emu_is_bound(vif, vpe)) << "nothing after the failing step";
}

} // namespace
