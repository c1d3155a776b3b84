// The video pipeline on the host emulation: the channel table from the settings file, the rows it builds,
// and rows that stay rebuildable whatever stage of their start fails.
#include "codec_fixture.h"

#include <cmath>
#include <map>

namespace
{

class Pipeline : public CodecFixture
{
};

// Reads channel chn's attributes. A failed read still returns the zeroed struct, with the error
// word in *err when err is given.
MI_VENC_ChnAttr attr_of(MI_VENC_CHN chn, MI_S32 *err = nullptr)
{
    MI_VENC_ChnAttr a = {};
    MI_S32 e = MI_VENC_GetChnAttr(chn, &a);
    if (err) *err = e;
    return a;
}

// Without a settings file, the main stream is 1280x720 at 1.57 and recording is 2560x1440.
// DefaultConfig=1 takes MAIN_STREAM_CUSTOM instead. Out-of-range values fall back to the defaults,
// and width 9999 resets the whole recording pair to 2560x1440 even though its height of 1080 was
// valid.
TEST_F(Pipeline, TableFromSettings)
{
    const struct {
        const char *config;
        uint32_t codec, width, height;
        float bitrate;
        uint32_t rec_width, rec_height;
    } rows[] = {
        {nullptr, 3, 1280, 720, 1.57f, 2560, 1440},
        {"[MAIN_STREAM_DEFAULT]\nDefaultConfig=1\n[MAIN_STREAM_CUSTOM]\nRES_Width=1920\nRES_Heigh=1080\n"
         "BitRate=2000\nCodec=2\n",
         2, 1920, 1080, 2.0f, 2560, 1440},
        {"[MAIN_STREAM_DEFAULT]\nRES_Width=640\nRES_Heigh=360\nBitRate=800\nCodec=2\n[MEDIA_RECORD]\n"
         "RES_Width=1920\nRES_Heigh=1080\n",
         2, 640, 360, 0.8f, 1920, 1080},
        // Values the encoder cannot take give the defaults.
        {"[MAIN_STREAM_DEFAULT]\nRES_Width=321\nRES_Heigh=180\nBitRate=0\nCodec=5\n[MEDIA_RECORD]\n"
         "RES_Width=9999\nRES_Heigh=1080\n",
         3, 1280, 720, 1.57f, 2560, 1440},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.config ? r.config : "no settings file");
        if (r.config)
            write_video_config(r.config);
        else
            unlink((root + "/customer/video_config.ini").c_str());
        // hdr is set to 7 first, so reading back 0 shows that CODEC_DefaultArgs resets it. The
        // printed key is spelt hdr_mdoe.
        CODEC_GetModuleState()->hdr = 7;
        testing::internal::CaptureStdout();
        CODEC_DefaultArgs();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("]RES_Width:" + std::to_string(r.width) + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("]hdr_mdoe:0\n"), std::string::npos) << out;
        EXPECT_EQ(CODEC_GetModuleState()->hdr.load(), 0);

        const CODEC_ChannelInfo_s *t = CODEC_GetChannelTable();
        // Row 0 is the recording row: DIVP, codec 3, bitrate 12, the recording size, and
        // bind_param equal to its height.
        EXPECT_EQ(t[0].enable, 1);
        EXPECT_EQ(t[0].pipe_kind, unsigned(CODEC_PIPE_DIVP));
        EXPECT_EQ(t[0].codec, 3u);
        EXPECT_EQ(t[0].bitrate, 12.0f);
        EXPECT_EQ(t[0].width, r.rec_width);
        EXPECT_EQ(t[0].height, r.rec_height);
        EXPECT_EQ(t[0].bind_type, 1u);
        EXPECT_EQ(t[0].bind_param, r.rec_height);
        EXPECT_STREQ(t[0].name, "sub_stream0");

        // Row 1 is the main stream, going from VPE port 1 straight into encoder channel 1.
        EXPECT_EQ(t[1].enable, 1);
        EXPECT_EQ(t[1].pipe_kind, unsigned(CODEC_PIPE_VENC));
        EXPECT_EQ(t[1].vpe_port, 1u);
        EXPECT_EQ(t[1].venc_chn, 1u);
        EXPECT_EQ(t[1].codec, r.codec);
        EXPECT_EQ(t[1].width, r.width);
        EXPECT_EQ(t[1].height, r.height);
        // FLOAT_EQ is used because the bitrate is the kbit/s value over 1000; for example,
        // BitRate=800 gives 0.8.
        EXPECT_FLOAT_EQ(t[1].bitrate, r.bitrate);
        EXPECT_EQ(t[1].bind_type, 1u);
        EXPECT_EQ(t[1].bind_param, r.height);

        // Row 2 stays disabled with fixed values, whatever the file says.
        EXPECT_EQ(t[2].enable, 0);
        EXPECT_EQ(t[2].pipe_kind, unsigned(CODEC_PIPE_DIVP));
        EXPECT_EQ(t[2].codec, 2u);
        EXPECT_EQ(t[2].width, 1280u);
        EXPECT_EQ(t[2].height, 720u);

        const CODEC_ModuleArgs_s *args = CODEC_GetModuleArgs();
        EXPECT_EQ(args->osd_switch, 1u);
        EXPECT_EQ(args->hdr_type, 0u);
        EXPECT_EQ(args->vpe_chn_option, 1u);
    }
}

TEST_F(Pipeline, RowsBuiltWithTheirAttributes)
{
    for (unsigned codec : {2u, 3u}) {
        SCOPED_TRACE(codec);
        // Each pass rebuilds the front end with the codec under test and tears it down at the end.
        build_front_end(tiny_video_config(codec));
        EXPECT_EQ(CODEC_StartPipeLines(), 0);
        EXPECT_EQ(CODEC_IsPipeLineStarted(), 1);

        MI_S32 err = 0;
        const MI_VENC_ChnAttr live = attr_of(1, &err);
        ASSERT_EQ(err, 0);
        EXPECT_EQ(live.stVeAttr.eType, codec);
        // Both codecs are read through stAttrH265e, whose type is the shared MI_VENC_AttrH26x.
        const MI_VENC_AttrH26x &v = live.stVeAttr.stAttrH265e;
        EXPECT_EQ(v.u32PicWidth, 320u);
        EXPECT_EQ(v.u32PicHeight, 180u);
        EXPECT_EQ(v.u32MaxPicWidth, 320u);
        EXPECT_EQ(v.bByFrame, 1);
        // Codec 2 expects two reference frames, rate mode 1 and a GOP of 30; codec 3 expects 0,
        // mode 8 and a GOP of 60.
        EXPECT_EQ(v.u32RefNum, codec == 2 ? 2u : 0u);
        EXPECT_EQ(live.stRcAttr.eRcMode, codec == 2 ? 1u : 8u);
        const MI_VENC_RcH26xCbr &rc = live.stRcAttr.stAttrH265Cbr;
        EXPECT_EQ(rc.u32Gop, codec == 2 ? 30u : 60u);
        EXPECT_EQ(rc.u32SrcFrmRateNum, 30u);
        EXPECT_EQ(rc.u32SrcFrmRateDen, 1u);
        // 400 kbit/s becomes 0.4 and is scaled by 1024*1024: 0.4f * 1048576 = 419430.4, cut to
        // 419430. Row 0's 12 gives 12582912 the same way.
        EXPECT_EQ(rc.u32BitRate, MI_U32(0.4f * 1024.0f * 1024.0f));

        const MI_VENC_ChnAttr rec = attr_of(0, &err);
        ASSERT_EQ(err, 0);
        EXPECT_EQ(rec.stVeAttr.eType, 3u);
        EXPECT_EQ(rec.stRcAttr.stAttrH265Cbr.u32Gop, 30u);
        EXPECT_EQ(rec.stRcAttr.stAttrH265Cbr.u32BitRate, 12582912u);

        // vpe0 feeds divp3, which feeds venc0; vpe1 feeds venc1 directly.
        const MI_SYS_ChnPort vpe0 = {E_MI_MODULE_ID_VPE, 0, 0, 0}, vpe1 = {E_MI_MODULE_ID_VPE, 0, 0, 1},
                             divp3 = {E_MI_MODULE_ID_DIVP, 0, 3, 0}, venc0 = {E_MI_MODULE_ID_VENC, 0, 0, 0},
                             venc1 = {E_MI_MODULE_ID_VENC, 0, 1, 0};
        EXPECT_TRUE(emu_is_bound(vpe0, divp3));
        EXPECT_TRUE(emu_is_bound(divp3, venc0));
        EXPECT_TRUE(emu_is_bound(vpe1, venc1));
        EXPECT_TRUE(emu_chain_running(0));
        EXPECT_TRUE(emu_chain_running(1));
        attr_of(2, &err);
        EXPECT_NE(err, 0) << "the disabled row is not built";

        EXPECT_EQ(CODEC_StopPipeLines(), 0);
        EXPECT_EQ(emu_bind_count(), 1u) << "only the front end's bind stays";
        attr_of(1, &err);
        EXPECT_NE(err, 0);
        // Uninit and an empty configuration clear the setup, so the next pass starts without a
        // front end.
        EXPECT_EQ(ST_BaseModuleUnInit(), 0);
        configure("");
    }
}

TEST_F(Pipeline, RowIndexOutOfBoundsTouchesNothing)
{
    // Drains the journal, so any SDK call made for the out-of-range indices would show up
    // afterwards.
    emu_journal_take();
    testing::internal::CaptureStdout();
    // Indices 3 and 7 are refused with 1 and a printed message.
    EXPECT_EQ(ST_StartPipeLine(3, 320, 180, 0, 0, 0, 0), 1);
    EXPECT_EQ(ST_StartPipeLineWithDip(7, 320, 180, 0, 0, 0, 0), 1);
    EXPECT_EQ(ST_StopPipeLine(3), 1);
    EXPECT_EQ(ST_StopPipeLineWithDip(3), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("index is out of bounds!"), std::string::npos);
    EXPECT_TRUE(emu_journal_take().empty());
}

TEST_F(Pipeline, DoubleStartRefusedAndStopOfIdleRowIsHarmless)
{
    build_front_end();
    // Stopping a row that was never started answers 0.
    EXPECT_EQ(ST_StopPipeLine(1), 0);
    ASSERT_EQ(CODEC_StartRow(1), 0);
    emu_journal_take();
    // A second start is refused with -1 before any SDK call, and the running row stays as it was.
    EXPECT_EQ(CODEC_StartRow(1), -1);
    EXPECT_TRUE(emu_journal_take().empty());
    EXPECT_TRUE(emu_chain_running(1));
}

// Every SDK call of a row's start fails once in turn: the start answers that call's error word (or goes on
// when the call's result is only logged), leaves nothing behind, and the next start builds the row.
TEST_F(Pipeline, FailedStageLeavesRowRebuildable)
{
    build_front_end();
    // A single error word, SYS module busy, is injected into each call in turn.
    const MI_S32 word = MI_DEF_ERR(E_MI_MODULE_ID_SYS, E_MI_ERR_BUSY);
    for (MI_U32 row : {0u, 1u}) {
        SCOPED_TRACE(row);
        emu_journal_take();
        ASSERT_EQ(CODEC_StartRow(row), 0);
        std::vector<std::string> calls = emu_journal_take();
        ASSERT_FALSE(calls.empty()) << "the journal holds the start's calls to fail in turn";
        ASSERT_EQ(CODEC_StopRow(row), 0);
        ASSERT_EQ(emu_bind_count(), 1u);

        std::map<std::string, unsigned> seen;
        // The ordinal counts calls with the same name, so the n-th call to a function in the
        // journal is the one failed, not the first each time.
        for (const std::string &call : calls) {
            // The text of a journal entry before '(' is the function name.
            const std::string op = call.substr(0, call.find('('));
            const unsigned ordinal = ++seen[op];
            SCOPED_TRACE(op + " #" + std::to_string(ordinal));
            emu_inject_failure(op.c_str(), ordinal, word);
            const MI_S32 err = CODEC_StartRow(row);
            // Failures are cleared before the checks, so the recovery start and stop run without
            // the injected failure.
            emu_clear_failures();
            if (err == 0) {
                EXPECT_EQ(op, "MI_VENC_SetInputSourceConfig") << "only that result is not acted on";
            } else {
                EXPECT_EQ(err, word);
                // A failed start must undo its binds, leaving only the front end's, and destroy
                // its encoder channel.
                EXPECT_EQ(emu_bind_count(), 1u);
                MI_VENC_ChnAttr a;
                EXPECT_NE(MI_VENC_GetChnAttr(MI_VENC_CHN(row), &a), 0) << "encoder left behind";
                ASSERT_EQ(CODEC_StartRow(row), 0);
            }
            EXPECT_TRUE(emu_chain_running(int(row)));
            ASSERT_EQ(CODEC_StopRow(row), 0);
            ASSERT_EQ(emu_bind_count(), 1u);
        }
    }
}

TEST_F(Pipeline, ClearArgsZeroesAllButTheChannelOption)
{
    CODEC_ModuleArgs_s *args = CODEC_GetModuleArgs();
    // The module args are shared with later tests, so they are saved here and restored at the end.
    const CODEC_ModuleArgs_s saved = *args;
    *args = {7, 1, 7, 1, 7, 2, 1};
    // Every field is set nonzero first. After the call, every field except vpe_chn_option, here 1,
    // must come back zero.
    CODEC_ClearArgs();
    EXPECT_EQ(args->reserved0 | args->osd_switch | args->reserved2 | args->hdr_type | args->reserved4 |
                  args->sensor_orien,
              0u);
    EXPECT_EQ(args->vpe_chn_option, 1u);
    *args = saved;
}

} // namespace
