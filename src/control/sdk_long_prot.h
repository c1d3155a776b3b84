// The legacy long frame: a 14-byte head with a 16-bit data length, the data and a closing CRC-32. It shares
// its magic 55 66 AA BB with the live long protocol but not its layout, so the two never mix.
//
//   0-3   55 66 AA BB
//   4     bit 0 need_ack, bit 1 ack
//   5-6   data_len n (low byte first)
//   7-8   seq (low 16 bits of the process-wide counter)
//   9     cmdid
//   10-13 head_crc32: CRC-32 (start 0) of bytes 0-9, low byte first
//   14..  n data bytes
//   last  CRC-32 (start 0) of everything before it, low byte first
//
// The data of command 0x84 carries its 16-bit numbers most significant byte first.
#pragma once

#include <cstdint>

enum {
    SDK_LONG_PROT_HEAD_LEN = 14,
    SDK_LONG_PROT_OVERHEAD = 18,  // a frame is data_len + 18 bytes
    SDK_LONG_PROT_DATA_MAX = 256, // the most data the control thread takes in one frame
    SDK_LONG_PROT_FRAME_MAX = SDK_LONG_PROT_DATA_MAX + SDK_LONG_PROT_OVERHEAD,
    SDK_LONG_PROT_ENCODE_PARAM_LEN = 9, // the data of 0x83 answers and 0x84 requests
};

extern const uint8_t SDK_LONG_PROT_HEAD_STX[4];

// The head as it travels, decoded.
struct sdk_long_prot_pack {
    uint8_t need_ack;
    uint8_t ack;
    uint16_t data_len;
    uint16_t seq;
    uint8_t cmdid;
    uint32_t head_crc32;
};

// What a frame asks for, in native numbers.
struct control_param {
    uint8_t cmdid;
    uint8_t record_switch;
    uint8_t media_channel;
    uint8_t stream_format;
    uint16_t width;
    uint16_t height;
    uint16_t bitrate; // kbit/s
    uint8_t frame_rate;
};

// Writes a frame of data_len bytes into out (out_size bytes) with the next sequence number; the frame's
// length, or -1 when out is too small. The first frame of the process carries sequence 0; the counter is
// shared by every thread.
int link_entity_sdk_long_prot_pack(const uint8_t *data, uint16_t data_len, uint8_t cmdid, uint8_t need_ack,
                                   uint8_t ack, uint8_t *out, uint32_t out_size);

// Checks one whole frame that starts at buf[0] and fills out; in this order: -2 length 14 or less, -6 not
// the magic, -5 head CRC wrong, -3 length not the frame's (n + 18) or too little data for the command, -4
// data CRC wrong (cmdid already stored), 1 a good frame. On -2, -6, -5 and -3 out stays unchanged.
int link_entity_sdk_long_prot_unpack(const uint8_t *buf, uint32_t length, control_param *out);

// Finds frames in a byte stream that may arrive in any pieces: resynchronises on the magic, waits for the
// whole frame, and drops a head whose CRC is wrong or whose data_len exceeds 256, going on one byte later.
struct sdk_long_prot_assembler {
    uint8_t frame[SDK_LONG_PROT_FRAME_MAX];
    uint32_t have;
};
// Called for each whole frame; answers 1 when it took the frame, anything else makes the assembler look
// for a frame that starts one byte later.
typedef int (*sdk_long_prot_frame_fn)(const uint8_t *frame, uint32_t length);
void sdk_long_prot_assembler_reset(sdk_long_prot_assembler *a);
void sdk_long_prot_assembler_feed(sdk_long_prot_assembler *a, const uint8_t *data, uint32_t length,
                                  sdk_long_prot_frame_fn on_frame);
