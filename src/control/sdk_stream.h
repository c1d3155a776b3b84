// The live video path to the camera-SDK client and the long-protocol send functions of the actions.
//
// Each encoder pack of the main stream goes out as one long-protocol command 0x90 behind a 6-byte
// stream_head_info; long_protocol_send puts such frames into main_stream_queue, which the camera-SDK send
// thread drains. main_stream_deliver_pack is the one hand-off of the main-stream reader: it feeds both
// the RTSP queue and, while the client has the stream on, the SDK stream.
#pragma once

#include <cstdint>

enum {
    STREAM_HEAD_LEN = 6,
    STREAM_BUF_LEN = 358400,                            // head and data of one video piece
    STREAM_DATA_MAX = STREAM_BUF_LEN - STREAM_HEAD_LEN, // data bytes behind one head
    SDK_STREAM_PIECE_LEN = 20480,                       // piece size of sdk_stream_send
    SDK_STREAM_CMD = 0x90,
};

// Little-endian on the wire: u32 frame number, u8 piece count, u8 piece index (from 0).
struct stream_head_info {
    uint32_t frame_num;
    uint8_t count;
    uint8_t index;
};

// Long-protocol command (need_ack from the caller, ack 0) and answer (need_ack 0, ack 1), check type 3.
// Results as long_protocol_send.
int tcp_camera_send_cmd(uint8_t link_index, uint8_t cmdid, const uint8_t *data, uint32_t length,
                        uint8_t need_ack);
int tcp_camera_send_ack(uint8_t link_index, uint8_t cmdid, const uint8_t *data, uint32_t length);

// Writes the head and then the data into out (room for STREAM_BUF_LEN). Returns the bytes written, or
// -1 with "too large fram:%u" (logged and sent to the app log) when the data do not fit behind the head.
int insert_stream_head_info(uint8_t *out, uint32_t frame_num, uint8_t count, uint8_t index,
                            const uint8_t *data, uint32_t length);

// One pack as one 0x90 piece {frame number, 1, 0}; the first pack after a switch-on request goes out as
// an answer. A pack with length + 6 above 358399 is refused with "len:%u".
void sdk_stream_send_ex(const uint8_t *data, uint32_t length);
// One frame in pieces of 20480 bytes, all with the same frame number.
void sdk_stream_send(const uint8_t *data, uint32_t length);
void sdk_stream_send_test(void);

// Called by the main-stream reader for every encoder pack, in order.
void main_stream_deliver_pack(const uint8_t *data, uint32_t length);
