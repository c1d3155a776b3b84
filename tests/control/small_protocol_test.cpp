/*
 * Tests the small protocol end to end. The rows cover frames packed against fixed vectors, the
 * byte-wise and block parsers, and the UDP poll path through the hub's receive ring. They also
 * cover recovery after noise and refused frames, per-link length limits, forwarding of commands
 * that have no handler, and numbered sends through the hub's transmit rings. The fixture gives
 * every link handler_capture's lookup so parsed frames are recorded, installs a fake gimbal whose
 * calls land in g_gimbal_calls, and clears the forward table and write log. TearDown restores the
 * lookups and removes the gimbal ops. Each vector reads 55 66, control byte, little-endian length
 * and sequence, command id, data and two CRC bytes, so its size is the data length plus 10.
 */
#include "control/camera_state.h"
#include "control/link_hub.h"
#include "control/sdk_forward.h"
#include "control/small_protocol.h"
#include "frame_util.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace
{

// clang-format off
const frame_vector vectors[] = {
    {"zoom in", 0x05, {0x01}, 1, 0, 1,
     hex("55 66 01 01 00 01 00 05 01 39 12")},
    {"heartbeat seq 0", 0x00, {}, 1, 0, 0,
     hex("55 66 01 00 00 00 00 00 45 D4")},
    {"unknown 0x70", 0x70, {0x01}, 1, 0, 1,
     hex("55 66 01 01 00 01 00 70 01 95 E5")},
    {"heartbeat seq 1", 0x00, {}, 1, 0, 1,
     hex("55 66 01 00 00 01 00 00 75 E3")},
    {"zoom ratio report", 0x05, {0x64, 0x00}, 0, 1, 1,
     hex("55 66 02 02 00 01 00 05 64 00 5B EF")},
};
// clang-format on

class SmallProtocol : public ::testing::Test
{
  protected:
    // After the hub and protocol are initialised, every link's parse state is reset so no
    // half-read frame carries over from an earlier test.
    void SetUp() override
    {
        link_hub_init();
        small_protocol_init();
        for (uint32_t i = 0; i < SMALL_LINK_COUNT; i++) {
            small_protocol_reset_parse(i);
            // The link's own lookup is saved so TearDown can put it back.
            saved_lookup[i] = small_protocol_get_link(i)->link.get_cmd_func;
            small_protocol_get_link(i)->link.get_cmd_func = handler_capture::lookup;
        }
        // reset receives link 1's receive buffer and size, against which a captured frame's
        // inside_rx_buf is judged.
        use_link(1);
        g_gimbal_calls.clear();
        small_protocol_set_gimbal_ops(&fake_gimbal);
        sdk_forward_reset();
        link_write_log_reset();
    }
    void TearDown() override
    {
        for (uint32_t i = 0; i < SMALL_LINK_COUNT; i++)
            small_protocol_get_link(i)->link.get_cmd_func = saved_lookup[i];
        small_protocol_set_gimbal_ops(nullptr);
    }
    link_cmd_lookup saved_lookup[SMALL_LINK_COUNT] = {};
    small_link_entity *use_link(uint32_t index)
    {
        small_link_entity *l = small_protocol_get_link(index);
        handler_capture::reset(l->link.rx_buf, l->prot.buf_size);
        return l;
    }
    // Feeds one byte per call, the parser's narrowest path.
    static void feed(small_link_entity *l, const bytes &b)
    {
        for (uint8_t c : b)
            small_prot_parse_char(l, c);
    }
    // Takes at most 4096 bytes queued on one hub channel.
    static bytes tx_all(uint32_t channel)
    {
        bytes out(4096);
        out.resize(link_hub_tx_read(channel, out.data(), uint32_t(out.size())));
        return out;
    }
};

// Packing each vector with its sequence must give its exact bytes. Parsing those bytes on link 1
// must deliver one frame with the same fields and leave rx_seq at the vector's sequence.
TEST_F(SmallProtocol, PacksParsesAndRoundTripsTheVectors)
{
    for (const frame_vector &v : vectors) {
        SCOPED_TRACE(v.name);
        link_pack_info p = request(v, 1);
        uint8_t out[SMALL_TX_MAX];
        ASSERT_EQ(small_protocol_pack(out, sizeof(out), &p, v.seq), int(v.frame.size()));
        EXPECT_EQ(bytes(out, out + v.frame.size()), v.frame);

        handler_capture::frames.clear();
        feed(small_protocol_get_link(1), v.frame);
        ASSERT_EQ(handler_capture::frames.size(), 1u);
        expect_received(handler_capture::frames[0], v, 1, LINK_PROT_SMALL);
        EXPECT_EQ(small_protocol_get_link(1)->prot.rx_seq, v.seq);
    }
}

// The UDP parse thread reads whatever the ring holds, so a frame may arrive in two polls at any cut.
TEST_F(SmallProtocol, EveryVectorSplitAtEveryBytePositionThroughThePollStep)
{
    for (const frame_vector &v : vectors) {
        for (size_t cut = 0; cut <= v.frame.size(); cut++) {
            SCOPED_TRACE(std::string(v.name) + " cut " + std::to_string(cut));
            handler_capture::frames.clear();
            // The first part goes into the UDP receive ring and is polled alone, and no frame may
            // come out unless the cut is at the end. The rest then completes exactly one frame.
            link_hub_rx_write(LINK_HUB_UDP, v.frame.data(), uint32_t(cut));
            small_protocol_poll_link(1);
            EXPECT_TRUE(handler_capture::frames.empty() || cut == v.frame.size());
            link_hub_rx_write(LINK_HUB_UDP, v.frame.data() + cut, uint32_t(v.frame.size() - cut));
            small_protocol_poll_link(1);
            ASSERT_EQ(handler_capture::frames.size(), 1u);
            EXPECT_EQ(handler_capture::frames[0].data, v.data);
        }
    }
}

TEST_F(SmallProtocol, ResynchronisesAfterGarbageAndRefusedFrames)
{
    const bytes good = vectors[0].frame;
    bytes bad_crc = good;
    // Flipping the last CRC byte makes the whole frame fail its check.
    bad_crc.back() ^= 1;
    const struct {
        const char *name;
        bytes before;
    } cases[] = {
        {"noise", hex("00 13 FF 66 AA BB")},
        {"repeated 55", hex("55")}, // 55 55 66 ...: the frame starts at the second 0x55
        {"55 then other", hex("55 12 55 00")},
        {"control 04", hex("55 66 04")},
        {"bad crc", bad_crc},
        // cut off: the next frame's first byte completes its length, which is refused; that frame is lost
        {"truncated head", hex("55 66 01 01")},
    };
    // Each case starts from a reset link and is followed by two good frames, both of which must
    // come through except in the truncated case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        small_link_entity *l = small_protocol_get_link(1);
        small_protocol_reset_parse(1);
        handler_capture::frames.clear();
        feed(l, c.before);
        feed(l, good);
        feed(l, good);
        // 55 66 01 01 plus the good frame's first byte 0x55 make the length 0x5501, over link 1's
        // limit of 4086. The first good frame's opening byte is therefore spent on the refused
        // head.
        size_t expect = std::string(c.name) == "truncated head" ? 1 : 2;
        ASSERT_EQ(handler_capture::frames.size(), expect);
        for (const received_frame &f : handler_capture::frames)
            EXPECT_EQ(f.data, vectors[0].data);
    }
}

// Lengths up to beyond what the UDP link's buffer takes.
TEST_F(SmallProtocol, PiecesFindWhatTheByteWiseParserFinds)
{
    // The fixed seed makes a failing sequence repeat. Lengths up to 4200 pass link 1's largest
    // data of 4086, so refusals are compared as well.
    std::mt19937 rng(11);
    expect_pieces_parse_as_bytes(
        rng, small_protocol_pack, 4200, [] { small_protocol_reset_parse(1); },
        [](uint8_t b) { small_prot_parse_char(small_protocol_get_link(1), b); },
        [](const uint8_t *d, uint32_t n) { small_prot_parse_bytes(small_protocol_get_link(1), d, n); });
}

TEST_F(SmallProtocol, BadCrcIsLoggedAndDropped)
{
    bytes frame = vectors[0].frame;
    // Traced: the vector's CRC bytes are 39 12, and the log prints the computed value as 1239
    // beside the received 38 12. The status ends at 5, the value a refused length leaves below.
    frame[frame.size() - 2] = 0x38;
    stdout_capture out;
    feed(small_protocol_get_link(1), frame);
    EXPECT_TRUE(handler_capture::frames.empty());
    EXPECT_NE(out.text().find("check_data :err calc:1239 [39 12] recv:38 12"), std::string::npos);
    EXPECT_EQ(small_protocol_get_link(1)->prot.status, 5u);
}

// The length is checked against each link's buffer before any data are stored.
TEST_F(SmallProtocol, LengthLimitsOfTheLinkBuffers)
{
    // Link 0 takes 246 data bytes and link 1 takes 4086, which is 4096 with the 10 framing bytes.
    // Link 2 refuses 0xFFFF, and 0xFFF6, whose 10 framing bytes bring it to exactly 0x10000.
    const struct {
        uint32_t link;
        uint16_t n;
        bool accepted;
    } cases[] = {
        {0, 246, true},   {0, 247, false},    {1, 4086, true},
        {1, 4087, false}, {2, 0xFFFF, false}, {2, 0xFFF6, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.link) + " n " + std::to_string(c.n));
        small_link_entity *l = small_protocol_get_link(c.link);
        small_protocol_reset_parse(c.link);
        // Only the head up to the length field is fed, so the limit is applied before any data
        // byte arrives. An accepted head leaves state 5 and status 3, a refused one state 0 and
        // status 5.
        feed(l, {0x55, 0x66, 0x01, uint8_t(c.n), uint8_t(c.n >> 8)});
        EXPECT_EQ(l->prot.state, c.accepted ? 5u : 0u);
        EXPECT_EQ(l->prot.status, c.accepted ? 3u : 5u);
    }
    // The largest UDP frame goes through whole.
    link_pack_info p{};
    bytes data(4086, 0xA5);
    p.cmdid = 0x21;
    p.data = data.data();
    p.data_len = uint32_t(data.size());
    // 4086 data bytes plus 10 fill the 4096 bytes exactly.
    bytes frame(4096);
    frame.resize(small_protocol_pack(frame.data(), uint32_t(frame.size()), &p, 9));
    ASSERT_EQ(frame.size(), 4096u);
    use_link(1);
    feed(small_protocol_get_link(1), frame);
    ASSERT_EQ(handler_capture::frames.size(), 1u);
    EXPECT_EQ(handler_capture::frames[0].data, data);
    // The data handed over lie within link 1's receive buffer.
    EXPECT_TRUE(handler_capture::frames[0].inside_rx_buf);
}

TEST_F(SmallProtocol, UnhandledCommandsAreForwardedFromUdpAndTcpOnlyLoggedOnUart)
{
    // The capture lookup is set to have no handler for 0x70, the command vector 2 carries.
    handler_capture::missing = 0x70;
    const bytes &frame = vectors[2].frame;
    // Links 1 and 2 each pass the whole frame to one gimbal call with command set 0x6B, id 0x16
    // and need_ack 0. They also set last_sdk_link to the receiving link.
    for (uint8_t link : {1, 2}) {
        g_gimbal_calls.clear();
        get_camera_state()->last_sdk_link = 0;
        feed(small_protocol_get_link(link), frame);
        ASSERT_EQ(g_gimbal_calls.size(), 1u);
        EXPECT_EQ(g_gimbal_calls[0].cmd_set, 0x6B);
        EXPECT_EQ(g_gimbal_calls[0].cmdid, 0x16);
        EXPECT_EQ(g_gimbal_calls[0].need_ack, 0);
        EXPECT_EQ(g_gimbal_calls[0].data, frame);
        EXPECT_EQ(get_camera_state()->last_sdk_link.load(), link);
    }
    g_gimbal_calls.clear();
    stdout_capture out;
    // Link 0 makes no gimbal call, and its log line carries the command id in hex.
    feed(small_protocol_get_link(0), frame);
    EXPECT_TRUE(g_gimbal_calls.empty());
    EXPECT_NE(out.text().find("no exit p_pack->cmdid:70"), std::string::npos);
    EXPECT_TRUE(handler_capture::frames.empty());

    // A frame longer than one gimbal frame's data cannot be forwarded.
    bytes data(300, 1);
    // 300 data bytes make a 310-byte frame, which is not forwarded at all rather than forwarded
    // cut.
    link_pack_info p{};
    p.cmdid = 0x70;
    p.data = data.data();
    p.data_len = uint32_t(data.size());
    bytes big(SMALL_TX_MAX);
    big.resize(small_protocol_pack(big.data(), uint32_t(big.size()), &p, 1));
    feed(small_protocol_get_link(1), big);
    EXPECT_TRUE(g_gimbal_calls.empty());
}

TEST_F(SmallProtocol, SendNumbersFramesAndRefusesOversizeWithoutAdvancing)
{
    // The first send on link 1 is numbered 1 and matches vector 0 byte for byte.
    link_pack_info p = request(vectors[0], 1);
    ASSERT_EQ(small_protocol_send(&p), 11);
    EXPECT_EQ(tx_all(LINK_HUB_UDP), vectors[0].frame); // the first frame carries sequence 1

    // 1015 data bytes are refused with a log line. 1014 data bytes, 1024 framed, is the largest
    // send below.
    bytes data(1015, 0);
    p.data = data.data();
    p.data_len = 1015;
    stdout_capture out;
    EXPECT_EQ(small_protocol_send(&p), -1);
    EXPECT_NE(out.text().find("udp ex sdk link pack_len:1023"), std::string::npos);
    p.data_len = 0xFFFFFFF8; // would wrap if 10 were added first
    EXPECT_EQ(small_protocol_send(&p), -1);
    // Neither refused send wrote anything to the UDP ring.
    EXPECT_EQ(link_hub_tx_used(LINK_HUB_UDP), 0u);
    p.data_len = 1014;
    ASSERT_EQ(small_protocol_send(&p), 1024);
    bytes frame = tx_all(LINK_HUB_UDP);
    ASSERT_EQ(frame.size(), 1024u);
    EXPECT_EQ(frame[5], 2); // refusals did not use a number

    // Link 2's frames go to the TCP channel. Its counter at 65535 must step to 0.
    small_protocol_get_link(2)->prot.tx_seq = 65535;
    p.link_id = 2;
    p.data_len = 0;
    small_protocol_send(&p);
    frame = tx_all(LINK_HUB_TCP);
    EXPECT_EQ(frame[5] | frame[6], 0); // after 65535 comes 0

    // Link 3 is refused.
    p.link_id = 3;
    EXPECT_EQ(small_protocol_send(&p), -1);
}

TEST_F(SmallProtocol, UartSdkFramesTravelAsGimbalAnswers0x35)
{
    // A send on link 0 travels as one gimbal call with id 0x35 and need_ack -1, whose data is the
    // whole small frame.
    link_pack_info p = request(vectors[4], 0);
    ASSERT_EQ(small_protocol_send(&p), 12);
    ASSERT_EQ(g_gimbal_calls.size(), 1u);
    EXPECT_EQ(g_gimbal_calls[0].cmd_set, 0x6B);
    EXPECT_EQ(g_gimbal_calls[0].cmdid, 0x35);
    EXPECT_EQ(g_gimbal_calls[0].need_ack, -1);
    EXPECT_EQ(g_gimbal_calls[0].data, vectors[4].frame);

    bytes data(246, 0);
    p.data = data.data();
    p.data_len = 246; // 256 bytes: more than one gimbal frame carries
    EXPECT_EQ(small_protocol_send(&p), -1);
    // 245 data bytes give a 255-byte frame, the largest that is accepted.
    p.data_len = 245;
    EXPECT_EQ(small_protocol_send(&p), 255);
}

// A full transmit ring takes no part of a frame, so the transport never sends a cut frame.
TEST_F(SmallProtocol, FullTransmitRingRefusesWholeFrames)
{
    // Each frame is 1024 bytes. The ring's 4095 free bytes take three, and the fourth is refused
    // whole and logged once.
    bytes data(1014, 0x11);
    link_pack_info p{};
    p.link_id = 1;
    p.cmdid = 0x20;
    p.data = data.data();
    p.data_len = uint32_t(data.size());
    stdout_capture out;
    int sent = 0;
    while (small_protocol_send(&p) == 1024)
        sent++;
    EXPECT_EQ(sent, 3); // 4095 bytes of room
    EXPECT_EQ(link_hub_tx_used(LINK_HUB_UDP), 3u * 1024);
    EXPECT_NE(out.text().find("real_len,len:0 1024"), std::string::npos);
    p.data_len = 1013; // a frame of exactly the 1023 bytes left
    EXPECT_EQ(small_protocol_send(&p), 1023);
    EXPECT_EQ(link_hub_tx_used(LINK_HUB_UDP), 4095u);
    // A peer that asks faster than its answers go out: one line at once, the period's count when it ended.
    for (int i = 0; i < 1000; i++)
        EXPECT_EQ(small_protocol_send(&p), -1);
    // After 1000 more refusals, only the first "real_len,len" line has been printed so far.
    EXPECT_EQ(out.text().find("real_len,len", out.text().find("real_len,len:0 1024") + 1), std::string::npos);
    // poll_until_text runs link_write_log_ontick until the period's counted line appears or 3000
    // ms pass.
    EXPECT_TRUE(
        poll_until_text(out, "real_len,len:0 1023 (1000 frames refused)", link_write_log_ontick, 3000))
        << out.text();
}

// Threads that answer and report at the same time: every frame arrives whole, each number once.
TEST_F(SmallProtocol, ConcurrentSendersNeverInterleaveFrames)
{
    // Each thread sends 300 frames on link 2. Their data length, 10 + 37t, and fill byte t mark
    // the thread, and the thread yields and retries after any refusal.
    const int threads = 4, per_thread = 300;
    std::atomic<int> running{threads};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; t++)
        senders.emplace_back([&, t] {
            bytes data(size_t(10 + t * 37), uint8_t(t));
            link_pack_info p{};
            p.link_id = 2;
            p.cmdid = uint8_t(t);
            p.data = data.data();
            p.data_len = uint32_t(data.size());
            for (int i = 0; i < per_thread;)
                if (small_protocol_send(&p) > 0)
                    i++;
                else
                    std::this_thread::yield();
            running--;
        });
    // This thread is the TCP send thread: it drains the ring into a parser on another link. Full-ring
    // refusals are logged, many of them.
    {
        stdout_to_null quiet;
        small_link_entity *rx = use_link(1);
        uint8_t buf[512];
        // The loop runs until all senders are done and the TCP ring is empty, so frames queued
        // just before the last sender finishes are still parsed.
        while (running.load() > 0 || link_hub_tx_used(LINK_HUB_TCP) > 0) {
            uint32_t n = link_hub_tx_read(LINK_HUB_TCP, buf, sizeof(buf));
            for (uint32_t i = 0; i < n; i++)
                small_prot_parse_char(rx, buf[i]);
        }
        for (std::thread &t : senders)
            t.join();
    }
    ASSERT_EQ(handler_capture::frames.size(), size_t(threads * per_thread));
    // Frames refused by the full ring use no number: 1 to 1200, each once.
    std::set<uint32_t> seen;
    for (const received_frame &f : handler_capture::frames) {
        // Checking the data against its cmdid's length and fill shows that no frame took bytes
        // from another.
        EXPECT_EQ(f.data, bytes(size_t(10 + f.pack.cmdid * 37), f.pack.cmdid));
        EXPECT_TRUE(seen.insert(f.pack.seq).second);
    }
    // 1200 distinct numbers running from 1 to 1200 mean each number was used exactly once.
    EXPECT_EQ(*seen.begin(), 1u);
    EXPECT_EQ(*seen.rbegin(), uint32_t(threads * per_thread));
}

} // namespace
