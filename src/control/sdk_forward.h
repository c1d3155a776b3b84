// Small-protocol frames that no UDP or TCP handler takes go whole to the gimbal board (gimbal command 0x16),
// and the board answers each with a whole small-protocol frame (command 0x16 back): the forwards in flight,
// each with the link and peer that sent it, so that an answer goes back to the peer whose frame it answers
// and to no one else. An answer is known by the command id and sequence number of the frame it answers (the
// board answers a forwarded frame in answer form, with its command id and sequence number); two forwards of
// the same key are answered in the order they went.
//
// Forwards are bounded per source (link_peer_source) and in all: a source that floods the board with
// commands takes only its share of the places, the others keep theirs. A forward without an answer for
// SDK_FORWARD_STALE_MS gives its place to a new one; the rest are refused (never sent to the board). An
// answer that matches no forward is dropped. Both are counted and logged once a period with the count.
//
// The table is changed under the control mutex (the parse threads forward, the gimbal-link thread answers).
#pragma once

#include <cstdint>

enum { SDK_FORWARD_MAX = 32, SDK_FORWARD_PER_SOURCE = 8, SDK_FORWARD_STALE_MS = 1000 };

// Notes the forward of frame (a whole small-protocol frame of length bytes) from link (1 UDP, 2 TCP) and
// peer at now_ms: 0 when it may go to the board, -1 when it is refused (its source holds its share of
// places, or every place is held, by forwards that are not stale). The refusal is logged, bounded.
int sdk_forward_note(uint8_t link, uint64_t peer, const uint8_t *frame, uint32_t length, int64_t now_ms);
// Forgets the latest forward noted from link and peer (its send to the board failed).
void sdk_forward_cancel(uint8_t link, uint64_t peer);
// The forward that a board answer (data of gimbal command 0x16, length bytes) answers, taken from the table:
// 0 with its link and peer; -1 when there is none, or the answer is no whole small-protocol frame (dropped,
// and logged bounded).
int sdk_forward_answer(const uint8_t *answer, uint32_t length, int64_t now_ms, uint8_t *link, uint64_t *peer);
// The forwards in flight now (for tests).
uint32_t sdk_forward_count(void);
// Forgets every forward and the counts of the log lines (for tests).
void sdk_forward_reset(void);
// The housekeeping thread's second: writes the counts of refusals and stray answers of a period that ended.
void sdk_forward_log_ontick(void);
