// Small-protocol frames that no UDP or TCP handler takes go whole to the gimbal board (gimbal command 0x16),
// and the board answers each with a whole small-protocol frame (command 0x16 back): the forwards in flight,
// each with the link and peer that sent it, so that an answer goes back to the peer whose frame it answers
// and to no one else. An answer is known by the command id and sequence number of the frame it answers (the
// board answers a forwarded frame in answer form, with its command id and sequence number); two forwards of
// the same key are answered in the order they went.
//
// Forwards are bounded per source address (link_peer_address, the same on UDP and TCP, whatever the port or
// connection) and in all: a source that floods the board with commands takes only its share of the places,
// the others keep theirs. A forward that finds its source's share taken waits in a short queue of its source
// and goes as soon as a place frees (an answer, or a place gone stale); one that finds the queue full, or
// waits SDK_FORWARD_QUEUE_WAIT_MS, is refused (never sent to the board).
//
// A forward without an answer for SDK_FORWARD_STALE_MS gives its place up and never matches an answer again;
// its key is kept until SDK_FORWARD_LATE_MS after it went, so that its late answer is dropped rather than
// handed to a newer forward of the same key. Refusals, answers to no forward and late answers are counted and
// logged once a period with the count.
//
// The table is changed under the control mutex (the parse threads forward, the gimbal-link thread answers,
// the housekeeping thread sends what waits).
#pragma once

#include <cstdint>

enum {
    SDK_FORWARD_MAX = 32,
    SDK_FORWARD_PER_SOURCE = 8,
    SDK_FORWARD_STALE_MS = 1000,
    SDK_FORWARD_LATE_MS = 3 * SDK_FORWARD_STALE_MS, // an answer later than this after its forward never comes
    SDK_FORWARD_QUEUE_PER_SOURCE = 16,
    SDK_FORWARD_QUEUE_MAX = 64,
    SDK_FORWARD_QUEUE_WAIT_MS = 2 * SDK_FORWARD_STALE_MS, // a forward waits this long for a place at most
    SDK_FORWARD_FRAME_MAX = 255,                          // the data of one gimbal frame
};

enum { SDK_FORWARD_SEND = 0, SDK_FORWARD_QUEUED = 1, SDK_FORWARD_REFUSED = -1 };

// Notes the forward of frame (a whole small-protocol frame of length bytes) from link (1 UDP, 2 TCP) and
// peer at now_ms: SDK_FORWARD_SEND when it may go to the board now, SDK_FORWARD_QUEUED when it waits for a
// place (sdk_forward_next gives it), SDK_FORWARD_REFUSED when its source's queue is full (logged, bounded).
int sdk_forward_note(uint8_t link, uint64_t peer, const uint8_t *frame, uint32_t length, int64_t now_ms);
// The oldest waiting forward that may go to the board now, noted as sent: 1 with its frame (at most
// SDK_FORWARD_FRAME_MAX bytes into frame), length, link and peer; 0 when none may go.
int sdk_forward_next(int64_t now_ms, uint8_t *frame, uint32_t *length, uint8_t *link, uint64_t *peer);
// Forgets the forward of frame noted from link and peer (its send to the board failed: no answer comes).
void sdk_forward_cancel(uint8_t link, uint64_t peer, const uint8_t *frame);
// The forward that a board answer (data of gimbal command 0x16, length bytes) answers, taken from the table:
// 0 with its link and peer; -1 when there is none, it went stale, or the answer is no whole small-protocol
// frame (dropped, and logged bounded).
int sdk_forward_answer(const uint8_t *answer, uint32_t length, int64_t now_ms, uint8_t *link, uint64_t *peer);
// The forwards whose keys are kept (waiting for their answer, or stale and not yet forgotten), and the ones
// queued (for tests).
uint32_t sdk_forward_count(void);
uint32_t sdk_forward_queued(void);
// Forgets every forward and the counts of the log lines (for tests).
void sdk_forward_reset(void);
// The housekeeping thread's second: writes the counts of refusals and dropped answers of a period that ended.
void sdk_forward_log_ontick(void);
