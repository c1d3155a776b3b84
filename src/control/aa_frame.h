// The 0xAA frame family of the gimbal serial link: versions 0, 1 and 2 as protocol_info descriptors.
//
// Head common to all versions: AA, control (bit 0 need_ack, bit 1 ack, bits 2-4 check type 0..2, bits 5-7
// ver_high, always 0), version (low nibble), data length n, header check over bytes 0-3. Then by version:
// v0 cmdid; v1 seq (u16 LE), cmdid; v2 seq (u16 LE), src, dst, cmd_set, cmdid. The data follow, then the
// data check over everything before it (one byte, or CRC-16 low byte first with check type 2).
// Check types: 0 constants 0x55/0x66, 1 8-bit sums, 2 CRC-8/MAXIM-DOW head and CRC-16/XMODEM data.
#pragma once

#include "control/link_entity.h"

#include <cstdint>

enum {
    AA_FRAME_HEAD = 0xAA,
    AA_HEAD_LEN = 5,    // the common head with its check byte
    AA_V0_HEAD_LEN = 6, // bytes before the data
    AA_V1_HEAD_LEN = 8,
    AA_V2_HEAD_LEN = 11,
    AA_CHECK_TYPE_MAX = 2,
    AA_FRAME_MAX = AA_V2_HEAD_LEN + GIMBAL_DATA_MAX + 2, // 268: the longest frame the camera sends
};

extern const protocol_info protocol_v0;
extern const protocol_info protocol_v1;
extern const protocol_info protocol_v2;

// The descriptor with that id (0, 1, 2), or none.
const protocol_info *get_protocol_by_num(uint32_t id);

// The header check of the check type (0..2) over length bytes into *out; returns its check length.
int calc_head_check(const uint8_t *data, uint16_t length, uint8_t check_type, uint32_t *out);
// The data check of the check type over length bytes into *out; returns its check length, or 0 with an
// error line for a check type above 2.
int calc_data_check(const uint8_t *data, uint32_t length, uint8_t check_type, uint32_t *out);

// The descriptors' operations. get_frame_len reads only bytes 1 and 3. check_data answers 1 when the data
// check matches. pack answers the frame length, or 0 (nothing written) for data longer than 255 bytes, which
// the one-byte length cannot carry. unpack fills the frame's fields; link_id and prot_type stay as they were.
uint16_t v0_get_frame_len(const uint8_t *frame);
uint16_t v1_get_frame_len(const uint8_t *frame);
uint16_t v2_get_frame_len(const uint8_t *frame);
int v0_check_data(const uint8_t *frame);
int v1_check_data(const uint8_t *frame);
int v2_check_data(const uint8_t *frame);
uint16_t v0_pack(uint8_t *out, const link_pack_info *pack);
uint16_t v1_pack(uint8_t *out, const link_pack_info *pack);
uint16_t v2_pack(uint8_t *out, const link_pack_info *pack);
void v0_unpack(const uint8_t *frame, link_pack_info *pack);
void v1_unpack(const uint8_t *frame, link_pack_info *pack);
void v2_unpack(const uint8_t *frame, link_pack_info *pack);
