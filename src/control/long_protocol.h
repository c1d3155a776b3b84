// The long protocol (55 66 AA BB) of the camera-SDK link: frame, sender and byte-wise parser with dispatch.
//
// Frame, multi-byte fields low byte first except the magic: 55 66 AA BB, control (bit 0 need_ack, bit 1
// ack, bits 2-7 zero), u32 data length n, u16 seq, cmdid, CRC-32 of bytes 0-11, n data bytes, CRC-32 of
// all bytes before it. A frame is n + 20 bytes; a received one must fit the 262144-byte receive buffer.
#pragma once

#include "control/link_entity.h"

#include <cstdint>

enum {
    LONG_PROT_HEAD_LEN = 16, // bytes before the data, head CRC included
    LONG_PROT_OVERHEAD = 20, // head and frame CRC
    // Sent frames keep 4 spare bytes in their LONG_TX_MAX buffer.
    LONG_PROT_DATA_MAX = LONG_TX_MAX - LONG_PROT_OVERHEAD - 4,
};

// Video frames: handed to main_stream_queue instead of the link's write function.
enum { LONG_PROT_VIDEO_CMD = 0x90 };

// The magic, most significant byte first on the wire.
#define SDK_LONG_PROT_HEAD_STX 0x5566AABBu

// Logs the link's name and zeroes its transmit and last received sequence; the refusals' bounded line starts
// afresh.
void long_protocol_init(void);
// The housekeeping thread's second: writes what the parser's bounded refusal line (a refused head or frame,
// with the latest one's detail) counted in a period that ended.
void long_protocol_log_ontick(void);

// What the parser of a link with a buf_size-byte buffer does from its idle state with the bytes at data: the
// length of a whole frame that it takes; minus the count of bytes that it takes and refuses (a wrong magic
// byte, a control byte with reserved bits, a length beyond its buffer, a bad head check sum, a whole frame
// whose check sum fails), after which it looks for the next frame; 0 when nothing whole begins there (no
// 0x55, or a frame that is not whole yet: long_protocol_frame_cut). A scan that takes these steps from the
// start of a stream finds the frames that the parser takes, whatever the bytes.
int long_protocol_frame_at(const uint8_t *data, uint32_t length, uint32_t buf_size);
// Whether a frame that the parser would go on reading begins at data and is not whole in its length bytes.
bool long_protocol_frame_cut(const uint8_t *data, uint32_t length, uint32_t buf_size);

// Builds the frame of pack with sequence seq into out (size bytes); returns its length, or -1 when the data
// do not fit out.
int long_protocol_pack(uint8_t *out, uint32_t size, const link_pack_info *pack, uint16_t seq);

// Sends one frame on link pack->link_id (only 0 exists) with the link's next transmit sequence, whole to the
// link's write function (command 0x90: to main_stream_queue). Returns the frame length, or -1 when refused
// (wrong link, too long, transport full, called from inside a send on the same thread); a refused frame
// uses no sequence number.
int long_protocol_send(const link_pack_info *pack);

// Drops a frame begun on the link (a new client starts clean); called by the link's parse thread.
void long_protocol_reset_parse(uint32_t index);

// Feeds one received byte to the link's parser; a complete good frame is dispatched before this returns.
void long_prot_parse_char(long_link_entity *link, uint8_t byte);
// The same for a piece of received bytes, with the same result as feeding them one by one; the data of a
// frame are copied in bulk.
void long_prot_parse_bytes(long_link_entity *link, const uint8_t *data, uint32_t length);
// long_prot_parse_char on the "tcp camera" link.
void tcp_camera_parse_char(uint8_t byte);
