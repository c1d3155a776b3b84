// Per-source answer budget of the discovery thread: a source address gets a burst of answers and then a
// few a second, so that a stream of datagrams (from a client, or forged with a victim's address) is not
// reflected at the rate it comes in, while other sources are answered as usual.
#pragma once

#include <cstdint>

enum {
    ONVIF_RATE_SOURCES = 64, // sources tracked at once; beyond, the one heard from longest ago is forgotten
    ONVIF_RATE_BURST = 8,    // answers a source may have in a row
    ONVIF_RATE_PER_S = 4,    // answers a second once the burst is spent
};

struct onvif_rate_source {
    uint32_t address; // IPv4, network byte order
    bool used;
    bool dropping;   // the last datagram of this source went unanswered
    int64_t credit;  // thousandths of an answer
    int64_t last_ms; // when credit was last brought up to date
};

struct onvif_rate {
    onvif_rate_source sources[ONVIF_RATE_SOURCES];
};

// Takes one answer from the budget of the address at now_ms (a monotonic clock): 1 when it may be answered,
// 0 when not. *run_start is set when this refusal starts a run of refusals for the address (one log line per
// run), else cleared. A zeroed record is an empty budget table.
int onvif_rate_take(struct onvif_rate *rate, uint32_t address, int64_t now_ms, bool *run_start);
