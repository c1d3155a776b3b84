// The small protocol (55 66) of the SDK links: frame, sender, byte-wise parser with dispatch, and the poll
// step of the UDP and TCP parse threads.
//
// Frame, multi-byte fields low byte first: 55 66, control (bit 0 need_ack, bit 1 ack, bits 2-7 zero),
// u16 data length n, u16 seq, cmdid, n data bytes, CRC-16/XMODEM over all bytes before it. A frame is
// n + 10 bytes. Links: 0 UART SDK (tunnelled through the gimbal as gimbal command 0x35), 1 UDP, 2 TCP.
#pragma once

#include "control/link_entity.h"

#include <cstdint>

enum {
    SMALL_PROT_HEAD_LEN = 8,  // bytes before the data
    SMALL_PROT_OVERHEAD = 10, // head and CRC
    SMALL_PROT_DATA_MAX = SMALL_TX_MAX - SMALL_PROT_OVERHEAD,
    // A UART SDK frame and a forwarded frame must fit the data of one gimbal frame.
    SMALL_PROT_GIMBAL_DATA_MAX = GIMBAL_DATA_MAX - SMALL_PROT_OVERHEAD,
    GIMBAL_CMD_SET = 0x6B,
    GIMBAL_CMD_SDK_FORWARD = 0x16,
    GIMBAL_CMD_UART_SDK = 0x35,
};

// How the small protocol reaches the gimbal: gimbal_send_cmd and gimbal_send_ack of the gimbal link, set
// once at start-up by the module that owns them. Without them, frames for the gimbal are logged and dropped.
struct small_protocol_gimbal_ops {
    int (*send_cmd)(uint8_t cmd_set, uint8_t cmdid, const uint8_t *data, uint32_t length, uint8_t need_ack);
    int (*send_ack)(uint8_t cmd_set, uint8_t cmdid, const uint8_t *data, uint32_t length);
};
void small_protocol_set_gimbal_ops(const small_protocol_gimbal_ops *ops);

// Logs each link's name and zeroes its transmit and last received sequence.
void small_protocol_init(void);
// Parser state, status and count of accepted frames of that link to 0.
void small_protocol_reset_parse(uint32_t index);

// Builds the frame of pack with sequence seq into out (size bytes); returns its length, or -1 when the data
// do not fit out or the 16-bit length field.
int small_protocol_pack(uint8_t *out, uint32_t size, const link_pack_info *pack, uint16_t seq);

// Sends one frame on the link named by pack->link_id with the link's next transmit sequence (pack->seq is
// not used). Returns the frame length, or -1 when refused (wrong link, too long, transport full); a refused
// frame uses no sequence number.
int small_protocol_send(const link_pack_info *pack);

// Feeds one received byte to the link's parser; a complete good frame is dispatched to its handler (or,
// without one, forwarded to the gimbal from links 1 and 2) before this returns.
void small_prot_parse_char(small_link_entity *link, uint8_t byte);
// The same for a piece of received bytes, with the same result as feeding them one by one; the data of a
// frame are copied in bulk.
void small_prot_parse_bytes(small_link_entity *link, const uint8_t *data, uint32_t length);

// What starts at data, judged as the parser of a link with a buf_size-byte buffer would: the length of a
// whole frame that it would take; minus the length of a whole frame that it would refuse (a control byte or
// length that it refuses under a good check sum, or a good head under a bad one), whose data must never be
// parsed as frames of their own; 0 when no whole frame starts there (no magic, or a length beyond length).
int small_protocol_frame_at(const uint8_t *data, uint32_t length, uint32_t buf_size);

// True when a frame head starts at data (its magic and length field) whose frame would end beyond length.
bool small_protocol_head_cut(const uint8_t *data, uint32_t length);

// Reads up to 400 bytes with the link's read function and parses them; returns the count read.
int small_protocol_poll_link(uint32_t index);
