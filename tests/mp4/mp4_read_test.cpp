// MP4Read and MP4ReadProvider: files of the library and of ffmpeg, hostile files, and questions the file
// cannot answer.
#include "mp4_fixture.h"

#include "../e2e/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace
{

class Mp4Read : public ::testing::Test
{
  protected:
    // Paths shared by every test of the suite: the temporary folder, the file the library writes
    // and the file ffmpeg writes from the same raw stream.
    static std::string dir, ours, theirs;
    // The parsed raw stream; its SPS and PPS are what each file's avcC must return byte for byte.
    static h264_stream stream;

    // Runs once before the suite's first test, so every test reads the same two files and none of
    // them writes over the files.
    static void SetUpTestSuite()
    {
        dir = make_temp_dir("mp4-read");
        std::string raw = h264_fixture(dir);
        stream = h264_parse(read_bytes(raw));
        ours = dir + "/ours.mp4";
        MP4FileHandle f = MP4Create(ours.c_str());
        // The tests below expect a time scale of 90000 and a fixed duration of 3000 for this file,
        // which is 90000 divided by the 30 passed here.
        h264_write(f, stream, 640, 360, 30);
        MP4Close(f);
        theirs = dir + "/theirs.mp4";
        // -c copy keeps the stream's NAL units and lets ffmpeg pick its own time scale, which is
        // why OwnAndFfmpegFiles checks that file against ffprobe.
        shell_output("ffmpeg -v error -y -r 30 -i " + raw + " -c copy " + theirs);
    }
    static void TearDownTestSuite() { rm_tree(dir); }
};

// Out-of-class definitions of the static members that the fixture and the lambdas in the tests
// use.
std::string Mp4Read::dir, Mp4Read::ours, Mp4Read::theirs;
h264_stream Mp4Read::stream;

// The standard output (where the library's log goes) of fn.
static std::string logged(const std::function<void()> &fn)
{
    // Stdout is captured only while fn runs, so the returned text holds only what that call
    // logged.
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// An in-memory provider over one buffer, as the fuzzing target uses.
struct memory_file {
    // The whole file, which each case sets before it opens the provider.
    std::vector<uint8_t> bytes;
    // The next byte to read; mem_seek sets it and mem_read moves it forward.
    int64_t pos = 0;
};
// A single global buffer, because each provider call gets only the handle that mem_open returns,
// and that handle is its address.
static memory_file g_mem;

static void *mem_open(const char *, MP4FileMode mode)
{
    // Rewinds on each open, so a buffer that was read before is read again from its first byte.
    g_mem.pos = 0;
    // Any mode but read gets a null handle, so the library cannot open this provider for writing.
    return mode == FILEMODE_READ ? &g_mem : nullptr;
}
static int mem_seek(void *h, int64_t pos)
{
    static_cast<memory_file *>(h)->pos = pos;
    return 0;
}
// Copies exactly size bytes or fails with 1, never a partial read; e.g. with 100 bytes, pos 96 and
// size 8, left is 4, so the read fails.
static int mem_read(void *h, void *buf, int64_t size, int64_t *nin, int64_t)
{
    memory_file *m = static_cast<memory_file *>(h);
    int64_t left = int64_t(m->bytes.size()) - m->pos;
    if (left < size) return 1;
    memcpy(buf, m->bytes.data() + m->pos, size_t(size));
    m->pos += size;
    *nin = size;
    return 0;
}
// Any write fails, because mem_open never hands out a handle for writing.
static int mem_write(void *, const void *, int64_t, int64_t *, int64_t)
{
    return 1;
}
static int mem_close(void *)
{
    return 0;
}
// The members in the order the struct declares them: open, seek, read, write and close.
static const MP4FileProvider mem_provider = {mem_open, mem_seek, mem_read, mem_write, mem_close};

// Asks the same questions of three handles: the library's file from disk, the same bytes through
// the memory provider and ffmpeg's file.
TEST_F(Mp4Read, OwnAndFfmpegFiles)
{
    struct {
        const char *what;
        std::function<MP4FileHandle()> open;
        uint32_t timeScale;
        MP4Duration fixed;
    } cases[] = {
        {"ours", [] { return MP4Read(ours.c_str()); }, 90000, 3000},
        {"ours in memory",
         [] {
             // Loads the bytes into the shared buffer before the open that reads them.
             g_mem.bytes = read_bytes(ours);
             return MP4ReadProvider("memory", &mem_provider);
         },
         90000, 3000},
        {"ffmpeg -c copy", [] { return MP4Read(theirs.c_str()); }, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        MP4FileHandle f = c.open();
        ASSERT_TRUE(f);
        EXPECT_EQ(MP4GetNumberOfTracks(f), 1u);
        EXPECT_EQ(MP4GetNumberOfTracks(f, MP4_VIDEO_TRACK_TYPE), 1u);
        EXPECT_EQ(MP4GetNumberOfTracks(f, "soun"), 0u);
        MP4TrackId t = MP4FindTrackId(f, 0, "video");
        ASSERT_NE(t, MP4_INVALID_TRACK_ID);
        EXPECT_STREQ(MP4GetTrackType(f, t), "vide");
        EXPECT_STREQ(MP4GetTrackMediaDataName(f, t), "avc1");
        // A time scale of zero in the table marks the ffmpeg case, whose time scale ffprobe
        // reports.
        if (c.timeScale) {
            EXPECT_EQ(MP4GetTrackTimeScale(f, t), c.timeScale);
            EXPECT_EQ(MP4GetTrackFixedSampleDuration(f, t), c.fixed);
        } else {
            std::string tb =
                shell_output("ffprobe -v error -select_streams v:0 -show_entries stream=time_base "
                             "-of default=nw=1:nk=1 " +
                             theirs);
            // ffprobe prints the time base as "1/N" and a newline, so a time scale of 12800 must
            // read "1/12800\n".
            EXPECT_EQ("1/" + std::to_string(MP4GetTrackTimeScale(f, t)) + "\n", tb);
        }
        EXPECT_EQ(MP4GetTrackNumberOfSamples(f, t), 90u);
        EXPECT_EQ(MP4GetTrackVideoWidth(f, t), 640);
        EXPECT_EQ(MP4GetTrackVideoHeight(f, t), 360);
        uint8_t profile = 0, level = 0;
        ASSERT_TRUE(MP4GetTrackH264ProfileLevel(f, t, &profile, &level));
        // In an H.264 SPS, the byte after the NAL header is profile_idc and the byte at index 3 is
        // level_idc.
        EXPECT_EQ(profile, stream.sps[0][1]);
        EXPECT_EQ(level, stream.sps[0][3]);
        uint32_t lengthSize = 0;
        ASSERT_TRUE(MP4GetTrackH264LengthSize(f, t, &lengthSize));
        EXPECT_EQ(lengthSize, 4u);
        uint8_t **seq, **pict;
        uint32_t *seqSize, *pictSize;
        ASSERT_TRUE(MP4GetTrackH264SeqPictHeaders(f, t, &seq, &seqSize, &pict, &pictSize));
        // Each array ends with a null entry, so this checks for exactly one SPS and one PPS.
        ASSERT_TRUE(seq[0] && !seq[1] && pict[0] && !pict[1]);
        EXPECT_EQ(std::vector<uint8_t>(seq[0], seq[0] + seqSize[0]), stream.sps[0]);
        EXPECT_EQ(std::vector<uint8_t>(pict[0], pict[0] + pictSize[0]), stream.pps[0]);
        // The size array ends with a zero that matches the null in seq.
        EXPECT_EQ(seqSize[1], 0u);
        // The caller owns the results: first each set, then the arrays of pointers and the arrays
        // of sizes.
        free(seq[0]);
        free(pict[0]);
        free(seq);
        free(pict);
        free(seqSize);
        free(pictSize);
        uint64_t v = 0;
        ASSERT_TRUE(
            MP4GetTrackIntegerProperty(f, t, "mdia.minf.stbl.stsd.*[0].avcC.AVCProfileIndication", &v));
        EXPECT_EQ(v, stream.sps[0][1]);
        MP4Close(f);
    }
}

// The parameter set adders skip a set that is there already.
TEST_F(Mp4Read, ParameterSetsOnce)
{
    std::string path = dir + "/sets.mp4";
    MP4FileHandle f = MP4Create(path.c_str());
    // Length field size minus one is 3, so the track uses 4-byte sample lengths.
    MP4TrackId t = MP4AddH264VideoTrack(f, 90000, 3000, 640, 360, 100, 0, 30, 3);
    const uint8_t sps2[] = {0x67, 1, 2, 3};
    // The second pass adds only sets that are there already, so the counts of 2 and 1 show that
    // duplicates are skipped while two different SPS are kept.
    for (int i = 0; i < 2; i++) {
        MP4AddH264SequenceParameterSet(f, t, stream.sps[0].data(), uint16_t(stream.sps[0].size()));
        MP4AddH264SequenceParameterSet(f, t, sps2, sizeof(sps2));
        MP4AddH264PictureParameterSet(f, t, stream.pps[0].data(), uint16_t(stream.pps[0].size()));
    }
    uint64_t v = 0;
    EXPECT_TRUE(
        MP4GetTrackIntegerProperty(f, t, "mdia.minf.stbl.stsd.avc1.avcC.numOfSequenceParameterSets", &v));
    EXPECT_EQ(v, 2u);
    EXPECT_TRUE(
        MP4GetTrackIntegerProperty(f, t, "mdia.minf.stbl.stsd.avc1.avcC.numOfPictureParameterSets", &v));
    EXPECT_EQ(v, 1u);
    MP4Close(f);
    // Reading back from disk shows that the second set, at index 1, was written with its own
    // length.
    f = MP4Read(path.c_str());
    ASSERT_TRUE(f);
    EXPECT_TRUE(MP4GetTrackIntegerProperty(f, t,
                                           "mdia.minf.stbl.stsd.avc1.avcC.sequenceEntries[1]."
                                           "sequenceParameterSetLength",
                                           &v));
    EXPECT_EQ(v, sizeof(sps2));
    MP4Close(f);
}

// Truncated and hostile files: the read fails with a log line, reads nothing beyond an atom and allocates
// no more than the bytes there are (the fuzzing target runs the same reader under the sanitizers).
// n atoms of 8 bytes behind the last one.
static void append_empty_atoms(std::vector<uint8_t> &b, uint32_t n)
{
    // Each atom has size 8, so it is a bare header of type abcd.
    for (uint32_t i = 0; i < n; i++)
        b.insert(b.end(), {0, 0, 0, 8, 'a', 'b', 'c', 'd'});
}

// An 'iods' atom behind the last one whose object descriptor lists n tracks.
static void append_track_list(std::vector<uint8_t> &b, uint32_t n)
{
    size_t at = b.size();
    // An 8-byte header whose size is filled in below, four zero bytes, one tag byte and four
    // length bytes that are also filled in below.
    b.insert(b.end(), {0, 0, 0, 0, 'i', 'o', 'd', 's', 0, 0, 0, 0, 0x10, 0, 0, 0, 0});
    b.insert(b.end(), {0x00, 0x4F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    for (uint32_t i = 0; i < n; i++)
        b.insert(b.end(), {0x0E, 4, 0, 0, 0, 1});
    // The atom's size counts every byte from its header on; with n = 1 that is 17 + 7 + 6 = 30.
    put_be(b, at, 4, b.size() - at);
    // The descriptor's length counts the bytes after its four length bytes, which end at offset
    // 17: 13 when n is 1.
    uint32_t length = uint32_t(b.size() - at - 17);
    for (int k = 0; k < 4; k++)
        b[at + 13 + k] = uint8_t((k < 3 ? 0x80 : 0) | ((length >> (7 * (3 - k))) & 0x7F));
}

TEST_F(Mp4Read, HostileFiles)
{
    const std::vector<uint8_t> good = read_bytes(ours);
    // A size of zero means the file has no moov, and every offset below depends on it.
    mp4_box moov = mp4_find(good, "moov");
    ASSERT_NE(moov.size, 0u);
    // Offsets are looked up in the unchanged file; each change below overwrites bytes in place, so
    // offsets before the change stay valid.
    auto at = [&](const char *path) { return mp4_find(good, path).offset; };
    struct {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> change;
    } cases[] = {
        {"empty", [](std::vector<uint8_t> &b) { b.clear(); }},
        {"no moov", [&](std::vector<uint8_t> &b) { b.resize(moov.offset); }},
        {"cut in a header", [&](std::vector<uint8_t> &b) { b.resize(moov.offset + 4); }},
        {"cut inside moov", [&](std::vector<uint8_t> &b) { b.resize(moov.offset + moov.size / 2); }},
        {"size below the header", [&](std::vector<uint8_t> &b) { put_be(b, at("moov.trak"), 4, 7); }},
        {"size beyond the parent",
         [&](std::vector<uint8_t> &b) { put_be(b, at("moov.trak"), 4, moov.size); }},
        {"size beyond the file", [&](std::vector<uint8_t> &b) { put_be(b, moov.offset, 4, b.size()); }},
        {"64-bit size beyond the file",
         [&](std::vector<uint8_t> &b) {
             // A size field of 1 at the first byte past moov means a 64-bit size follows the type,
             // at offset 8.
             uint64_t last = moov.offset + moov.size;
             put_be(b, last, 4, 1);
             // 2^62 bytes is far more than the file holds.
             put_be(b, last + 8, 8, uint64_t(1) << 62);
         }},
        {"64-bit size below the header",
         [&](std::vector<uint8_t> &b) {
             uint64_t last = moov.offset + moov.size;
             put_be(b, last, 4, 1);
             // 12 is below the 16 bytes that a header with a 64-bit size takes.
             put_be(b, last + 8, 8, 12);
         }},
        {"nesting deeper than 32",
         [&](std::vector<uint8_t> &b) {
             b.resize(moov.offset);
             for (uint32_t i = 0; i < 40; i++) {
                 b.insert(b.end(), {0, 0, 0, 0, 'm', 'o', 'o', 'v'});
                 // Atom i encloses every atom after it: the outer one is 8 × 40 = 320 bytes, and
                 // the innermost one is 8.
                 put_be(b, b.size() - 8, 4, 8 * (40 - i));
             }
         }},
        {"table rows beyond the bytes",
         [&](std::vector<uint8_t> &b) {
             // Offset 12 is the entry count after the header and version/flags; 0x10000000 rows of
             // 8 bytes would be 2 GiB.
             put_be(b, at("moov.trak.mdia.minf.stbl.stts") + 12, 4, 0x10000000);
         }},
        {"sample sizes beyond the bytes",
         [&](std::vector<uint8_t> &b) {
             // Offset 16 skips the header, version/flags and the common sample size to reach the
             // sample count; 0xFFFFFFF0 entries of 4 bytes would be about 16 GiB.
             put_be(b, at("moov.trak.mdia.minf.stbl.stsz") + 16, 4, 0xFFFFFFF0);
         }},
        {"parameter set past the atom",
         [&](std::vector<uint8_t> &b) {
             // Offset 14 is the length of the first SPS, after the header and six single-byte
             // fields; 0xFFFF bytes run far past the atom.
             put_be(b, at("moov.trak.mdia.minf.stbl.stsd.avc1.avcC") + 14, 2, 0xFFFF);
         }},
        {"descriptor past the atom",
         [&](std::vector<uint8_t> &b) { put_be(b, at("moov.iods") + 13, 1, 0x7F); }},
        {"header version 2", [&](std::vector<uint8_t> &b) { b[at("moov.mvhd") + 8] = 2; }},
        {"track without handler", [&](std::vector<uint8_t> &b) { b[at("moov.trak.mdia.hdlr") + 7] = 'x'; }},
        // Some hundred bytes of memory for each 8 bytes of file: the read is bounded, not the device.
        {"400,000 empty atoms", [&](std::vector<uint8_t> &b) { append_empty_atoms(b, 400000); }},
        {"400,000 descriptors", [&](std::vector<uint8_t> &b) { append_track_list(b, 400000); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case changes a fresh copy of the good file, so the changes never add up.
        std::vector<uint8_t> bytes = good;
        c.change(bytes);
        std::string path = dir + "/hostile.mp4";
        write_file(path, std::string(bytes.begin(), bytes.end()));
        MP4FileHandle f = nullptr;
        std::string out = logged([&] { f = MP4Read(path.c_str()); });
        EXPECT_FALSE(f);
        // A log line holds ": ", so this asks that the failure printed something.
        EXPECT_NE(out.find(": "), std::string::npos) << out;
        MP4Close(f);
        g_mem.bytes = bytes;
        // The same bytes through the memory provider must fail as well; only the disk read's log
        // is checked.
        out = logged([&] { f = MP4ReadProvider("memory", &mem_provider); });
        EXPECT_FALSE(f);
        MP4Close(f);
    }
    // The unchanged file reads, so each failure above is the change's; so does one with many atoms and
    // descriptors more than any file the camera writes.
    MP4FileHandle f = MP4Read(ours.c_str());
    EXPECT_TRUE(f);
    MP4Close(f);
    std::vector<uint8_t> many = good;
    // 20,000 of each is accepted while 400,000 is refused: this is the bound the hostile cases
    // above must stay below.
    append_empty_atoms(many, 20000);
    append_track_list(many, 20000);
    write_file(dir + "/many.mp4", std::string(many.begin(), many.end()));
    f = MP4Read((dir + "/many.mp4").c_str());
    EXPECT_TRUE(f);
    MP4Close(f);
}

// Questions about tracks and properties that do not exist: the failure value and a log line.
TEST_F(Mp4Read, UnknownTracksAndProperties)
{
    // The file has a single track with id 1, so id 9 and index 1 name tracks that do not exist.
    MP4FileHandle f = MP4Read(ours.c_str());
    ASSERT_TRUE(f);
    uint64_t v = 0;
    struct {
        const char *what;
        std::function<bool()> fails;
        const char *line;
    } cases[] = {
        {"track time scale", [&] { return MP4GetTrackTimeScale(f, 9) == 0; }, "track id 9 doesn't exist"},
        {"track type", [&] { return MP4GetTrackType(f, 9) == nullptr; }, "track id 9 doesn't exist"},
        {"samples", [&] { return MP4GetTrackNumberOfSamples(f, 9) == 0; }, "track id 9 doesn't exist"},
        {"fixed duration", [&] { return MP4GetTrackFixedSampleDuration(f, 9) == MP4_INVALID_DURATION; },
         "track id 9 doesn't exist"},
        {"track index", [&] { return MP4FindTrackId(f, 1) == MP4_INVALID_TRACK_ID; }, "track index"},
        {"no such property", [&] { return !MP4GetTrackIntegerProperty(f, 1, "mdia.mdhd.nothing", &v); },
         "no such property - mdia.mdhd.nothing"},
        {"no such atom", [&] { return !MP4GetTrackIntegerProperty(f, 1, "mdia.xxxx.timeScale", &v); },
         "no such property"},
        {"row past the table",
         [&] { return !MP4GetTrackIntegerProperty(f, 1, "mdia.minf.stbl.stts.entries[5].sampleCount", &v); },
         "no such property"},
        {"string property", [&] { return !MP4GetTrackIntegerProperty(f, 1, "mdia.hdlr.handlerType", &v); },
         "type mismatch"},
        {"set in a file read", [&] { return !MP4SetTrackIntegerProperty(f, 1, "mdia.mdhd.timeScale", 1); },
         "assert failure: (IsWriteMode())"},
        {"write in a file read", [&] { return !MP4WriteSample(f, 1, (const uint8_t *)"x", 1); },
         "assert failure: (IsWriteMode())"},
        {"set time scale in a file read", [&] { return !MP4SetTimeScale(f, 600); }, "assert failure"},
        {"not H.264", [&] { return !MP4GetTrackH264LengthSize(f, 9, (uint32_t *)&v); }, "doesn't exist"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool failed = false;
        // Each case must both return its failure value and log a line that contains its text.
        std::string out = logged([&] { failed = c.fails(); });
        EXPECT_TRUE(failed);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    MP4Close(f);
    // A null handle answers the failure value without a word.
    std::string out = logged([&] {
        EXPECT_EQ(MP4GetTimeScale(nullptr), 0u);
        EXPECT_FALSE(MP4WriteSample(nullptr, 1, nullptr, 0));
        EXPECT_EQ(MP4AddH264VideoTrack(nullptr, 1, 1, 1, 1, 1, 1, 1, 3), MP4_INVALID_TRACK_ID);
        MP4Close(nullptr);
    });
    // Nothing at all may reach stdout for a null handle, including from MP4Close.
    EXPECT_EQ(out, "");
}

} // namespace
