/*
 * Builds and checks the frames of three protocol versions that share a five-byte head: start byte,
 * a flag byte (need_ack bit 0, ack bit 1, check type bits 2-4, ver_high bits 5-7), the version
 * number, the data length and a one-byte head check. Each version adds its own fields after that
 * head: v1 a little-endian sequence number and command id, v2 also source, destination and command
 * set. Then come the data and a one- or two-byte data check computed over head and data. The
 * protocol_info records bundle each version's length, check, pack and unpack functions, and
 * get_protocol_by_num picks one by version number.
 */
#include "control/aa_frame.h"

#include "control/check_sum.h"
#include "core/byte_order.h"
#include "core/log.h"

#include <cstring>

// Both tables are indexed by the check type of flag bits 2-4; types 0 and 1 are alike for head and
// data, but type 2 is a CRC8 over the head and a CRC16 over head and data.
static const check_func head_check_table[AA_CHECK_TYPE_MAX + 1] = {head_check_const, check_sum8, check_crc8};
static const check_func data_check_table[AA_CHECK_TYPE_MAX + 1] = {data_check_const, check_sum8, check_crc16};

int calc_head_check(const uint8_t *data, uint16_t length, uint8_t check_type, uint32_t *out)
{
    // check_type indexes the table directly, so callers keep it at most AA_CHECK_TYPE_MAX, as
    // pack_head does by clamping.
    return head_check_table[check_type](data, length, out);
}

int calc_data_check(const uint8_t *data, uint32_t length, uint8_t check_type, uint32_t *out)
{
    if (check_type > AA_CHECK_TYPE_MAX) {
        // An out-of-range type gives 0, which compare_data_check reads as an unknown check.
        LOG_ERR("check_type:%u\n", check_type);
        return 0;
    }
    return data_check_table[check_type](data, length, out);
}

static uint8_t frame_check_type(const uint8_t *frame)
{
    return (frame[1] >> 2) & 0x07;
}

static uint16_t frame_len(const uint8_t *frame, uint16_t head_len)
{
    // Check types 0 and 1 add one check byte, all others two: a v2 frame with 10 data bytes and
    // check type 2 is AA_V2_HEAD_LEN + 10 + 2 bytes long.
    return uint16_t(head_len + frame[3] + (frame_check_type(frame) <= 1 ? 1 : 2));
}

uint16_t v0_get_frame_len(const uint8_t *frame)
{
    return frame_len(frame, AA_V0_HEAD_LEN);
}
uint16_t v1_get_frame_len(const uint8_t *frame)
{
    return frame_len(frame, AA_V1_HEAD_LEN);
}
uint16_t v2_get_frame_len(const uint8_t *frame)
{
    return frame_len(frame, AA_V2_HEAD_LEN);
}

// Recomputes the data check over head and data; returns the check length (0: unknown check type) with the
// computed and the received value (two bytes low byte first).
static int compare_data_check(const uint8_t *frame, uint16_t head_len, uint32_t *calc, uint32_t *recv)
{
    // The data check covers the frame from its start byte through its last data byte; the received
    // check follows directly after.
    uint32_t covered = uint32_t(head_len) + frame[3];
    *calc = 0;
    int n = calc_data_check(frame, covered, frame_check_type(frame), calc);
    *recv = n == 1 ? frame[covered] : n == 2 ? uint32_t(get_le16(frame + covered)) : 0;
    return n;
}

int v0_check_data(const uint8_t *frame)
{
    uint32_t calc, recv;
    return compare_data_check(frame, AA_V0_HEAD_LEN, &calc, &recv) > 0 && calc == recv;
}

int v1_check_data(const uint8_t *frame)
{
    uint32_t calc, recv;
    int n = compare_data_check(frame, AA_V1_HEAD_LEN, &calc, &recv);
    if (n > 0 && calc == recv) return 1;
    // Only a one-byte check's mismatch is logged; a two-byte mismatch returns 0 without a line.
    if (n == 1) LOG_ERR("v1_check_data:err calc:%x recv:%x\n", calc, recv);
    return 0;
}

int v2_check_data(const uint8_t *frame)
{
    uint32_t calc, recv;
    int n = compare_data_check(frame, AA_V2_HEAD_LEN, &calc, &recv);
    if (n == 0) LOG_ERR("check_data_len:%u\n", unsigned(n));
    // 1 only for a known check type whose computed and received values match.
    if (n == 0 || calc == recv) return n > 0;
    if (n == 2)
        LOG_ERR("v2_check_data :err calc:%x [%x %x] recv:%x %x\n", calc, calc & 0xFF, (calc >> 8) & 0xFF,
                recv & 0xFF, recv >> 8);
    return 0;
}

// Bytes 0-4; the caller has checked data_len.
static void pack_head(uint8_t *out, const link_pack_info *pack, uint8_t version)
{
    uint8_t check_type = pack->check_type & 0x07;
    out[0] = AA_FRAME_HEAD;
    out[1] =
        uint8_t((pack->need_ack ? 1 : 0) | (pack->ack ? 2 : 0) | (check_type << 2) | (pack->ver_high << 5));
    out[2] = version;
    out[3] = uint8_t(pack->data_len);
    uint32_t check = 0;
    // Clamped because check_type has three bits (0 to 7) while the head table has only
    // AA_CHECK_TYPE_MAX + 1 entries.
    calc_head_check(out, 4, check_type <= AA_CHECK_TYPE_MAX ? check_type : uint8_t(AA_CHECK_TYPE_MAX), &check);
    out[4] = uint8_t(check);
}

// Data and data check behind a head of head_len bytes; returns the frame length.
static uint16_t pack_tail(uint8_t *out, const link_pack_info *pack, uint16_t head_len)
{
    uint32_t n = pack->data_len;
    if (n > 0) memcpy(out + head_len, pack->data, n);
    uint32_t check = 0;
    // The type is not clamped here: calc_data_check refuses an out-of-range type itself.
    int check_len = calc_data_check(out, head_len + n, pack->check_type & 0x07, &check);
    out[head_len + n] = uint8_t(check);
    // A two-byte check is written low byte first, the order get_le16 reads back in
    // compare_data_check.
    if (check_len == 2) out[head_len + n + 1] = uint8_t(check >> 8);
    return uint16_t(head_len + n + check_len);
}

static void put_seq(uint8_t *out, uint32_t seq)
{
    // Only the low 16 bits of seq fit, little-endian at bytes 5-6.
    put_le16(out + 5, uint16_t(seq));
}

uint16_t v0_pack(uint8_t *out, const link_pack_info *pack)
{
    // Oversized data packs nothing: 0 is returned before out is written.
    if (pack->data_len > GIMBAL_DATA_MAX) return 0;
    pack_head(out, pack, 0);
    out[5] = pack->cmdid;
    return pack_tail(out, pack, AA_V0_HEAD_LEN);
}

uint16_t v1_pack(uint8_t *out, const link_pack_info *pack)
{
    if (pack->data_len > GIMBAL_DATA_MAX) return 0;
    pack_head(out, pack, 1);
    put_seq(out, pack->seq);
    out[7] = pack->cmdid;
    return pack_tail(out, pack, AA_V1_HEAD_LEN);
}

uint16_t v2_pack(uint8_t *out, const link_pack_info *pack)
{
    if (pack->data_len > GIMBAL_DATA_MAX) return 0;
    pack_head(out, pack, 2);
    put_seq(out, pack->seq);
    out[7] = pack->src_addr;
    out[8] = pack->dst_addr;
    out[9] = pack->cmd_set;
    out[10] = pack->cmdid;
    return pack_tail(out, pack, AA_V2_HEAD_LEN);
}

// The fields of the common head.
static void unpack_head(const uint8_t *frame, link_pack_info *pack)
{
    pack->ver_high = frame[1] >> 5;
    pack->check_type = frame_check_type(frame);
    pack->ack = (frame[1] >> 1) & 1;
    pack->need_ack = frame[1] & 1;
    pack->data_len = frame[3];
}

void v0_unpack(const uint8_t *frame, link_pack_info *pack)
{
    unpack_head(frame, pack);
    pack->cmdid = frame[5];
    // data points into frame and is no copy, so frame must stay valid while pack is used; the
    // fields v0 lacks are zeroed.
    pack->data = frame + AA_V0_HEAD_LEN;
    pack->src_addr = pack->dst_addr = pack->cmd_set = 0;
    pack->seq = 0;
}

void v1_unpack(const uint8_t *frame, link_pack_info *pack)
{
    unpack_head(frame, pack);
    pack->seq = get_le16(frame + 5);
    pack->cmdid = frame[7];
    pack->data = frame + AA_V1_HEAD_LEN;
    pack->src_addr = pack->dst_addr = pack->cmd_set = 0;
}

void v2_unpack(const uint8_t *frame, link_pack_info *pack)
{
    unpack_head(frame, pack);
    pack->seq = get_le16(frame + 5);
    pack->src_addr = frame[7];
    pack->dst_addr = frame[8];
    pack->cmd_set = frame[9];
    pack->cmdid = frame[10];
    pack->data = frame + AA_V2_HEAD_LEN;
}

// Each id is the version byte the matching pack function writes at byte 2, and what
// get_protocol_by_num looks for.
const protocol_info protocol_v0 = {"protocol_v0", 0, v0_get_frame_len, v0_check_data, v0_pack, v0_unpack};
const protocol_info protocol_v1 = {"protocol_v1", 1, v1_get_frame_len, v1_check_data, v1_pack, v1_unpack};
const protocol_info protocol_v2 = {"protocol_v2", 2, v2_get_frame_len, v2_check_data, v2_pack, v2_unpack};

static const protocol_info *const protocol_list[] = {&protocol_v0, &protocol_v1, &protocol_v2};

const protocol_info *get_protocol_by_num(uint32_t id)
{
    // A linear search over the three records; an id none of them has gives nullptr.
    for (const protocol_info *p : protocol_list)
        if (p->id == id) return p;
    return nullptr;
}
