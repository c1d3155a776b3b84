// The discovery thread's answer budget per source address and over all, as a table of datagram sequences.
#include "onvif/onvif_rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace
{

struct datagram {
    uint32_t address;
    int64_t at_ms;
};
using datagrams = std::vector<datagram>;

// count datagrams from the address, every_ms apart, from the time given.
datagrams paced(uint32_t address, int64_t from_ms, int64_t every_ms, int count)
{
    datagrams d;
    for (int i = 0; i < count; i++)
        d.push_back({address, from_ms + i * every_ms});
    return d;
}

// 200 datagrams from the address, 1 ms apart, from the time given.
datagrams burst(uint32_t address, int64_t from_ms)
{
    return paced(address, from_ms, 1, 200);
}

// count datagrams, 1 ms apart from the time given, from addresses first..first+sources-1 in turn.
datagrams rotation(uint32_t sources, int count, int64_t from_ms, uint32_t first = 1)
{
    datagrams d;
    for (int i = 0; i < count; i++)
        d.push_back({first + uint32_t(i) % sources, from_ms + i});
    return d;
}

// One datagram from each of count addresses from first on, at the time given.
datagrams at_once(uint32_t first, int count, int64_t at_ms)
{
    datagrams d;
    for (int i = 0; i < count; i++)
        d.push_back({first + uint32_t(i), at_ms});
    return d;
}

// The sequences side by side, in the order of their times.
datagrams merged(std::vector<datagrams> parts)
{
    datagrams d;
    for (const datagrams &p : parts)
        d.insert(d.end(), p.begin(), p.end());
    std::stable_sort(d.begin(), d.end(),
                     [](const datagram &a, const datagram &b) { return a.at_ms < b.at_ms; });
    return d;
}

// Five addresses (1-5), each 10 times a second, one after another (20 ms apart), for the seconds given.
datagrams five_flooding(int seconds)
{
    std::vector<datagrams> parts;
    for (uint32_t a = 1; a <= 5; a++)
        parts.push_back(paced(a, 20 * (a - 1), 100, 10 * seconds));
    return merged(parts);
}

const uint32_t ANY = 0;      // a row counts the answers to every source
const uint32_t FLOOD = 1000; // a row counts the answers to addresses 1-5

TEST(DiscoveryRate, EachSourceGetsItsShareAndAllTogetherNoMore)
{
    const struct {
        const char *what;
        datagrams sent;
        uint32_t source; // whose answers are counted
        int min_answered, max_answered;
    } rows[] = {
        {"200 in a row: the burst and what came back meanwhile", burst(1, 0), 1, ONVIF_RATE_BURST,
         ONVIF_RATE_BURST},
        {"a second source is not held back by the first", merged({burst(1, 0), {{2, 150}}}), 2, 1, 1},
        {"after two quiet seconds the burst is back", merged({burst(1, 0), burst(1, 2200)}), 1,
         2 * ONVIF_RATE_BURST, 2 * ONVIF_RATE_BURST},
        {"one every 250 ms is always answered", paced(1, 0, 1000 / ONVIF_RATE_PER_S, 40), 1, 40, 40},
        // Beyond the sources' own budgets: 200 addresses in rotation, 1000 a second for 6 s, get the total's
        // burst and what it gains until the last datagram at 5999 ms (95.98 answers: 95).
        {"200 sources in rotation", rotation(200, 6000, 0), ANY,
         ONVIF_RATE_TOTAL_BURST + 5999 * ONVIF_RATE_TOTAL_PER_S / 1000,
         ONVIF_RATE_TOTAL_BURST + 5999 * ONVIF_RATE_TOTAL_PER_S / 1000},
        // One address among 64 others gets the first answer of the burst, then an answer of the total's
        // when its turn (every 65 ms) meets one (every 62.5 ms): every 1625 ms, at 1625, 3250 and 4875 ms.
        {"a victim among 64 forged others", rotation(65, 6000, 0), 1, 1 + 5999 / 1625, 1 + 5999 / 1625},
        // A source pushed out of the table by 64 new ones is new again: its next datagram, which its spent
        // budget would have refused (0.37 of an answer gained since 7 ms), is answered while the total has
        // gained one since the others spent it.
        {"a source forgotten for 64 others starts afresh",
         merged({paced(1, 0, 1, ONVIF_RATE_BURST + 1), at_once(100, ONVIF_RATE_SOURCES, 10), {{1, 100}}}), 1,
         ONVIF_RATE_BURST + 1, ONVIF_RATE_BURST + 1},
        // Each second of 1000 gets the burst and what the total gains until 999 ms (15.98 answers: 15).
        {"the total's burst is back after a quiet time",
         merged({rotation(200, 1000, 0), rotation(200, 1000, 5000)}), ANY,
         2 * (ONVIF_RATE_TOTAL_BURST + 999 * ONVIF_RATE_TOTAL_PER_S / 1000),
         2 * (ONVIF_RATE_TOTAL_BURST + 999 * ONVIF_RATE_TOTAL_PER_S / 1000)},
        // Five addresses ask 50 a second in all, beyond their own rates and the total's: a sixth that asks
        // at its own rate, from their third second on, is answered every time.
        {"five addresses flooding leave a sixth at its own rate every answer",
         merged({five_flooding(10), paced(6, 2000, 1000 / ONVIF_RATE_PER_S, 20)}), 6, 20, 20},
        // What they get stays inside the total: its burst and 16 a second for the 10 s.
        {"five addresses flooding get no more than the total", five_flooding(10), FLOOD, 0,
         ONVIF_RATE_TOTAL_BURST + 10 * ONVIF_RATE_TOTAL_PER_S},
        // A client's burst of five probes at once, while the flood holds the total at its reserve.
        {"five addresses flooding leave a client's burst of five",
         merged({five_flooding(5), paced(6, 3000, 5, 5)}), 6, 5, 5},
        // 200 forged sources spend the total in the first second; then one address asks 1000 a second with a
        // whole burst of its own, as the total comes back, and another asks at its own rate beside it.
        {"one address flooding as the total comes back leaves another every answer",
         merged({rotation(200, 1000, 0, 100), burst(1, 1000), paced(1, 1200, 1, 4800),
                 paced(2, 1200, 1000 / ONVIF_RATE_PER_S, 20)}),
         2, 20, 20},
    };
    for (const auto &r : rows) {
        onvif_rate rate = {};
        int answered = 0;
        for (const datagram &d : r.sent) {
            const bool ok = onvif_rate_take(&rate, d.address, d.at_ms) == ONVIF_RATE_ANSWER;
            if (r.source == ANY || d.address == r.source || (r.source == FLOOD && d.address <= 5))
                answered += ok;
        }
        EXPECT_GE(answered, r.min_answered) << r.what;
        EXPECT_LE(answered, r.max_answered) << r.what;
    }
}

} // namespace
