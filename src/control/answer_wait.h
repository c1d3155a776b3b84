// The requests whose answer comes later, from a tick of the housekeeping thread once the board has reported
// what they wait for: each with who asked (protocol, link, peer), so that the answer goes to its own asker
// and to no one else, whatever link had traffic meanwhile.
//
// The rule, for every kind: the answer, once it is there, goes to each asker waiting, once, in the order they
// asked. An asker that asks again before its answer came is still answered once. An asker that waited
// ANSWER_WAIT_MS (the board never answered) can no longer be answered and is dropped, as is the oldest asker
// when ANSWER_WAIT_MAX wait already; both are counted and logged, bounded.
//
// The lists are changed under the control mutex (the actions ask, the ticks answer).
#pragma once

#include <cstdint>

enum answer_kind {
    ANSWER_GIMBAL_INFO, // the 6-byte gimbal information block: small 0x0A or long 0x9D
    ANSWER_MOTION_MODE, // the board's motion mode: long 0xC7
    ANSWER_KINDS,
};

enum { ANSWER_WAIT_MAX = 8, ANSWER_WAIT_MS = 5000 };

struct answer_asker {
    uint32_t prot_type; // LINK_PROT_*
    uint8_t link_id;
    uint64_t peer; // link_pack_info::peer
};

struct answer_wait_list {
    answer_asker asker[ANSWER_WAIT_MAX]; // oldest first
    int64_t asked_ms[ANSWER_WAIT_MAX];
    uint32_t count;
};

// Notes the request of asker at now_ms. Returns the count of askers dropped to make room (0 or 1).
uint32_t answer_wait_add(answer_wait_list *l, const answer_asker &asker, int64_t now_ms);
// Drops the askers that waited ANSWER_WAIT_MS by now_ms; returns their count.
uint32_t answer_wait_expire(answer_wait_list *l, int64_t now_ms);
// Takes every asker waiting, oldest first, into out; returns their count (the list is empty after).
uint32_t answer_wait_take(answer_wait_list *l, answer_asker out[ANSWER_WAIT_MAX]);

// The camera's lists, one a kind, and their use by the actions and ticks (under the control mutex).
answer_wait_list *answer_wait_get(answer_kind kind);
// answer_wait_add on the camera's list, with the drop logged.
void answer_wait_ask(answer_kind kind, const answer_asker &asker);
// answer_wait_expire on the camera's list, with the drop logged; true when askers still wait.
bool answer_wait_pending(answer_kind kind);
// Forgets every asker (for tests).
void answer_wait_reset(void);
