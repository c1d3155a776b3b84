// The 0xAA link driver: turns the gimbal port's byte stream into link_pack_info records for the gimbal
// command handlers, and outgoing records into frames on the port.
//
// Receiving is a step run every 2 ms by the gimbal-link thread; each link parses with its own descriptor
// (the gimbal link: version 2). Sending may come from any thread: the link's send lock covers the sequence
// number, the pack buffer and the write, so frames of different threads never mix on the line.
#pragma once

#include "control/link_entity.h"

#include <cstdint>

enum {
    AA_CAMERA_ADDR = 0x2C, // 44
    AA_GIMBAL_ADDR = 0x2E, // 46
    AA_READ_MAX = 128,     // bytes read per receive step
};

// Once per process: resets each 0xAA link's sequences and receive state, then enables the send and receive
// paths (which do nothing before).
void protocol_init(void);
// Nothing to undo: the links are process-wide and stay usable until the process ends.
void protocol_uninit(void);

// Sends the record on the 0xAA link of its link_id with the link's next sequence number, stored in
// pack->seq. Returns the frame length, or -1 when nothing was sent: not initialised, no such link, data
// longer than one frame carries (255 bytes; logged), unknown descriptor (logged), or the port took less
// than the whole frame. A frame not sent uses no sequence number.
int protocol_send(link_pack_info *pack);

// One receive step on every 0xAA link.
void protocol_run_unpack(void);
// One receive step on a link: reads up to 128 bytes, then dispatches every whole frame with a good check.
// Records reach handlers zero-initialised but for the frame's fields, with the link's id and protocol kind.
void run_unpack_item(aa_link_entity *link);

// Header pre-check of the 5 bytes at frame: 1 when they can start a frame, else 0.
int protocol_check_head(const uint8_t *frame);

void unpack_buffer_init(unpack_buffer *b, uint8_t *storage, uint16_t size);
uint16_t unpack_buffer_free(const unpack_buffer *b);
uint16_t unpack_buffer_used(const unpack_buffer *b);
uint8_t *unpack_buffer_head(const unpack_buffer *b);
// Appends min(n, free) bytes; returns the count appended.
uint16_t unpack_buffer_append(unpack_buffer *b, const uint8_t *bytes, uint16_t n);
// Empties the buffer (both positions 0).
void unpack_buffer_reset(unpack_buffer *b);
// Copies min(n, used) unread bytes to dest and consumes them; returns the count.
uint16_t unpack_buffer_take(unpack_buffer *b, uint8_t *dest, uint16_t n);
// Moves the unread bytes to the start of the storage.
void unpack_buffer_compact(unpack_buffer *b);
