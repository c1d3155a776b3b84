// The codec against frames that node-mavlink built: check sums, wire layouts, truncation and the parser's
// recovery from bad input.
#include "mavlink/mavlink_codec.h"
#include "mavlink/mavlink_msgs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

// Turns whitespace-separated hex words into bytes, so a frame can be written as it is printed;
// every word is read base 16 and cut to its low byte.
static std::vector<uint8_t> hex(const std::string &text)
{
    std::vector<uint8_t> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        out.push_back(uint8_t(std::stoul(word, nullptr, 16)));
    return out;
}

static std::vector<uint8_t> zeros(size_t n)
{
    return std::vector<uint8_t>(n, 0);
}

// Takes `a` by value so the result can be built in place and returned without changing the
// caller's vector.
static std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every message that a byte stream yields, and the parser's negative results.
struct parsed {
    std::vector<mavlink_message_t> msgs;
    std::vector<int> errors;
};

// Feeds the stream one byte at a time into the given parser, so a test can hand in a parser whose
// state it set up itself.
static parsed parse_all(const std::vector<uint8_t> &bytes, mavlink_parser *p)
{
    parsed out;
    mavlink_message_t m{};
    for (uint8_t b : bytes)
        for (int r = parse_byte(p, b, &m); r != 0; r = parse_again(p, &m)) {
            if (r == 1) out.msgs.push_back(m);
            if (r < 0) out.errors.push_back(r);
        }
    return out;
}

static parsed parse_all(const std::vector<uint8_t> &bytes)
{
    // A zero-initialised parser, so each stream starts with no leftover state.
    mavlink_parser p{};
    return parse_all(bytes, &p);
}

TEST(MavlinkCrc, CheckValueAndExtras)
{
    const char *check = "123456789";
    // "123456789" is the usual check input for a 16-bit CRC, so this pins the algorithm on its
    // own, before any extra byte or frame is involved.
    EXPECT_EQ(mavlink_crc_calculate(reinterpret_cast<const uint8_t *>(check), 9), 0x6F91);
    const struct {
        uint32_t id;
        int extra, len, base_len;
    } rows[] = {{0, 50, 9, 9},        {20, 214, 20, 20},    {21, 159, 2, 2},    {22, 220, 25, 25},
                {23, 168, 23, 23},    {75, 158, 35, 35},    {76, 152, 33, 33},  {77, 143, 10, 3},
                {259, 92, 237, 235},  {260, 146, 14, 5},    {261, 179, 61, 27}, {262, 12, 23, 18},
                {263, 133, 255, 255}, {269, 109, 215, 213}, {270, 59, 20, 19}};
    for (const auto &r : rows) {
        // Each row ties an id to its extra byte and its descriptor widths; for some rows
        // `base_len` is smaller than `len`.
        EXPECT_EQ(crc_extra(r.id), r.extra) << r.id;
        const mavlink_msg_desc *d = mavlink_msg_find(r.id);
        ASSERT_NE(d, nullptr) << r.id;
        EXPECT_EQ(d->len, r.len) << r.id;
        EXPECT_EQ(d->base_len, r.base_len) << r.id;
        // The field table adds up to the payload width: no field missing or doubled.
        uint8_t payload[256] = {};
        uint8_t record[512];
        memset(record, 0xA5, sizeof record);
        EXPECT_EQ(mavlink_pack(d, record, payload), r.len);
        size_t set = 0;
        for (uint8_t b : payload)
            set += b == 0xA5;
        EXPECT_EQ(set, size_t(r.len)) << r.id;
    }
    // Unknown ids give -1. Id 76 plus 65536 must also fail, which shows the lookup compares the
    // whole id and not just its low 16 bits.
    EXPECT_EQ(crc_extra(332), -1);
    EXPECT_EQ(crc_extra(76 + (1 << 16)), -1);
}

// Golden frames built by node-mavlink 2.3.0.
static const char *kHeartbeatCamera = "fd 09 00 00 00 01 64 00 00 00 ff ff 00 00 1e 08 00 04 03 e6 14";
static const char *kHeartbeatPx4 = "fd 09 00 00 00 07 01 00 00 00 00 00 00 00 02 0c 81 04 03 8e 34";
static const char *kParamValue =
    "fd 19 00 00 00 01 64 16 00 00 01 00 00 00 01 00 00 00 73 79 73 69 64 00 00 00 00 "
    "00 00 00 00 00 00 00 01 04 ba";
static const char *kCommandAck = "fd 0a 00 00 00 01 64 4d 00 00 d0 07 00 00 00 00 00 00 ff be 45 c0";

static std::vector<uint8_t> command_long_512()
{
    return cat(cat(hex("fd 20 00 00 02 ff be 4c 00 00 00 80 81 43"), zeros(24)), hex("00 02 01 64 e2 ad"));
}

static std::vector<uint8_t> command_long_531()
{
    return cat(cat(hex("fd 20 00 00 03 ff be 4c 00 00 00 00 00 40 00 00 48 42"), zeros(20)),
               hex("13 02 01 64 df f8"));
}

// Packs `rec` into a zeroed payload and frames it with the descriptor's full `len`, so any
// trimming of the payload comes from `finalize`.
template <typename T>
static std::vector<uint8_t> build(uint32_t id, const T &rec, uint8_t sys, uint8_t comp, uint8_t seq)
{
    const mavlink_msg_desc *d = mavlink_msg_find(id);
    uint8_t payload[MAVLINK_MAX_PAYLOAD_LEN] = {};
    mavlink_pack(d, &rec, payload);
    uint8_t frame[MAVLINK_MAX_FRAME_LEN];
    int n = finalize(frame, id, payload, d->len, sys, comp, seq);
    // A negative `finalize` result gives an empty vector, so a failed build fails the comparison
    // instead of reading past the frame.
    return std::vector<uint8_t>(frame, frame + (n > 0 ? n : 0));
}

TEST(MavlinkCodec, SerialisesTheGoldenFrames)
{
    mavlink_heartbeat_t hb{0xFFFF, 30, 8, 0, 4, 3};
    EXPECT_EQ(build(MAVLINK_MSG_ID_HEARTBEAT, hb, 1, 100, 0), hex(kHeartbeatCamera));
    mavlink_heartbeat_t px4{0, 2, 12, 0x81, 4, 3};
    EXPECT_EQ(build(MAVLINK_MSG_ID_HEARTBEAT, px4, 7, 1, 0), hex(kHeartbeatPx4));

    mavlink_param_value_t pv{};
    // The float field is filled with the bit pattern of integer 1 through `memcpy`, not with the
    // value 1.0f, so its four bytes match the golden frame.
    const uint32_t bytewise = 1;
    memcpy(&pv.param_value, &bytewise, 4);
    pv.param_count = 1;
    strcpy(pv.param_id, "sysid");
    pv.param_type = 1;
    EXPECT_EQ(build(MAVLINK_MSG_ID_PARAM_VALUE, pv, 1, 100, 0), hex(kParamValue));

    mavlink_command_ack_t ack{2000, 0, 0, 0, 255, 190};
    EXPECT_EQ(build(MAVLINK_MSG_ID_COMMAND_ACK, ack, 1, 100, 0), hex(kCommandAck));

    mavlink_command_long_t cl{};
    cl.param2 = 2;
    cl.param3 = 3;
    cl.command = 2000;
    EXPECT_EQ(build(MAVLINK_MSG_ID_COMMAND_LONG, cl, 255, 190, 0),
              cat(cat(hex("fd 1e 00 00 00 ff be 4c 00 00 00 00 00 00 00 00 00 40 00 00 40 40"), zeros(16)),
                  hex("d0 07 86 b2")));
    // Clears every field so nothing from the previous record ends up in this frame.
    cl = {};
    cl.param1 = 259;
    cl.command = 512;
    cl.target_system = 1;
    cl.target_component = 100;
    EXPECT_EQ(build(MAVLINK_MSG_ID_COMMAND_LONG, cl, 255, 190, 2), command_long_512());
    mavlink_param_request_list_t prl{1, 100};
    EXPECT_EQ(build(MAVLINK_MSG_ID_PARAM_REQUEST_LIST, prl, 255, 190, 1),
              hex("fd 02 00 00 01 ff be 15 00 00 01 64 98 96"));
}

TEST(MavlinkCodec, SerialiserKeepsOneByteOfAnAllZeroPayload)
{
    // Both payload bytes are zero, yet the frame keeps one. The expected size is 13: 10 header
    // bytes, 1 payload byte and 2 check bytes. Byte 1 holds that length, and the parser still
    // accepts the frame.
    mavlink_param_request_list_t prl{0, 0};
    std::vector<uint8_t> f = build(MAVLINK_MSG_ID_PARAM_REQUEST_LIST, prl, 1, 100, 0);
    ASSERT_EQ(f.size(), 13u);
    EXPECT_EQ(f[1], 1);
    EXPECT_EQ(parse_all(f).msgs.size(), 1u);
    uint8_t out[MAVLINK_MAX_FRAME_LEN];
    // `finalize` rejects an id with no descriptor before writing anything, so it is safe to pass
    // `out` as both source and destination here.
    EXPECT_EQ(finalize(out, 332, out, 1, 1, 100, 0), -1);
}

TEST(MavlinkCodec, ParsesTheGoldenFramesInOneStream)
{
    // Stray bytes before the first frame; the parser must skip them and still find all five
    // frames.
    std::vector<uint8_t> stream = hex("00 11 55");
    for (const std::vector<uint8_t> &f :
         {hex(kHeartbeatPx4), command_long_512(), command_long_531(), hex(kParamValue), hex(kCommandAck)})
        stream = cat(stream, f);
    parsed r = parse_all(stream);
    ASSERT_EQ(r.msgs.size(), 5u);

    mavlink_heartbeat_t hb{};
    mavlink_unpack(mavlink_msg_find(0), r.msgs[0].payload, &hb);
    EXPECT_EQ(r.msgs[0].sysid, 7);
    EXPECT_EQ(r.msgs[0].compid, 1);
    EXPECT_EQ(hb.autopilot, 12);
    EXPECT_EQ(hb.base_mode, 0x81);

    mavlink_command_long_t cl{};
    mavlink_unpack(mavlink_msg_find(76), r.msgs[1].payload, &cl);
    EXPECT_EQ(r.msgs[1].seq, 2);
    EXPECT_EQ(cl.command, 512);
    EXPECT_EQ(cl.param1, 259.0f);
    EXPECT_EQ(cl.target_system, 1);
    EXPECT_EQ(cl.target_component, 100);
    // `cl` is reused. The second COMMAND_LONG overwrites every field checked below, so none of its
    // values come from the first one.
    mavlink_unpack(mavlink_msg_find(76), r.msgs[2].payload, &cl);
    EXPECT_EQ(cl.command, 531);
    EXPECT_EQ(cl.param1, 2.0f);
    EXPECT_EQ(cl.param2, 50.0f);

    mavlink_command_ack_t ack{};
    mavlink_unpack(mavlink_msg_find(77), r.msgs[4].payload, &ack);
    EXPECT_EQ(ack.command, 2000);
    EXPECT_EQ(ack.target_system, 255);
    EXPECT_EQ(ack.target_component, 190);
}

TEST(MavlinkCodec, TruncatedPayloadReadsAsZeros)
{
    // The 30-byte COMMAND_LONG: target ids and confirmation were cut and come back as 0.
    std::vector<uint8_t> f =
        cat(cat(hex("fd 1e 00 00 00 ff be 4c 00 00 00 00 00 00 00 00 00 40 00 00 40 40"), zeros(16)),
            hex("d0 07 86 b2"));
    mavlink_parser p{};
    memset(p.buf, 0x55, sizeof p.buf); // stale bytes of an earlier frame must not leak in
    parsed r = parse_all(f, &p);
    ASSERT_EQ(r.msgs.size(), 1u);
    EXPECT_EQ(r.msgs[0].len, 30);
    mavlink_command_long_t cl{};
    // Set to a nonzero value first, so the later check proves `unpack` writes 0 for a truncated
    // field rather than leaving it alone.
    cl.target_system = 9;
    mavlink_unpack(mavlink_msg_find(76), r.msgs[0].payload, &cl);
    EXPECT_EQ(cl.command, 2000);
    EXPECT_EQ(cl.param3, 3.0f);
    EXPECT_EQ(cl.target_system, 0);
    EXPECT_EQ(cl.confirmation, 0);
}

// A v2 frame with a new check sum after its header was changed.
static std::vector<uint8_t> recrc(std::vector<uint8_t> f, uint8_t extra)
{
    // The check sum covers byte 1 through byte 9+len and then the message's extra byte; it is
    // stored low byte first right after the payload. For a heartbeat, `f[1]` is 9: the sum covers
    // bytes 1 to 18 and lands in bytes 19 and 20, the last two of a 21-byte frame.
    uint16_t crc = mavlink_crc_accumulate(extra, mavlink_crc_calculate(f.data() + 1, 9 + f[1]));
    f[10 + f[1]] = uint8_t(crc);
    f[11 + f[1]] = uint8_t(crc >> 8);
    return f;
}

// A frame that is valid but for a message the codec does not know.
static std::vector<uint8_t> with_id(std::vector<uint8_t> f, uint32_t id, uint8_t extra)
{
    // Writes the id into bytes 7 to 9, low byte first, then recomputes the check sum so only the
    // id is wrong.
    f[7] = uint8_t(id);
    f[8] = uint8_t(id >> 8);
    f[9] = uint8_t(id >> 16);
    return recrc(f, extra);
}

TEST(MavlinkCodec, BadInputCostsOnlyItsOwnFrame)
{
    const std::vector<uint8_t> good = hex(kHeartbeatPx4);
    std::vector<uint8_t> bad_crc = good;
    // Flips one bit of the last check byte, so the frame is intact except for its check sum.
    bad_crc.back() ^= 0x01;
    std::vector<uint8_t> bad_flags = good;
    // An incompat-flags value the parser does not accept. The check sum is recomputed with the
    // heartbeat extra (50) so the flags are the only fault.
    bad_flags[2] = 0x02;
    bad_flags = recrc(bad_flags, 50);
    std::vector<uint8_t> signed_frame = good;
    // A signed frame is followed by its 13 signature bytes. Filling them with the start byte shows
    // the parser skips the signature by its length and does not treat those bytes as new frames.
    signed_frame[2] = MAVLINK_IFLAG_SIGNED;
    signed_frame =
        cat(recrc(signed_frame, 50), std::vector<uint8_t>(13, 0xFD)); // signature bytes are not start bytes
    // A frame whose last check byte is a start byte: the next frame starts there.
    std::vector<uint8_t> cut_by_frame(good.begin(), good.end() - 1);
    std::vector<uint8_t> v1 = hex("fe 09 00 07 01 00 00 00 00 00 02 0c 81 04 03");
    // A v1 check sum covers the 5 header bytes after the start byte plus the 9 payload bytes, then
    // the extra byte.
    uint16_t crc = mavlink_crc_accumulate(50, mavlink_crc_calculate(v1.data() + 1, 5 + 9));
    v1 = cat(v1, {uint8_t(crc), uint8_t(crc >> 8)});

    const struct {
        const char *name;
        std::vector<uint8_t> before;
        int error;
    } cases[] = {
        {"bad crc", bad_crc, MAVLINK_PARSE_BAD_CRC},
        {"unknown incompat flag", bad_flags, MAVLINK_PARSE_BAD_FLAGS},
        {"id 332 (low byte 76)", with_id(good, 332, 0), MAVLINK_PARSE_UNKNOWN_ID},
        {"frame cut by the next start", cut_by_frame, MAVLINK_PARSE_BAD_CRC},
        {"signed frame", signed_frame, 0},
        {"v1 frame", v1, 0},
    };
    for (const auto &c : cases) {
        parsed r = parse_all(cat(c.before, good));
        // A faulty frame costs only itself, leaving the good frame. A frame without a fault yields
        // its own message as well.
        const size_t expect = c.error ? 1 : 2;
        EXPECT_EQ(r.msgs.size(), expect) << c.name;
        if (c.error) {
            ASSERT_EQ(r.errors.size(), 1u) << c.name;
            EXPECT_EQ(r.errors[0], c.error) << c.name;
        } else {
            EXPECT_TRUE(r.errors.empty()) << c.name;
        }
        // Every message kept must be the good heartbeat, so bad bytes never come out as a stray
        // message.
        for (const mavlink_message_t &m : r.msgs) {
            EXPECT_EQ(m.msgid, 0u) << c.name;
            EXPECT_EQ(m.sysid, 7) << c.name;
        }
    }
}

// A head whose length swallows the frames behind it costs only its own bytes: they are searched again once
// it fails, or at once when its message is unknown.
TEST(MavlinkCodec, FramesBehindABadLengthAreAllFound)
{
    const std::vector<uint8_t> good = hex(kHeartbeatPx4);
    std::vector<uint8_t> many;
    // Each copy is 21 bytes, so 40 copies give 840 bytes, far more than a 255-byte payload claim
    // plus header and check sum.
    for (int i = 0; i < 20; i++)
        many = cat(many, good);
    const struct {
        const char *name;
        std::vector<uint8_t> head;
        int error;
    } cases[] = {
        {"PARAM_REQUEST_LIST, 255 bytes", hex("fd ff 00 00 01 ff be 15 00 00"), MAVLINK_PARSE_BAD_CRC},
        {"unknown id 5566, 255 bytes", hex("fd ff 00 00 01 ff be be 15 00"), MAVLINK_PARSE_UNKNOWN_ID},
        {"v1 heartbeat, 255 bytes", hex("fe ff 00 01 ff 00"), MAVLINK_PARSE_BAD_CRC},
        {"v2 start byte alone", hex("fd"), MAVLINK_PARSE_BAD_FLAGS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Enough frames behind the head that a 255-byte claim ends among them.
        parsed r = parse_all(cat(c.head, cat(many, many)));
        EXPECT_EQ(r.msgs.size(), 40u);
        ASSERT_FALSE(r.errors.empty());
        // Only the first error belongs to the head; more may follow while the parser searches the
        // swallowed bytes again.
        EXPECT_EQ(r.errors[0], c.error);
    }
}

TEST(MavlinkCodec, LongerPayloadThanTheMessageIsIgnoredBeyondIt)
{
    // A HEARTBEAT of 12 payload bytes (a newer sender's extension): the frame counts, the extra bytes do not.
    std::vector<uint8_t> f = hex("fd 0c 00 00 05 07 01 00 00 00 00 00 00 00 02 0c 81 04 03 aa bb cc");
    // The check sum covers every byte after the start byte, all 12 payload bytes included, so the
    // frame is valid at its longer length.
    uint16_t crc = mavlink_crc_accumulate(50, mavlink_crc_calculate(f.data() + 1, f.size() - 1));
    f = cat(f, {uint8_t(crc), uint8_t(crc >> 8)});
    parsed r = parse_all(f);
    ASSERT_EQ(r.msgs.size(), 1u);
    mavlink_heartbeat_t hb{};
    mavlink_unpack(mavlink_msg_find(0), r.msgs[0].payload, &hb);
    // The first 9 bytes decode as a normal heartbeat, and the three extra bytes change none of its
    // fields.
    EXPECT_EQ(hb.mavlink_version, 3);
    EXPECT_EQ(hb.type, 2);
}
