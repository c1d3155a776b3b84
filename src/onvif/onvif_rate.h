// Answer budget of the discovery thread: a source address gets a burst of answers and then a few a second,
// so that a stream of datagrams (from a client, or forged with a victim's address) is not reflected at the
// rate it comes in, while other sources are answered as usual. All sources together share a budget of
// their own as well, a few times what a network of cameras and clients asks: the answers that a flood draws
// stay bounded whatever source addresses it carries (many of them, or one mixed among many).
#pragma once

#include <cstdint>

enum {
    ONVIF_RATE_SOURCES = 64, // sources tracked at once; beyond, the one heard from longest ago is forgotten
    ONVIF_RATE_BURST = 8,    // answers a source may have in a row
    ONVIF_RATE_PER_S = 4,    // answers a second once the burst is spent
    ONVIF_RATE_TOTAL_BURST = 32, // answers to all sources in a row
    ONVIF_RATE_TOTAL_PER_S = 16, // answers to all sources a second once that burst is spent
};

// A token bucket: credit in thousandths of an answer.
struct onvif_rate_bucket {
    bool used;
    bool dropping;   // in a run of refusals, which ends when the credit is whole again
    int64_t credit;  // thousandths of an answer
    int64_t last_ms; // when credit was last brought up to date
};

struct onvif_rate_source {
    uint32_t address; // IPv4, network byte order
    onvif_rate_bucket bucket;
};

struct onvif_rate {
    onvif_rate_source sources[ONVIF_RATE_SOURCES];
    onvif_rate_bucket total;
};

// What onvif_rate_take decided.
enum { ONVIF_RATE_ANSWER = 1, ONVIF_RATE_SOURCE_SPENT = 0, ONVIF_RATE_TOTAL_SPENT = -1 };

// Takes one answer from the budget of the address and from the total at now_ms (a monotonic clock):
// ONVIF_RATE_ANSWER when it may be answered, else which budget is spent (the source's is looked at first;
// a refused datagram takes from neither). *run_start is set when this refusal starts a run of refusals by
// that budget (one log line per run), else cleared. A zeroed record is an empty budget table.
int onvif_rate_take(struct onvif_rate *rate, uint32_t address, int64_t now_ms, bool *run_start);
