// The emulation at the camera's real sizes: the recording stream (2560 x 1440 H.265 through the scaler),
// the live stream (1280 x 720 H.265) and a 2560 x 1440 photo, checked by ffprobe, ffmpeg and exiftool.
// The first run builds the clips into build-cache/ (shared by the build folders); later runs replay them.
#include "../e2e/process.h"
#include "emu_fixture.h"
#include "emu_pipeline.h"

#include "video/tavo_codec.h"

#include <fstream>

namespace
{

class EmuRealSize : public EmuFixture
{
};

std::string dump_channel(const std::string &file, MI_VENC_CHN chn, unsigned n, unsigned *packs_per_frame,
                         size_t *total)
{
    std::ofstream out(file, std::ios::binary);
    read_frame f;
    while (read_stream(chn, &f)) { // what waited while the other row was read
    }
    MI_VENC_RequestIdr(chn, 1);
    for (unsigned i = 0; i < n; i++) {
        emu_step_frames(1);
        if (!read_stream(chn, &f)) return "no frame " + std::to_string(i);
        *packs_per_frame = std::max(*packs_per_frame, f.packs);
        *total += f.data.size();
        out.write(reinterpret_cast<const char *>(f.data.data()), std::streamsize(f.data.size()));
    }
    return "";
}

TEST_F(EmuRealSize, RecordingLiveAndPhotoStreams)
{
    CODEC_ModuleArgs_s args = {0, 1, 0, 0, 0, 0, 1};
    ASSERT_EQ(CODEC_BaseModuleInit(&args), 0);
    ASSERT_EQ(start_row(0, 3, 0, venc_attr(E_MI_VENC_MODTYPE_H265E, 2560, 1440, 30, 12582912), 2560, 1440),
              0);
    ASSERT_EQ(start_row(1, -1, 1, venc_attr(E_MI_VENC_MODTYPE_H265E, 1280, 720, 60, 1646264), 1280, 720), 0);

    const struct {
        MI_VENC_CHN chn;
        const char *name, *size;
        double bitrate;
    } rows[] = {{0, "/record.h265", "width=2560\nheight=1440", 12582912},
                {1, "/live.h265", "width=1280\nheight=720", 1646264}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        unsigned packs = 0;
        size_t total = 0;
        const std::string file = root + row.name;
        const unsigned frames = 65;
        ASSERT_EQ(dump_channel(file, row.chn, frames, &packs, &total), "");
        EXPECT_EQ(packs, 1u);
        // The stream the settings ask for: at their bit rate (two seconds cannot hit it exactly), never a
        // lower one chosen to keep frames small.
        EXPECT_NEAR(total * 8.0 * 30 / frames, row.bitrate, row.bitrate * 0.3);
        std::string info =
            shell_output("ffprobe -v error -show_entries stream=codec_name,width,height,has_b_frames,"
                         "r_frame_rate -of default=nw=1 " +
                         file);
        EXPECT_NE(info.find("codec_name=hevc"), std::string::npos) << info;
        EXPECT_NE(info.find(row.size), std::string::npos) << info;
        EXPECT_NE(info.find("has_b_frames=0"), std::string::npos) << info;
        EXPECT_NE(info.find("r_frame_rate=30/1"), std::string::npos) << info;
        EXPECT_EQ(shell_output("ffmpeg -v error -i " + file + " -f null -"), "");
    }

    ASSERT_EQ(start_row(2, 0, 12, venc_attr(E_MI_VENC_MODTYPE_JPEGE, 2560, 1440, 0, 0), 2560, 1440), 0);
    emu_step_frames(1);
    read_frame photo;
    ASSERT_TRUE(read_stream(12, &photo));
    ASSERT_GT(photo.data.size(), 22u);
    EXPECT_EQ(photo.data[20], 0xFF);
    EXPECT_EQ(photo.data[21], 0xDB);
    const std::string file = root + "/photo.jpg";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(photo.data.data()), std::streamsize(photo.data.size()));
    EXPECT_NE(shell_output("exiftool -s -ImageSize " + file).find("2560x1440"), std::string::npos);
}

} // namespace
