// The raw-stream converter: its NAL reader, its failures, and raw-to-mp4 on a host card checked with
// ffprobe, ffmpeg and mediainfo.
#include "../cannot_run.h"
#include "../e2e/process.h"
#include "../ffmpeg_fixture.h"
#include "record/h264_to_mp4.h"

#include <mp4v2/mp4v2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

typedef std::vector<uint8_t> bytes;

std::string g_dir;                   // fixtures of the program
std::string g_h265, g_h264, g_small; // 3 s 640x360 streams, and 1 s of 64x64 H.264

class RawToMp4 : public ::testing::Test
{
  protected:
    // Encodes the shared sources once for the whole suite. The encodes use no B-frames (bframes=0,
    // -bf 0) because the converter refuses reordered pictures. The larger streams run 3 s at 30
    // fps, which gives the 90 pictures that the conversion checks count.
    static void SetUpTestSuite()
    {
        g_dir = make_temp_dir("raw_to_mp4");
        g_h265 = g_dir + "/a.265";
        g_h264 = g_dir + "/b.264";
        g_small = g_dir + "/s.264";
        // The trailing space matters, since each call appends its codec options directly after the
        // input options.
        const std::string src = "-f lavfi -i testsrc=size=640x360:rate=30 -t 3 -pix_fmt yuv420p ";
        ffmpeg_fixture(src + "-c:v libx265 -x265-params log-level=error:bframes=0 -f hevc", g_h265);
        ffmpeg_fixture(src + "-c:v libx264 -bf 0 -f h264", g_h264);
        ffmpeg_fixture(
            "-f lavfi -i testsrc=size=64x64:rate=30 -t 1 -pix_fmt yuv420p -c:v libx264 -bf 0 -f h264",
            g_small);
    }
    static void TearDownTestSuite() { rm_tree(g_dir); }

    // Each test gets a fresh directory, so card folders, outputs and .part files never carry over
    // from one test to the next.
    void SetUp() override { dir_ = make_temp_dir("raw_to_mp4_case"); }
    void TearDown() override { rm_tree(dir_); }

    // A root with a vfat host card whose record folder is returned.
    std::string card(void)
    {
        // Builds the card layout under dir_: a partition file holding the word vfat and an empty
        // record folder. Runs with CAMERA_ROOT set to dir_ then log their paths under
        // dir_/mnt/record, while the files themselves are checked under emu/sdcard/record.
        shell_output("mkdir -p '" + dir_ + "/dev' '" + dir_ + "/emu/sdcard/record' && echo vfat > '" + dir_ +
                     "/dev/mmcblk0p1'");
        return dir_ + "/emu/sdcard/record";
    }
    std::string run_tool(void)
    {
        // With no file arguments the tool scans the card's record folder; other tests pass a
        // source and a destination to convert one file.
        return shell_output("CAMERA_ROOT='" + dir_ + "' '" CAMERA_BIN_DIR "/raw-to-mp4'");
    }
    // Per-test scratch directory, made by SetUp and removed with everything in it by TearDown.
    std::string dir_;
};

// Turns a file's text into a byte vector so it can be compared whole against expected units.
bytes file_bytes(const std::string &path)
{
    std::string s = read_file(path);
    return bytes(s.begin(), s.end());
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symlink still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// The temporary files of conversions left in a folder (none when every conversion cleaned up).
std::string part_files(const std::string &dir)
{
    // ls -A also lists hidden names; an empty result means no .part file is left in the folder.
    return shell_output("ls -A '" + dir + "' | grep '\\.part$'");
}

// Every unit the reader answers, then its final result.
std::vector<bytes> read_units(const bytes &in, int (*reader)(FILE *, uint8_t *), int *last)
{
    // The readers are fed through a real FILE*, as the converter uses them; the temporary file
    // goes away at fclose.
    FILE *f = tmpfile();
    if (!in.empty()) fwrite(in.data(), 1, in.size(), f);
    rewind(f);
    // The buffer has exactly H264_TO_MP4_BUF_SIZE bytes, the size the readers assume; a longer
    // unit makes them return -3 instead of overrunning it.
    std::vector<uint8_t> buf(H264_TO_MP4_BUF_SIZE);
    std::vector<bytes> units;
    int n;
    // A reader returns a unit's length, zero or more, and a negative value when it stops. The
    // tests expect -1 at end of file, -2 when the H.264 reader finds data before any start code,
    // and -3 for an oversized unit.
    while ((n = reader(f, buf.data())) >= 0)
        units.emplace_back(buf.begin(), buf.begin() + n);
    fclose(f);
    *last = n;
    return units;
}

// Expected units always begin with a four-byte start code, because the readers return four-byte
// codes even for units that were introduced by three-byte ones.
bytes unit(std::initializer_list<uint8_t> payload)
{
    bytes u = {0, 0, 0, 1};
    u.insert(u.end(), payload);
    return u;
}

// Both readers must return the same units for every case. They differ only on input that does not
// begin with a start code: H.264 reports -2, while H.265 just ends with -1 and no units.
TEST_F(RawToMp4, ReaderSplitsAtThreeAndFourByteStartCodes)
{
    // The payload alone fills the buffer, so with its five leading bytes the unit is five bytes
    // too large.
    const bytes big(H264_TO_MP4_BUF_SIZE, 0x55);
    bytes oversize = {0, 0, 0, 1, 0x65};
    oversize.insert(oversize.end(), big.begin(), big.end());
    struct {
        const char *name;
        bytes in;
        std::vector<bytes> units;
        int h264_end, h265_end;
    } cases[] = {
        {"4-byte codes only",
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB},
         {unit({0x67, 0xAA}), unit({0x68, 0xBB})},
         -1,
         -1},
        {"3-byte codes split too",
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x06, 0xCC, 0, 0, 1, 0x65, 0xDD},
         {unit({0x67, 0xAA}), unit({0x06, 0xCC}), unit({0x65, 0xDD})},
         -1,
         -1},
        {"zeros before a code and at the end belong to no unit",
         {0, 0, 0, 0, 1, 0x41, 0, 0, 0, 0, 1, 0x41, 0, 3, 1, 0, 0},
         {unit({0x41}), unit({0x41, 0, 3, 1})},
         -1,
         -1},
        {"a file cut inside a unit ends with its last byte",
         {0, 0, 1, 0x65, 0x88},
         {unit({0x65, 0x88})},
         -1,
         -1},
        {"empty file", {}, {}, -1, -1},
        {"no start code", {0x12, 0x34, 0, 0, 1, 0x65}, {}, -2, -1},
        {"a unit larger than the buffer", oversize, {}, -3, -3},
    };
    // In the zeros case, the extra zero before 00 00 00 01 is dropped and the trailing 00 00 is
    // too; 00 03 01 inside the second unit stays, because a start code needs two zeros before the
    // 01.
    for (const auto &c : cases) {
        int end;
        EXPECT_EQ(read_units(c.in, h264_get_nalu, &end), c.units) << c.name;
        EXPECT_EQ(end, c.h264_end) << c.name;
        EXPECT_EQ(read_units(c.in, h265_get_nalu, &end), c.units) << c.name;
        EXPECT_EQ(end, c.h265_end) << c.name;
    }
}

// The readers take the file in blocks: a start code, or the zeros before it, may lie across a block's end.
TEST_F(RawToMp4, StartCodesAcrossTheReadingBlocks)
{
    // first is the first unit's length including its code, swept from 10 below to 2 above the
    // block size. The following zeros and 01 therefore land on every position around a block's
    // end.
    for (size_t first = H264_TO_MP4_FILE_BLOCK - 10; first <= H264_TO_MP4_FILE_BLOCK + 2; first++) {
        // Two zeros form a three-byte code, three form a four-byte one, and five add extra zeros
        // that must belong to neither unit.
        for (size_t zeros : {2, 3, 5}) {
            bytes a = {0, 0, 0, 1, 0x65};
            // The padding byte 0x55 keeps any zero out of the first unit's body, so only the
            // intended code can split it.
            a.resize(first, 0x55);
            bytes in = a;
            in.insert(in.end(), zeros, 0);
            // The 0, 0 at the end is trailing zeros that end no unit, so the second unit stops at
            // 0x41 0x9a 0x01.
            in.insert(in.end(), {1, 0x41, 0x9a, 1, 0, 0});
            int end;
            EXPECT_EQ(read_units(in, h264_get_nalu, &end), (std::vector<bytes>{a, unit({0x41, 0x9a, 1})}))
                << "first unit " << first << " bytes, " << zeros << " zeros";
            EXPECT_EQ(end, -1);
        }
    }
}

TEST_F(RawToMp4, FourByteStreamsGiveTheUnitsOfFourByteSplitting)
{
    // The x265 stream with every start code widened to four bytes: the units between 00 00 00 01 codes.
    bytes wide;
    const bytes in = file_bytes(g_h265);
    // Inserts one zero before every 00 00 01 that has no zero in front of it, so each three-byte
    // code becomes four bytes and codes that already have four stay unchanged.
    for (size_t i = 0; i < in.size(); i++) {
        if (i + 3 <= in.size() && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1 &&
            (i == 0 || in[i - 1] != 0))
            wide.push_back(0);
        wide.push_back(in[i]);
    }
    std::vector<bytes> expected;
    const bytes code = {0, 0, 0, 1};
    // Expected units run from one 00 00 00 01 to the next, code included, and the last one runs to
    // the end. Searching from at + 4 keeps the current code from matching itself.
    for (auto at = std::search(wide.begin(), wide.end(), code.begin(), code.end()); at != wide.end();) {
        auto next = std::search(at + 4, wide.end(), code.begin(), code.end());
        expected.emplace_back(at, next);
        at = next;
    }
    int end;
    std::vector<bytes> units = read_units(wide, h265_get_nalu, &end);
    EXPECT_EQ(end, -1);
    // Requires a real stream of many units, so an empty reader result cannot match an empty
    // expectation.
    EXPECT_GT(units.size(), 90u);
    EXPECT_EQ(units, expected);
}

// Each case runs both converters on the same source. Afterwards no destination and no .part file
// may exist, and the source bytes must be unchanged. h265_to_mp4 answers -1 for every failure,
// while h264_to_mp4 returns the distinct codes in the table.
TEST_F(RawToMp4, FailedConversionsKeepTheSourceAndLeaveNoFile)
{
    bytes big = {0, 0, 0, 1, 0x65};
    // The oversized unit follows a complete valid stream, so the failure comes after pictures were
    // already written and the partial output must still vanish.
    big.resize(H264_TO_MP4_BUF_SIZE + 10, 0x55);
    bytes sps_then_big = file_bytes(g_small);
    sps_then_big.insert(sps_then_big.end(), big.begin(), big.end());
    // The length is given explicitly because the contents hold NUL bytes that would cut a C string
    // short.
    const std::string slices_only = std::string("\0\0\0\1\x65\x88\x84\0\0\0\1\x41\x9a", 13);
    const std::string h265_slices = std::string("\0\0\0\1\x26\x01\xaf\0\0\0\1\x02\x01\xd0", 14);
    struct {
        const char *name;
        std::string content; // "<none>": no source
        std::string destination;
        int h264, h265;
    } cases[] = {
        {"missing source", "<none>", "out.mp4", -2, -1},
        {"destination folder missing", read_file(g_small), "no/out.mp4", -3, -1},
        {"garbage", "garbage without start codes", "out.mp4", -5, -1},
        {"empty file", "", "out.mp4", -4, -1},
        {"pictures without parameter sets", slices_only, "out.mp4", -4, -1},
        {"H.265 pictures without parameter sets", h265_slices, "out.mp4", -4, -1},
        {"a unit larger than the buffer after good pictures",
         std::string(sps_then_big.begin(), sps_then_big.end()), "out.mp4", -5, -1},
    };
    for (const auto &c : cases) {
        std::string src = dir_ + "/in.raw", dst = dir_ + "/" + c.destination;
        // Removed first so the missing-source case really finds no source left over from the case
        // before.
        unlink(src.c_str());
        if (c.content != "<none>") write_file(src, c.content);
        EXPECT_EQ(h264_to_mp4(src.c_str(), dst.c_str()), c.h264) << c.name;
        EXPECT_EQ(h265_to_mp4(src.c_str(), dst.c_str()), c.h265) << c.name;
        EXPECT_FALSE(exists(dst)) << c.name;
        EXPECT_EQ(part_files(dir_), "") << c.name;
        if (c.content != "<none>") {
            EXPECT_EQ(read_file(src), c.content) << c.name;
        }
    }
}

TEST_F(RawToMp4, CardFilesBecomeMp4FilesThatDecodePictureForPicture)
{
    std::string rec = card();
    // The folder mixes good sources, a .264.txt name, random bytes named .265, an existing
    // .265.mp4, a directory and a symlink named .265, and two sources whose .mp4 names differ only
    // in case.
    shell_output("cd '" + rec + "' && cp '" + g_h265 + "' a.265 && cp '" + g_h264 + "' b.264 && cp '" +
                 g_small + "' clip.264.txt && head -c 5000 /dev/urandom > c.265 && cp '" + g_h264 +
                 "' keep.265.mp4 && mkdir x.265 && ln -s a.265 y.265 && cp '" + g_small + "' v.264 && cp '" +
                 g_small + "' V.265");
    const std::string keep = read_file(rec + "/keep.265.mp4"), garbage = read_file(rec + "/c.265");
    std::string out = run_tool();
    EXPECT_NE(out.find("fat32 sd card mount success"), std::string::npos) << out;
    EXPECT_NE(out.find("h264 to mp4 start"), std::string::npos) << out;
    EXPECT_NE(out.find("h264 to mp4 stop"), std::string::npos) << out;
    // The .txt-suffixed clip is expected to be converted, with only its last suffix replaced by
    // .mp4.
    EXPECT_NE(out.find("t_name: " + dir_ + "/mnt/record/clip.264.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("d_name: " + dir_ + "/mnt/record/clip.264.mp4"), std::string::npos) << out;

    // What is left: results for the good sources, everything else untouched.
    EXPECT_FALSE(exists(rec + "/a.265"));
    EXPECT_FALSE(exists(rec + "/b.264"));
    EXPECT_FALSE(exists(rec + "/clip.264.txt"));
    EXPECT_TRUE(exists(rec + "/clip.264.mp4"));
    // Failed or skipped entries keep their exact bytes: the random file and the existing mp4 are
    // compared with their contents from before the run.
    EXPECT_EQ(read_file(rec + "/c.265"), garbage);
    EXPECT_EQ(read_file(rec + "/keep.265.mp4"), keep);
    // y.265 points to a.265, which has been converted and removed; lstat still finds the dangling
    // link, so the link was left in place.
    EXPECT_TRUE(exists(rec + "/x.265") && exists(rec + "/y.265"));
    // One of v.264 and V.265 was converted; the other names the same file on a FAT card and stays.
    EXPECT_EQ(exists(rec + "/v.264") + exists(rec + "/V.265"), 1);
    // The tool treats v.mp4 and V.mp4 as one destination, as on FAT, even though this host folder
    // tells case apart, so only one of the two is converted.
    EXPECT_EQ(exists(rec + "/v.mp4") + exists(rec + "/V.mp4"), 1);
    EXPECT_EQ(part_files(rec), "");

    // The probe fields are codec|tag|width|height|frame count: an hvc1 or avc1 tag and 90 frames
    // for 3 s at 30 fps.
    struct {
        std::string mp4, raw, probe, info;
    } results[] = {
        {"a.mp4", g_h265, "hevc|hvc1|640|360|90", "HEVC 640x360 Main"},
        {"b.mp4", g_h264, "h264|avc1|640|360|90", "AVC 640x360 High"},
    };
    for (const auto &r : results) {
        std::string mp4 = rec + "/" + r.mp4;
        EXPECT_EQ(
            shell_output(
                "ffprobe -v error -show_entries stream=codec_name,codec_tag_string,width,height,nb_frames "
                "-of compact=p=0:nk=1 '" +
                mp4 + "' | head -1 | cut -d\"|\" -f1-5"),
            r.probe + "\n");
        // Exactly one packet of the mp4 may carry the key flag K.
        EXPECT_EQ(
            shell_output("ffprobe -v error -show_entries packet=flags -of csv=p=0 '" + mp4 + "' | grep -c K"),
            "1\n")
            << r.mp4;
        // The sixth framemd5 field is each picture's hash. Equal lists from the mp4 and from the
        // raw source mean the same pictures decode in the same order, and -xerror makes ffmpeg
        // fail on any decode error.
        std::string md5 = " -f framemd5 - | grep -v '^#' | cut -d, -f6";
        std::string from_mp4 = shell_output("ffmpeg -v error -xerror -i '" + mp4 + "'" + md5);
        EXPECT_EQ(std::count(from_mp4.begin(), from_mp4.end(), '\n'), 90) << r.mp4;
        EXPECT_EQ(from_mp4, shell_output("ffmpeg -v error -xerror -i '" + r.raw + "'" + md5)) << r.mp4;
        // mediainfo's line must begin with the expected format, size and profile.
        EXPECT_EQ(shell_output("mediainfo --Inform='Video;%Format% %Width%x%Height% %Format_Profile%' '" +
                               mp4 + "'")
                      .find(r.info),
                  0u)
            << r.mp4;
    }
    // The H.265 level written into a.mp4 must match the level ffmpeg's own stream copy of the same
    // source reports.
    shell_output("ffmpeg -v error -y -i '" + g_h265 + "' -c copy '" + dir_ + "/copy.mp4'");
    std::string level = "ffprobe -v error -show_entries stream=level -of csv=p=0 '";
    std::string first = "' | head -1 | cut -d, -f1";
    EXPECT_EQ(shell_output(level + rec + "/a.mp4" + first), shell_output(level + dir_ + "/copy.mp4" + first));
}

TEST_F(RawToMp4, AnExistingMp4IsNeverReplaced)
{
    std::string rec = card();
    // clip.264 would become clip.mp4, which already exists; new.264 has a free destination.
    shell_output("cd '" + rec + "' && cp '" + g_small + "' clip.264 && echo earlier > clip.mp4 && cp '" +
                 g_small + "' new.264");
    std::string out = run_tool();
    EXPECT_NE(out.find("[" + dir_ + "/mnt/record/clip.mp4] exists: not replaced"), std::string::npos) << out;
    EXPECT_EQ(read_file(rec + "/clip.mp4"), "earlier\n");
    EXPECT_EQ(read_file(rec + "/clip.264"), read_file(g_small));
    // The other sources of the scan are converted all the same.
    EXPECT_TRUE(exists(rec + "/new.mp4"));
    EXPECT_FALSE(exists(rec + "/new.264"));

    // Called directly: the same refusal for both codecs.
    std::string src = dir_ + "/in.264", dst = dir_ + "/out.mp4";
    write_file(src, read_file(g_small));
    write_file(dst, "earlier");
    // Called directly, the refusal shows as -3 from the H.264 converter and -1 from the H.265 one.
    // The old file keeps its content and no .part file is left.
    EXPECT_EQ(h264_to_mp4(src.c_str(), dst.c_str()), -3);
    EXPECT_EQ(h265_to_mp4(src.c_str(), dst.c_str()), -1);
    EXPECT_EQ(read_file(dst), "earlier");
    EXPECT_EQ(part_files(dir_), "");
}

// Samples are written without composition offsets, so a stream that shows its pictures in another order
// than it decodes them (B-frames) would play in the wrong order: it is refused and its source kept.
TEST_F(RawToMp4, StreamsWithReorderedPicturesAreRefused)
{
    // -y lets ffmpeg overwrite dir_/part on each pass; the parts are appended with cat to build
    // one stream out of several encodes.
    const std::string src = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x64:rate=30 -pix_fmt yuv420p ";
    const std::string x265 = "-c:v libx265 -x265-params log-level=error:";
    struct {
        const char *what, *name;
        std::vector<std::string> parts; // encoded one behind the other into the stream
        bool converted;
    } cases[] = {
        {"H.264 with B-frames", "b.264", {"-t 1 -c:v libx264 -bf 2 -f h264"}, false},
        {"H.265 with B-frames", "b.265", {"-t 1 " + x265 + "bframes=3 -f hevc"}, false},
        {"H.265 with B-frames behind a part without",
         "late.265",
         {"-t 1 " + x265 + "bframes=0 -f hevc", "-t 1 " + x265 + "bframes=3 -f hevc"},
         false},
        // One key frame and 300 pictures: the picture count's low bits wrap around.
        {"H.265 without B-frames, one group",
         "long.265",
         {"-t 10 " + x265 + "bframes=0:keyint=-1 -f hevc"},
         true},
        {"H.264 without B-frames", "p.264", {"-t 1 -c:v libx264 -bf 0 -f h264"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string in = dir_ + "/" + c.name, out = dir_ + "/out.mp4";
        // The source is removed first so parts from an earlier case are not appended to it.
        unlink(in.c_str());
        for (const std::string &part : c.parts)
            shell_output(src + part + " " + dir_ + "/part && cat " + dir_ + "/part >> " + in);
        const std::string raw = read_file(in);
        ASSERT_GT(raw.size(), 100u);
        unlink(out.c_str());
        // The two-argument form converts one file and logs "result N"; 0 means it succeeded.
        std::string log = shell_output("'" CAMERA_BIN_DIR "/raw-to-mp4' '" + in + "' '" + out + "'");
        EXPECT_EQ(log.find("result 0\n") != std::string::npos, c.converted) << log;
        EXPECT_EQ(exists(out), c.converted);
        EXPECT_EQ(part_files(dir_), "");
        // The reordering message appears exactly in the cases that are refused.
        EXPECT_EQ(log.find("pictures shown in another order than decoded") == std::string::npos, c.converted);
        // The source keeps its bytes whether or not it was converted.
        EXPECT_EQ(read_file(in), raw);
    }
}

TEST_F(RawToMp4, MoreThanOneTableOfFilesIsConverted)
{
    std::string rec = card();
    // H264_TO_MP4_MAX_FILES + 3 sources are more than one table holds, so the scan must go on
    // after its first table to reach the last three.
    for (int i = 0; i < H264_TO_MP4_MAX_FILES + 3; i++)
        shell_output("cp '" + g_small + "' '" + rec + "/f" + std::to_string(i) + ".264'");
    run_tool();
    EXPECT_EQ(shell_output("ls '" + rec + "' | grep -c '^f[0-9]*\\.mp4$'"),
              std::to_string(H264_TO_MP4_MAX_FILES + 3) + "\n");
    // No name containing 264 may remain, so every source was converted and removed.
    EXPECT_EQ(shell_output("ls '" + rec + "' | grep -c 264"), "0\n");
}

TEST_F(RawToMp4, ScanWithoutRecordFolderEnds)
{
    card();
    // The card exists but its record folder does not; the tool logs the open error and still
    // reaches its stop message.
    rm_tree(dir_ + "/emu/sdcard/record");
    std::string out = run_tool();
    EXPECT_NE(out.find("record path open error"), std::string::npos) << out;
    EXPECT_NE(out.find("h264 to mp4 stop"), std::string::npos) << out;
}

TEST_F(RawToMp4, NoCardFailsBothMounts)
{
    // Without card() no partition file exists, so both the fat32 and the exfat mounts fail and no
    // conversion starts.
    std::string out = run_tool();
    EXPECT_NE(out.find("fat32 sd card mount error"), std::string::npos) << out;
    EXPECT_NE(out.find("exfat sd card mount error"), std::string::npos) << out;
    EXPECT_EQ(out.find("h264 to mp4 start"), std::string::npos) << out;
}

TEST_F(RawToMp4, FullCardKeepsTheSource)
{
    // unshare -m true prints nothing when a private mount namespace can be made.
    if (geteuid() != 0 || shell_output("unshare -m true") != "")
        CANNOT_RUN_HERE() << "needs root for a private tmpfs";
    std::string c = dir_ + "/card";
    mkdir(c.c_str(), 0755);
    // Room for the source and not for a second copy of its pictures.
    std::string out =
        shell_output("unshare -m sh -c \"mount -t tmpfs -o size=32k none '" + c + "' && cp '" + g_h265 +
                     "' '" + c + "/a.265' && '" CAMERA_BIN_DIR "/raw-to-mp4' '" + c + "/a.265' '" + c +
                     "/a.mp4'; cmp '" + g_h265 + "' '" + c + "/a.265' && ls '" + c + "'\"");
    EXPECT_NE(out.find("result -1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\na.265\n"), std::string::npos) << out;
    // No a.mp4 in the listing means the failed conversion removed what it had written.
    EXPECT_EQ(out.find("a.mp4"), std::string::npos) << out;
}

// The card is mounted only when it is not: a mount that another program made (a running camera's; on a PC
// the mount point links to the card folder) is used and kept, a mount of the tool's own is undone, so the
// next run finds the card as the one before did.
TEST_F(RawToMp4, MountsOnlyACardThatIsNotMountedAndUndoesOnlyItsOwnMount)
{
    for (bool mounted_by_another : {false, true}) {
        SCOPED_TRACE(mounted_by_another ? "card mounted by another program" : "card not mounted");
        // dir_ is rebuilt for each pass, so the second pass does not find the first pass's mnt
        // link.
        rm_tree(dir_);
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        std::string rec = card();
        if (mounted_by_another) {
            // mnt becomes a symlink to the card folder, which is how a mount made by another
            // program appears here.
            ASSERT_EQ(shell_output("ln -s '" + dir_ + "/emu/sdcard' '" + dir_ + "/mnt'"), "");
        }
        // Two runs in a row: the second must find the card in the state the first one found it in.
        for (const char *name : {"first", "second"}) {
            shell_output("cp '" + g_small + "' '" + rec + "/" + name + ".264'");
            std::string out =
                shell_output("CAMERA_ROOT='" + dir_ + "' '" CAMERA_BIN_DIR "/raw-to-mp4'; echo status $?");
            EXPECT_NE(out.find("status 0\n"), std::string::npos) << name << " run: " << out;
            EXPECT_TRUE(exists(rec + "/" + name + ".mp4")) << name << " run: " << out;
            EXPECT_EQ(out.find("sd card already mounted") != std::string::npos, mounted_by_another) << out;
            EXPECT_EQ(out.find("sd card unmounted") == std::string::npos, mounted_by_another) << out;
            // The other program's mount stays; the tool's own is gone.
            EXPECT_EQ(shell_output("readlink '" + dir_ + "/mnt'"),
                      mounted_by_another ? dir_ + "/emu/sdcard\n" : "")
                << name << " run";
        }
    }
}

// The exit status says whether every file of the record folder was converted.
TEST_F(RawToMp4, ExitStatusSaysWhetherEveryFileWasConverted)
{
    const std::string small = read_file(g_small);
    const struct {
        const char *what;
        bool card;
        std::vector<std::pair<std::string, std::string>> files; // in the record folder; "<dir>": a folder
        int status;
    } rows[] = {
        {"nothing to convert", true, {}, 0},
        {"good files", true, {{"a.264", small}, {"b.264", small}}, 0},
        {"an empty file", true, {{"e.264", ""}}, 1},
        {"garbage", true, {{"g.265", "garbage without start codes"}}, 1},
        {"a good file beside garbage", true, {{"a.264", small}, {"g.264", "garbage"}}, 1},
        {"a destination that exists", true, {{"c.264", small}, {"c.mp4", "earlier"}}, 1},
        {"two sources of one destination", true, {{"v.264", small}, {"v.265", small}}, 1},
        {"no record folder", true, {{"<no record folder>", ""}}, 1},
        {"no card", false, {}, 1},
    };
    for (const auto &r : rows) {
        rm_tree(dir_);
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        // Without a card, rec names a folder that is never created; those rows list no files, so
        // nothing is written there.
        std::string rec = r.card ? card() : dir_ + "/none";
        for (const auto &f : r.files) {
            // This entry removes the record folder that card() just created.
            if (f.first == "<no record folder>")
                rm_tree(rec);
            else
                write_file(rec + "/" + f.first, f.second);
        }
        std::string out =
            shell_output("CAMERA_ROOT='" + dir_ + "' '" CAMERA_BIN_DIR "/raw-to-mp4'; echo status $?");
        EXPECT_NE(out.find("status " + std::to_string(r.status) + "\n"), std::string::npos)
            << r.what << ": " << out;
    }
}

// A conversion's temporary file is its own: a file of the name another conversion would have used is left
// alone, and of several conversions into one destination at once exactly one reports success, with its own
// pictures in the destination.
TEST_F(RawToMp4, EachConversionWritesItsOwnTemporaryFile)
{
    const std::string tool = "'" CAMERA_BIN_DIR "/raw-to-mp4' ", dst = dir_ + "/out.mp4";
    // A file already holds the plain name dst.part; the conversion must use a different temporary
    // name and leave this file alone.
    write_file(dst + ".part", "another conversion's");
    std::string out = shell_output(tool + "'" + g_small + "' '" + dst + "'");
    EXPECT_NE(out.find("result 0\n"), std::string::npos) << out;
    EXPECT_EQ(read_file(dst + ".part"), "another conversion's");
    EXPECT_EQ(shell_output(
                  "ffprobe -v error -select_streams v:0 -show_entries stream=width -of default=nw=1:nk=1 '" +
                  dst + "'"),
              "64\n");
    unlink(dst.c_str());
    unlink((dst + ".part").c_str());

    // Six conversions of three different sources run at once into one destination, each logging to
    // its own file, and the shell waits for all of them.
    const std::vector<std::string> sources = {g_h265, g_h264, g_small, g_h265, g_h264, g_small};
    std::string all;
    for (size_t i = 0; i < sources.size(); i++)
        all +=
            tool + "'" + sources[i] + "' '" + dst + "' > '" + dir_ + "/log" + std::to_string(i) + "' 2>&1 & ";
    shell_output(all + "wait");
    std::vector<size_t> succeeded;
    for (size_t i = 0; i < sources.size(); i++)
        if (read_file(dir_ + "/log" + std::to_string(i)).find("result 0\n") != std::string::npos)
            succeeded.push_back(i);
    // Exactly one may report success, and the destination must decode to that same source's
    // pictures rather than another's.
    ASSERT_EQ(succeeded.size(), 1u);
    const std::string md5 = " -f framemd5 - | grep -v '^#' | cut -d, -f6";
    EXPECT_EQ(shell_output("ffmpeg -v error -xerror -i '" + dst + "'" + md5),
              shell_output("ffmpeg -v error -xerror -i '" + sources[succeeded[0]] + "'" + md5));
    EXPECT_EQ(part_files(dir_), "");
}

// A conversion killed before its file was made the destination (at the rename, by strace) leaves its
// temporary file; the next conversion into that destination removes it, and any other such file that no
// running conversion holds (one that is held, here locked by the test as a conversion locks its own, stays),
// and leaves every other name alone.
TEST_F(RawToMp4, StaleTemporaryFilesOfKilledConversionsAreRemovedHeldOnesStay)
{
    if (shell_output("command -v strace").empty()) GTEST_FAIL() << "strace is missing: run scripts/setup.sh";
    const std::string tool = "'" CAMERA_BIN_DIR "/raw-to-mp4' ", dst = dir_ + "/out.mp4";
    // strace delivers SIGKILL at any rename call, killing the tool just before its temporary file
    // would become the destination. The shell reports death by signal 9 as status 137.
    const std::string killed =
        shell_output("strace -f -qq -o /dev/null -e inject=rename,renameat,renameat2:signal=SIGKILL " + tool +
                     "'" + g_small + "' '" + dst + "'; echo status $?");
    EXPECT_NE(killed.find("status 137"), std::string::npos) << killed;
    const std::string left = part_files(dir_);
    // Only the length is checked: the killed run leaves one name of the form out.mp4.XXXXXX.part,
    // with six characters in the middle.
    ASSERT_EQ(left.size(), std::string("out.mp4.XXXXXX.part\n").size()) << left;

    const std::string held = dst + ".Held00.part";
    write_file(held, "a running conversion's");
    // The test holds an exclusive flock on this file, as a running conversion holds its own; the
    // tool must skip it although its name fits the pattern.
    int held_fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held_fd, LOCK_EX), 0);
    // None of these names fits out.mp4.<six characters>.part: no middle part, two characters, a
    // middle part containing - and _, or another destination. All of them must stay.
    const std::vector<std::string> others = {dst + ".part", dst + ".ab.part", dst + ".a-b_c.part",
                                             dir_ + "/other.mp4.a1B2c3.part"};
    for (const std::string &o : others)
        write_file(o, "not this conversion's");
    std::string out = shell_output(tool + "'" + g_small + "' '" + dst + "'");
    EXPECT_NE(out.find("result 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("left by an earlier conversion, removed"), std::string::npos) << out;
    // left ends with a newline, which substr drops to form the file's path.
    EXPECT_FALSE(exists(dir_ + "/" + left.substr(0, left.size() - 1))) << "the killed run's file is gone";
    EXPECT_EQ(read_file(held), "a running conversion's");
    for (const std::string &o : others)
        EXPECT_EQ(read_file(o), "not this conversion's") << o;
    // The lock is released only after every check has run.
    close(held_fd);
}

} // namespace
