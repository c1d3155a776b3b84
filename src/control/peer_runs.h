// Whose bytes a byte ring holds: runs of bytes in ring order, each with the peer it came from (a receive
// ring) or goes to (a transmit ring), so that a reader takes a request with its source and a sender an
// answer with its destination. A write for the peer of the newest run lengthens that run; one for another
// peer opens a run, while one is free. Not locked: the ring's owner serialises writers and reader.
#pragma once

#include <cstdint>

// Runs a ring may hold: a ring of 4096 bytes holds at most 409 frames of the smallest kind (10 bytes), so
// runs never give out before bytes do on the SDK links.
enum { PEER_RUNS_MAX = 512 };

struct peer_run {
    uint64_t peer;
    uint32_t bytes;
};

struct peer_runs {
    peer_run run[PEER_RUNS_MAX];
    uint32_t first; // the oldest run
    uint32_t count;
};

void peer_runs_clear(peer_runs *r);
// Whether bytes of peer can be noted now: the newest run is the peer's, or a run is free.
bool peer_runs_room(const peer_runs *r, uint64_t peer);
// Notes n bytes of peer behind those held, once peer_runs_room said there is room.
void peer_runs_add(peer_runs *r, uint64_t peer, uint32_t n);
// The oldest run's bytes, 0 when none is held; *peer its peer.
uint32_t peer_runs_head(const peer_runs *r, uint64_t *peer);
// Forgets n bytes from the front, across runs.
void peer_runs_take(peer_runs *r, uint32_t n);
