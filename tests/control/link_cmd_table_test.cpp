/*
 * Checks the command lookup tables of the camera's control links and how requests and answers are
 * routed between links and peers. SetUp resets the link hub, the camera link and the
 * small-protocol parsers, installs the fake gimbal ops and sets the camera-state marks to
 * sentinels, so each test starts with empty rings and no recorded gimbal calls. Requests go in
 * byte by byte through a link's parser, or through a hub receive ring tagged with a peer. Answers
 * are read back from the hub transmit rings, the camera transmit ring or the recorded gimbal
 * calls. Most checks are tables of rows run under SCOPED_TRACE.
 */
#include "control/camera_state.h"
#include "control/check_sum.h"
#include "control/gimbal_action.h"
#include "control/photo_request.h"
#include "control/sdk_forward.h"
#include "control/link_cmd_table.h"
#include "control/link_hub.h"
#include "control/link_send.h"
#include "control/server.h"
#include "control/small_protocol.h"
#include "control/tcp_sdk_server.h"
#include "control/zoom_gimbal_action.h"
#include "frame_util.h"

#include <gtest/gtest.h>

namespace
{

// The test client's view of a small-protocol frame: 55 66, control, u16 length, u16 seq, cmdid, data, CRC.
struct small_frame {
    uint8_t ctrl, cmdid;
    bytes data;
};
// Accepts a buffer only when it is exactly one frame: 10 bytes of framing (magic, control, u16
// length, u16 seq, cmdid, u16 CRC) plus the length field, so a frame with 1 data byte must be 11
// bytes long. The CRC is not checked, and the data starts at offset 8.
bool parse_one(const bytes &b, small_frame *f)
{
    if (b.size() < 10 || b[0] != 0x55 || b[1] != 0x66) return false;
    size_t n = size_t(b[3] | (b[4] << 8));
    // A ring holding two answers fails here instead of yielding the first, so each test drains its
    // ring between requests.
    if (b.size() != n + 10) return false;
    f->ctrl = b[2];
    f->cmdid = b[7];
    f->data.assign(b.begin() + 8, b.begin() + 8 + long(n));
    return true;
}

class CommandTables : public ::testing::Test
{
  protected:
    // The tests assert that rings are empty and count gimbal calls, so every ring, parse state,
    // recorded call and mark left by an earlier test is cleared first.
    void SetUp() override
    {
        link_hub_init();
        tcp_camera_link_init();
        small_protocol_init();
        for (uint32_t i = 0; i < SMALL_LINK_COUNT; i++)
            small_protocol_reset_parse(i);
        small_protocol_set_gimbal_ops(&fake_gimbal);
        g_gimbal_calls.clear();
        sdk_forward_reset();
        clear_marks();
    }
    // Uninstalls the fake so it is in place only while this fixture's tests run.
    void TearDown() override { small_protocol_set_gimbal_ops(nullptr); }
    // 9 is a value that no row expects a lookup to write, so a row that expects 9 afterwards
    // proves the lookup left both marks alone. Zeroed link_active_ms likewise shows exactly which
    // link, if any, was stamped.
    static void clear_marks()
    {
        camera_state_t *s = get_camera_state();
        s->last_prot_type = 9;
        s->last_sdk_link = 9;
        for (auto &t : s->link_active_ms)
            t = 0;
    }
    // Reading consumes the ring, so a later call sees only newer answers, and an empty result
    // means nothing was queued on that channel.
    static bytes tx(uint32_t channel)
    {
        bytes out(4096);
        out.resize(link_hub_tx_read(channel, out.data(), uint32_t(out.size())));
        return out;
    }
    // Goes through the link's own byte-wise parser, so a request reaches that link's real lookup
    // and handler.
    static void feed(uint32_t link, const bytes &frame)
    {
        for (uint8_t c : frame)
            small_prot_parse_char(small_protocol_get_link(link), c);
    }
};

TEST_F(CommandTables, LookupsFindTheirRowsAndMarkTheLinkBeforeTheHandlerRuns)
{
    const struct {
        const char *name;
        link_cmd_lookup lookup;
        uint8_t cmd_set, cmdid;
        link_cmd_handler handler;
        uint32_t prot; // last_prot_type afterwards
        uint8_t link;  // last_sdk_link afterwards
        int stamped;   // the link stamped active, or -1
    } rows[] = {
        {"udp test", get_udp_ex_sdk_cmd_func, 0, 0x03, udp_ex_sdk_for_test_action, 1, 1, 1},
        {"udp 0x00 has no row", get_udp_ex_sdk_cmd_func, 0, 0x00, nullptr, 9, 9, -1},
        {"udp set must match", get_udp_ex_sdk_cmd_func, 0x6B, 0x03, nullptr, 9, 9, -1},
        {"tcp test", get_tcp_ex_sdk_cmd_func, 0, 0x03, tcp_ex_sdk_for_test_action, 1, 2, 2},
        {"tcp heartbeat", get_tcp_ex_sdk_cmd_func, 0, 0x00, tcp_ex_sdk_heartbeat_action, 1, 2, 2},
        {"tcp unknown", get_tcp_ex_sdk_cmd_func, 0, 0x70, nullptr, 9, 9, -1},
        {"uart test, any set", get_uart_ex_sdk_cmd_func, 0x42, 0xFF, uart_ex_sdk_for_test_action, 1, 0, 0},
        {"uart has no 0x03", get_uart_ex_sdk_cmd_func, 0, 0x03, nullptr, 9, 9, -1},
        {"camera-SDK stream switch", get_tcp_camera_cmd_func, 0, 0x90, tcp_camera_sdk_stream_switch_action, 0,
         9, -1},
        {"camera-SDK record status", get_tcp_camera_cmd_func, 0, 0x80,
         tcp_camera_sdk_get_record_status_action, 0, 9, -1},
        {"camera-SDK time", get_tcp_camera_cmd_func, 0, 0x91, tcp_camera_sdk_get_utc_time_info_action, 0, 9,
         -1},
        {"camera-SDK zoom", get_tcp_camera_cmd_func, 0, 0x98, tcp_camera_sdk_zoom_action, 0, 9, -1},
        {"camera-SDK relay 0xC3, the last row", get_tcp_camera_cmd_func, 0, 0xC3,
         tcp_camera_sdk_relay_c3_action, 0, 9, -1},
        {"camera-SDK without row", get_tcp_camera_cmd_func, 0, 0x95, nullptr, 9, 9, -1},
        {"udp zoom", get_udp_ex_sdk_cmd_func, 0, 0x05, udp_ex_sdk_zoom_action, 1, 1, 1},
        {"uart has no zoom", get_uart_ex_sdk_cmd_func, 0, 0x05, nullptr, 9, 9, -1},
        {"uart auto focus", get_uart_ex_sdk_cmd_func, 0x6B, 0x04, gimbal_uart_ex_sdk_auto_focus_action, 1, 0,
         0},
        {"tcp absolute zoom", get_tcp_ex_sdk_cmd_func, 0, 0x0F, tcp_ex_sdk_absolute_zoom_action, 1, 2, 2},
        {"gimbal 0x01", get_gimbal_cmd_func, 0x6B, 0x01, gimbal_action, 9, 9, -1},
        {"gimbal 0x16", get_gimbal_cmd_func, 0x6B, 0x16, gimbal_sdk_answer_action, 9, 9, -1},
        {"gimbal 0x35", get_gimbal_cmd_func, 0x6B, 0x35, gimbal_sdk_uart_sdk_data_action, 9, 9, -1},
        {"gimbal 0x22", get_gimbal_cmd_func, 0x6B, 0x22, gimbal_gps_information_action, 9, 9, -1},
        {"gimbal other set", get_gimbal_cmd_func, 0x00, 0x16, nullptr, 9, 9, -1},
    };
    // The rows show the pattern. A miss leaves both marks at 9 and stamps nothing. A hit on UART,
    // UDP or TCP sets prot 1, sets last_sdk_link to link 0, 1 or 2, and stamps that link. A
    // camera-SDK hit sets prot 0 and leaves last_sdk_link at 9. Gimbal lookups change no mark.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        clear_marks();
        // Only the lookup is called, never the handler it returns, so every mark checked below was
        // set by the lookup itself.
        EXPECT_EQ(r.lookup(r.cmd_set, r.cmdid), r.handler);
        camera_state_t *s = get_camera_state();
        EXPECT_EQ(s->last_prot_type.load(), r.prot);
        EXPECT_EQ(s->last_sdk_link.load(), r.link);
        // Exactly the stamped index must be non-zero; -1 matches no index, so every link must stay
        // at 0.
        for (int i = 0; i < LINK_ACTIVE_COUNT; i++)
            EXPECT_EQ(s->link_active_ms[i].load() != 0, i == r.stamped) << "link " << i;
    }
}

// The links carry the real lookups: a test request on each link is answered on that link only.
TEST_F(CommandTables, TestCommandsAnswerOnTheirOwnLink)
{
    stdout_capture out;
    const bytes udp_req = hex("55 66 01 01 00 07 00 03 AA"); // need-ack, 1 byte, seq 7
    bytes frame = udp_req;
    // The CRC covers all nine head and data bytes with start 0 and is appended low byte first,
    // matching the layout parse_one reads.
    uint16_t crc = crc16_table_calc(frame.data(), uint32_t(frame.size()), 0);
    frame.push_back(uint8_t(crc));
    frame.push_back(uint8_t(crc >> 8));

    // Link 1 is the UDP SDK link: its answer must appear on the UDP ring only, with no data and
    // nothing sent to the gimbal.
    feed(1, frame);
    small_frame f;
    ASSERT_TRUE(parse_one(tx(LINK_HUB_UDP), &f));
    EXPECT_EQ(f.ctrl, 2); // answer form: ack set, need-ack clear
    EXPECT_EQ(f.cmdid, 0x03);
    EXPECT_TRUE(f.data.empty());
    EXPECT_TRUE(tx(LINK_HUB_TCP).empty());
    EXPECT_TRUE(g_gimbal_calls.empty());

    // The same bytes on link 2 are answered on the TCP ring, which shows the answer follows the
    // link the request came in on.
    feed(2, frame);
    ASSERT_TRUE(parse_one(tx(LINK_HUB_TCP), &f));
    EXPECT_EQ(f.cmdid, 0x03);
    EXPECT_TRUE(tx(LINK_HUB_UDP).empty());
    EXPECT_NE(out.text().find("]neek ack, data_len:1, 1\n"), std::string::npos) << out.text();

    // UART SDK: 0xFF with the set ignored; the answer goes to the board inside 0x35.
    bytes uart = {0x55, 0x66, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF};
    crc = crc16_table_calc(uart.data(), uint32_t(uart.size()), 0);
    uart.push_back(uint8_t(crc));
    uart.push_back(uint8_t(crc >> 8));
    // The UART request is wrapped as the data of a 0x35 gimbal pack. The answer comes back as one
    // gimbal call of cmdid 0x35 with need_ack -1, whose data is a whole small frame.
    link_pack_info pack{};
    pack.cmd_set = 0x6B;
    pack.cmdid = 0x35;
    pack.data = uart.data();
    pack.data_len = uint32_t(uart.size());
    gimbal_sdk_uart_sdk_data_action(&pack);
    ASSERT_EQ(g_gimbal_calls.size(), 1u);
    EXPECT_EQ(g_gimbal_calls[0].cmdid, 0x35);
    EXPECT_EQ(g_gimbal_calls[0].need_ack, -1);
    ASSERT_TRUE(parse_one(g_gimbal_calls[0].data, &f));
    EXPECT_EQ(f.cmdid, 0xFF);
    EXPECT_EQ(f.ctrl, 2);
    // Handling the wrapped request recorded link 0 as the last SDK link.
    EXPECT_EQ(get_camera_state()->last_sdk_link.load(), 0);
    EXPECT_NE(out.text().find("]uart_ex_sdk_for_test_action neek ack, data_len:0, 0\n"), std::string::npos);
}

TEST_F(CommandTables, ReplyFollowsTheRequestsProtocolAndLink)
{
    const uint8_t data[] = {1, 2, 3};
    const struct {
        const char *name;
        uint32_t prot;
        uint8_t link;
        int udp, tcp, gimbal, camera; // frames expected there
    } rows[] = {
        {"small udp", LINK_PROT_SMALL, 1, 1, 0, 0, 0},   {"small tcp", LINK_PROT_SMALL, 2, 0, 1, 0, 0},
        {"small uart", LINK_PROT_SMALL, 0, 0, 0, 1, 0},  {"small link 3", LINK_PROT_SMALL, 3, 0, 0, 0, 0},
        {"gimbal link", LINK_PROT_AA_V2, 1, 0, 0, 0, 0}, {"long", LINK_PROT_LONG, 0, 0, 0, 0, 1},
    };
    stdout_to_null quiet;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        g_gimbal_calls.clear();
        link_pack_info req{};
        req.prot_type = r.prot;
        req.link_id = r.link;
        req.cmdid = 0x21;
        req.need_ack = 1;
        int ret = sdk_send_reply(&req, data, sizeof(data));
        // A positive return means a frame went somewhere. Link 3 and the AA_V2 protocol route to
        // nothing, so they must return 0 or less.
        EXPECT_EQ(ret > 0, r.udp + r.tcp + r.gimbal + r.camera > 0);
        bytes u = tx(LINK_HUB_UDP), t = tx(LINK_HUB_TCP), c(4096);
        c.resize(tcp_camera_tx_read(0, c.data(), uint32_t(c.size())));
        // Picks the one place the row expects a small frame: the UDP ring, the TCP ring or the
        // data of the first gimbal call.
        bytes got = r.udp                                 ? u
                    : r.tcp                               ? t
                    : r.gimbal && !g_gimbal_calls.empty() ? g_gimbal_calls[0].data
                                                          : bytes();
        EXPECT_EQ(u.empty(), !r.udp);
        EXPECT_EQ(t.empty(), !r.tcp);
        EXPECT_EQ(g_gimbal_calls.size(), size_t(r.gimbal));
        // The camera-SDK answer: a long frame in answer form in the server's transmit ring.
        EXPECT_EQ(c.size(), r.camera ? sizeof(data) + 20 : 0u);
        if (r.camera) {
            EXPECT_EQ(bytes(c.begin(), c.begin() + 5), bytes({0x55, 0x66, 0xAA, 0xBB, 2}));
            EXPECT_EQ(c[11], 0x21);
        }
        // Only the long row and the rows that route nowhere skip this, since they carry no small
        // frame to parse.
        if (r.udp + r.tcp + r.gimbal == 0) continue;
        small_frame f;
        ASSERT_TRUE(parse_one(got, &f));
        EXPECT_EQ(f.ctrl, 2);
        EXPECT_EQ(f.cmdid, 0x21);
        EXPECT_EQ(f.data, bytes(data, data + 3));
    }
}

// Each answer goes to the peer that asked, on the links with several: requests of two UDP senders and of a
// TCP client, answered as they come, each carry their sender in the transmit ring. The board's answer to a
// forwarded frame goes unchanged to the peer whose forward it answers, whichever link forwarded last; one
// that answers none goes nowhere.
TEST_F(CommandTables, AnswersGoToThePeerThatAsked)
{
    stdout_to_null quiet;
    // Three distinct peer tags, two for UDP senders and one for the TCP client. The test compares
    // them only as whole values.
    const uint64_t u1 = (uint64_t(1) << 48) | (uint64_t(0x7F000001) << 16) | 5000,
                   u2 = (uint64_t(1) << 48) | (uint64_t(0x7F000002) << 16) | 5000, t1 = uint64_t(7) << 16;
    // Each request is parsed and answered before the next is written, because polling goes on
    // until the ring is drained.
    auto ask = [](uint32_t channel, uint32_t link, uint64_t peer, const bytes &frame) {
        ASSERT_EQ(link_hub_rx_write_from(channel, frame.data(), uint32_t(frame.size()), peer), frame.size());
        while (link_hub_rx_used(channel) > 0)
            small_protocol_poll_link(link);
    };
    // Reads one peer's run of the transmit ring and reports that peer, so each call yields one
    // answer even when several are queued.
    auto answered = [](uint32_t channel, uint64_t *peer) {
        bytes out(4096);
        out.resize(link_hub_tx_read_to(channel, out.data(), uint32_t(out.size()), peer));
        return out;
    };
    const bytes test = hex("55 66 01 00 00 01 00 03 16 D3");
    small_frame f;
    ask(LINK_HUB_UDP, 1, u1, test);
    ask(LINK_HUB_UDP, 1, u2, test);
    ask(LINK_HUB_TCP, 2, t1, test);
    ask(LINK_HUB_UDP, 1, u1, test);
    uint64_t peer = 0;
    // The UDP answers come out in request order, u1, u2, u1. The two u1 answers stay separate
    // because u2's answer lies between them.
    for (uint64_t want : {u1, u2, u1}) {
        ASSERT_TRUE(parse_one(answered(LINK_HUB_UDP, &peer), &f));
        EXPECT_EQ(f.cmdid, 0x03);
        EXPECT_EQ(peer, want);
    }
    ASSERT_TRUE(parse_one(answered(LINK_HUB_TCP, &peer), &f));
    EXPECT_EQ(peer, t1);

    // Forwards of a command without handler: 0x70 seq 5 from u1, seq 6 from u2, seq 5 from the TCP client.
    auto unknown = [](uint16_t seq) {
        link_pack_info p{};
        p.cmdid = 0x70;
        p.need_ack = 1;
        bytes out(16);
        out.resize(size_t(small_protocol_pack(out.data(), uint32_t(out.size()), &p, seq)));
        return out;
    };
    ask(LINK_HUB_UDP, 1, u1, unknown(5));
    ask(LINK_HUB_UDP, 1, u2, unknown(6));
    ask(LINK_HUB_TCP, 2, t1, unknown(5));
    ASSERT_EQ(g_gimbal_calls.size(), 3u);
    const struct {
        uint16_t seq;
        uint32_t channel; // where the answer goes, or LINK_HUB_CHANNELS for nowhere
        uint64_t peer;
    } rows[] = {
        {6, LINK_HUB_UDP, u2}, {5, LINK_HUB_UDP, u1}, {5, LINK_HUB_TCP, t1}, {5, LINK_HUB_CHANNELS, 0}};
    // Answers arrive in a different order from the forwards. Seq 6 finds u2. The first seq 5 finds
    // u1 on UDP even though the TCP forward came later, and the second finds t1. A third seq 5
    // finds no forward left and goes nowhere.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.seq);
        bytes answer = unknown(r.seq);
        answer[2] = 2; // the board's answer form; the key stays the command id and sequence number
        link_pack_info pack{};
        pack.cmd_set = 0x6B;
        pack.cmdid = 0x16;
        pack.data = answer.data();
        pack.data_len = uint32_t(answer.size());
        gimbal_sdk_answer_action(&pack);
        const bytes u = answered(LINK_HUB_UDP, &peer);
        // The board's answer is passed on byte for byte, or not at all.
        EXPECT_EQ(u, r.channel == LINK_HUB_UDP ? answer : bytes());
        if (r.channel == LINK_HUB_UDP) {
            EXPECT_EQ(peer, r.peer);
        }
        const bytes t = answered(LINK_HUB_TCP, &peer);
        EXPECT_EQ(t, r.channel == LINK_HUB_TCP ? answer : bytes());
        if (r.channel == LINK_HUB_TCP) {
            EXPECT_EQ(peer, r.peer);
        }
    }
}

TEST_F(CommandTables, GimbalActionLogsShortFramesWithoutReadingPastThem)
{
    stdout_capture out;
    const uint8_t one = 7;
    link_pack_info pack{};
    pack.data = &one;
    pack.data_len = 1;
    // Only the single byte `one` backs pack.data, and the expected log line shows that byte, 7.
    gimbal_action(&pack);
    EXPECT_NE(out.text().find("]len 1:7 0\n"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("]gimbal_action\n"), std::string::npos);
}

TEST_F(CommandTables, OversizeSendsAreRefusedWhole)
{
    stdout_to_null quiet;
    std::vector<uint8_t> big(65536 + 3);
    // A length beyond 16 bits must not wrap to a short frame of the first bytes.
    EXPECT_EQ(udp_ex_sdk_send_ack(0x03, big.data(), uint32_t(big.size())), -1);
    EXPECT_TRUE(tx(LINK_HUB_UDP).empty());
    EXPECT_EQ(tcp_ex_sdk_send_cmd(0x03, big.data(), 65536 + 10, 1), -1);
    EXPECT_TRUE(tx(LINK_HUB_TCP).empty());
}

// The servers attach their client records when they start; a keep-alive that arrives before (here no server
// runs) marks nothing and answers nothing.
TEST_F(CommandTables, KeepAliveBeforeItsServerStartedIsIgnored)
{
    stdout_to_null quiet;
    const struct {
        const char *name;
        link_entity *link;
        uint8_t cmdid;
    } rows[] = {
        {"TCP heartbeat 0x00", &small_protocol_get_link(2)->link, 0x00},
        {"camera-SDK record status 0x80", &long_protocol_get_link(0)->link, 0x80},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The handler is taken from the link record's own lookup, the same one the parser would
        // use.
        link_cmd_handler handler = r.link->get_cmd_func(0, r.cmdid);
        ASSERT_NE(handler, nullptr);
        const uint8_t data = 0;
        EXPECT_EQ(link_call_handler(r.link, handler, r.cmdid, 0, 1, &data, 0), 0);
        EXPECT_TRUE(tx(LINK_HUB_TCP).empty());
        EXPECT_EQ(tcp_camera_tx_used(0), 0u);
    }
}

TEST(SdkSwap, ReversesTheBytes)
{
    // 0x1234 becomes 0x3412. Applying the swap twice gives back the input.
    EXPECT_EQ(sdk_swap16(0x1234), 0x3412);
    EXPECT_EQ(sdk_swap32(0x5566AABBu), 0xBBAA6655u);
    EXPECT_EQ(sdk_swap32(sdk_swap32(0x01020304u)), 0x01020304u);
}

} // namespace
