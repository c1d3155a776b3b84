// Answer budget of the discovery thread: a source address gets a burst of answers and then a few a second,
// so that a stream of datagrams (from a client, or forged with a victim's address) is not reflected at the
// rate it comes in. All sources together share a budget of their own as well, a few times what a network
// of cameras and clients asks: the answers that a flood draws stay bounded whatever source addresses it
// carries (many of them, or one mixed among many). Inside that total each source has its share: the last
// answers of the total are kept for sources that ask no more than their own rate, so that addresses which
// ask faster (a few, or one) take what is above that reserve and leave an ordinary client its answers.
#pragma once

#include <cstdint>

enum {
    ONVIF_RATE_SOURCES = 64, // sources tracked at once; beyond, the one heard from longest ago is forgotten
    ONVIF_RATE_BURST = 8,    // answers a source may have in a row
    ONVIF_RATE_PER_S = 4,    // answers a second once the burst is spent
    ONVIF_RATE_TOTAL_BURST = 32, // answers to all sources in a row
    ONVIF_RATE_TOTAL_PER_S = 16, // answers to all sources a second once that burst is spent
    // Answers of the total that only a source within its share may take: one that asks (answered or not)
    // no more than its own burst and rate.
    ONVIF_RATE_RESERVE = 8,
};

// A token bucket: credit in thousandths of an answer.
struct onvif_rate_bucket {
    bool used;
    int64_t credit;  // thousandths of an answer
    int64_t last_ms; // when credit was last brought up to date
};

struct onvif_rate_source {
    uint32_t address;          // IPv4, network byte order
    onvif_rate_bucket answers; // the answers it may have
    onvif_rate_bucket asks;    // the same budget taken by every datagram: spent when it asks beyond its share
};

struct onvif_rate {
    onvif_rate_source sources[ONVIF_RATE_SOURCES];
    onvif_rate_bucket total;
};

// What onvif_rate_take decided.
enum { ONVIF_RATE_ANSWER = 1, ONVIF_RATE_SOURCE_SPENT = 0, ONVIF_RATE_TOTAL_SPENT = -1 };

// Takes one answer from the budget of the address and from the total at now_ms (a monotonic clock):
// ONVIF_RATE_ANSWER when it may be answered, else which budget is spent (the source's is looked at first;
// the total counts as spent for a source beyond its share while no more than the reserve is left). A
// refused datagram takes from neither. A zeroed record is an empty budget table.
int onvif_rate_take(struct onvif_rate *rate, uint32_t address, int64_t now_ms);
