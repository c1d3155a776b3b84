// A small MAVLink 2 codec: the X.25 check sum (CRC-16/MCRF4XX) with each message's CRC_EXTRA, a byte-wise
// parser of v2 frames (and v1 frames on receive), and a serialiser of unsigned v2 frames with payload
// truncation. It knows only the messages of mavlink_msgs.h; frames of other messages are dropped at their
// header. After any dropped frame the bytes behind its start byte are searched again, so bad input costs
// only its own bytes.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    MAVLINK_STX_V2 = 0xFD,
    MAVLINK_STX_V1 = 0xFE,
    MAVLINK_V2_HEADER_LEN = 10, // start byte to the last message id byte
    MAVLINK_V1_HEADER_LEN = 6,
    MAVLINK_SIGNATURE_LEN = 13,
    MAVLINK_MAX_PAYLOAD_LEN = 255,
    MAVLINK_MAX_FRAME_LEN =
        MAVLINK_V2_HEADER_LEN + MAVLINK_MAX_PAYLOAD_LEN + 2 + MAVLINK_SIGNATURE_LEN, // 280
    MAVLINK_IFLAG_SIGNED = 0x01,
};

// CRC-16/MCRF4XX ("X.25" in MAVLink): init 0xFFFF, reflected poly 0x1021, no final xor.
uint16_t mavlink_crc_accumulate(uint8_t byte, uint16_t crc);
uint16_t mavlink_crc_calculate(const uint8_t *data, size_t len);

// The CRC_EXTRA of a known message id, or -1.
int crc_extra(uint32_t msgid);

// A received message: the payload zero-filled to its full width (truncated payloads read as zeros).
struct mavlink_message_t {
    uint8_t sysid;
    uint8_t compid;
    uint8_t seq;
    uint32_t msgid; // 24 bits
    uint8_t len;    // payload bytes as received
    uint8_t payload[MAVLINK_MAX_PAYLOAD_LEN];
};

// Results of parse_byte besides a complete message (1) and "more bytes needed" (0).
enum {
    MAVLINK_PARSE_BAD_CRC = -1,
    MAVLINK_PARSE_UNKNOWN_ID = -2,
    MAVLINK_PARSE_BAD_FLAGS = -3, // incompatibility flags this codec does not know
};

// One parser per byte stream; zero-initialised it searches for a start byte.
struct mavlink_parser {
    uint8_t buf[MAVLINK_MAX_FRAME_LEN];
    uint16_t have; // bytes of the current frame so far; 0 while searching
    uint16_t need; // bytes of the whole frame once the length byte (and flags) are known; else 0
    // Bytes still to be examined, in order: those behind the start byte of a dropped frame, then what was
    // fed meanwhile.
    uint8_t again[2 * MAVLINK_MAX_FRAME_LEN];
    uint16_t again_at, again_len;
};

// Feeds one byte, then examines held bytes until one gives a result: 1 with *out filled when a valid frame
// of a known message is complete, a negative MAVLINK_PARSE_* when a frame is dropped, 0 when no held byte
// is left. Held bytes may give more results: call parse_again after each byte until it returns 0. The
// signature of a signed frame is skipped unverified (signing is never set up here).
int parse_byte(mavlink_parser *p, uint8_t byte, mavlink_message_t *out);
// The next result of the held bytes, as parse_byte gives them; 0 when none is left.
int parse_again(mavlink_parser *p, mavlink_message_t *out);

// Builds an unsigned v2 frame of a known message into out (at least MAVLINK_MAX_FRAME_LEN bytes): trailing
// zero bytes of the payload are cut (at least one byte stays). The frame length, or -1 for an unknown id or
// a payload longer than 255 bytes.
int finalize(uint8_t *out, uint32_t msgid, const uint8_t *payload, size_t len, uint8_t sysid, uint8_t compid,
             uint8_t seq);
