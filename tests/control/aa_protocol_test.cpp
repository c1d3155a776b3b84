// The 0xAA link driver on a scripted line: the receive step over split, noisy and broken input, the address
// filter, and the send path's sequence numbers and refusals.
#include "control/aa_frame.h"
#include "control/aa_protocol.h"
#include "../e2e/gimbal_rig.h"
#include "frame_util.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace
{

// The line as the link's read and write functions see it: reads are served chunk by chunk.
struct scripted_line {
    // Chunks served to read in order; one chunk may be spread over several reads.
    static inline std::deque<bytes> reads;
    static inline bytes written;
    static inline bool write_fails = false;
    static inline uint32_t read_answer_override = 0; // a read count to answer regardless of the data

    // Copies at most max bytes from the front chunk and pops the chunk once it is used up. An
    // empty queue reads 0. A nonzero override is returned with nothing copied.
    static uint32_t read(uint8_t *buf, uint32_t max)
    {
        if (read_answer_override) return read_answer_override;
        if (reads.empty()) return 0;
        bytes &front = reads.front();
        uint32_t n = front.size() < max ? uint32_t(front.size()) : max;
        memcpy(buf, front.data(), n);
        front.erase(front.begin(), front.begin() + n);
        if (front.empty()) reads.pop_front();
        return n;
    }
    // Records every byte and reports the full length, or returns 0 and records nothing while
    // write_fails is set.
    static uint32_t write(const uint8_t *data, uint32_t length)
    {
        if (write_fails) return 0;
        written.insert(written.end(), data, data + length);
        return length;
    }
};

// Every command in set 0x6B goes to handler_capture::record, whatever its cmdid; other sets get no
// handler.
link_cmd_handler gimbal_lookup(uint8_t cmd_set, uint8_t cmdid)
{
    return cmd_set == 0x6B ? handler_capture::record : nullptr;
}

// Runs on link 0 with the scripted line and lookup swapped in. The link's own read, write and
// lookup are saved and restored afterwards, so later tests see them.
class AaLink : public ::testing::Test
{
  protected:
    aa_link_entity *l = protocol_get_link(0);
    link_entity saved_read_write{};

    void SetUp() override
    {
        protocol_init();
        saved_read_write.read = l->link.read;
        saved_read_write.write = l->link.write;
        saved_read_write.get_cmd_func = l->link.get_cmd_func;
        l->link.read = scripted_line::read;
        l->link.write = scripted_line::write;
        l->link.get_cmd_func = gimbal_lookup;
        // Clearing head_found and re-initialising the unpack buffer drops any partial frame left
        // by an earlier test.
        l->prot.head_found = 0;
        unpack_buffer_init(&l->prot.unpack, l->link.rx_buf, l->prot.buf_size);
        handler_capture::reset(l->link.rx_buf, l->prot.buf_size);
        scripted_line::reads.clear();
        scripted_line::written.clear();
        scripted_line::write_fails = false;
        scripted_line::read_answer_override = 0;
    }
    void TearDown() override
    {
        l->link.read = saved_read_write.read;
        l->link.write = saved_read_write.write;
        l->link.get_cmd_func = saved_read_write.get_cmd_func;
    }
    // Runs receive steps until the scripted reads are used up.
    void run()
    {
        // At least one step runs even with nothing queued. The loop stops when the last chunk has
        // been read, so a frame that chunk completes may still need another step.
        do
            run_unpack_item(l);
        while (!scripted_line::reads.empty());
    }
};

// Frames from the board to the camera.
const char *const board_frames[] = {
    "AA 09 02 00 AD 01 00 2E 2C 6B 0D EF C8",    "AA 0A 02 01 17 05 00 2E 2C 6B 0D 0A 30 6E",
    "AA 0A 02 01 17 06 00 2E 2C 6B 0D 5C 81 8C", "AA 0A 02 01 17 07 00 2E 2C 6B 14 00 72 16",
    "AA 0A 02 01 17 08 00 2E 2C 6B 15 00 AA AF", "AA 0A 02 01 17 09 00 2E 2C 6B 17 01 88 61",
};

// seq is compared with byte 5 alone and cmdid with byte 10. The payload is everything between byte
// 11 and the two trailing check bytes. The link id and the v2 type are filled in by the link, not
// taken from the frame.
void expect_frame(const received_frame &f, const bytes &frame)
{
    EXPECT_EQ(f.pack.link_id, 0);
    EXPECT_EQ(f.pack.prot_type, uint32_t(LINK_PROT_AA_V2));
    EXPECT_EQ(f.pack.src_addr, 0x2E);
    EXPECT_EQ(f.pack.dst_addr, 0x2C);
    EXPECT_EQ(f.pack.cmd_set, 0x6B);
    EXPECT_EQ(f.pack.cmdid, frame[10]);
    EXPECT_EQ(f.pack.seq, frame[5]);
    EXPECT_EQ(f.data, bytes(frame.begin() + 11, frame.end() - 2));
    EXPECT_TRUE(f.inside_rx_buf);
}

// Each frame is cut at every position and served as two chunks behind noise holding a false start
// byte and a partial header. Exactly one frame must come out each time, and rx_seq must follow its
// seq.
TEST_F(AaLink, EveryVectorSplitAtEveryPositionBehindNoise)
{
    for (const char *text : board_frames) {
        bytes frame = hex(text);
        for (size_t cut = 1; cut < frame.size(); cut++) {
            SCOPED_TRACE(std::string(text) + " cut at " + std::to_string(cut));
            handler_capture::frames.clear();
            scripted_line::reads = {cat(hex("00 AA 55 AA 09"), bytes(frame.begin(), frame.begin() + cut)),
                                    bytes(frame.begin() + cut, frame.end())};
            run();
            // The extra step covers a frame completed only by bytes already buffered.
            run_unpack_item(l);
            ASSERT_EQ(handler_capture::frames.size(), 1u);
            expect_frame(handler_capture::frames[0], frame);
            EXPECT_EQ(l->prot.rx_seq, frame[5]);
        }
    }
}

// Forty frames, each behind 0 to 11 random bytes, are served in chunks of 1 to 40 bytes. Every
// frame must arrive once and in order. The fixed seed makes any failure repeat.
TEST_F(AaLink, StreamOfFramesAndRandomNoiseInRandomChunks)
{
    std::mt19937 rng(9);
    bytes stream;
    std::vector<bytes> sent;
    for (int round = 0; round < 40; round++) {
        for (int i = rng() % 12; i > 0; i--)
            stream.push_back(uint8_t(rng()));
        bytes frame = hex(board_frames[rng() % 6]);
        sent.push_back(frame);
        stream = cat(stream, frame);
    }
    for (size_t at = 0; at < stream.size();) {
        size_t n = std::min<size_t>(1 + rng() % 40, stream.size() - at);
        scripted_line::reads.emplace_back(stream.begin() + long(at), stream.begin() + long(at + n));
        at += n;
    }
    run();
    ASSERT_EQ(handler_capture::frames.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++)
        expect_frame(handler_capture::frames[i], sent[i]);
}

// Each chunk puts a false start before the good frame: a header whose frame then fails its CRC, a
// whole frame with a bad CRC, and a header the pre-check refuses. All three times the good frame
// must still be delivered.
TEST_F(AaLink, BrokenFramesResumeBehindTheirHead)
{
    bytes good = hex(board_frames[1]);
    bytes bad_crc = hex("AA 0A 02 01 17 05 00 2E 2C 6B 0D 0A 30 6F");
    // A good head whose frame fails its CRC: the search goes on 5 bytes behind it, where a frame starts.
    scripted_line::reads = {cat(hex("AA 09 02 00 AD"), good), cat(bad_crc, good),
                            cat(hex("AA 29 02 00 39"), good)};
    run();
    ASSERT_EQ(handler_capture::frames.size(), 3u);
    for (const auto &f : handler_capture::frames)
        expect_frame(f, good);
}

// Only the frame addressed to 0x2C reaches a handler. 0x31 is logged as an unknown package, while
// 0x30 is dropped without that line.
TEST_F(AaLink, OnlyFramesForTheCameraReachHandlers)
{
    stdout_capture cap;
    scripted_line::reads = {hex("AA 09 02 00 AD 01 00 2E 30 6B 0D ED FE"),
                            hex("AA 09 02 00 AD 01 00 2E 31 6B 0D DD C9"), hex(board_frames[0])};
    run();
    ASSERT_EQ(handler_capture::frames.size(), 1u);
    EXPECT_EQ(handler_capture::frames[0].pack.dst_addr, 0x2C);
    std::string log = cap.text();
    EXPECT_NE(log.find("unknown package 0x31"), std::string::npos) << log;
    EXPECT_EQ(log.find("unknown package 0x30"), std::string::npos) << log;
}

TEST_F(AaLink, ReadCountAboveTheRequestAppendsNothing)
{
    // A transport answering a failed read as a huge unsigned count must not fill the buffer with garbage.
    scripted_line::read_answer_override = 0xFFFF;
    // The read reports 0xFFFF with nothing copied. The buffer must stay empty, and a normal frame
    // afterwards must still be delivered.
    run_unpack_item(l);
    EXPECT_EQ(unpack_buffer_used(&l->prot.unpack), 0);
    scripted_line::read_answer_override = 0;
    scripted_line::reads = {hex(board_frames[2])};
    run();
    EXPECT_EQ(handler_capture::frames.size(), 1u);
}

// Eight-byte buffer trace: appending 10 keeps 8, and taking 3 leaves 5 unread with 0 free. Free
// space counts only behind the write end until compact moves bytes 4 to 8 to the front, leaving 3
// free. Take then stops at the 5 unread bytes, and reset empties everything.
TEST(UnpackBuffer, AppendTakeCompactAndReset)
{
    uint8_t storage[8];
    unpack_buffer b;
    unpack_buffer_init(&b, storage, sizeof(storage));
    const uint8_t in[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(unpack_buffer_append(&b, in, 10), 8) << "only what fits";
    uint8_t out[10] = {};
    EXPECT_EQ(unpack_buffer_take(&b, out, 3), 3);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(unpack_buffer_used(&b), 5);
    EXPECT_EQ(unpack_buffer_free(&b), 0) << "free space lies behind the write position";
    unpack_buffer_compact(&b);
    EXPECT_EQ(unpack_buffer_free(&b), 3);
    EXPECT_EQ(*unpack_buffer_head(&b), 4);
    EXPECT_EQ(unpack_buffer_take(&b, out, 10), 5) << "no more than is unread";
    EXPECT_EQ(out[4], 8);
    EXPECT_EQ(unpack_buffer_take(&b, out, 1), 0);
    unpack_buffer_append(&b, in, 2);
    unpack_buffer_reset(&b);
    EXPECT_EQ(unpack_buffer_used(&b), 0);
    EXPECT_EQ(unpack_buffer_free(&b), 8);
    protocol_uninit();
}

// Starting from tx_seq 0, the first send carries 1 and the zoom request 2. An oversized payload, a
// failing write and a send on link 1 each return -1. The next good send still gets 3, so none of
// these refusals used a number.
TEST_F(AaLink, SendNumbersFramesAndRefusesWhatCannotGoOut)
{
    l->prot.tx_seq = 0;
    bytes none, zoom = hex("01");
    link_pack_info p = gimbal_request(0x0D, none, 1);
    // 13 bytes: the request vector with no payload and sequence 1.
    EXPECT_EQ(protocol_send(&p), 13);
    EXPECT_EQ(p.seq, 1u);
    EXPECT_EQ(scripted_line::written, hex("AA 09 02 00 AD 01 00 2C 2E 6B 0D E7 4B"));

    scripted_line::written.clear();
    p = gimbal_request(0x04, zoom, 1);
    EXPECT_EQ(protocol_send(&p), 14);
    EXPECT_EQ(scripted_line::written, hex("AA 09 02 01 F3 02 00 2C 2E 6B 04 01 C2 D2"));

    stdout_capture cap;
    // 256 is refused before anything is written; 255 is the largest payload that goes out, as 268
    // bytes.
    bytes big(256, 0x11), max(255, 0x22);
    scripted_line::written.clear();
    p = gimbal_request(0x16, big, 1);
    EXPECT_EQ(protocol_send(&p), -1);
    EXPECT_TRUE(scripted_line::written.empty());
    EXPECT_NE(cap.text().find("data_len:256"), std::string::npos);
    scripted_line::write_fails = true;
    p = gimbal_request(0x16, max, 1);
    EXPECT_EQ(protocol_send(&p), -1);
    scripted_line::write_fails = false;
    p = gimbal_request(0x16, max, 1);
    link_pack_info other_link = gimbal_request(0x0D, none, 1);
    other_link.link_id = 1;
    EXPECT_EQ(protocol_send(&other_link), -1);
    EXPECT_EQ(protocol_send(&p), 268);
    EXPECT_EQ(p.seq, 3u) << "refused frames use no number";
    EXPECT_EQ(scripted_line::written.size(), 268u);

    // The sequence is 16 bits: after 65535 the next send carries 0.
    l->prot.tx_seq = 65535;
    p = gimbal_request(0x0D, none, 1);
    protocol_send(&p);
    EXPECT_EQ(p.seq, 0u);
}

} // namespace
