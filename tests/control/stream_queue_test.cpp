/*
 * Tests the two main-stream queues: the RTSP queue of raw packs and the SDK queue of long-protocol
 * frames for the camera SDK client. The tests cover full-queue clearing, refusal of oversize
 * entries with log lines, waking the SDK reader, delivery of packs to both queues with stream
 * heads and ack flags, splitting long frames into pieces, and order under concurrency. The queues,
 * the long protocol and the SDK state flags are global, so SetUp resets them all before each test.
 * take_video_frame reads one SDK entry and unpacks its frame for the checks.
 */
#include "control/camera_state.h"
#include "control/check_sum.h"
#include "control/long_protocol.h"
#include "control/sdk_stream.h"
#include "control/stream_queue.h"
#include "frame_util.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{

// Each byte is seed + 7·i modulo 256; for example, seed 1 gives 1, 8, 15, and so on, so frames
// built from different seeds differ.
bytes pattern(uint32_t length, uint8_t seed)
{
    bytes b(length);
    for (uint32_t i = 0; i < length; i++)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

// Reads four bytes as a little-endian unsigned value.
uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One long-protocol frame of main_stream_queue, checked and taken apart.
struct video_frame {
    // need_ack and ack are bits 0 and 1 of the control byte at offset 4, and cmdid is the byte at
    // offset 11.
    uint8_t need_ack, ack, cmdid;
    stream_head_info head;
    bytes data;
};

video_frame take_video_frame()
{
    // One static slot-sized buffer is reused across calls, which is why the data is copied out
    // into f.data instead of pointed at.
    static bytes slot(MAIN_STREAM_BUF_LEN);
    video_frame f{};
    uint32_t n = read_main_stream_queue(slot.data());
    EXPECT_GE(n, uint32_t(LONG_PROT_OVERHEAD + STREAM_HEAD_LEN));
    // A shorter entry, such as an empty queue returning 0, gives back a zeroed frame so that later
    // expectations fail instead of reading past the entry.
    if (n < uint32_t(LONG_PROT_OVERHEAD + STREAM_HEAD_LEN)) return f;
    // The length field at offset 5 counts everything except the protocol overhead, that is, the
    // stream head plus the data.
    EXPECT_EQ(le32(slot.data() + 5), n - LONG_PROT_OVERHEAD);
    // The last four bytes must be the CRC32, seeded with 0, of all bytes before them.
    EXPECT_EQ(le32(slot.data() + n - 4), crc32_table_calc(slot.data(), n - 4, 0));
    f.need_ack = slot[4] & 1;
    f.ack = (slot[4] >> 1) & 1;
    f.cmdid = slot[11];
    uint8_t *d = slot.data() + LONG_PROT_HEAD_LEN;
    // The stream head is a 32-bit little-endian value followed by two single bytes, which fill
    // head's fields in their declared order.
    f.head = {le32(d), d[4], d[5]};
    // The data runs from just after the stream head up to the CRC.
    f.data.assign(d + STREAM_HEAD_LEN, slot.data() + n - 4);
    return f;
}

class StreamQueue : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        main_stream_queue_init();
        long_protocol_init();
        get_camera_sdk_state()->sdk_stream_on = 0;
        get_camera_sdk_state()->ack_next_frame = 0;
        get_camera_sdk_state()->client_connected = 0;
    }
};

TEST_F(StreamQueue, FullQueueIsClearedByTheNextWriter)
{
    bytes out(RTSP_MAIN_STREAM_BUF_LEN);
    EXPECT_EQ(rtsp_read_main_stream_queue(out.data()), 0u); // empty: nothing copied
    // Fifteen entries of 100 to 114 bytes fill the RTSP queue, and the next write then finds it
    // full.
    for (uint8_t i = 0; i < 15; i++)
        ASSERT_EQ(rtsp_write_main_stream_queue(pattern(100 + i, i).data(), 100 + i), 100u + i);
    EXPECT_EQ(rtsp_main_stream_queue_used(), 15u);
    bytes newest = pattern(RTSP_MAIN_STREAM_BUF_LEN, 99); // a whole slot is taken uncut
    ASSERT_EQ(rtsp_write_main_stream_queue(newest.data(), RTSP_MAIN_STREAM_BUF_LEN),
              uint32_t(RTSP_MAIN_STREAM_BUF_LEN));
    // The writer that found the queue full cleared it and kept only its own entry, so one entry
    // remains.
    EXPECT_EQ(rtsp_main_stream_queue_used(), 1u);
    ASSERT_EQ(rtsp_read_main_stream_queue(out.data()), uint32_t(RTSP_MAIN_STREAM_BUF_LEN));
    EXPECT_EQ(out, newest);
    EXPECT_EQ(rtsp_read_main_stream_queue(out.data()), 0u);

    // The SDK queue holds 31 frames the same way.
    for (int i = 0; i < 31; i++)
        write_main_stream_queue(pattern(10, uint8_t(i)).data(), 10);
    EXPECT_EQ(main_stream_queue_used(), 31u);
    EXPECT_EQ(main_stream_queue_free(), 0u);
    {
        // client_connected is set to 1 here so that its value shows up in the full-queue log line.
        get_camera_sdk_state()->client_connected = 1;
        stdout_capture log;
        write_main_stream_queue(pattern(10, 77).data(), 10);
        EXPECT_NE(log.text().find("main_stream_queue full,client sta:1,0"), std::string::npos);
    }
    // As with the RTSP queue, the full SDK queue was cleared and only the newest 10-byte entry is
    // left.
    EXPECT_EQ(main_stream_queue_used(), 1u);
    ASSERT_EQ(read_main_stream_queue(out.data()), 10u);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 10), pattern(10, 77));

    // One entry is stored first so that the clear has something to remove.
    rtsp_write_main_stream_queue(out.data(), 1);
    rtsp_clear_main_stream_queue();
    EXPECT_EQ(rtsp_main_stream_queue_used(), 0u);
}

TEST_F(StreamQueue, OversizeEntriesAreRefusedWholeWithALogLine)
{
    // One byte longer than an RTSP slot, and therefore longer than an SDK slot too, as the logged
    // lengths 204801 and 358401 show.
    bytes big(RTSP_MAIN_STREAM_BUF_LEN + 1, 1);
    // One entry goes into each queue first, so the checks below show that a refused write leaves
    // existing entries in place.
    rtsp_write_main_stream_queue(big.data(), 5);
    write_main_stream_queue(big.data(), 5);
    stdout_capture log;
    // A refused write returns 0 and stores nothing.
    EXPECT_EQ(write_main_stream_queue(big.data(), MAIN_STREAM_BUF_LEN + 1), 0u);
    EXPECT_EQ(rtsp_write_main_stream_queue(big.data(), RTSP_MAIN_STREAM_BUF_LEN + 1), 0u);
    std::string text = log.text();
    EXPECT_NE(text.find("len:204801,MAIN_STREAM_BUF_LEN:204800"), std::string::npos);
    EXPECT_NE(text.find("len:358401,RTSP_MAIN_STREAM_BUF_LEN:358400"), std::string::npos);
    EXPECT_EQ(main_stream_queue_used(), 1u);
    EXPECT_EQ(rtsp_main_stream_queue_used(), 1u);

    // A pack whose long frame outgrows an SDK slot is refused by the queue, not cut.
    get_camera_sdk_state()->sdk_stream_on = 1;
    // MAIN_STREAM_BUF_LEN − 25 bytes of data plus the long-protocol framing come to 204801, one
    // past the SDK slot, according to the log. The RTSP queue still takes the raw pack, which
    // brings it to 2 entries.
    main_stream_deliver_pack(big.data(), MAIN_STREAM_BUF_LEN - 25);
    EXPECT_NE(log.text().find("len:204801,MAIN_STREAM_BUF_LEN:204800"), std::string::npos);
    EXPECT_EQ(main_stream_queue_used(), 1u);
    EXPECT_EQ(rtsp_main_stream_queue_used(), 2u);
    // Too long for a piece: nothing is built; one byte less is refused by the long protocol.
    sdk_stream_send_ex(big.data(), STREAM_DATA_MAX);
    EXPECT_NE(log.text().find("len:358394"), std::string::npos);
    sdk_stream_send_ex(big.data(), STREAM_DATA_MAX - 1);
    EXPECT_NE(log.text().find("tcp camera pack_len:358415,max:358400"), std::string::npos);
    EXPECT_EQ(main_stream_queue_used(), 1u);

    bytes piece(STREAM_BUF_LEN);
    // insert_stream_head_info returns -1 for data one byte past STREAM_DATA_MAX and logs the
    // length.
    EXPECT_EQ(insert_stream_head_info(piece.data(), 1, 1, 0, big.data(), STREAM_DATA_MAX + 1), -1);
    EXPECT_NE(log.text().find("too large fram:358395"), std::string::npos);
}

// The camera-SDK send thread waits for its queue: each stored entry wakes it, a refused one does not.
TEST_F(StreamQueue, StoredEntriesWakeTheNamedReader)
{
    wake_signal wake;
    bytes big(MAIN_STREAM_BUF_LEN + 1, 1);
    main_stream_queue_set_reader_wake(&wake);
    {
        stdout_to_null quiet;
        // The oversize write is refused, with its log line sent to null; the zero-timeout wait
        // below shows that a refusal raised no wake.
        write_main_stream_queue(big.data(), uint32_t(big.size()));
    }
    EXPECT_EQ(wake_signal_wait(&wake, 0), 0);
    write_main_stream_queue(big.data(), 5);
    EXPECT_EQ(wake_signal_wait(&wake, 0), 1);
    // Writes to the RTSP queue never wake the SDK reader.
    rtsp_write_main_stream_queue(big.data(), 5);
    EXPECT_EQ(wake_signal_wait(&wake, 0), 0);
    // Passing nullptr detaches the reader, so later stores signal nothing.
    main_stream_queue_set_reader_wake(nullptr);
    write_main_stream_queue(big.data(), 5);
    EXPECT_EQ(wake_signal_wait(&wake, 0), 0);
}

TEST_F(StreamQueue, PacksReachBothQueuesWithStreamHeads)
{
    bytes out(RTSP_MAIN_STREAM_BUF_LEN);
    // Stream off: the RTSP queue only.
    main_stream_deliver_pack(pattern(300, 1).data(), 300);
    EXPECT_EQ(main_stream_queue_used(), 0u);
    ASSERT_EQ(rtsp_read_main_stream_queue(out.data()), 300u);

    // Switched on by a request: the first pack answers it, later ones are plain commands.
    get_camera_sdk_state()->sdk_stream_on = 1;
    // ack_next_frame makes only the next frame carry the ack bit, and delivering that frame clears
    // the flag, as the later check shows.
    get_camera_sdk_state()->ack_next_frame = 1;
    for (uint8_t i = 0; i < 3; i++)
        main_stream_deliver_pack(pattern(500 + i, i).data(), 500 + i);
    EXPECT_EQ(rtsp_main_stream_queue_used(), 3u);
    ASSERT_EQ(main_stream_queue_used(), 3u);
    uint32_t first_num = 0;
    for (uint8_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        video_frame f = take_video_frame();
        EXPECT_EQ(f.cmdid, 0x90);
        EXPECT_EQ(f.ack, i == 0 ? 1 : 0);
        EXPECT_EQ(f.need_ack, 0);
        if (i == 0) first_num = f.head.frame_num;
        // Each pack takes the next frame number, so three packs give first_num, first_num + 1 and
        // first_num + 2.
        EXPECT_EQ(f.head.frame_num, first_num + i);
        // A pack that fits in one piece is sent as a single piece: count 1, index 0.
        EXPECT_EQ(f.head.count, 1);
        EXPECT_EQ(f.head.index, 0);
        EXPECT_EQ(f.data, pattern(500 + i, i));
        EXPECT_EQ(rtsp_read_main_stream_queue(out.data()), 500u + i);
    }
    EXPECT_EQ(get_camera_sdk_state()->ack_next_frame.load(), 0);

    // A long frame in pieces of 20480 bytes, all with one frame number.
    bytes frame = pattern(45000, 5);
    // 45000 bytes split into 20480-byte pieces gives 20480 + 20480 + 4040, three SDK entries that
    // all share one frame number.
    sdk_stream_send(frame.data(), uint32_t(frame.size()));
    ASSERT_EQ(main_stream_queue_used(), 3u);
    bytes joined;
    const uint32_t sizes[] = {20480, 20480, 4040};
    uint32_t num = 0;
    for (uint8_t i = 0; i < 3; i++) {
        video_frame f = take_video_frame();
        EXPECT_EQ(f.data.size(), sizes[i]);
        EXPECT_EQ(f.head.count, 3);
        EXPECT_EQ(f.head.index, i);
        if (i == 0) num = f.head.frame_num;
        EXPECT_EQ(f.head.frame_num, num);
        joined.insert(joined.end(), f.data.begin(), f.data.end());
    }
    EXPECT_EQ(joined, frame);
}

// One writer, one reader at full speed: every entry read is whole (never a slot half overwritten by a
// clear and a new write) and entries come out in the order they went in.
TEST_F(StreamQueue, ConcurrentWriterAndReaderSeeWholeEntriesInOrder)
{
    const uint32_t count = 20000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        bytes b(4096);
        for (uint32_t n = 1; n <= count; n++) {
            // Lengths run from 8 to 4007 and vary with n; for example, n = 1 gives 45 and n = 2
            // gives 82.
            uint32_t len = 8 + (n * 37) % 4000;
            for (uint32_t i = 0; i < len; i++)
                b[i] = uint8_t(n);
            // The first four bytes hold n in big-endian order, and every later byte is the low
            // byte of n, so a torn or mixed slot shows up.
            b[0] = uint8_t(n >> 24), b[1] = uint8_t(n >> 16), b[2] = uint8_t(n >> 8), b[3] = uint8_t(n);
            rtsp_write_main_stream_queue(b.data(), len);
            write_main_stream_queue(b.data(), len);
        }
        done = true;
    });
    bytes out(RTSP_MAIN_STREAM_BUF_LEN);
    uint32_t last[2] = {0, 0}, seen = 0, bad = 0;
    for (bool more = true; more;) {
        // done is read before draining, so one complete drain pass still runs after the writer has
        // finished.
        more = !done.load();
        for (int q = 0; q < 2; q++) {
            uint32_t len;
            while ((len = q ? read_main_stream_queue(out.data()) : rtsp_read_main_stream_queue(out.data())) >
                   0) {
                uint32_t n = uint32_t(out[0]) << 24 | uint32_t(out[1]) << 16 | uint32_t(out[2]) << 8 | out[3];
                // An entry is bad if its length does not match the formula for its n, or if n does
                // not rise. Skipped numbers are allowed, because a full queue drops entries when
                // it is cleared.
                bad += len != 8 + (n * 37) % 4000 || n <= last[q];
                for (uint32_t i = 4; i < len; i++)
                    bad += out[i] != uint8_t(n);
                last[q] = n;
                seen++;
            }
        }
    }
    writer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(seen, 0u);
    // The final entry always survives, since a full-queue clear keeps the entry being written.
    EXPECT_EQ(last[0], count);
    EXPECT_EQ(last[1], count);
}

} // namespace
