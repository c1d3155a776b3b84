// Files written through the library's public API, checked by ffprobe, ffmpeg, mediainfo and AtomicParsley
// and by their bytes.
#include "mp4_fixture.h"

#include "../e2e/process.h"
#include "mp4_atoms.h"
#include "mp4_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace
{

// Shares one temporary directory and one parsed H.264 stream among all its tests; SetUpTestSuite
// fills both before the first test runs, and TearDownTestSuite removes the directory after the
// last.
class Mp4Write : public ::testing::Test
{
  protected:
    // Every test writes here, and cases reuse names such as ex.mp4 or ctts.mp4, so each case
    // overwrites the file of the one before it.
    static std::string dir;
    static h264_stream stream;

    static void SetUpTestSuite()
    {
        dir = make_temp_dir("mp4-write");
        // The directory must exist before the fixture is made inside it; the other tests compare
        // against dir/in.h264.
        stream = h264_parse(read_bytes(h264_fixture(dir)));
    }
    static void TearDownTestSuite() { rm_tree(dir); }

    // The fixture written to dir/name; empty on failure.
    static std::string write(const std::string &name, uint32_t flags = 0)
    {
        std::string path = dir + "/" + name;
        MP4FileHandle f = MP4Create(path.c_str(), flags);
        if (!f) return "";
        // The file is closed even when the track fails, so the handle is always released; only
        // then does the track id decide between the path and an empty string.
        MP4TrackId t = h264_write(f, stream, 640, 360, 30);
        MP4Close(f);
        return t == MP4_INVALID_TRACK_ID ? "" : path;
    }

    // The picture hashes (last column of framemd5) of an input ffmpeg decodes.
    static std::string hashes(const std::string &input)
    {
        // -xerror stops ffmpeg at the first error, and 2>&1 mixes its messages into the parsed
        // text, so an error line lands in the result and any comparison of hashes fails.
        std::istringstream in(shell_output("ffmpeg -v error -xerror -i " + input + " -f framemd5 - 2>&1"));
        std::string line, out;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            // A framemd5 row ends with the picture's hash after its last comma. A line without a
            // comma gives npos + 1 = 0, so the whole line is kept.
            out += line.substr(line.rfind(',') + 1) + "\n";
        }
        return out;
    }
};

std::string Mp4Write::dir;
h264_stream Mp4Write::stream;

TEST_F(Mp4Write, FixtureHasOneAccessUnitPerFrame)
{
    // 90 access units are 3 s at 30 frames a second, the count the other tests expect from ffprobe
    // and framemd5.
    ASSERT_EQ(stream.units.size(), 90u);
    ASSERT_EQ(stream.sps.size(), 1u);
    ASSERT_EQ(stream.pps.size(), 1u);
    EXPECT_TRUE(stream.units[0].sync);
}

TEST_F(Mp4Write, PeersAcceptTheFileAndItsLayout)
{
    // One pass with 32-bit chunk offsets and mdat size, one with 64-bit data and times; the layout
    // checks below branch on flags.
    for (uint32_t flags : {0u, unsigned(MP4_CREATE_64BIT_DATA | MP4_CREATE_64BIT_TIME)}) {
        SCOPED_TRACE(flags);
        std::string path = write("peers.mp4", flags);
        ASSERT_FALSE(path.empty());
        std::string probe = shell_output("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                                         "stream=codec_name,codec_tag_string,width,height,nb_read_packets "
                                         "-of compact=p=0:nk=1 " +
                                         path);
        // rfind with position 0 is a starts-with test; the trailing '|' keeps 900 packets from
        // passing as 90.
        EXPECT_EQ(probe.rfind("h264|avc1|640|360|90|", 0), 0u) << probe;
        std::string decoded = hashes(path);
        EXPECT_EQ(std::count(decoded.begin(), decoded.end(), '\n'), 90);
        // The file must decode to the same pictures, frame by frame, as the raw stream it was
        // written from.
        EXPECT_EQ(decoded, hashes(dir + "/in.h264"));
        std::string info = shell_output("mediainfo --Output=JSON " + path);
        EXPECT_NE(info.find("\"Format\": \"AVC\""), std::string::npos) << info;
        EXPECT_NE(info.find("\"Width\": \"640\""), std::string::npos);
        EXPECT_NE(info.find("\"Height\": \"360\""), std::string::npos);

        std::vector<uint8_t> bytes = read_bytes(path);
        std::vector<mp4_box> top = mp4_boxes(bytes, 0, bytes.size());
        // ftyp of 24 bytes plus a leading free of 136 put mdat at 24 + 136 = 160; a free of the
        // same size closes the file.
        ASSERT_EQ(top.size(), 5u);
        const char *types[] = {"ftyp", "free", "mdat", "moov", "free"};
        for (size_t i = 0; i < 5; i++)
            EXPECT_EQ(top[i].type, types[i]);
        EXPECT_EQ(top[0].offset, 0u);
        EXPECT_EQ(top[0].size, 24u);
        EXPECT_EQ(top[1].size, 136u);
        EXPECT_EQ(top[2].offset, 160u);
        // The 64-bit mdat uses the 8-byte largesize after the 8-byte header, hence 16.
        EXPECT_EQ(top[2].header, flags ? 16u : 8u);
        EXPECT_EQ(top[4].size, 136u);
        EXPECT_EQ(top[4].offset + top[4].size, bytes.size());
        // Bytes 8 to 24 are the ftyp payload: major brand, a zero minor version, then the two
        // compatible brands.
        EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 24),
                  std::string("mp42\0\0\0\0mp42isom", 16));
        EXPECT_NE(
            mp4_find(bytes, flags ? "moov.trak.mdia.minf.stbl.co64" : "moov.trak.mdia.minf.stbl.stco").size,
            0u);
        // 137 bytes: an 8-byte box header, 78 bytes of visual sample entry, and an avcC box of 8 +
        // 43 bytes for this fixture's SPS and PPS.
        EXPECT_EQ(mp4_find(bytes, "moov.trak.mdia.minf.stbl.stsd.avc1").size, 8u + 78 + 8 + 43);

        std::string tree = shell_output("AtomicParsley " + path + " -T");
        // "url " keeps its trailing blank, since atom names are four characters.
        for (const char *atom : {"Atom ftyp @ 0", "Atom free @ 24", "Atom mdat @ 160", "Atom moov",
                                 "Atom iods", "Atom tkhd", "Atom mdhd", "Atom hdlr", "Atom vmhd", "Atom url ",
                                 "Atom avcC", "Atom stts", "Atom stss", "Atom stsz", "Atom stsc"})
            EXPECT_NE(tree.find(atom), std::string::npos) << atom << "\n" << tree;
    }
}

TEST_F(Mp4Write, CreateExBrandsAndAtoms)
{
    // Writable arrays, because MP4CreateEx takes char pointers, not const ones.
    char major[] = "isom", b1[] = "isom", b2[] = "avc1", b3[] = "mp41";
    char *brands[] = {b1, b2, b3};
    struct {
        const char *what;
        int add_ftyp, add_iods;
        char *major;
        std::vector<std::string> top;
        // The expected mdat offset. The own-brand ftyp is 8 + 4 + 4 + 3 × 4 = 28 bytes, 4 more
        // than the default, giving 164. A null major brand keeps the 24-byte default, and so 160,
        // although brands are passed. Without ftyp, mdat starts the file at 0.
        uint64_t mdat;
    } cases[] = {
        {"defaults", 1, 1, nullptr, {"ftyp", "free", "mdat", "moov", "free"}, 160},
        {"own brands, no iods", 1, 0, major, {"ftyp", "free", "mdat", "moov", "free"}, 164},
        {"no ftyp", 0, 1, nullptr, {"mdat", "moov"}, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir + "/ex.mp4";
        // 512 is the minor version; the check below finds it as bytes 00 00 02 00.
        MP4FileHandle f = MP4CreateEx(path.c_str(), 0, c.add_ftyp, c.add_iods, c.major, 512, brands, 3);
        ASSERT_TRUE(f);
        ASSERT_NE(h264_write(f, stream, 640, 360, 30), MP4_INVALID_TRACK_ID);
        MP4SetVideoProfileLevel(f, 0x15);
        // The profile level is stored only where an iods atom exists; without one it reads back as
        // 0. The reopened file agrees.
        EXPECT_EQ(MP4GetVideoProfileLevel(f), c.add_iods ? 0x15 : 0);
        MP4Close(f);
        std::vector<uint8_t> bytes = read_bytes(path);
        std::vector<std::string> types;
        for (const mp4_box &b : mp4_boxes(bytes, 0, bytes.size()))
            types.push_back(b.type);
        EXPECT_EQ(types, c.top);
        EXPECT_EQ(mp4_find(bytes, "mdat").offset, c.mdat);
        EXPECT_EQ(mp4_find(bytes, "moov.iods").size != 0, c.add_iods != 0);
        if (c.major) {
            EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 28),
                      std::string("isom\0\0\x02\0isomavc1mp41", 20));
        }
        EXPECT_EQ(hashes(path), hashes(dir + "/in.h264"));
        MP4FileHandle r = MP4Read(path.c_str());
        EXPECT_EQ(MP4GetVideoProfileLevel(r), c.add_iods ? 0x15 : 0);
        MP4Close(r);
    }
}

// One second of media per chunk; the first sample that is no sync sample brings 'stss' with every earlier
// one; rendering offsets bring 'ctts' with an entry for the samples before.
TEST_F(Mp4Write, SampleTables)
{
    std::string path = dir + "/tables.mp4";
    MP4FileHandle f = MP4Create(path.c_str());
    ASSERT_TRUE(f);
    // Timescale 90000 with sample duration 3000 gives 30 samples a second, so a one-second chunk
    // holds 30 samples.
    MP4TrackId t = MP4AddH264VideoTrack(f, 90000, 3000, 64, 64, 66, 0xC0, 30, 3);
    ASSERT_NE(t, MP4_INVALID_TRACK_ID);
    // A 4-byte length prefix (4) then four bytes of NAL data.
    const uint8_t sample[8] = {0, 0, 0, 4, 0x65, 1, 2, 3};
    struct {
        MP4Duration offset;
        bool sync;
    } samples[] = {{0, true}, {0, true}, {6000, false}, {6000, false}, {0, false}};
    for (auto &s : samples)
        ASSERT_TRUE(MP4WriteSample(f, t, sample, sizeof(sample), MP4_INVALID_DURATION, s.offset, s.sync));
    for (int i = 0; i < 60; i++)
        ASSERT_TRUE(MP4WriteSample(f, t, sample, 4 + i % 2, 3000, 0, true));
    uint64_t v = 0;
    struct {
        const char *name;
        uint64_t value;
    } expect[] = {
        {"mdia.minf.stbl.stss.entryCount", 2 + 60},
        {"mdia.minf.stbl.stss.entries[1].sampleNumber", 2},
        {"mdia.minf.stbl.stss.entries[2].sampleNumber", 6},
        {"mdia.minf.stbl.ctts.entryCount", 3},
        {"mdia.minf.stbl.ctts.entries[0].sampleCount", 2},
        {"mdia.minf.stbl.ctts.entries[1].sampleOffset", 6000},
        {"mdia.minf.stbl.ctts.entries[2].sampleCount", 61},
        {"mdia.minf.stbl.stsz.sampleSize", 0},
        {"mdia.minf.stbl.stsz.entries[4].entrySize", 8},
        {"mdia.minf.stbl.stsz.entries[5].entrySize", 4},
        {"mdia.minf.stbl.stts.entryCount", 1},
        {"mdia.minf.stbl.stco.entryCount", 2}, // two full seconds; the rest waits in the buffer
        {"mdia.minf.stbl.stsc.entryCount", 1},
        {"mdia.minf.stbl.stsc.entries[0].samplesPerChunk", 30},
        {"mdia.minf.stbl.stco.entries[0].chunkOffset", 168},
        {"mdia.mdhd.duration", 65 * 3000},
        {"tkhd.duration", 65 * 3000 / 90},
    };
    for (auto &e : expect) {
        ASSERT_TRUE(MP4GetTrackIntegerProperty(f, t, e.name, &v)) << e.name;
        EXPECT_EQ(v, e.value) << e.name;
    }
    MP4Close(f);
    // The made-up samples do not decode; the demuxer still finds them all.
    EXPECT_EQ(shell_output(
                  "ffprobe -v quiet -count_packets -select_streams v:0 -show_entries stream=nb_read_packets "
                  "-of default=nw=1:nk=1 " +
                  path + " 2>/dev/null"),
              "65\n");
}

// A sample's composition offset changed after it was written: 'ctts' gives each sample its offset and
// holds no two neighbouring runs of one offset.
TEST_F(Mp4Write, RenderingOffsetsSetAfterTheSamples)
{
    // Each case ends with the full list of per-sample offsets, expanded from ctts runs, compared
    // to expected.
    typedef std::vector<MP4Duration> offsets;
    struct {
        const char *what;
        offsets written;                                      // the offsets given to MP4WriteSample
        std::vector<std::pair<MP4SampleId, MP4Duration>> set; // then MP4SetSampleRenderingOffset
        offsets expected;                                     // none: no 'ctts'
    } cases[] = {
        {"0 without a table adds none", offsets(8, 0), {{3, 0}}, {}},
        {"inside the only run", offsets(8, 0), {{4, 3000}}, {0, 0, 0, 3000, 0, 0, 0, 0}},
        {"first and last sample", offsets(8, 0), {{1, 6000}, {8, 6000}}, {6000, 0, 0, 0, 0, 0, 0, 6000}},
        {"joins a neighbour, then back to one run",
         offsets(8, 0),
         {{4, 3000}, {5, 3000}, {3, 3000}, {4, 0}, {3, 0}, {5, 0}},
         offsets(8, 0)},
        {"a reordered group, sample by sample",
         offsets(8, 0),
         {{1, 3000}, {2, 9000}, {3, 0}, {4, 0}, {5, 9000}, {6, 0}, {7, 0}, {8, 3000}},
         {3000, 9000, 0, 0, 9000, 0, 0, 3000}},
        {"offsets of the writer changed",
         {0, 0, 6000, 6000, 0, 0, 0, 0},
         {{3, 0}, {8, 6000}, {7, 6000}},
         {0, 0, 0, 6000, 0, 0, 6000, 6000}},
    };
    const uint8_t sample[8] = {0, 0, 0, 4, 0x65, 1, 2, 3};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir + "/ctts.mp4";
        MP4FileHandle f = MP4Create(path.c_str());
        MP4TrackId t = MP4AddH264VideoTrack(f, 90000, 3000, 64, 64, 66, 0xC0, 30, 3);
        for (MP4Duration o : c.written)
            ASSERT_TRUE(MP4WriteSample(f, t, sample, sizeof(sample), MP4_INVALID_DURATION, o, true));
        for (auto &s : c.set)
            EXPECT_TRUE(MP4SetSampleRenderingOffset(f, t, s.first, s.second));
        // Sample ids run from 1 to 8 here; 0 and 9 are refused.
        EXPECT_FALSE(MP4SetSampleRenderingOffset(f, t, 0, 1));
        EXPECT_FALSE(MP4SetSampleRenderingOffset(f, t, 9, 1));
        uint64_t runs = 0, count = 0, offset = 0;
        offsets got;
        // Without a ctts the property lookup fails and got stays empty, which matches the empty
        // expected list.
        if (MP4GetTrackIntegerProperty(f, t, "mdia.minf.stbl.ctts.entryCount", &runs)) {
            for (uint64_t i = 0; i < runs; i++) {
                std::string row = "mdia.minf.stbl.ctts.entries[" + std::to_string(i) + "].";
                ASSERT_TRUE(MP4GetTrackIntegerProperty(f, t, (row + "sampleCount").c_str(), &count));
                ASSERT_TRUE(MP4GetTrackIntegerProperty(f, t, (row + "sampleOffset").c_str(), &offset));
                EXPECT_GT(count, 0u);
                if (i > 0) {
                    // Two neighbouring runs never share one offset; a change that joins runs must
                    // merge them.
                    EXPECT_NE(offset, got.back()) << "run " << i;
                }
                got.insert(got.end(), count, offset);
            }
        }
        EXPECT_EQ(got, c.expected);
        MP4Close(f);
        if (!c.expected.empty()) {
            // ffprobe sees the same offsets as presentation minus decoding time.
            std::string pts =
                shell_output("ffprobe -v quiet -show_entries packet=pts,dts -of csv=p=0 " + path);
            std::string want;
            for (size_t i = 0; i < c.expected.size(); i++)
                want += std::to_string(i * 3000 + c.expected[i]) + "," + std::to_string(i * 3000) + "\n";
            EXPECT_EQ(pts, want);
        }
    }
}

// MP4Optimize puts 'moov' in front of the media data of the library's files and of ffmpeg's, as a new file or
// in place; the pictures stay the same and the movie takes the creation time as its modification time.
TEST_F(Mp4Write, OptimizeMovesMoovInFront)
{
    std::string ours = write("opt_ours.mp4"), theirs = dir + "/opt_theirs.mp4";
    ASSERT_FALSE(ours.empty());
    // -c copy remuxes without re-encoding, giving the same pictures in a file laid out by another
    // writer.
    shell_output("ffmpeg -v error -y -i " + ours + " -c copy " + theirs);
    struct {
        const char *what;
        std::string source;
        bool in_place;
    } cases[] = {{"library file", ours, false}, {"ffmpeg file", theirs, false}, {"in place", ours, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string expected = hashes(c.source), src = dir + "/opt_src.mp4", out = dir + "/opt_out.mp4";
        ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 90);
        // The old out is removed so a failed optimize cannot pass on an earlier result.
        shell_output("cp " + c.source + " " + src + " && rm -f " + out);
        MP4SetAllCreateTime(77);
        EXPECT_TRUE(MP4Optimize(src.c_str(), c.in_place ? nullptr : out.c_str()));
        // Reset to 0 so later files do not take the fixed time.
        MP4SetAllCreateTime(0);
        std::string result = c.in_place ? src : out;
        std::vector<uint8_t> bytes = read_bytes(result);
        std::string order;
        for (const mp4_box &b : mp4_boxes(bytes, 0, bytes.size()))
            if (b.type != "free") order += b.type + " ";
        EXPECT_EQ(order, "ftyp moov mdat ");
        // In a version-0 mvhd, the modification time follows 8 header bytes, 4 of version and
        // flags, and 4 of creation time.
        EXPECT_EQ(be(bytes, mp4_find(bytes, "moov.mvhd").offset + 16, 4), 77u);
        EXPECT_EQ(hashes(result), expected);
        // grep -c prints 0 when no name in the directory contains "optimize", so no temporary file
        // is left behind.
        EXPECT_EQ(shell_output("ls " + dir + " | grep -c optimize"), "0\n");
    }
    // A source that is no MP4 file: false, and no file written.
    std::string bad = dir + "/opt_bad.mp4", out = dir + "/opt_bad_out.mp4";
    write_file(bad, "no atoms here");
    // The library's messages about the bad file are captured and dropped, keeping them out of the
    // test's output.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(MP4Optimize(bad.c_str(), out.c_str()));
    EXPECT_FALSE(MP4Optimize(bad.c_str()));
    testing::internal::GetCapturedStdout();
    // Neither attempt, the in-place one included, touches the bad source.
    EXPECT_EQ(read_file(bad), "no atoms here");
    EXPECT_EQ(shell_output("ls " + dir + " | grep -c 'opt_bad_out\\|optimize'"), "0\n");
}

TEST_F(Mp4Write, FtypRewrittenIntoTheFreeAtom)
{
    struct {
        uint32_t added; // brands added before closing
        uint64_t ftyp, free;
    } cases[] = {{0, 24, 136}, {2, 32, 128}, {32, 152, 8}, {33, 24, 136}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.added);
        std::string path = dir + "/ftyp.mp4";
        MP4FileHandle f = MP4Create(path.c_str());
        ASSERT_TRUE(f);
        ASSERT_NE(h264_write(f, stream, 640, 360, 30), MP4_INVALID_TRACK_ID);
        auto *ftyp =
            static_cast<mp4v2::impl::MP4FtypAtom *>(static_cast<mp4v2::impl::MP4File *>(f)->FindAtom("ftyp"));
        auto *brand = static_cast<mp4v2::impl::MP4StringProperty *>(ftyp->compatibleBrands.GetProperty(0));
        uint32_t n = uint32_t(ftyp->compatibleBrandsCount.GetValue());
        // The brand array grows before the new values are set, and the count field is raised to
        // match.
        brand->SetCount(n + c.added);
        for (uint32_t i = 0; i < c.added; i++)
            brand->SetValue("avc1", n + i);
        ftyp->compatibleBrandsCount.SetValue(n + c.added);
        MP4Close(f);
        std::vector<uint8_t> bytes = read_bytes(path);
        std::vector<mp4_box> top = mp4_boxes(bytes, 0, bytes.size());
        ASSERT_EQ(top.size(), 5u);
        EXPECT_EQ(top[0].size, c.ftyp);
        EXPECT_EQ(top[1].size, c.free);
        EXPECT_EQ(top[2].offset, 160u);
        EXPECT_EQ(top[4].size, c.free);
        EXPECT_EQ(shell_output("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                               "stream=nb_read_packets -of default=nw=1:nk=1 " +
                               path),
                  "90\n");
    }
}

// A provider that keeps only the first 4 KiB and otherwise counts: files past 4 GiB without the disk.
struct sink {
    // Only bytes that land below 4 KiB are kept; that covers the mdat header at 160 checked below.
    std::vector<uint8_t> head = std::vector<uint8_t>(4096);
    int64_t pos = 0;
};
// Global, because sink_open hands out this object as the handle the other callbacks receive.
static sink g_sink;

static void *sink_open(const char *, MP4FileMode)
{
    // Reset at each open, so each pass starts from empty bytes and position 0.
    g_sink = sink();
    return &g_sink;
}
static int sink_seek(void *h, int64_t pos)
{
    static_cast<sink *>(h)->pos = pos;
    return 0;
}
static int sink_read(void *, void *, int64_t, int64_t *, int64_t)
{
    // Reads return 1 while seek and write return 0; the sink keeps nothing past 4 KiB to read.
    return 1;
}
static int sink_write(void *h, const void *buf, int64_t size, int64_t *nout, int64_t)
{
    sink *s = static_cast<sink *>(h);
    // Bytes at or past 4096 are dropped, yet pos and nout count the whole write, so the library
    // sees every byte as written.
    for (int64_t i = 0; i < size && s->pos + i < 4096; i++)
        s->head[size_t(s->pos + i)] = static_cast<const uint8_t *>(buf)[i];
    s->pos += size;
    *nout = size;
    return 0;
}
static int sink_close(void *)
{
    return 0;
}
static const MP4FileProvider sink_provider = {sink_open, sink_seek, sink_read, sink_write, sink_close};

// Past 4 GiB a file without MP4_CREATE_64BIT_DATA refuses the sample whose chunk offset needs 33 bits, and
// its close reports the 'mdat' that does not fit; with the flag the offsets and the 'mdat' size are 64-bit.
TEST_F(Mp4Write, PastFourGiB)
{
    // 64 MiB samples: 64 of them fill exactly 4 GiB of mdat.
    const uint32_t size = 64 << 20;
    std::vector<uint8_t> big(size);
    for (uint32_t flags : {0u, unsigned(MP4_CREATE_64BIT_DATA)}) {
        SCOPED_TRACE(flags);
        MP4FileHandle f = MP4CreateProvider("sink", flags, &sink_provider);
        ASSERT_TRUE(f);
        // One-second samples in one-second chunks, so each sample is its own chunk.
        MP4TrackId t = MP4AddH264VideoTrack(f, 1000, 1000, 64, 64, 66, 0xC0, 30, 3);
        for (int i = 0; i < 64; i++)
            ASSERT_TRUE(MP4WriteSample(f, t, big.data(), size)) << i;
        // Without the flag, the 65th sample's data would start at 168 + 2^32, which needs 33 bits;
        // with it, the offset is stored in co64.
        EXPECT_EQ(MP4WriteSample(f, t, big.data(), size), flags != 0);
        EXPECT_EQ(MP4GetTrackNumberOfSamples(f, t), flags ? 65u : 64u);
        uint64_t v = 0;
        if (flags) {
            ASSERT_TRUE(MP4GetTrackIntegerProperty(f, t, "mdia.minf.stbl.co64.entries[64].chunkOffset", &v));
            EXPECT_EQ(v, 160 + 16 + 64ull * size);
        }
        testing::internal::CaptureStdout();
        MP4Close(f);
        std::string out = testing::internal::GetCapturedStdout();
        if (flags) {
            // A 64-bit mdat writes 1 as its size and the real size after it: 16 + 65 × 64 MiB.
            EXPECT_EQ(be(g_sink.head, 160, 4), 1u);
            EXPECT_EQ(be(g_sink.head, 168, 8), 16 + 65ull * size);
            EXPECT_EQ(out.find("does not fit"), std::string::npos) << out;
        } else {
            // The 32-bit mdat would be 8 + 2^32 = 4294967304 bytes; its size field is left 0
            // rather than cut to 32 bits.
            EXPECT_EQ(be(g_sink.head, 160, 4), 0u); // never a cut size
            EXPECT_NE(out.find("'mdat' of 4294967304 bytes does not fit a 32-bit size"), std::string::npos)
                << out;
        }
    }
}

} // namespace
