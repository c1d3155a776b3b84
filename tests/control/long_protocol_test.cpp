/*
 * Checks the camera-SDK long-protocol codec against fixed byte vectors: packing, byte-wise and
 * bulk parsing, refusal logging, the receive length limit and numbered sending. The fixture
 * replaces the link's lookup and write with handler_capture and capture_write, so parsed frames
 * collect in handler_capture::frames and sent bytes in g_written. TearDown puts the originals
 * back. Each test starts by re-initialising the protocol and resetting link 0's parser.
 */
#include "control/long_protocol.h"
#include "frame_util.h"

#include <gtest/gtest.h>

namespace
{

// clang-format off
const frame_vector vectors[] = {
    {"version request 0x94", 0x94, {}, 1, 0, 1,
     hex("55 66 AA BB 01 00 00 00 00 01 00 94 06 96 B7 6A C5 94 3B EF")},
    {"record status 0x80", 0x80, {}, 1, 0, 1,
     hex("55 66 AA BB 01 00 00 00 00 01 00 80 AA 3B A2 35 B6 72 85 9D")},
    {"video answer 0x90", 0x90, hex("00 00 00 00 01 00 00 00 00 01 40"), 0, 1, 1,
     hex("55 66 AA BB 02 0B 00 00 00 01 00 90 51 46 91 37 00 00 00 00 01 00 00 00 00 01 40 CF 6F 0A 05")},
};
// clang-format on

// The camera-SDK transmit ring stands in as a byte vector that takes everything.
bytes g_written;
// Takes every byte and reports all of them written, so no send here ever sees a short write.
uint32_t capture_write(const uint8_t *data, uint32_t length)
{
    g_written.insert(g_written.end(), data, data + length);
    return length;
}
// Takes nothing, which makes long_protocol_send see a failed write.
uint32_t refuse_write(const uint8_t *, uint32_t)
{
    return 0;
}

class LongProtocol : public ::testing::Test
{
  protected:
    long_link_entity *l = long_protocol_get_link(0);
    // The link's own lookup and write, put back for the tests that run after these.
    link_cmd_lookup saved_lookup = l->link.get_cmd_func;
    link_write_func saved_write = l->link.write;
    void SetUp() override
    {
        long_protocol_init();
        long_protocol_reset_parse(0);
        l->link.get_cmd_func = handler_capture::lookup;
        l->link.write = capture_write;
        // Hands the capture the link's receive buffer bounds, so each captured frame can report
        // inside_rx_buf.
        handler_capture::reset(l->link.rx_buf, l->prot.buf_size);
        g_written.clear();
    }
    void TearDown() override
    {
        l->link.get_cmd_func = saved_lookup;
        l->link.write = saved_write;
    }
    void feed(const bytes &b)
    {
        for (uint8_t c : b)
            long_prot_parse_char(l, c);
    }
};

// Packing must reproduce each vector exactly, and parsing that vector must deliver exactly one
// frame with the same fields.
TEST_F(LongProtocol, PacksParsesAndRoundTripsTheVectors)
{
    for (const frame_vector &v : vectors) {
        SCOPED_TRACE(v.name);
        link_pack_info p = request(v, 0);
        bytes out(64);
        ASSERT_EQ(long_protocol_pack(out.data(), uint32_t(out.size()), &p, v.seq), int(v.frame.size()));
        out.resize(v.frame.size());
        EXPECT_EQ(out, v.frame);

        handler_capture::frames.clear();
        feed(v.frame);
        ASSERT_EQ(handler_capture::frames.size(), 1u);
        expect_received(handler_capture::frames[0], v, 0, LINK_PROT_LONG);
        EXPECT_EQ(l->prot.status, 6u);
    }
}

// Cut 0 feeds nothing byte-wise and cut == size feeds it all. The first part may deliver a frame
// only when it is the whole frame; after that, the bulk rest adds the one frame or, for an empty
// rest, nothing.
TEST_F(LongProtocol, EveryVectorSplitAtEveryBytePosition)
{
    for (const frame_vector &v : vectors) {
        for (size_t cut = 0; cut <= v.frame.size(); cut++) {
            SCOPED_TRACE(std::string(v.name) + " cut " + std::to_string(cut));
            handler_capture::frames.clear();
            feed(bytes(v.frame.begin(), v.frame.begin() + long(cut)));
            EXPECT_TRUE(handler_capture::frames.empty() || cut == v.frame.size());
            long_prot_parse_bytes(l, v.frame.data() + cut, uint32_t(v.frame.size() - cut));
            ASSERT_EQ(handler_capture::frames.size(), 1u);
            EXPECT_EQ(handler_capture::frames[0].data, v.data);
        }
    }
}

// Byte 12 is the low byte of the head CRC, so flipping bit 7 turns 379146d1 into 37914651 in the
// log. The last byte is the high byte of the frame CRC, so flipping bit 0 gives 040a6fcf against
// 050a6fcf. 262125 is one more than the largest data length of 262124. FC FF FF FF is logged as
// -4.
TEST_F(LongProtocol, RefusalsAreALineAPeriodAndResynchroniseOnTheNextFrame)
{
    const bytes good = vectors[2].frame;
    bytes bad_head = good, bad_frame = good, ctrl = good;
    bad_head[12] ^= 0x80;
    bad_frame.back() ^= 0x01;
    ctrl[4] = 0x05;
    const struct {
        const char *name;
        bytes before;
        const char *line;
    } cases[] = {
        {"noise", hex("00 BB AA 66 13"), nullptr},
        {"magic restarts on 55", hex("55 66 AA"), "3 byte:55"},
        {"second byte", hex("55 00"), "1 byte:00"},
        {"third byte", hex("55 66 00"), "2 byte:00"},
        {"control byte", ctrl, "ctrl byte:01"},
        {"head crc", bad_head, "head crc err:379146d1, 37914651"},
        {"frame crc", bad_frame, "pack crc err:040a6fcf, 050a6fcf"},
        {"length 262125", hex("55 66 AA BB 01 ED FF 03 00"), "data_len:262125,buf_len:262144"},
        // The head of command 0xAB with its own head CRC: refused at the length, never at a CRC.
        {"wrapping length", hex("55 66 AA BB 01 FC FF FF FF 01 00 AB 5E 37 37 D6 5E 37 37 D6"),
         "data_len:-4,"},
    };
    // Once, and as a flood, also between good frames: junk costs the log its first refusal at once, and the
    // count of the period when it has ended (written by the housekeeping tick), however much comes.
    for (int repeat : {1, 2000}) {
        // With repeat 2000, a good frame follows each odd round, which makes 1000 frames, plus the
        // final one: 1001 = 2000/2 + 1. With repeat 1 there is only the final one.
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(repeat));
            long_protocol_init();
            l->prot.state = 0;
            handler_capture::frames.clear();
            stdout_capture out;
            for (int i = 0; i < repeat; i++) {
                feed(c.before);
                if (i % 2) feed(good);
            }
            feed(good);
            ASSERT_EQ(handler_capture::frames.size(), size_t(repeat / 2 + 1));
            EXPECT_EQ(handler_capture::frames[0].data, vectors[2].data);
            const std::string log = out.text();
            if (c.line) {
                EXPECT_NE(log.find(c.line), std::string::npos) << log;
            }
            // The log stays under 600 bytes however much junk comes, because only the first
            // refusal of a period is written at once.
            EXPECT_LT(log.size(), 600u) << "log bytes for " << repeat * c.before.size() << " junk bytes";
            // Of the 2000 head-CRC refusals, the first is logged at once and the other 1999 appear
            // in the summary that long_protocol_log_ontick writes once the period has ended.
            if (repeat == 1 || std::string(c.name) != "head crc") continue;
            // The period's count comes with the tick that finds it ended.
            EXPECT_TRUE(poll_until_text(out, "head crc err:379146d1, 37914651 (1999 refusals, 31984 bytes)",
                                        long_protocol_log_ontick, 3000))
                << out.text();
        }
    }
}

TEST_F(LongProtocol, PiecesFindWhatTheByteWiseParserFinds)
{
    // A fixed seed makes the random pieces the same on every run.
    std::mt19937 rng(13);
    expect_pieces_parse_as_bytes(
        rng, long_protocol_pack, 6000, [] { long_protocol_get_link(0)->prot.state = 0; },
        [](uint8_t b) { long_prot_parse_char(long_protocol_get_link(0), b); },
        [](const uint8_t *d, uint32_t n) { long_prot_parse_bytes(long_protocol_get_link(0), d, n); });
}

TEST_F(LongProtocol, LengthLimitIsTheReceiveBuffer)
{
    // 262124 is the largest data length: 262124 plus 20 bytes of framing fills the 262144-byte
    // buffer, and the parser moves on to state 9. Every larger length sends it back to 0. With
    // 0xFFFFFFEC, adding the 20 framing bytes in 32 bits would wrap to 0, and this must not pass
    // the check.
    for (uint32_t n : {262124u, 262125u, 0xFFFFFFECu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(n);
        l->prot.state = 0;
        stdout_capture out;
        feed({0x55, 0x66, 0xAA, 0xBB, 0x00, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
        EXPECT_EQ(l->prot.state, n == 262124u ? 9u : 0u);
    }
    // The largest frame the link takes arrives whole.
    bytes data(262124);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 7);
    link_pack_info p{};
    p.cmdid = 0xAB;
    p.data = data.data();
    p.data_len = uint32_t(data.size());
    bytes frame(LONG_RX_BUF);
    // The largest frame fills LONG_RX_BUF exactly. It is fed once byte by byte and once in bulk,
    // giving two captured frames.
    ASSERT_EQ(long_protocol_pack(frame.data(), uint32_t(frame.size()), &p, 5), LONG_RX_BUF);
    l->prot.state = 0;
    feed(frame);
    // and in one piece, as the bulk copy takes it
    l->prot.state = 0;
    long_prot_parse_bytes(l, frame.data(), uint32_t(frame.size()));
    ASSERT_EQ(handler_capture::frames.size(), 2u);
    for (const received_frame &f : handler_capture::frames) {
        EXPECT_EQ(f.data, data);
        EXPECT_TRUE(f.inside_rx_buf);
    }
}

// Byte 9 of a sent frame is the low byte of its sequence number. The first send carries 1 and the
// large send carries 2.
TEST_F(LongProtocol, SendNumbersWholeFramesAndRefusesOversize)
{
    link_pack_info p = request(vectors[0], 0);
    ASSERT_EQ(long_protocol_send(&p), 20);
    EXPECT_EQ(g_written, vectors[0].frame); // the first frame carries sequence 1

    // Frames of 64 KiB and more reach the transport whole.
    bytes data(LONG_PROT_DATA_MAX, 0x3C);
    p.data = data.data();
    p.data_len = uint32_t(data.size());
    g_written.clear();
    ASSERT_EQ(long_protocol_send(&p), LONG_TX_MAX - 4);
    ASSERT_EQ(g_written.size(), size_t(LONG_TX_MAX - 4));
    EXPECT_EQ(g_written[9], 2);
    handler_capture::frames.clear();
    p.data_len = LONG_PROT_DATA_MAX + 1;
    stdout_capture out;
    // One byte over the data maximum is refused with -1, and the pack length is logged against its
    // limit. The 0xFFFFFFF0 length near the 32-bit wrap is refused too.
    EXPECT_EQ(long_protocol_send(&p), -1);
    EXPECT_NE(out.text().find("tcp camera pack_len:358393,max:358400"), std::string::npos);
    p.data_len = 0xFFFFFFF0u;
    EXPECT_EQ(long_protocol_send(&p), -1);

    p.data_len = 0;
    // Link 1 has no long link, so the send fails.
    p.link_id = 1;
    EXPECT_EQ(long_protocol_send(&p), -1);
    p.link_id = 0;
    l->link.write = refuse_write;
    EXPECT_EQ(long_protocol_send(&p), -1);
    l->link.write = capture_write;
    g_written.clear();
    ASSERT_EQ(long_protocol_send(&p), 20);
    // The refused sends used no number, so this frame carries 3, right after the large send's 2.
    EXPECT_EQ(g_written[9], 3); // refused frames used no number
}

} // namespace
