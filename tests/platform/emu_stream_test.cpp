// Encoded output of the emulation, dumped to files and checked by ffprobe and ffmpeg (small pictures).
#include "../e2e/process.h"
#include "emu_fixture.h"
#include "emu_pipeline.h"

#include "video/tavo_codec.h"

#include <fstream>

namespace
{

// A 320 x 180 sensor matches the row size every test here builds.
class EmuStream : public EmuFixture
{
  protected:
    std::string emu_conf() override { return "sensor_width=320\nsensor_height=180\n"; }
    CODEC_ModuleArgs_s args = {0, 1, 0, 0, 0, 0, 1};

    // Writes the frames from index `from` on as one raw stream; the IDR check uses it to cut the
    // stream at the request.
    void dump(const std::string &path, const std::vector<read_frame> &frames, size_t from = 0)
    {
        std::ofstream out(path, std::ios::binary);
        for (size_t i = from; i < frames.size(); i++)
            out.write(reinterpret_cast<const char *>(frames[i].data.data()),
                      std::streamsize(frames[i].data.size()));
    }
};

// Reads n frames of a channel, stepping the emulation one frame at a time; an IDR is asked for before
// frame `idr_at`.
std::vector<read_frame> capture(MI_VENC_CHN chn, unsigned n, unsigned idr_at)
{
    // Stops at the first step that yields no stream, so a short result shows where output stopped.
    // An idr_at beyond n, such as 1000, never requests an IDR.
    std::vector<read_frame> frames;
    for (unsigned i = 0; i < n; i++) {
        if (i == idr_at) {
            EXPECT_EQ(MI_VENC_RequestIdr(chn, 1), 0);
        }
        emu_step_frames(1);
        read_frame f;
        if (!read_stream(chn, &f)) break;
        frames.push_back(f);
    }
    return frames;
}

// Start codes, parameter sets and IDR placement of every frame.
void check_access_units(const std::vector<read_frame> &frames, bool hevc, unsigned idr_at)
{
    // IDR NAL types are 19 and 20 for HEVC and 5 for H.264.
    const int idr_lo = hevc ? 19 : 5, idr_hi = hevc ? 20 : 5;
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(i);
        int short_codes = 0;
        std::vector<int> types = nal_types(frames[i].data, hevc, &short_codes);
        // Every start code must be the 4-byte form.
        EXPECT_EQ(short_codes, 0);
        EXPECT_EQ(frames[i].packs, 1u);
        // Sequence numbers must run on from the first frame without gaps.
        EXPECT_EQ(frames[i].seq, frames[0].seq + i);
        ASSERT_FALSE(types.empty());
        auto idr =
            std::find_if(types.begin(), types.end(), [&](int t) { return t >= idr_lo && t <= idr_hi; });
        if (idr != types.end()) {
            std::vector<int> before(types.begin(), idr);
            // Before an IDR, the types must begin with the full parameter set run: VPS, SPS, PPS
            // (32, 33, 34) for HEVC, or SPS, PPS (7, 8) for H.264.
            std::vector<int> want = hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
            EXPECT_TRUE(std::search(before.begin(), before.end(), want.begin(), want.end()) == before.begin())
                << "parameter sets first";
        }
        // The frame stepped right after the request must itself carry an IDR.
        if (i == idr_at) {
            EXPECT_NE(idr, types.end()) << "IDR after the request";
        }
    }
}

TEST_F(EmuStream, LiveStreamsAreDecodableH265AndH264)
{
    ASSERT_EQ(CODEC_BaseModuleInit(&args), 0);
    for (MI_U32 codec : {E_MI_VENC_MODTYPE_H265E, E_MI_VENC_MODTYPE_H264E}) {
        SCOPED_TRACE(codec);
        const bool hevc = codec == E_MI_VENC_MODTYPE_H265E;
        // The GOP is 60 for H.265 and 30 for H.264, both at 400 kbit/s.
        MI_VENC_ChnAttr attr = venc_attr(codec, 320, 180, hevc ? 60 : 30, 400000);
        ASSERT_EQ(start_row(1, -1, 1, attr, 320, 180), 0);
        const unsigned idr_at = 70;
        std::vector<read_frame> frames = capture(1, 130, idr_at); // across the end of the clip's loop
        ASSERT_EQ(frames.size(), 130u);
        check_access_units(frames, hevc, idr_at);

        const std::string file = root + (hevc ? "/live.h265" : "/live.h264");
        dump(file, frames);
        std::string info = shell_output("ffprobe -v error -show_entries stream=codec_name,width,height,has_b_frames,"
                               "r_frame_rate -of default=nw=1 " +
                               file);
        EXPECT_NE(info.find(hevc ? "codec_name=hevc" : "codec_name=h264"), std::string::npos) << info;
        EXPECT_NE(info.find("width=320\nheight=180"), std::string::npos) << info;
        EXPECT_NE(info.find("has_b_frames=0"), std::string::npos) << info;
        EXPECT_NE(info.find("r_frame_rate=30/1"), std::string::npos) << info;
        std::string types = shell_output("ffprobe -v error -show_entries frame=pict_type -of csv=p=0 " + file);
        EXPECT_EQ(types.find('B'), std::string::npos);
        EXPECT_EQ(std::count(types.begin(), types.end(), 'I') + std::count(types.begin(), types.end(), 'P'),
                  130)
            << types;
        EXPECT_EQ(shell_output("ffmpeg -v error -i " + file + " -f null -"), "");
        // From the requested IDR on, the stream decodes by itself.
        const std::string tail = file + ".tail";
        dump(tail, frames, idr_at);
        EXPECT_EQ(shell_output("ffmpeg -v error -i " + tail + " -f null -"), "");
        EXPECT_EQ(shell_output("ffprobe -v error -show_entries frame=pict_type -of csv=p=0 " + tail).substr(0, 1),
                  "I");

        // Tears row 1 down in order (unbind, destroy, stop the port) so the next codec can build
        // the same row again.
        MI_SYS_ChnPort vpe1 = {E_MI_MODULE_ID_VPE, 0, 0, 1}, venc1 = {E_MI_MODULE_ID_VENC, 0, 1, 0};
        ASSERT_EQ(MI_SYS_UnBindChnPort(&vpe1, &venc1), 0);
        ASSERT_EQ(ST_Venc_DestoryChannel(1), 0);
        ASSERT_EQ(ST_Vpe_StopPort(0, 1), 0);
    }
}

TEST_F(EmuStream, RecordingStreamThroughTheScalerHasOnePackAFrame)
{
    ASSERT_EQ(CODEC_BaseModuleInit(&args), 0);
    MI_VENC_ChnAttr attr = venc_attr(E_MI_VENC_MODTYPE_H265E, 320, 180, 30, 800000);
    ASSERT_EQ(start_row(0, 3, 0, attr, 320, 180), 0);
    // Sixty-one frames with no IDR request; with GOP 30 the key frames fall at 0, 30 and 60.
    std::vector<read_frame> frames = capture(0, 61, 1000);
    ASSERT_EQ(frames.size(), 61u);
    check_access_units(frames, true, 1000);
    // The byte after the start code is 0x40, HEVC type 32, a VPS.
    for (unsigned i : {0u, 30u, 60u}) { // a key frame begins 00 00 00 01 with a VPS
        ASSERT_GE(frames[i].data.size(), 5u);
        EXPECT_EQ(std::vector<uint8_t>(frames[i].data.begin(), frames[i].data.begin() + 5),
                  (std::vector<uint8_t>{0, 0, 0, 1, 0x40}));
    }
    // A mismatch between the scaler's output and the encoder's size gives no frames.
    MI_DIVP_OutputPortAttr out = {160, 90, 11, 0};
    // The scaler now gives 160 x 90 while the encoder still expects 320 x 180.
    ASSERT_EQ(MI_DIVP_SetOutputPortAttr(3, &out), 0);
    EXPECT_EQ(emu_step_frames(1), 0u);
}

TEST_F(EmuStream, JpegPictureKeepsTheBytesThePhotoCaptureDrops)
{
    ASSERT_EQ(CODEC_BaseModuleInit(&args), 0);
    MI_VENC_ChnAttr attr = venc_attr(E_MI_VENC_MODTYPE_JPEGE, 320, 180, 0, 0);
    ASSERT_EQ(start_row(2, 0, 12, attr, 320, 180), 0);
    // Two pictures from channel 12; the second is checked and saved.
    std::vector<read_frame> frames = capture(12, 2, 1000);
    ASSERT_EQ(frames.size(), 2u);
    const std::vector<uint8_t> &jpeg = frames[1].data;
    ASSERT_GT(jpeg.size(), 22u);
    // Start-of-image, then an APP0 marker with length 16 and the JFIF identifier. 2 + 2 + 16 puts
    // the next marker at byte 20.
    const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0};
    EXPECT_EQ(memcmp(jpeg.data(), head, sizeof(head)), 0);
    EXPECT_EQ(jpeg[20], 0xFF);
    EXPECT_EQ(jpeg[21], 0xDB);
    const std::string file = root + "/photo.jpg";
    // Saves only the second picture.
    dump(file, frames, 1);
    EXPECT_NE(shell_output("exiftool -s -ImageSize " + file).find("320x180"), std::string::npos);
    EXPECT_EQ(shell_output("ffmpeg -v error -i " + file + " -f null -"), "");
}

} // namespace
