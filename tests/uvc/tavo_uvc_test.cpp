// The USB video capture application on the chip SDK emulation: the encoder each format and size gets, the
// key frames after a start, the user-pointer slots, a start that fails at any step, and the DIVP source.
#include "../video/codec_fixture.h"

#include "chip/mi_divp.h"
#include "uvc/tavo_uvc.h"

#include <algorithm>
#include <map>

namespace
{

uint32_t fourcc(const char *s)
{
    return uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 24;
}

unsigned count_calls(const std::vector<std::string> &calls, const std::string &op)
{
    return unsigned(std::count_if(calls.begin(), calls.end(),
                                  [&](const std::string &c) { return c.compare(0, op.size(), op) == 0; }));
}

std::string find_call(const std::vector<std::string> &calls, const std::string &op)
{
    for (const std::string &c : calls)
        if (c.compare(0, op.size(), op) == 0) return c;
    return "";
}

// One application device on row 0 of the UVC table, started and stopped by hand: the device record
// carries only the name that the application finds it by, no gadget and no threads.
class UvcApp : public CodecFixture
{
  protected:
    ST_UVC_Device dev;
    UVC_AppDevice entry = {};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(4 << 20);

    void SetUp() override
    {
        CodecFixture::SetUp();
        build_front_end();
        snprintf(dev.name, sizeof(dev.name), "/dev/video0");
        snprintf(entry.name, sizeof(entry.name), "/dev/video0");
        *UVC_GetDeviceTable() = {1, &entry};
    }
    void TearDown() override
    {
        UVC_StopCapture(&dev);
        UVC_GetChannelTable()[0].info.pipe_kind = CODEC_PIPE_VENC;
        *UVC_GetDeviceTable() = {0, nullptr};
        CodecFixture::TearDown();
    }
    int start(const char *fcc, uint32_t width, uint32_t height)
    {
        UVC_StreamFormat f = {fourcc(fcc), 0, 0, width, height, 30.0, width * height * 2};
        return UVC_StartCapture(&dev, &f);
    }
    UVC_FillInfo info() { return {0, buffer.data(), nullptr, 1, uint32_t(buffer.size())}; }
};

TEST_F(UvcApp, EncoderFollowsFormatAndSize)
{
    const struct {
        const char *fcc;
        uint32_t width, height;
        MI_U32 type;
        uint32_t bitrate;     // 0: MJPG, quality 80
        uint32_t buf_size;    // the encoder's buffer
        uint32_t max_height;  // rounded up to 16 lines for MJPG
        std::string bind_end; // bind type and parameter of the bind into the encoder
    } cases[] = {
        {"H264", 320, 240, E_MI_VENC_MODTYPE_H264E, 512000, 115200, 240, "1, 0)"},
        {"H264", 640, 480, E_MI_VENC_MODTYPE_H264E, 1646264, 460800, 480, "1, 0)"},
        {"H264", 1920, 1080, E_MI_VENC_MODTYPE_H264E, 0x400000, 3110400, 1080, "1, 0)"},
        {"H264", 2560, 1440, E_MI_VENC_MODTYPE_H264E, 0x400000, 5529600, 1440, "1, 0)"},
        {"H265", 320, 240, E_MI_VENC_MODTYPE_H265E, 512000, 115200, 240, "16, 240)"},
        {"H265", 1280, 720, E_MI_VENC_MODTYPE_H265E, 1646264, 1382400, 720, "16, 360)"},
        {"MJPG", 1920, 1080, E_MI_VENC_MODTYPE_JPEGE, 0, 1555200, 1088, "1, 0)"},
        {"MJPG", 424, 240, E_MI_VENC_MODTYPE_JPEGE, 0, 76320, 240, "1, 0)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fcc) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        emu_journal_take();
        ASSERT_EQ(start(c.fcc, c.width, c.height), 0);
        const std::vector<std::string> calls = emu_journal_take();
        MI_VENC_ChnAttr a = {};
        ASSERT_EQ(MI_VENC_GetChnAttr(2, &a), MI_SUCCESS);
        EXPECT_EQ(a.stVeAttr.eType, c.type);
        const std::string bind = find_call(calls, "MI_SYS_BindChnPortWithType(7-0-0-2, 2-");
        EXPECT_EQ(bind.substr(bind.size() - c.bind_end.size()), c.bind_end) << bind;
        if (c.type == E_MI_VENC_MODTYPE_JPEGE) {
            EXPECT_EQ(a.stVeAttr.stAttrJpeg.u32BufSize, c.buf_size);
            EXPECT_EQ(a.stVeAttr.stAttrJpeg.u32MaxPicHeight, c.max_height);
            EXPECT_EQ(a.stVeAttr.stAttrJpeg.u32PicHeight, c.height);
            EXPECT_EQ(a.stRcAttr.eRcMode, E_MI_VENC_RC_MODE_MJPEGFIXQP);
            EXPECT_EQ(a.stRcAttr.stAttrMjpegFixQp.u32Qfactor, 80u);
        } else {
            const bool h264 = c.type == E_MI_VENC_MODTYPE_H264E;
            const MI_VENC_AttrH26x &v = h264 ? a.stVeAttr.stAttrH264e : a.stVeAttr.stAttrH265e;
            const MI_VENC_RcH26xCbr &rc = h264 ? a.stRcAttr.stAttrH264Cbr : a.stRcAttr.stAttrH265Cbr;
            EXPECT_EQ(v.u32BufSize, c.buf_size);
            EXPECT_EQ(v.u32MaxPicHeight, c.max_height);
            EXPECT_EQ(a.stRcAttr.eRcMode, h264 ? E_MI_VENC_RC_MODE_H264CBR : E_MI_VENC_RC_MODE_H265CBR);
            EXPECT_EQ(rc.u32BitRate, c.bitrate);
            EXPECT_EQ(rc.u32Gop, 30u);
            EXPECT_EQ(count_calls(calls, "MI_VENC_SetChnEnableParam"), h264 ? 1u : 0u);
            EXPECT_EQ(count_calls(calls, "MI_VENC_SetInputSourceConfig"), h264 ? 0u : 1u);
        }
        EXPECT_EQ(count_calls(calls, "MI_ISP_API_CmdLoadBinFile(0, /customer/day_gc4663.bin"), 1u);
        ASSERT_EQ(UVC_StopCapture(&dev), 0);
        EXPECT_EQ(emu_bind_count(), 1u) << "only the front end's bind stays";
    }
    // A 4K picture is above the front end's 2560 x 1440: refused, nothing left standing.
    bool small = true;
    EXPECT_EQ(UVC_BitRate(3840, 2160, &small), 0x800000u);
    EXPECT_FALSE(small);
    EXPECT_NE(start("H265", 3840, 2160), 0);
    EXPECT_EQ(emu_bind_count(), 1u);
}

// Both fill operations ask for an IDR after each of the first five encoded frames of every start.
TEST_F(UvcApp, FirstFiveFramesOfAStartRequestIdr)
{
    const struct {
        const char *what;
        bool user_pointer;
    } cases[] = {{"memory mapped", false}, {"user pointer", true}};
    for (const auto &c : cases)
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(std::string(c.what) + " round " + std::to_string(round));
            ASSERT_EQ(start("H265", 320, 240), 0);
            emu_journal_take();
            for (int i = 0; i < 7; i++) {
                ASSERT_EQ(emu_step_frames(1), 1u);
                UVC_FillInfo fill = info();
                if (c.user_pointer) {
                    ASSERT_EQ(UVC_UP_FillBuffer(&dev, &fill), 0) << i;
                    ASSERT_EQ(UVC_UP_FinishBuffer(&dev, &fill), 0) << i;
                } else {
                    ASSERT_EQ(UVC_MM_FillBuffer(&dev, &fill), 0) << i;
                    EXPECT_GT(fill.bytesused, 0u);
                }
            }
            EXPECT_EQ(count_calls(emu_journal_take(), "MI_VENC_RequestIdr(2, 1)"), 5u);
            EXPECT_EQ(UVC_FrameCount(), 7u);
            ASSERT_EQ(UVC_StopCapture(&dev), 0);
        }
}

// An encoded frame stays in its slot until the gadget gives the buffer back: with every slot held no
// frame is taken, and a finished slot takes the next one.
TEST_F(UvcApp, UserPointerSlotsRunOut)
{
    ASSERT_EQ(start("H265", 320, 240), 0);
    std::vector<UVC_FillInfo> held;
    for (int i = 0; i < UVC_BUFFER_COUNT; i++) {
        ASSERT_EQ(emu_step_frames(1), 1u);
        UVC_FillInfo fill = info();
        ASSERT_EQ(UVC_UP_FillBuffer(&dev, &fill), 0) << i;
        EXPECT_NE(fill.data, buffer.data()) << "the encoder's own memory is handed out";
        EXPECT_GT(fill.bytesused, 0u);
        held.push_back(fill);
    }
    ASSERT_EQ(emu_step_frames(1), 1u);
    emu_journal_take();
    UVC_FillInfo fill = info();
    EXPECT_EQ(UVC_UP_FillBuffer(&dev, &fill), -22);
    EXPECT_EQ(count_calls(emu_journal_take(), "MI_VENC_GetStream"), 0u) << "no frame taken without a slot";
    ASSERT_EQ(UVC_UP_FinishBuffer(&dev, &held[1]), 0);
    EXPECT_EQ(UVC_UP_FillBuffer(&dev, &fill), 0);
    EXPECT_EQ(fill.handle, held[1].handle);
    held[1] = fill;
    for (UVC_FillInfo &h : held)
        EXPECT_EQ(UVC_UP_FinishBuffer(&dev, &h), 0);
}

// Every SDK call of a start fails once in turn, on the direct and the DIVP source: the start answers the
// call's error word, takes down what it built, and the next start builds everything again.
TEST_F(UvcApp, FailedStartLeavesNothingBehind)
{
    const MI_S32 word = MI_DEF_ERR(E_MI_MODULE_ID_SYS, E_MI_ERR_BUSY);
    const struct {
        uint32_t pipe_kind;
        const char *fcc;
        uint32_t width, height;
    } cases[] = {{CODEC_PIPE_VENC, "H265", 320, 240},
                 {CODEC_PIPE_VENC, "MJPG", 320, 240},
                 {CODEC_PIPE_DIVP, "H264", 320, 240},
                 {CODEC_PIPE_DIVP, "NV12", 320, 240}};
    // Results only logged: the tuning file is optional.
    const std::string ignored = "MI_ISP_API_CmdLoadBinFile";
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fcc) + (c.pipe_kind == CODEC_PIPE_DIVP ? " over DIVP" : " direct"));
        UVC_GetChannelTable()[0].info.pipe_kind = c.pipe_kind;
        emu_journal_take();
        ASSERT_EQ(start(c.fcc, c.width, c.height), 0);
        const std::vector<std::string> calls = emu_journal_take();
        ASSERT_FALSE(calls.empty()) << "the journal holds the start's calls to fail in turn";
        ASSERT_EQ(UVC_StopCapture(&dev), 0);
        std::map<std::string, unsigned> seen;
        for (const std::string &call : calls) {
            const std::string op = call.substr(0, call.find('('));
            const unsigned ordinal = ++seen[op];
            SCOPED_TRACE(op + " #" + std::to_string(ordinal));
            emu_inject_failure(op.c_str(), ordinal, word);
            const int err = start(c.fcc, c.width, c.height);
            emu_clear_failures();
            if (op == ignored) {
                EXPECT_EQ(err, 0);
            } else {
                EXPECT_NE(err, 0);
                EXPECT_EQ(emu_bind_count(), 1u);
                MI_VENC_ChnAttr a;
                EXPECT_NE(MI_VENC_GetChnAttr(2, &a), MI_SUCCESS) << "encoder left behind";
                EXPECT_NE(MI_DIVP_StopChn(0), MI_SUCCESS) << "DIVP channel left behind";
                EXPECT_EQ(UVC_GetChannelTable()[0].info.enable, 0u);
                ASSERT_EQ(start(c.fcc, c.width, c.height), 0);
            }
            ASSERT_EQ(UVC_StopCapture(&dev), 0);
            ASSERT_EQ(emu_bind_count(), 1u);
        }
    }
}

// A DIVP row scales the full VPE picture: raw frames come from the DIVP channel at the host's size, and an
// encoder takes its pictures from the DIVP channel by frames, never through the hardware ring.
TEST_F(UvcApp, DivpRowScalesTheFullPicture)
{
    UVC_GetChannelTable()[0].info.pipe_kind = CODEC_PIPE_DIVP;
    const struct {
        const char *fcc;
        uint32_t width, height, bytes; // of a raw frame
    } cases[] = {
        {"NV12", 320, 240, 320 * 240 * 3 / 2}, {"YUYV", 640, 480, 640 * 480 * 2}, {"H265", 320, 240, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fcc);
        emu_journal_take();
        ASSERT_EQ(start(c.fcc, c.width, c.height), 0);
        const std::vector<std::string> calls = emu_journal_take();
        EXPECT_NE(find_call(calls, "MI_VPE_SetPortMode(0, 2, 1920x1080"), "");
        EXPECT_NE(find_call(calls, "MI_DIVP_CreateChn(0, 1920x1080"), "");
        EXPECT_NE(find_call(calls, "MI_DIVP_SetOutputPortAttr(0, " + std::to_string(c.width) + "x" +
                                       std::to_string(c.height)),
                  "");
        EXPECT_TRUE(emu_is_bound({E_MI_MODULE_ID_VPE, 0, 0, 2}, {E_MI_MODULE_ID_DIVP, 0, 0, 0}));
        UVC_FillInfo fill = info();
        if (c.bytes) {
            ASSERT_EQ(UVC_MM_FillBuffer(&dev, &fill), 0);
            EXPECT_EQ(fill.bytesused, c.bytes);
            EXPECT_NE(find_call(emu_journal_take(), "MI_SYS_ChnOutputPortGetBuf(12-0-0-0)"), "");
            // The user-pointer form hands out the frame itself and gives it back on finish.
            ASSERT_EQ(UVC_UP_FillBuffer(&dev, &fill), 0);
            EXPECT_EQ(fill.bytesused, c.bytes);
            EXPECT_EQ(UVC_UP_FinishBuffer(&dev, &fill), 0);
        } else {
            const std::string bind = find_call(calls, "MI_SYS_BindChnPortWithType(12-0-0-0, 2-");
            EXPECT_EQ(bind.substr(bind.size() - 5), "1, 0)") << bind;
            EXPECT_EQ(count_calls(calls, "MI_VENC_SetInputSourceConfig"), 0u);
            ASSERT_EQ(emu_step_frames(1), 1u);
            ASSERT_EQ(UVC_MM_FillBuffer(&dev, &fill), 0);
            EXPECT_GT(fill.bytesused, 0u);
        }
        ASSERT_EQ(UVC_StopCapture(&dev), 0);
        EXPECT_EQ(emu_bind_count(), 1u);
    }
}

} // namespace
