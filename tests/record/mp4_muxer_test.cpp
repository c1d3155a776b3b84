// The recording muxer fed real H.265 from x265, checked with ffprobe and ffmpeg's decoder.
#include "../cannot_run.h"
#include "../e2e/process.h"
#include "hevc_stream.h"
#include "record/hevc_nal.h"
#include "record/mp4_muxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// "codec_name=hevc\nwidth=...\n..." of the first video stream, frames counted by decoding.
std::string probe(const std::string &file)
{
    return shell_output(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,codec_tag_string,width,height,r_frame_rate,nb_read_frames -of default=nw=1 '" +
        file + "'");
}

std::string decode_errors(const std::string &file)
{
    return shell_output("ffmpeg -v error -i '" + file + "' -f null -");
}

uint32_t be32(const std::string &s, size_t at)
{
    return (uint32_t)(uint8_t)s[at] << 24 | (uint32_t)(uint8_t)s[at + 1] << 16 |
           (uint32_t)(uint8_t)s[at + 2] << 8 | (uint8_t)s[at + 3];
}

// The sample count of each fragment of a file, in file order (moof > traf > trun), read from its boxes.
std::vector<uint32_t> fragment_samples(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> counts;
    // Walks the boxes in [from, to), descending into moof and traf.
    auto walk = [&](auto &self, size_t from, size_t to) -> void {
        for (size_t at = from; at + 8 <= to;) {
            uint32_t size = be32(data, at);
            std::string type = data.substr(at + 4, 4);
            if (size < 8 || at + size > to) return;
            if (type == "moof" || type == "traf") self(self, at + 8, at + size);
            if (type == "trun" && size >= 16) counts.push_back(be32(data, at + 12));
            at += size;
        }
    };
    walk(walk, 0, data.size());
    return counts;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class Mp4Muxer : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        dir_ = make_temp_dir("mp4_muxer");
        ASSERT_TRUE(make_hevc_stream(dir_ + "/a.hevc", 320, 180, 90));
        ASSERT_TRUE(make_hevc_stream(dir_ + "/b.hevc", 256, 144, 30));
        ASSERT_TRUE(make_hevc_stream(dir_ + "/long.hevc", 320, 180, 150, 0, 120)); // a key frame every 4 s
        ASSERT_TRUE(make_hevc_stream(dir_ + "/short.hevc", 320, 180, 60, 0, 20));
        units_ = read_access_units(dir_ + "/a.hevc");
        ASSERT_EQ(units_.size(), 90u);
    }
    static void TearDownTestSuite() { rm_tree(dir_); }
    void TearDown() override { HI_PDT_CloseMp4(); }

    static int write(const access_unit &u, uint32_t seq)
    {
        HI_PDT_Pack pack = {u.data(), (uint32_t)u.size()};
        return HI_PDT_WriteFrame(&pack, 1, seq);
    }

    static std::string dir_;
    static std::vector<access_unit> units_;
};
std::string Mp4Muxer::dir_;
std::vector<access_unit> Mp4Muxer::units_;

TEST_F(Mp4Muxer, FramesBeforeTheFirstKeyFrameAreDroppedAndTheFileIsValidHevc)
{
    std::string file = dir_ + "/whole.mp4";
    ASSERT_EQ(HI_PDT_CreateMp4(file.c_str()), 1);
    int written = 0;
    for (size_t i = 5; i < units_.size(); i++) {
        // Key frames come in one pack per NAL unit, as an encoder may hand them out.
        std::vector<access_unit> nals = split_nal_units(units_[i]);
        std::vector<HI_PDT_Pack> packs;
        for (const auto &n : nals)
            packs.push_back({n.data(), (uint32_t)n.size()});
        int ret = HI_PDT_WriteFrame(packs.data(), (uint32_t)packs.size(), (uint32_t)(1000 + i));
        ASSERT_GE(ret, 0) << "frame " << i;
        EXPECT_EQ(ret == 0, i < 30) << "frame " << i;
        written += ret > 0;
    }
    EXPECT_EQ(written, 60);
    EXPECT_EQ(HI_PDT_GetVideoSize().width, 320);
    EXPECT_EQ(HI_PDT_GetVideoSize().height, 180);
    EXPECT_GT(HI_PDT_GetFileBytes(), 0u);
    EXPECT_EQ(HI_PDT_CloseMp4(), 0);
    EXPECT_EQ(HI_PDT_GetFileBytes(), 0u);

    EXPECT_EQ(probe(file), "codec_name=hevc\ncodec_tag_string=hvc1\nwidth=320\nheight=180\n"
                           "r_frame_rate=30/1\nnb_read_frames=60\n");
    EXPECT_EQ(decode_errors(file), "");
    EXPECT_EQ(fragment_samples(file), std::vector<uint32_t>(4, 15));
}

// A fragment ends at the next key frame or after half a second (15 frame times) of the sequence,
// whichever comes first, so the data at risk does not grow with the key-frame interval.
TEST_F(Mp4Muxer, FragmentsAreCutAtKeyFramesAndEveryHalfSecond)
{
    const struct {
        const char *name;
        const char *stream;
        std::vector<uint32_t> gaps; // frame indexes before which the sequence jumps by 10
        std::vector<uint32_t> samples;
        const char *key_frames;
        size_t frames; // in the file
    } cases[] = {
        {"key frame every 4 s", "long.hevc", {}, std::vector<uint32_t>(10, 15), "2\n", 150},
        {"key frame every 20 frames", "short.hevc", {}, {15, 5, 15, 5, 15, 5}, "3\n", 60},
        // Frames after a gap lack their reference: the file goes on at the next key frame (120).
        {"frames missing from the sequence", "long.hevc", {10, 30}, {10, 15, 15}, "2\n", 40},
    };
    for (const auto &c : cases) {
        std::vector<access_unit> units = read_access_units(dir_ + "/" + c.stream);
        std::string file = dir_ + "/fragments.mp4";
        unlink(file.c_str());
        ASSERT_EQ(HI_PDT_CreateMp4(file.c_str()), 1);
        uint32_t seq = 1;
        for (size_t i = 0; i < units.size(); i++, seq++) {
            if (std::find(c.gaps.begin(), c.gaps.end(), i) != c.gaps.end()) seq += 10;
            ASSERT_GE(write(units[i], seq), 0) << c.name << ", frame " << i;
        }
        EXPECT_EQ(HI_PDT_CloseMp4(), 0);
        EXPECT_EQ(fragment_samples(file), c.samples) << c.name;
        EXPECT_NE(probe(file).find("nb_read_frames=" + std::to_string(c.frames) + "\n"), std::string::npos)
            << c.name;
        EXPECT_EQ(decode_errors(file), "") << c.name;
        EXPECT_EQ(shell_output("mediainfo --Inform='Video;%FrameCount%' '" + file + "'"),
                  std::to_string(c.frames) + "\n")
            << c.name;
        EXPECT_EQ(shell_output("ffprobe -v error -show_entries packet=flags -of csv=p=0 '" + file +
                               "' | grep -c K"),
                  c.key_frames)
            << c.name << ": a fragment that begins between key frames does not make a key frame";
    }
}

TEST_F(Mp4Muxer, KilledWriterLeavesAPlayableFileOfItsCompleteFragments)
{
    const struct {
        const char *stream;
        const char *pause_after;
        const char *frames;
    } cases[] = {
        // Frames 0-59 make four fragments; 60-69 were still in memory.
        {"a.hevc", "70", "nb_read_frames=60\n"},
        // Without a key frame after the first, every half second is on the card all the same.
        {"long.hevc", "100", "nb_read_frames=90\n"},
    };
    for (const auto &c : cases) {
        std::string file = dir_ + "/killed.mp4";
        unlink(file.c_str());
        child_process p;
        ASSERT_EQ(process_start(&p,
                                {CAMERA_BIN_DIR "/mp4_write_tool", file, dir_ + "/" + c.stream,
                                 "--pause-after", c.pause_after},
                                {}),
                  0);
        ASSERT_TRUE(process_wait_output(&p, "paused", 20000)) << process_latest(&p);
        process_stop(&p, SIGKILL);
        EXPECT_NE(probe(file).find(c.frames), std::string::npos) << c.stream << "\n" << probe(file);
        EXPECT_EQ(decode_errors(file), "") << c.stream;
    }
}

TEST_F(Mp4Muxer, WriteErrorIsReportedForEveryLaterFrame)
{
    // A file-size limit fails the writes with EFBIG once the first fragment goes out.
    std::string out = shell_output(std::string(CAMERA_BIN_DIR "/mp4_write_tool '") + dir_ +
                                   "/limited.mp4' '" + dir_ + "/a.hevc' --file-limit 4096");
    EXPECT_NE(out.find("create 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("error -27 at 14\n"), std::string::npos)
        << out; // AVERROR(EFBIG), when the first fragment is cut after 15 frames
    EXPECT_NE(out.find("errors 76\n"), std::string::npos) << out;
    EXPECT_NE(out.find("close -27\n"), std::string::npos) << out;
}

// A failed data sync ends the file like a failed write: later frames fail, the close reports it, and the
// file is cut back to its whole fragments.
TEST_F(Mp4Muxer, FailedSyncEndsTheFile)
{
    const std::string file = dir_ + "/unsynced.mp4";
    std::string out = shell_output(std::string(CAMERA_BIN_DIR "/mp4_write_tool '") + file + "' '" + dir_ +
                                   "/a.hevc' --sync-fails 1");
    EXPECT_NE(out.find("create 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("error -5 at"), std::string::npos) << out; // AVERROR(EIO)
    EXPECT_NE(out.find("close -5\n"), std::string::npos) << out;
    // The sync thread sees the failure after one fragment or a few, as it gets to run.
    const std::string probed = probe(file);
    size_t at = probed.find("nb_read_frames=");
    ASSERT_NE(at, std::string::npos) << probed;
    int frames = atoi(probed.c_str() + at + 15);
    EXPECT_TRUE(frames >= 15 && frames < 90 && frames % 15 == 0) << probed;
    EXPECT_EQ(decode_errors(file), "");
}

TEST_F(Mp4Muxer, FullCardStopsTheFile)
{
    if (geteuid() != 0 || shell_output("unshare -m true") != "")
        CANNOT_RUN_HERE() << "needs root for a private tmpfs";
    std::string card = dir_ + "/card";
    mkdir(card.c_str(), 0755);
    std::string out = shell_output("unshare -m sh -c \"mount -t tmpfs -o size=64k none '" + card +
                                   "' && '" CAMERA_BIN_DIR "/mp4_write_tool' '" + card + "/Rec_0001.mp4' '" +
                                   dir_ + "/a.hevc'\"");
    EXPECT_NE(out.find("create 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("error -28 at"), std::string::npos) << out; // AVERROR(ENOSPC)
    EXPECT_EQ(out.find("errors 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("close 0\n"), std::string::npos) << out;
}

TEST_F(Mp4Muxer, NoFileStaysWithoutAFrameAndNoFileIsOverwritten)
{
    std::string empty = dir_ + "/empty.mp4";
    ASSERT_EQ(HI_PDT_CreateMp4(empty.c_str()), 1);
    EXPECT_EQ(HI_PDT_CloseMp4(), 0);
    EXPECT_FALSE(exists(empty));

    ASSERT_EQ(HI_PDT_CreateMp4(empty.c_str()), 1);
    for (uint32_t i = 1; i < 30; i++) // no key frame
        EXPECT_EQ(write(units_[i], i), 0);
    EXPECT_EQ(HI_PDT_CloseMp4(), 0);
    EXPECT_FALSE(exists(empty));

    std::string kept = dir_ + "/kept.mp4";
    std::ofstream(kept) << "earlier recording";
    EXPECT_EQ(HI_PDT_CreateMp4(kept.c_str()), HI_PDT_ERR_EXIST);
    std::ifstream in(kept);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "earlier recording");

    EXPECT_EQ(HI_PDT_CreateMp4((dir_ + "/no/such/folder/x.mp4").c_str()), -1);
    EXPECT_EQ(write(units_[0], 1), 0) << "no output open";
    EXPECT_EQ(HI_PDT_CloseMp4(), 0);
}

TEST_F(Mp4Muxer, RestartedOrChangedStreamAsksForTheNextFile)
{
    std::vector<access_unit> other = read_access_units(dir_ + "/b.hevc");
    const struct {
        const char *name;
        const access_unit *unit;
        uint32_t seq;
    } cases[] = {
        {"sequence repeats", &units_[10], 10},
        {"sequence goes back", &units_[30], 3},
        {"key frame with another size", &other[0], 11},
    };
    for (const auto &c : cases) {
        std::string file = dir_ + "/rotate.mp4";
        unlink(file.c_str());
        ASSERT_EQ(HI_PDT_CreateMp4(file.c_str()), 1);
        for (uint32_t i = 0; i <= 10; i++)
            ASSERT_GT(write(units_[i], i), 0);
        EXPECT_EQ(write(*c.unit, c.seq), HI_PDT_ERR_ROTATE) << c.name;
        EXPECT_GT(write(units_[11], 11), 0) << c.name << ": the file goes on until the recorder closes it";
        EXPECT_EQ(HI_PDT_CloseMp4(), 0);
        EXPECT_NE(probe(file).find("nb_read_frames=12\n"), std::string::npos) << c.name;
    }
}

// Frames the encoder dropped: the frames after the gap wait for the next key frame, the time goes on, and
// the file decodes without a missing reference.
TEST_F(Mp4Muxer, FramesAfterALostFrameWaitForTheNextKeyFrame)
{
    std::string file = dir_ + "/gap.mp4";
    ASSERT_EQ(HI_PDT_CreateMp4(file.c_str()), 1);
    int written = 0;
    for (uint32_t i = 0; i < units_.size(); i++) {
        if (i == 10 || i == 11) continue; // lost
        int ret = write(units_[i], i);
        ASSERT_GE(ret, 0) << "frame " << i;
        EXPECT_EQ(ret == 0, i > 11 && i < 30) << "frame " << i;
        written += ret > 0;
    }
    EXPECT_EQ(written, 70);
    EXPECT_EQ(HI_PDT_CloseMp4(), 0);
    EXPECT_NE(probe(file).find("nb_read_frames=70\n"), std::string::npos) << probe(file);
    EXPECT_EQ(decode_errors(file), "");
    EXPECT_EQ(shell_output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'"),
              "3.000000\n")
        << "the frames keep their time";
}

TEST(HevcNal, SizeFromTheSps)
{
    std::string dir = make_temp_dir("hevc_sps");
    const struct {
        int width, height;
    } sizes[] = {{2560, 1440}, {1920, 1080}, {320, 180}, {64, 64}};
    for (const auto &s : sizes) {
        std::string file = dir + "/s.hevc";
        ASSERT_TRUE(make_hevc_stream(file, s.width, s.height, 1));
        std::vector<access_unit> units = read_access_units(file);
        ASSERT_FALSE(units.empty());
        uint16_t w = 0, h = 0;
        int found = 0;
        for (const auto &n : split_nal_units(units[0]))
            if (hevc_sps_size(n.data(), n.size(), &w, &h) == 0) found++;
        EXPECT_EQ(found, 1);
        EXPECT_EQ(w, s.width);
        EXPECT_EQ(h, s.height);
    }
    rm_tree(dir);
    const uint8_t not_sps[] = {0, 0, 0, 1, 0x40, 0x01, 0x0c};
    const uint8_t cut_sps[] = {0, 0, 0, 1, 0x42, 0x01, 0x01};
    uint16_t w, h;
    EXPECT_EQ(hevc_sps_size(not_sps, sizeof(not_sps), &w, &h), -1);
    EXPECT_EQ(hevc_sps_size(cut_sps, sizeof(cut_sps), &w, &h), -1);
}

TEST(HevcNal, KeyUnitTypes)
{
    for (int type = 0; type < 64; type++)
        EXPECT_EQ(HI_PDT_IsKeyNal(type), type >= 16 && type <= 23 ? 1 : 0) << type;
}

} // namespace
