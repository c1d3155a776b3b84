// The discovery thread's answer budget per source address and over all, as a table of datagram sequences.
#include "onvif/onvif_rate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct datagram {
    uint32_t address;
    int64_t at_ms;
};

// 200 datagrams from the address, 1 ms apart, from the time given.
std::vector<datagram> burst(uint32_t address, int64_t from_ms)
{
    std::vector<datagram> d;
    for (int i = 0; i < 200; i++)
        d.push_back({address, from_ms + i});
    return d;
}

// count datagrams, 1 ms apart from the time given, from addresses 1..sources in turn.
std::vector<datagram> rotation(uint32_t sources, int count, int64_t from_ms)
{
    std::vector<datagram> d;
    for (int i = 0; i < count; i++)
        d.push_back({uint32_t(i) % sources + 1, from_ms + i});
    return d;
}

const uint32_t ANY = 0; // a row counts the answers to every source

TEST(DiscoveryRate, EachSourceGetsABurstThenAFewASecondAndAllTogetherNoMore)
{
    const struct {
        const char *what;
        std::vector<datagram> datagrams;
        uint32_t source; // whose answers are counted
        int answered;
        int run_starts; // refusals that start a run (one log line each)
    } rows[] = {
        {"200 in a row: the burst and what came back meanwhile", burst(1, 0), 1, ONVIF_RATE_BURST, 1},
        {"a second source is not held back by the first",
         [] {
             std::vector<datagram> d = burst(1, 0);
             d.push_back({2, 150});
             return d;
         }(),
         2, 1, 0},
        {"after two quiet seconds the burst is back, refusals start a new run",
         [] {
             std::vector<datagram> d = burst(1, 0), more = burst(1, 2200);
             d.insert(d.end(), more.begin(), more.end());
             return d;
         }(),
         1, 2 * ONVIF_RATE_BURST, 2},
        {"one every 250 ms is always answered",
         [] {
             std::vector<datagram> d;
             for (int i = 0; i < 40; i++)
                 d.push_back({1, i * 1000 / ONVIF_RATE_PER_S});
             return d;
         }(),
         1, 40, 0},
        // Beyond the sources' own budgets: 200 addresses in rotation, 1000 a second for 6 s, get the total's
        // burst and what it gains until the last datagram at 5999 ms (95.98 answers: 95).
        {"200 sources in rotation", rotation(200, 6000, 0), ANY,
         ONVIF_RATE_TOTAL_BURST + 5999 * ONVIF_RATE_TOTAL_PER_S / 1000, 1},
        // One address among 64 others gets the first answer of the burst, then an answer of the total's
        // when its turn (every 65 ms) meets one (every 62.5 ms): every 1625 ms, at 1625, 3250 and 4875 ms.
        // Its refusals are the total's, whose run another source started.
        {"a victim among 64 forged others", rotation(65, 6000, 0), 1, 1 + 5999 / 1625, 0},
        // A source pushed out of the table by 64 new ones is new again: its next datagram, which its spent
        // budget would have refused (0.37 of an answer gained since 7 ms), is answered while the total has
        // gained one since the others spent it.
        {"a source forgotten for 64 others starts afresh",
         [] {
             std::vector<datagram> d;
             for (int i = 0; i <= ONVIF_RATE_BURST; i++)
                 d.push_back({1, i});
             for (uint32_t a = 100; a < 100 + ONVIF_RATE_SOURCES; a++)
                 d.push_back({a, 10});
             d.push_back({1, 100});
             return d;
         }(),
         1, ONVIF_RATE_BURST + 1, 1},
        {"the total's burst is back after a quiet time",
         [] {
             std::vector<datagram> d = rotation(200, 1000, 0), more = rotation(200, 1000, 5000);
             d.insert(d.end(), more.begin(), more.end());
             return d;
         }(),
         // Each second of 1000 gets the burst and what the total gains until 999 ms (15.98 answers: 15).
         ANY, 2 * (ONVIF_RATE_TOTAL_BURST + 999 * ONVIF_RATE_TOTAL_PER_S / 1000), 2},
    };
    for (const auto &r : rows) {
        onvif_rate rate = {};
        int answered = 0, run_starts = 0;
        for (const datagram &d : r.datagrams) {
            bool run_start = false;
            const int ok = onvif_rate_take(&rate, d.address, d.at_ms, &run_start) == ONVIF_RATE_ANSWER;
            if (r.source == ANY || d.address == r.source) {
                answered += ok;
                run_starts += run_start;
            }
        }
        EXPECT_EQ(answered, r.answered) << r.what;
        EXPECT_EQ(run_starts, r.run_starts) << r.what;
    }
}

} // namespace
