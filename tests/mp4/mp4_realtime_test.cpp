// The real-time write modes: streams assembled from the blocks the library hands over, checked by ffprobe
// and ffmpeg and by their boxes; the provider, packets, self data, 'free' headers and the tail estimate.
#include "mp4_fixture.h"

#include "../e2e/process.h"
#include "mp4_realtime_provider.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using mp4v2::platform::io::StandardRealtimestreamProvider;

namespace
{

// What the callback received, in order.
struct block {
    // Kind the library passed with the block; the tests here expect 0 for data blocks and 10 for
    // the tail handed over at close.
    uint32_t kind;
    std::vector<uint8_t> bytes;
};
// Global because the callback type carries only the file handle and no context pointer; SetUp and
// the looping tests clear it before each run.
std::vector<block> g_blocks;

// Copies the bytes into a vector of its own, so assemble can later rebuild the stream from the
// callback's blocks in arrival order.
void collect(MP4FileHandle, uint32_t kind, uint8_t *data, uint64_t size)
{
    g_blocks.push_back({kind, std::vector<uint8_t>(data, data + size)});
}

void append(std::vector<uint8_t> &to, const uint8_t *data, uint64_t size)
{
    // Skips zero-size hand-overs, in which the out-parameters here are often left at nullptr.
    if (size) to.insert(to.end(), data, data + size);
}

class Mp4Realtime : public ::testing::Test
{
  protected:
    // Shared by every test of the suite: the temp folder and the parsed fixture stream, both set
    // once in SetUpTestSuite.
    static std::string dir;
    static h264_stream stream;

    static void SetUpTestSuite()
    {
        dir = make_temp_dir("mp4-realtime");
        stream = h264_parse(read_bytes(h264_fixture(dir)));
        // Fixes the process-wide creation time before any file is made, so the header stamps, and
        // with them the 'moov' boxes compared across modes, are the same in every run.
        MP4SetAllCreateTime(3700000000u);
    }
    static void TearDownTestSuite() { rm_tree(dir); }
    // The callback appends to a global, so each test starts from an empty list.
    void SetUp() override { g_blocks.clear(); }

    // A new stream with the fixture's track; its start (if handed over at creation) in start.
    static MP4FileHandle create(uint32_t mode, uint64_t packet, MP4RealtimeCallback cb,
                                std::vector<uint8_t> &start, MP4TrackId &track, uint32_t flags = 0)
    {
        uint8_t *data = nullptr;
        uint64_t size = 0;
        // Null name with the given mode, packet size and callback; the start bytes the creation
        // hands over land in data and size and are appended to start (160 bytes in mode 1, none in
        // mode 3).
        MP4FileHandle f = MP4CreateRTV2(nullptr, flags, 1, 1, nullptr, 0, nullptr, 0, mode, packet, false, cb,
                                        &data, &size);
        // On failure start and track stay as they were.
        if (!f) return f;
        append(start, data, size);
        MP4SetTimeScale(f, 90000);
        const std::vector<uint8_t> &sps = stream.sps[0];
        // Bytes 1 to 3 of the SPS give profile, compatibility and level; 3000 ticks per sample at
        // a 90000 timescale make 30 samples a second.
        track = MP4AddH264VideoTrack(f, 90000, 3000, 640, 360, sps[1], sps[2], sps[3], 3);
        MP4AddH264SequenceParameterSet(f, track, sps.data(), uint16_t(sps.size()));
        MP4AddH264PictureParameterSet(f, track, stream.pps[0].data(), uint16_t(stream.pps[0].size()));
        return f;
    }

    // Writes the first count units of the fixture, appending what the out-parameters give.
    static bool write_units(MP4FileHandle f, MP4TrackId track, size_t count, std::vector<uint8_t> &out,
                            bool mark_sync = false)
    {
        for (size_t i = 0; i < count; i++) {
            const h264_access_unit &au = stream.units[i];
            uint8_t *data = nullptr;
            uint64_t size = 0;
            // Each unit lasts 3000 ticks with rendering offset 0; the mark flag is set only on
            // sync units and only when mark_sync asks for it.
            if (!MP4WriteSampleRT(f, track, au.sample.data(), uint32_t(au.sample.size()), 3000, 0, au.sync,
                                  mark_sync && au.sync, &data, &size))
                return false;
            append(out, data, size);
        }
        return true;
    }

    // The whole stream of a mode-1 or mode-2 run with callback: start, data blocks, tail.
    static std::vector<uint8_t> assemble(const std::vector<uint8_t> &start)
    {
        // Start first, then every callback block in the order received, so the tail (kind 10)
        // comes last.
        std::vector<uint8_t> file = start;
        for (const block &b : g_blocks)
            append(file, b.bytes.data(), b.bytes.size());
        return file;
    }

    static std::string save(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return path;
    }

    static std::string hashes(const std::string &input)
    {
        // -xerror turns the first decode error into a failure; framemd5 lines starting with '#'
        // are headers, and only the hash after the last comma is kept, so two inputs compare by
        // decoded frames alone, whatever their timestamps.
        std::istringstream in(shell_output("ffmpeg -v error -xerror -i " + input + " -f framemd5 - 2>&1"));
        std::string line, out;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            out += line.substr(line.rfind(',') + 1) + "\n";
        }
        return out;
    }

    static std::string packets(const std::string &path)
    {
        // Prints the count of video packets ffprobe read, e.g. "90\n"; errors go to the same
        // string and make the comparison fail.
        return shell_output("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                            "stream=nb_read_packets -of default=nw=1:nk=1 " +
                            path + " 2>&1");
    }

    // Every chunk offset of the file lies inside an 'mdat' box's payload.
    static void expect_offsets_in_packets(const std::vector<uint8_t> &file, const std::vector<mp4_box> &boxes)
    {
        // Looks only at the 32-bit 'stco' of the first track; a file written with co64 would fail
        // the size check.
        mp4_box stco = mp4_find(file, "moov.trak.mdia.minf.stbl.stco");
        ASSERT_GT(stco.size, 0u);
        // 'stco' is a full box: 8-byte header, 4 bytes of version and flags, the entry count at 12
        // and 4-byte entries from 16, so entry 2 sits at offset 24.
        uint64_t n = be(file, stco.offset + 12, 4);
        for (uint64_t i = 0; i < n; i++) {
            uint64_t off = be(file, stco.offset + 16 + 4 * i, 4);
            bool inside = false;
            for (const mp4_box &b : boxes)
                inside =
                    inside || (b.type == "mdat" && off >= b.offset + b.header && off < b.offset + b.size);
            EXPECT_TRUE(inside) << "chunk " << i << " at " << off;
        }
    }
};

std::string Mp4Realtime::dir;
h264_stream Mp4Realtime::stream;

TEST(Mp4RealtimeProvider, PositionsAreInsideTheBlockAndTheStreamGoesOn)
{
    // Each step writes write bytes of 0xAB, may seek to seek_back and overwrite rewrite bytes,
    // then takes the buffer; handed is the expected size handed over, buffer_after and
    // stream_after the positions after the take.
    struct step {
        const char *what;
        int mode;
        uint64_t write, seek_back, rewrite;
        bool take_result;
        uint64_t handed, buffer_after, stream_after;
    } steps[] = {
        {"mode 1 keeps the bytes; a size written back leaves the high-water mark", 1, 100, 40, 4, false, 100,
         0, 100},
        {"mode 2 grows past the first MiB", 2, 0x180000, 0, 8, false, 0x180000, 0, 0x180000},
        {"mode 3 only counts, and a take moves the stream on", 3, 5000, 10, 4, false, 0, 0, 5000},
        {"an empty block in mode 1 hands nothing over", 1, 0, 0, 0, true, 0, 0, 0},
    };
    // A fresh provider per step, so no position carries over.
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        StandardRealtimestreamProvider p;
        p.setRealtimeMode(s.mode);
        std::vector<uint8_t> bytes(s.write, 0xAB);
        int64_t nout = 0;
        if (s.write) {
            // write and seek report failure by returning true, as the mode-0 check at the end
            // relies on; false here means the bytes were accepted.
            ASSERT_FALSE(p.write(bytes.data(), int64_t(bytes.size()), nout, 0));
        }
        if (s.rewrite) {
            uint8_t x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            // Writing back does not move the high-water mark: in the first step 100 bytes, a seek
            // to 40 and 4 bytes rewritten leave getBufferPosition at 100.
            ASSERT_FALSE(p.seek(int64_t(s.seek_back)));
            ASSERT_FALSE(p.write(x, int64_t(s.rewrite), nout, 0));
        }
        EXPECT_EQ(p.getBufferPosition(), s.write);
        // Sentinel values: if takeBuffer does not write the out-parameters, size stays 77.
        uint8_t *data = reinterpret_cast<uint8_t *>(1);
        uint64_t size = 77;
        // takeBuffer returns false when it hands a block over and true when there is nothing to
        // hand over.
        EXPECT_EQ(p.takeBuffer(&data, &size), s.take_result);
        // Only modes 1 and 2 keep the bytes, so only there is the handed-over data read; mode 3
        // only counts.
        if (s.mode < 3 && !s.take_result) {
            ASSERT_EQ(size, s.handed);
            // The first rewritten byte is the 1 of x, e.g. data[40] in the first step and data[0]
            // in the mode-2 step.
            EXPECT_EQ(data[s.seek_back], 1);
            // The byte after the rewrite keeps its 0xAB when it still lies inside the written
            // block (first step: 44 < 100); otherwise the expression compares the byte with
            // itself.
            EXPECT_EQ(data[s.seek_back + s.rewrite],
                      s.seek_back + s.rewrite < s.write ? 0xAB : data[s.seek_back + s.rewrite]);
        } else if (s.take_result) {
            EXPECT_EQ(size, 77u) << "out-parameters untouched";
        }
        // After a take the block restarts at 0 while the stream position has moved on by the bytes
        // taken, 5000 in mode 3.
        EXPECT_EQ(p.getBufferPosition(), s.buffer_after);
        EXPECT_EQ(p.getStreamPosition(), s.stream_after);
    }
    // A provider whose mode is never set stays in mode 0, where writes are refused.
    StandardRealtimestreamProvider none;
    int64_t nout = 0;
    uint8_t b = 0;
    EXPECT_TRUE(none.write(&b, 1, nout, 0)) << "mode 0 writes nothing";
}

TEST_F(Mp4Realtime, Mode1StreamDecodesAndHasItsLayout)
{
    std::vector<uint8_t> start;
    MP4TrackId track;
    const uint64_t packet = 32768;
    MP4FileHandle f = create(MP4_RT_STREAM, packet, collect, start, track);
    ASSERT_TRUE(f);
    // The start is the 24-byte 'ftyp' and a 136-byte 'free' box.
    EXPECT_EQ(start.size(), 24u + 136u);
    // The tail estimate before any sample.
    EXPECT_EQ(MP4GetFileTailSize(f), 5120u);
    std::vector<uint8_t> unused;
    // Sentinels showing the close leaves the out-parameters alone when a callback is set.
    uint8_t *stale = reinterpret_cast<uint8_t *>(1);
    uint64_t staleSize = 99;
    ASSERT_TRUE(write_units(f, track, stream.units.size(), unused));
    EXPECT_TRUE(unused.empty()) << "with a callback the out-parameters stay untouched";
    // Taken before the close; the tail actually handed over must not exceed it.
    uint64_t estimate = MP4GetFileTailSize(f);
    MP4CloseRT(f, 0, &stale, &staleSize);
    EXPECT_EQ(staleSize, 99u);
    ASSERT_FALSE(g_blocks.empty());
    // Only the last block is the tail (kind 10); every block before it is a data block (kind 0).
    ASSERT_EQ(g_blocks.back().kind, 10u);
    for (size_t i = 0; i + 1 < g_blocks.size(); i++)
        EXPECT_EQ(g_blocks[i].kind, 0u);
    EXPECT_GE(estimate, g_blocks.back().bytes.size());

    std::vector<uint8_t> file = assemble(start);
    std::string path = save("mode1.mp4", file);
    // 90 packets, and the same decoded frames as the raw H.264 fixture.
    EXPECT_EQ(packets(path), "90\n");
    EXPECT_EQ(hashes(path), hashes(dir + "/in.h264"));

    std::vector<mp4_box> boxes = mp4_boxes(file, 0, file.size());
    ASSERT_GE(boxes.size(), 5u);
    EXPECT_EQ(boxes[0].type, "ftyp");
    EXPECT_EQ(boxes[0].size, 24u);
    EXPECT_EQ(boxes[1].type, "free");
    EXPECT_EQ(boxes[1].size, 136u);
    // The 'free' payload starts at 32 (24 + 8-byte header); its fourth byte is expected to be 1,
    // and bytes 8 to 15 hold the packet size as a big-endian 64-bit number.
    EXPECT_EQ(file[32 + 3], 1);
    EXPECT_EQ(be(file, 32 + 8, 8), packet);
    size_t i = 2;
    // Every box between the start and 'moov' is an 'mdat' packet of exactly the packet size, the
    // last one included.
    for (; i < boxes.size() && boxes[i].type == "mdat"; i++)
        EXPECT_EQ(boxes[i].size, packet) << "packet " << i;
    // After the packets only 'moov' and a trailing 'free' box remain.
    ASSERT_EQ(i + 2, boxes.size());
    EXPECT_EQ(boxes[i].type, "moov");
    EXPECT_EQ(boxes[i + 1].type, "free");
    EXPECT_EQ(boxes[i + 1].size, 136u);
    // In the trailing 'free' box the last 8 of its 128 payload bytes (payload + 120) hold the file
    // offset of 'moov'.
    uint64_t payload = boxes[i + 1].offset + 8;
    EXPECT_EQ(file[payload + 3], 1);
    EXPECT_EQ(be(file, payload + 120, 8), boxes[i].offset);
    // The tail block is everything from 'moov' to the end of the file.
    EXPECT_EQ(g_blocks.back().bytes.size(), file.size() - boxes[i].offset);
    expect_offsets_in_packets(file, boxes);
}

TEST_F(Mp4Realtime, WithoutCallbackStartAndSampleLeaveTogetherAndTheCloseHandsOverTheRest)
{
    // Without a callback, mode 1 hands everything over through out-parameters.
    MP4FileHandle f =
        MP4CreateRT("ignored.mp4", 0, 1, 1, nullptr, 0, nullptr, 0, MP4_RT_STREAM, 65536, false);
    ASSERT_TRUE(f);
    // No file of that name appears in the test folder.
    EXPECT_NE(access((dir + "/ignored.mp4").c_str(), F_OK), 0);
    MP4SetTimeScale(f, 90000);
    const std::vector<uint8_t> &sps = stream.sps[0];
    MP4TrackId track = MP4AddH264VideoTrack(f, 90000, 3000, 640, 360, sps[1], sps[2], sps[3], 3);
    MP4AddH264SequenceParameterSet(f, track, sps.data(), uint16_t(sps.size()));
    MP4AddH264PictureParameterSet(f, track, stream.pps[0].data(), uint16_t(stream.pps[0].size()));
    std::vector<uint8_t> file;
    // The first sample's hand-over carries the 160-byte start ahead of the sample and its packet
    // header.
    ASSERT_TRUE(write_units(f, track, 1, file));
    EXPECT_EQ(mp4_boxes(file, 0, 24)[0].type, "ftyp") << "the first hand-over starts with the file's start";
    EXPECT_GT(file.size(), 160u + stream.units[0].sample.size());
    // Writes every unit again, unit 0 included, hence 91 packets below.
    ASSERT_TRUE(write_units(f, track, stream.units.size(), file));
    uint8_t *data = nullptr;
    uint64_t size = 0;
    uint8_t zero = 0;
    EXPECT_FALSE(MP4WriteSampleRT(f, track, &zero, 3, 3000, 1, false, false, &data, &size))
        << "a sample too short for its 7-byte header";
    // A refused sample leaves the out-parameters at nullptr and 0.
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    // The close hands over the rest of the stream in a block the caller frees with free.
    MP4CloseRT(f, 0, &data, &size);
    ASSERT_NE(data, nullptr);
    append(file, data, size);
    free(data);
    std::string path = save("nocallback.mp4", file);
    EXPECT_EQ(packets(path), "91\n") << "the first unit twice";
}

TEST_F(Mp4Realtime, KilledWriterLeavesAPrefixOfTheFinishedStream)
{
    std::string cut = dir + "/cut.mp4";
    // The child writes the start and 40 samples to a real file through the out-parameters, then
    // kills itself with SIGKILL, so the stream is never closed.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(cut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<uint8_t> start;
        MP4TrackId track;
        MP4FileHandle f = create(MP4_RT_STREAM, 32768, nullptr, start, track);
        // Exiting normally with 1 on any failure makes WIFSIGNALED false and fails the parent's
        // check.
        if (fd < 0 || !f || write(fd, start.data(), start.size()) != ssize_t(start.size())) _exit(1);
        for (size_t i = 0; i < 40; i++) {
            const h264_access_unit &au = stream.units[i];
            uint8_t *data = nullptr;
            uint64_t size = 0;
            if (!MP4WriteSampleRT(f, track, au.sample.data(), uint32_t(au.sample.size()), 3000, 0, au.sync,
                                  false, &data, &size) ||
                write(fd, data, size) != ssize_t(size))
                _exit(1);
        }
        // SIGKILL cannot be caught, so no close or destructor runs; _exit is reached only if kill
        // returns.
        kill(getpid(), SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::vector<uint8_t> whole;
    MP4TrackId track;
    // The parent writes the same stream in-process and closes it, to have the finished bytes to
    // compare against.
    MP4FileHandle f = create(MP4_RT_STREAM, 32768, nullptr, whole, track);
    ASSERT_TRUE(write_units(f, track, stream.units.size(), whole));
    uint8_t *data = nullptr;
    uint64_t size = 0;
    MP4CloseRT(f, 0, &data, &size);
    append(whole, data, size);
    free(data);

    std::vector<uint8_t> part = read_bytes(cut);
    ASSERT_GT(part.size(), 160u);
    ASSERT_LT(part.size(), whole.size());
    // The cut file must be a byte-for-byte prefix of the finished stream.
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()));
    std::vector<mp4_box> boxes = mp4_boxes(whole, 0, whole.size());
    // A box cut by the end of the prefix may only be an 'mdat' packet, so every header written
    // before the kill is whole.
    for (const mp4_box &b : boxes)
        if (b.offset < part.size() && b.offset + b.size > part.size()) {
            EXPECT_EQ(b.type, "mdat");
        }
    // 'moov' comes only with the close, so ffprobe cannot open the cut file.
    EXPECT_NE(shell_output("ffprobe -v error " + cut + " 2>&1").find("moov atom not found"),
              std::string::npos);
}

TEST_F(Mp4Realtime, SelfDataPacketsAndMode3MoovEqualsMode2)
{
    const uint8_t info[] = {'v', 'i', 'd', 'e', 'o', ' ', 'd', 'a', 't', 'a'};
    std::vector<uint8_t> moov[2];
    // moov is indexed by mode - 2, so these two modes have the values 2 and 3.
    for (uint32_t mode : {MP4_ADD_INFO, MP4_RT_MOOV}) {
        SCOPED_TRACE(mode);
        g_blocks.clear();
        std::vector<uint8_t> start;
        MP4TrackId track;
        MP4FileHandle f = create(mode, 32768, collect, start, track);
        ASSERT_TRUE(f);
        std::vector<uint8_t> unused;
        // With no self-data node yet, the first sample is refused.
        EXPECT_FALSE(write_units(f, track, 1, unused)) << "the first sample needs a 'vdtt' node";
        // Type 2 adds the 'vdtt' node, here with value 7 and the ten bytes of info.
        ASSERT_TRUE(MP4WriteBaseUnit(f, 2, 7, info, sizeof(info)));
        ASSERT_TRUE(write_units(f, track, stream.units.size(), unused));
        MP4CloseRT(f, 0, nullptr, nullptr);
        std::vector<uint8_t> file = assemble(start);
        if (mode == MP4_ADD_INFO) {
            std::vector<mp4_box> boxes = mp4_boxes(file, 0, file.size());
            ASSERT_GE(boxes.size(), 3u);
            // Right after the 160-byte start comes the self-data box: 8-byte header, "12345678" at
            // 168, 'vdtt' at 184, the value 7 at 188 and the ten data bytes, 42 bytes in all (10 +
            // 32).
            EXPECT_EQ(boxes[2].offset, 160u);
            EXPECT_EQ(boxes[2].size, sizeof(info) + 32);
            EXPECT_EQ(std::string(file.begin() + 168, file.begin() + 176), "12345678");
            EXPECT_EQ(std::string(file.begin() + 184, file.begin() + 188), "vdtt");
            EXPECT_EQ(be(file, 188, 4), 7u);
            std::string path = save("mode2.mp4", file);
            EXPECT_EQ(hashes(path), hashes(dir + "/in.h264"));
        } else {
            // Mode 3 hands over no start and, without marked samples, a single block: the tail.
            EXPECT_TRUE(start.empty());
            ASSERT_EQ(g_blocks.size(), 1u) << "only the tail leaves";
            EXPECT_EQ(g_blocks[0].kind, 10u);
        }
        // The tail starts with 'moov'; only its bytes are kept, so whatever follows it in the tail
        // is not compared.
        std::vector<uint8_t> &tail = g_blocks.back().bytes;
        mp4_box m = mp4_boxes(tail, 0, tail.size())[0];
        ASSERT_EQ(m.type, "moov");
        moov[mode - 2].assign(tail.begin(), tail.begin() + long(m.size));
    }
    // Both modes build the same 'moov'.
    EXPECT_EQ(moov[0], moov[1]);
}

TEST_F(Mp4Realtime, Mode3HandsOverMarkedSamplesInBoxesOfTheirOwn)
{
    const uint8_t vdtt[] = {1, 2, 3, 4};
    for (bool callback : {true, false}) {
        SCOPED_TRACE(callback);
        g_blocks.clear();
        std::vector<uint8_t> start, out;
        MP4TrackId track;
        MP4FileHandle f = create(MP4_RT_MOOV, 32768, callback ? collect : nullptr, start, track);
        // The 'vdtt' node comes first, as the first sample needs it.
        ASSERT_TRUE(MP4WriteBaseUnit(f, 2, 0, vdtt, sizeof(vdtt)));
        ASSERT_TRUE(write_units(f, track, 3, out));
        // Mode 3 hands over nothing for unmarked samples, with or without a callback.
        EXPECT_TRUE(out.empty() && g_blocks.empty()) << "samples without mark are only counted";
        const h264_access_unit &au = stream.units[3];
        uint8_t *data = nullptr;
        uint64_t size = 0;
        // mark is true, so this sample is handed over at once.
        ASSERT_TRUE(MP4WriteSampleRT(f, track, au.sample.data(), uint32_t(au.sample.size()), 3000, 0, au.sync,
                                     true, &data, &size));
        std::vector<uint8_t> box = callback ? g_blocks.at(0).bytes : std::vector<uint8_t>(data, data + size);
        // The box has a 16-byte header: the 32-bit size field set to 1, 'mdat' and the real size
        // as 64 bits, then the sample unchanged.
        ASSERT_EQ(box.size(), au.sample.size() + 16);
        EXPECT_EQ(be(box, 0, 4), 1u);
        EXPECT_EQ(std::string(box.begin() + 4, box.begin() + 8), "mdat");
        EXPECT_EQ(be(box, 8, 8), box.size());
        EXPECT_TRUE(std::equal(au.sample.begin(), au.sample.end(), box.begin() + 16));
        MP4CloseRT(f, 0, &data, &size);
        if (!callback) {
            // Without a callback the close's block starts with 'moov' and is the caller's to free.
            EXPECT_EQ(mp4_boxes(std::vector<uint8_t>(data, data + size), 0, size)[0].type, "moov");
            free(data);
        }
    }
}

TEST_F(Mp4Realtime, CreateMMWritesPacketsOnDisk)
{
    std::string path = dir + "/mm.mp4";
    for (uint32_t flags : {0u, unsigned(MP4_CREATE_64BIT_DATA)}) {
        SCOPED_TRACE(flags);
        // Writes to disk with packet size 8192; the 64-bit flag switches the packet headers from 8
        // to 16 bytes.
        MP4FileHandle f = MP4CreateMM(path.c_str(), flags, 1, 1, nullptr, 0, nullptr, 0, true, 8192);
        ASSERT_TRUE(f);
        ASSERT_NE(h264_write(f, stream, 640, 360, 30), MP4_INVALID_TRACK_ID);
        MP4Close(f);
        std::vector<uint8_t> file = read_bytes(path);
        std::vector<mp4_box> boxes = mp4_boxes(file, 0, file.size());
        size_t n = 0;
        for (const mp4_box &b : boxes)
            if (b.type == "mdat") {
                n++;
                EXPECT_EQ(b.size, 8192u);
                EXPECT_EQ(b.header, flags ? 16u : 8u);
            }
        // The fixture spans more than three packets, so several are checked.
        EXPECT_GT(n, 3u);
        EXPECT_EQ(packets(path), "90\n");
        EXPECT_EQ(hashes(path), hashes(dir + "/in.h264"));
    }
}

TEST_F(Mp4Realtime, PacketSizes)
{
    struct row {
        const char *what;
        uint64_t packet;
        uint32_t flags;
        uint32_t sample;
        uint64_t first, second;
    } rows[] = {
        {"a sample larger than the packet gets a packet of its size plus the header", 1000, 0, 5000, 1000,
         5008},
        {"packet size 0 makes packets of 128 bytes", 0, 0, 120, 128, 128},
        {"a sample that fits the size but not with the header", 1000, 0, 995, 1000, 1003},
        {"64-bit packets have 16-byte headers", 1000, MP4_CREATE_64BIT_DATA, 5000, 1000, 5016},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        g_blocks.clear();
        std::vector<uint8_t> file;
        MP4TrackId track;
        // The start handed over at creation goes into file, and assemble then appends the blocks.
        MP4FileHandle f = create(MP4_RT_STREAM, r.packet, collect, file, track, r.flags);
        ASSERT_TRUE(f);
        std::vector<uint8_t> sample(r.sample, 0x11);
        ASSERT_TRUE(
            MP4WriteSampleRT(f, track, sample.data(), r.sample, 3000, 0, true, false, nullptr, nullptr));
        MP4CloseRT(f, 0, nullptr, nullptr);
        file = assemble(file);
        std::vector<mp4_box> boxes = mp4_boxes(file, 0, file.size());
        // ftyp, free, two 'mdat' boxes, 'moov' and at least one more box.
        ASSERT_GE(boxes.size(), 6u);
        EXPECT_EQ(boxes[2].type, "mdat");
        EXPECT_EQ(boxes[2].size, r.first);
        EXPECT_EQ(boxes[3].type, "mdat");
        EXPECT_EQ(boxes[3].size, r.second);
        EXPECT_EQ(boxes[4].type, "moov");
    }
}

TEST_F(Mp4Realtime, SelfDataGroupedAndFlat)
{
    const uint8_t a[] = {1, 2, 3}, b[] = {4, 5}, c[] = {6};
    // Self-data mode 0 groups a run of nodes of one type into one box; mode 1 writes all queued
    // nodes flat in one box, as the checks below show.
    for (uint32_t selfMode : {0u, 1u}) {
        SCOPED_TRACE(selfMode);
        g_blocks.clear();
        std::vector<uint8_t> file;
        MP4TrackId track;
        MP4FileHandle f = create(MP4_ADD_INFO, 1000, collect, file, track);
        ASSERT_TRUE(MP4SetSelfDataMode(f, selfMode));
        // One 'vdtt' (type 2), two nodes of type 3 and one of type 0, with 3, 3, 2 and 1 data
        // bytes.
        ASSERT_TRUE(MP4WriteBaseUnit(f, 2, 1, a, 3));
        ASSERT_TRUE(MP4WriteBaseUnit(f, 3, 2, a, 3));
        ASSERT_TRUE(MP4WriteBaseUnit(f, 3, 3, b, 2));
        ASSERT_TRUE(MP4WriteBaseUnit(f, 0, 4, c, 1));
        // Two 600-byte samples do not fit one 1000-byte packet, so the second starts a new packet
        // and the queued nodes are written in between.
        std::vector<uint8_t> sample(600, 0x22);
        for (int i = 0; i < 2; i++)
            ASSERT_TRUE(
                MP4WriteSampleRT(f, track, sample.data(), 600, 3000, 0, true, false, nullptr, nullptr));
        MP4CloseRT(f, 0, nullptr, nullptr);
        file = assemble(file);
        std::vector<mp4_box> boxes = mp4_boxes(file, 0, file.size());
        ASSERT_GE(boxes.size(), 7u);
        // The 'vdtt' node goes out alone before the first packet: 3 bytes + 32.
        EXPECT_EQ(boxes[2].size, 3u + 32) << "vdtt alone";
        EXPECT_EQ(boxes[3].size, 1000u) << "first media packet";
        uint64_t at = boxes[4].offset + 8;
        EXPECT_EQ(std::string(file.begin() + long(at), file.begin() + long(at) + 8), "12345678");
        if (selfMode == 0) {
            EXPECT_EQ(boxes[4].size, 5u + 32);
            EXPECT_EQ(std::string(file.begin() + long(at) + 16, file.begin() + long(at) + 20), "adtt");
            // The grouped box carries the value 3 of the run's last node and the data of both
            // nodes, so its first four bytes are 1, 2, 3 from a and 4 from b; 5 data bytes give 37
            // bytes.
            EXPECT_EQ(be(file, at + 20, 4), 3u) << "the value of the run's last node";
            EXPECT_EQ(be(file, at + 24, 4), 0x01020304u);
            // The type-0 node gets a box of its own, 1 + 32 bytes.
            EXPECT_EQ(boxes[5].size, 1u + 32);
            EXPECT_EQ(boxes[6].size, 1000u);
        } else {
            // Flat: 20 bytes, a 12-byte header for each of the three nodes and their 3 + 2 + 1
            // data bytes, 62 in all.
            EXPECT_EQ(boxes[4].size, 20u + 3 * 12 + 3 + 2 + 1);
            EXPECT_EQ(be(file, at + 12, 4), 15u);
            EXPECT_EQ(std::string(file.begin() + long(at) + 16, file.begin() + long(at) + 20), "adtt");
            EXPECT_EQ(boxes[5].size, 1000u);
        }
    }
}

TEST_F(Mp4Realtime, TailAlignmentAndFreeHeaders)
{
    struct row {
        const char *what;
        uint32_t mode, value;
        int64_t size_from_end; // the tail block's size; -1: the tail from 'mvhd' on
    } rows[] = {
        {"mode 2 value 0: the trailing 'free' atom", 2, 0, 136},
        {"mode 2 value 8: its last 128 bytes", 2, 8, 128},
        {"mode 2 beyond the atom: empty", 2, 500, 0},
        {"mode 1 skips the first bytes", 1, 8, -1},
        {"mode 1 beyond the tail: empty", 1, 1u << 30, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        g_blocks.clear();
        std::vector<uint8_t> start, unused;
        MP4TrackId track;
        MP4FileHandle f = create(MP4_RT_STREAM, 65536, collect, start, track);
        ASSERT_TRUE(write_units(f, track, 5, unused));
        // Set after the samples and before the close, which shapes the tail.
        ASSERT_TRUE(MP4AlignTail(f, r.mode, r.value));
        MP4CloseRT(f, 0, nullptr, nullptr);
        ASSERT_EQ(g_blocks.back().kind, 10u);
        const std::vector<uint8_t> &tail = g_blocks.back().bytes;
        if (r.size_from_end >= 0) {
            // Mode 2 value 8 drops the first 8 bytes of the 136-byte 'free' box, leaving 128.
            EXPECT_EQ(tail.size(), uint64_t(r.size_from_end));
        } else {
            ASSERT_GT(tail.size(), 8u);
            // Mode 1 value 8 skips the 'moov' box header, so the tail starts with the size field
            // of 'mvhd'.
            EXPECT_EQ(std::string(tail.begin() + 4, tail.begin() + 8), "mvhd") << "'moov' without its header";
        }
    }
}

TEST_F(Mp4Realtime, TailEstimate)
{
    struct row {
        const char *what;
        uint32_t flags;
        bool vary;
        uint64_t expected;
    } rows[] = {
        {"ten equal samples: stts 8, stsc 12, ten stco 40", 0, false, 5180},
        {"co64 takes 8 per chunk", MP4_CREATE_64BIT_DATA, false, 5220},
        {"variable sizes add stsz entries", 0, true, 5220},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> start;
        MP4TrackId track;
        MP4FileHandle f = create(MP4_RT_STREAM, 65536, nullptr, start, track, r.flags);
        // The estimate with no sample yet.
        EXPECT_EQ(MP4GetFileTailSize(f), 5120u);
        std::vector<uint8_t> sample(100, 0x33);
        for (uint32_t i = 0; i < 10; i++)
            ASSERT_TRUE(MP4WriteSampleRT(f, track, sample.data(), r.vary ? 50 + i : 100, 3000, 0, true, false,
                                         nullptr, nullptr));
        // Each row adds to the 5120 base: 8 stts + 12 stsc + 10 × 4 stco = 60 gives 5180; 10 × 8
        // co64 adds 80, giving 5220; ten 4-byte stsz entries add 40 more, giving 5220.
        EXPECT_EQ(MP4GetFileTailSize(f), r.expected);
        MP4CloseRT(f, 0, nullptr, nullptr);
    }
}

TEST_F(Mp4Realtime, BadInputIsRefused)
{
    const uint8_t four[] = {0, 0, 0, 1};
    // Modes run 0 to 3; 4 is refused.
    EXPECT_FALSE(MP4CreateRT(nullptr, 0, 1, 1, nullptr, 0, nullptr, 0, 4, 65536, false)) << "mode 4";
    // Mode 0 writes a plain file, so it needs a name.
    EXPECT_FALSE(MP4CreateRT(nullptr, 0, 1, 1, nullptr, 0, nullptr, 0, 0, 65536, false))
        << "mode 0 without name";
    // A 2^32-byte packet does not fit a 32-bit size field without the 64-bit flag.
    EXPECT_FALSE(MP4CreateRT(nullptr, 0, 1, 1, nullptr, 0, nullptr, 0, 1, 1ull << 32, false))
        << "32-bit header";
    EXPECT_FALSE(MP4CreateMM(nullptr, 0, 1, 1, nullptr, 0, nullptr, 0, true, 65536));
    // Every entry point refuses a null handle with 0 or false, and the close does nothing.
    EXPECT_EQ(MP4GetFileTailSize(nullptr), 0u);
    EXPECT_FALSE(MP4WriteAlignData(nullptr, 1, 1));
    EXPECT_FALSE(MP4SetRealtimeCallbackFun(nullptr, collect));
    EXPECT_FALSE(MP4SetSelfDataMode(nullptr, 1));
    EXPECT_FALSE(MP4AlignTail(nullptr, 1, 1));
    EXPECT_FALSE(MP4WriteBaseUnit(nullptr, 2, 0, four, 4));
    MP4CloseRT(nullptr, 0, nullptr, nullptr);

    std::vector<uint8_t> start;
    MP4TrackId track;
    MP4FileHandle stream1 = create(MP4_RT_STREAM, 65536, nullptr, start, track);
    // Mode 1 takes no self data, and alignment data needs a packet already open.
    EXPECT_FALSE(MP4WriteBaseUnit(stream1, 2, 0, four, 4)) << "no self data in mode 1";
    EXPECT_FALSE(MP4WriteAlignData(stream1, 10, 10)) << "no packet yet";
    MP4CloseRT(stream1, 0, nullptr, nullptr);

    MP4FileHandle f = create(MP4_ADD_INFO, 65536, nullptr, start, track);
    struct unit {
        const char *what;
        uint32_t type;
        const uint8_t *data;
        uint32_t size;
        bool ok;
    } units[] = {
        {"type 9 has no tag", 9, four, 4, false},
        {"'adet' needs four bytes", 6, four, 3, false},
        {"'enct' needs four bytes", 7, four, 2, false},
        {"data missing", 0, nullptr, 4, false},
        {"size + 12 beyond 32 bits", 0, four, UINT32_MAX - 5, false},
        {"'enct' of four bytes", 7, four, 4, true},
        {"a node without data", 1, nullptr, 0, true},
    };
    for (const unit &u : units)
        EXPECT_EQ(MP4WriteBaseUnit(f, u.type, 0, u.data, u.size), u.ok) << u.what;
    std::vector<uint8_t> out;
    // The first node accepted here is the 'enct' of type 7, not a 'vdtt', so the sample is
    // refused.
    EXPECT_FALSE(write_units(f, track, 1, out)) << "first node not 'vdtt'";
    uint8_t *data = nullptr;
    uint64_t size = 0;
    MP4CloseRT(f, 0, &data, &size);
    EXPECT_NE(data, nullptr) << "the close still hands over the stream";
    free(data);
}

TEST_F(Mp4Realtime, HeaderStripOnlyInTheRealtimeWrite)
{
    std::string path = dir + "/strip.mp4";
    // A plain file, not a real-time one, though MP4WriteSampleRT is used on it too.
    MP4FileHandle f = MP4Create(path.c_str());
    MP4SetTimeScale(f, 30);
    const std::vector<uint8_t> &sps = stream.sps[0];
    MP4TrackId track = MP4AddH264VideoTrack(f, 30, 1, 640, 360, sps[1], sps[2], sps[3], 3);
    std::vector<uint8_t> sample(20, 0x44);
    ASSERT_TRUE(MP4WriteSample(f, track, sample.data(), 20, 1, 1, true));
    ASSERT_TRUE(MP4WriteSampleRT(f, track, sample.data(), 20, 1, 1, true, false, nullptr, nullptr));
    ASSERT_TRUE(MP4WriteSampleRT(f, track, sample.data(), 20, 1, 2, true, false, nullptr, nullptr));
    MP4Close(f);
    std::vector<uint8_t> file = read_bytes(path);
    mp4_box stsz = mp4_find(file, "moov.trak.mdia.minf.stbl.stsz");
    // stsz: sample size at 12, count at 16, entries from 20; three samples.
    ASSERT_EQ(be(file, stsz.offset + 16, 4), 3u);
    EXPECT_EQ(be(file, stsz.offset + 20, 4), 20u) << "MP4WriteSample keeps a 1-tick composition offset";
    // The real-time write with rendering offset 1 is expected to store 13 of the 20 bytes; the one
    // with offset 2 stores all 20.
    EXPECT_EQ(be(file, stsz.offset + 24, 4), 13u);
    EXPECT_EQ(be(file, stsz.offset + 28, 4), 20u);
}

} // namespace
