// 0xAA frames: the vectors packed, unpacked and checked in every version, and the header pre-check.
#include "control/aa_frame.h"
#include "control/aa_protocol.h"
#include "frame_util.h"

#include <gtest/gtest.h>

namespace
{

// One vector: the descriptor, the header fields to pack, and hex text for the payload and for the
// whole frame on the wire. The same row is checked in both directions.
struct frame_case {
    const char *name;
    const protocol_info *desc;
    link_pack_info pack; // data filled from the data column
    const char *data;
    const char *frame;
};

// Builds only the header part of a link_pack_info, with data left null and length 0. The v2 rows
// rely on the default cmd_set 0x6B, while the v0 and v1 rows pass 0. p{} zeroes every other field,
// so the unpack comparisons see defined values.
link_pack_info fields(uint8_t src, uint8_t dst, uint8_t check_type, uint8_t cmdid, uint8_t need_ack,
                      uint8_t ack, uint32_t seq, uint8_t cmd_set = 0x6B)
{
    link_pack_info p{};
    p.src_addr = src;
    p.dst_addr = dst;
    p.check_type = check_type;
    p.cmd_set = cmd_set;
    p.cmdid = cmdid;
    p.need_ack = need_ack;
    p.ack = ack;
    p.seq = seq;
    return p;
}

const frame_case cases[] = {
    {"v2 0x0D request to board", &protocol_v2, fields(44, 46, 2, 0x0D, 1, 0, 1), "",
     "AA 09 02 00 AD 01 00 2C 2E 6B 0D E7 4B"},
    {"v2 0x0D request from board", &protocol_v2, fields(46, 44, 2, 0x0D, 1, 0, 1), "",
     "AA 09 02 00 AD 01 00 2E 2C 6B 0D EF C8"},
    {"v0 check type 0", &protocol_v0, fields(0, 0, 0, 0x07, 0, 0, 0, 0), "01 02 03",
     "AA 00 00 03 55 07 01 02 03 66"},
    {"v1 check type 1", &protocol_v1, fields(0, 0, 1, 0x07, 0, 0, 0x0102, 0), "01 02",
     "AA 04 01 02 B1 02 01 07 01 02 6F"},
    {"level 10 answer", &protocol_v2, fields(46, 44, 2, 0x0D, 0, 1, 5), "0A",
     "AA 0A 02 01 17 05 00 2E 2C 6B 0D 0A 30 6E"},
    {"level 92 answer", &protocol_v2, fields(46, 44, 2, 0x0D, 0, 1, 6), "5C",
     "AA 0A 02 01 17 06 00 2E 2C 6B 0D 5C 81 8C"},
    {"app-log answer", &protocol_v2, fields(46, 44, 2, 0x14, 0, 1, 7), "00",
     "AA 0A 02 01 17 07 00 2E 2C 6B 14 00 72 16"},
    {"motion answer", &protocol_v2, fields(46, 44, 2, 0x15, 0, 1, 8), "00",
     "AA 0A 02 01 17 08 00 2E 2C 6B 15 00 AA AF"},
    {"mounting answer", &protocol_v2, fields(46, 44, 2, 0x17, 0, 1, 9), "01",
     "AA 0A 02 01 17 09 00 2E 2C 6B 17 01 88 61"},
    {"zoom in request", &protocol_v2, fields(44, 46, 2, 0x04, 1, 0, 1), "01",
     "AA 09 02 01 F3 01 00 2C 2E 6B 04 01 40 0A"},
    {"client state plain", &protocol_v2, fields(44, 46, 2, 0x47, 0, 0, 1), "00",
     "AA 08 02 01 58 01 00 2C 2E 6B 47 00 F1 CA"},
    {"0x16 forward", &protocol_v2, fields(44, 46, 2, 0x16, 0, 0, 1), "55 66 01 01 00 01 00 70 01 95 E5",
     "AA 08 02 0B 26 01 00 2C 2E 6B 16 55 66 01 01 00 01 00 70 01 95 E5 1B 53"},
};

// Pack must write exactly the expected bytes and return their count. The expected frame must then
// pass the length, data and header checks and unpack to the same fields.
TEST(AaFrame, VectorsPackUnpackAndCheck)
{
    for (const frame_case &c : cases) {
        SCOPED_TRACE(c.name);
        // hex("") gives an empty vector, so the 0x0D requests pack with no payload.
        bytes data = hex(c.data), want = hex(c.frame);
        link_pack_info in = c.pack;
        in.data = data.data();
        in.data_len = uint32_t(data.size());
        uint8_t out[AA_FRAME_MAX] = {};
        ASSERT_EQ(c.desc->pack(out, &in), want.size());
        EXPECT_EQ(bytes(out, out + want.size()), want);

        // These checks read the expected frame rather than out, so a checker is not judged only
        // against bytes its own pack produced.
        EXPECT_EQ(c.desc->get_frame_len(want.data()), want.size());
        EXPECT_EQ(c.desc->check_data(want.data()), 1);
        EXPECT_EQ(protocol_check_head(want.data()), 1);

        link_pack_info got{};
        // Values no frame carries; unpack must leave both untouched, as the last two checks
        // require.
        got.link_id = 7;
        got.prot_type = 9;
        c.desc->unpack(want.data(), &got);
        EXPECT_EQ(got.src_addr, in.src_addr);
        EXPECT_EQ(got.dst_addr, in.dst_addr);
        EXPECT_EQ(got.cmd_set, in.cmd_set);
        EXPECT_EQ(got.cmdid, in.cmdid);
        EXPECT_EQ(got.check_type, in.check_type);
        EXPECT_EQ(got.need_ack, in.need_ack);
        EXPECT_EQ(got.ack, in.ack);
        EXPECT_EQ(got.seq, in.seq);
        EXPECT_EQ(got.ver_high, 0);
        EXPECT_EQ(bytes(got.data, got.data + got.data_len), data);
        EXPECT_EQ(got.link_id, 7) << "left to the caller";
        EXPECT_EQ(got.prot_type, 9u) << "left to the caller";
    }
}

// Frame length at both ends of the one-byte length field: a data length of 0 gives 13 bytes and
// 255 gives 268, so the framing adds 13 bytes.
TEST(AaFrame, LengthsFlagsAndRefusal)
{
    bytes data(256, 0x5A);
    // need_ack is 5 so that the flag byte shows only its low bit is taken.
    link_pack_info p = fields(44, 46, 2, 0x3F, 5, 0, 3);
    p.data = data.data();
    // Sixteen spare bytes past AA_FRAME_MAX, so the 0xEE fill would reveal a write beyond the
    // largest frame.
    uint8_t out[AA_FRAME_MAX + 16];
    p.data_len = 0;
    EXPECT_EQ(v2_pack(out, &p), 13);
    EXPECT_EQ(out[1], 0x09) << "need_ack 5 sets bit 0 only, check type 2 in bits 2-4";
    p.data_len = 255;
    EXPECT_EQ(v2_pack(out, &p), 268);
    EXPECT_EQ(v2_get_frame_len(out), 268);
    EXPECT_EQ(v2_check_data(out), 1);

    // A length the one-byte field cannot carry is refused, never truncated or written past the frame.
    memset(out, 0xEE, sizeof(out));
    p.data_len = 256;
    // 256 is one more than the length byte holds. The pack returns 0, and out[0] keeping its fill
    // shows that not even the start byte was written.
    EXPECT_EQ(v2_pack(out, &p), 0);
    EXPECT_EQ(out[0], 0xEE);

    // v0 type 0: the constants whatever the content.
    bytes v0 = hex("AA 00 00 03 55 07 99 98 97 66");
    // Same header and last byte as the v0 vector but a different payload, and the check still
    // passes.
    EXPECT_EQ(v0_check_data(v0.data()), 1);
}

// Each mismatch must return 0 and print the computed and received values. The v2 frame is the good
// request with its two CRC bytes swapped, and the v1 frame has its last byte raised from 6F to 70.
TEST(AaFrame, DataCheckMismatchesAreLogged)
{
    bytes v2 = hex("AA 09 02 00 AD 01 00 2C 2E 6B 0D 4B E7"); // CRC bytes swapped
    bytes v1 = hex("AA 04 01 02 B1 02 01 07 01 02 70");
    stdout_capture cap;
    EXPECT_EQ(v2_check_data(v2.data()), 0);
    EXPECT_EQ(v1_check_data(v1.data()), 0);
    uint32_t out = 0;
    // calc_data_check refuses check type 3 with 0 and logs the type it got.
    EXPECT_EQ(calc_data_check(v2.data(), 4, 3, &out), 0);
    std::string log = cap.text();
    EXPECT_NE(log.find("v2_check_data :err calc:4be7 [e7 4b] recv:4b e7"), std::string::npos) << log;
    EXPECT_NE(log.find("v1_check_data:err calc:6f recv:70"), std::string::npos) << log;
    EXPECT_NE(log.find("check_type:3"), std::string::npos) << log;
}

// Each row breaks one thing: the start byte, the check type, a flag bit, the version or the header
// CRC. Rows noted "header CRC right" carry a valid CRC, so the refusal comes from the named field
// alone.
TEST(AaFrame, HeaderPreCheck)
{
    const struct {
        const char *head;
        int accepted;
    } rows[] = {
        {"AA 09 02 00 AD", 1}, {"AB 09 02 00 AD", 0}, // not the start byte
        {"AA 0D 02 00 00", 0},                        // check type 3
        {"AA 29 02 00 39", 0},                        // bit 5 set, header CRC right
        {"AA 09 03 00 69", 0},                        // version 3, header CRC right
        {"AA 09 12 00 41", 0},                        // version byte high nibble, header CRC right
        {"AA 09 02 00 AE", 0},                        // header CRC
        {"AA 00 00 03 55", 1}, {"AA 04 01 02 B1", 1}, {"AA 04 01 02 B2", 0},
    };
    for (const auto &r : rows) {
        bytes h = hex(r.head);
        EXPECT_EQ(protocol_check_head(h.data()), r.accepted) << r.head;
    }
    // Version 2 resolves to its descriptor and 3 resolves to null.
    EXPECT_EQ(get_protocol_by_num(2), &protocol_v2);
    EXPECT_EQ(get_protocol_by_num(3), nullptr);
}

} // namespace
