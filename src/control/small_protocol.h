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
// Sends the forwards to the board that waited for a place and may go now (control/sdk_forward.h): after an
// answer freed one, and every 50 ms for places gone stale. Under the control mutex.
void small_protocol_forward_waiting(void);

// Logs each link's name and zeroes its transmit and last received sequence; the bounded lines of the parsers
// start afresh.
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

// What the parser of a link with a buf_size-byte buffer does from its idle state with the bytes at data: the
// length of a whole frame that it takes; minus the count of bytes that it takes and refuses (a second byte
// that is no 0x66, a control byte with reserved bits, a length beyond its buffer, a whole frame whose check
// sum fails), after which it looks for the next frame; 0 when nothing whole begins there: data[0] is no
// 0x55 (or 0x55 followed by another, which begins the frame), or a frame begins that is not whole yet
// (small_protocol_frame_cut). A scan that takes these steps from the start of a stream finds the frames that
// the parser takes, whatever the bytes.
int small_protocol_frame_at(const uint8_t *data, uint32_t length, uint32_t buf_size);
// Whether a frame that the parser would go on reading begins at data and is not whole in its length bytes.
bool small_protocol_frame_cut(const uint8_t *data, uint32_t length, uint32_t buf_size);
// The length of the frame at data when its length field and check sum hold and its bytes are all there,
// whatever its control byte; else 0. A datagram's frame that holds so but whose head the parser refuses is
// dropped whole, so that nothing inside it runs.
uint32_t small_protocol_checked_length(const uint8_t *data, uint32_t length);

// The housekeeping thread's second: writes what the parsers' bounded lines (bad check sums, commands without
// a handler, frames not forwarded) counted in a period that ended.
void small_protocol_log_ontick(void);

// Reads up to 400 bytes with the link's read function and parses them; returns the count read.
int small_protocol_poll_link(uint32_t index);
