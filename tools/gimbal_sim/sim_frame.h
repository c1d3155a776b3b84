// The board simulator's own 0xAA version-2 frame code (check type 2): building frames from the board and
// finding frames in the byte stream from the camera. Only the check sums and the byte-order helpers
// are shared with the camera.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef std::vector<uint8_t> sim_bytes;

enum {
    SIM_CAMERA_ADDR = 0x2C,
    SIM_BOARD_ADDR = 0x2E,
    SIM_CMD_SET = 0x6B,
    SIM_HEAD_LEN = 11, // bytes before the data
    SIM_DATA_MAX = 255,
};

// Frame form: plain, request (need-ack) or answer (ack).
enum sim_form { SIM_PLAIN = 0, SIM_REQUEST = 1, SIM_ANSWER = 2 };

struct sim_frame {
    uint8_t ctrl; // control byte
    uint16_t seq;
    uint8_t src, dst, cmd_set, cmdid;
    sim_bytes data;
};

// A whole frame; data longer than 255 bytes is cut to 255 (callers cut their payloads before).
sim_bytes sim_build(uint8_t form, uint16_t seq, uint8_t src, uint8_t dst, uint8_t cmdid,
                    const sim_bytes &data);

// Finds frames in a byte stream. feed() appends bytes; next() takes the next event from what is buffered.
struct sim_parser {
    enum result { NEED_MORE, FRAME, BAD_HEAD, BAD_DATA, SKIPPED };
    sim_bytes buf;
    // Returns FRAME with *out filled; BAD_DATA for a frame whose CRC-16 fails (its first byte is dropped);
    // SKIPPED with *skipped bytes dropped ahead of the next 0xAA or bad head; NEED_MORE when nothing more.
    result next(sim_frame *out, size_t *skipped);
};

std::string sim_hex(const uint8_t *data, size_t n);
// Hex digits (spaces allowed) to bytes; false on a stray character or an odd count.
bool sim_parse_hex(const std::string &text, sim_bytes *out);

// A small-protocol frame turned into its answer: ack bit set, need-ack cleared, fresh CRC-16. False when
// the bytes are not one whole small-protocol frame with a good CRC.
bool sim_small_answer(const sim_bytes &frame, sim_bytes *answer);
// Splits a byte string into whole small-protocol frames by their length fields; false when it is not a
// sequence of whole frames.
bool sim_small_split(const sim_bytes &bytes, std::vector<sim_bytes> *frames);
