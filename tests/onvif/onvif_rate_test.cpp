// The discovery thread's answer budget per source address, as a table of datagram sequences.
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

TEST(DiscoveryRate, EachSourceGetsABurstThenAFewASecond)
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
        {"a source forgotten for many others starts afresh",
         [] {
             std::vector<datagram> d = burst(1, 0);
             for (uint32_t a = 100; a < 100 + ONVIF_RATE_SOURCES; a++)
                 d.push_back({a, 300});
             d.push_back({1, 301});
             return d;
         }(),
         1, ONVIF_RATE_BURST + 1, 1},
    };
    for (const auto &r : rows) {
        onvif_rate rate = {};
        int answered = 0, run_starts = 0;
        for (const datagram &d : r.datagrams) {
            bool run_start = false;
            const int ok = onvif_rate_take(&rate, d.address, d.at_ms, &run_start);
            if (d.address == r.source) {
                answered += ok;
                run_starts += run_start;
            }
        }
        EXPECT_EQ(answered, r.answered) << r.what;
        EXPECT_EQ(run_starts, r.run_starts) << r.what;
    }
}

} // namespace
