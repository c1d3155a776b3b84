/*
 * Checks the admission rules in two stages. admit_class_of ranks one connection from what it holds
 * and its times against a clock and a silence limit. admit_decide takes every place's source,
 * class and time, with the pool's size and per-source share, and returns whether a newcomer is let
 * in, refused, or which place gives way. Each case table is independent, with no state between
 * rows.
 */
#include "core/admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// What a server knows of a place, in milliseconds since the pool's clock began, and the class it is at 1000.
TEST(Admission, APlaceIsClassedByWhatItHoldsAndWhenItWasHeardFrom)
{
    // With now 1000, a place accepted at 500 is 500 ms old and past its first moments, which is
    // why the 500 rows are no longer NEW or SET_UP. With limit 400, last heard at 600 is 400 ms
    // and IDLE, while 599 is 401 ms and SPENT.
    const int64_t now = 1000, limit = 400;
    const struct {
        const char *name;
        // The rows give, in order: played over an open connection, played, a whole request
        // waiting, the accepted time and the last heard time. An optional sixth flag marks a
        // session set up.
        admit_facts facts;
        admit_class klass;
    } cases[] = {
        {"played over its open connection", {true, true, false, 0, 0}, ADMIT_LIVE},
        {"live however long silent", {true, false, false, 0, 0}, ADMIT_LIVE},
        {"played, its connection gone", {false, true, false, 0, 0}, ADMIT_SESSION},
        {"a whole request waiting, long silent", {false, false, true, 0, 0}, ADMIT_REQUEST},
        {"a request in its first moments", {false, false, true, 999, 999}, ADMIT_REQUEST},
        {"accepted a moment ago, nothing yet", {false, false, false, 999, 999}, ADMIT_NEW},
        {"a keep-alive in its first moments", {false, false, false, 600, 990}, ADMIT_NEW},
        {"first moments end at 500 ms", {false, false, false, 500, 700}, ADMIT_IDLE},
        {"kept alive a moment ago", {false, false, false, 0, 990}, ADMIT_IDLE},
        {"silent up to its limit", {false, false, false, 0, 600}, ADMIT_IDLE},
        {"silent past its limit", {false, false, false, 0, 599}, ADMIT_SPENT},
        {"never heard from, past its limit", {false, false, false, 0, 0}, ADMIT_SPENT},
        // A session set up over an open connection, its PLAY on its way.
        {"set up a moment ago", {false, false, true, 999, 999, true}, ADMIT_SET_UP},
        {"set up, its first moments end at 500 ms", {false, false, true, 500, 999, true}, ADMIT_REQUEST},
        {"played a moment after its set-up", {true, false, false, 999, 999, false}, ADMIT_LIVE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(admit_class_of(&c.facts, now, limit), c.klass) << c.name;
}

// Source ids for the places. U below stands for a newcomer whose source is not known yet.
enum : uint32_t { A = 1, B = 2, C = 3, D = 4 };
// IN and REFUSED are negative so they never clash with an index of the place that gives way.
constexpr int IN = -1, REFUSED = -2; // else: the index of the place that gives way

struct pool_case {
    const char *name;
    // Each place is a source, a class and a number. As the rows show, the smaller number has been
    // heard from longer ago and gives way first.
    std::vector<admit_place> places;
    // The pool's size, then the share a source may hold. A share of 0 counts as one place.
    admit_bounds bounds;
    uint32_t source;
    admit_class klass;
    int verdict;
};

TEST(Admission, ANewcomerGetsAPlaceIsRefusedOrAPlaceGivesWay)
{
    // One- and two-letter names for the classes keep the rows short. The declaration order S, I,
    // N, R, P, SU, L follows the rows, which prefer the earlier classes to give way.
    const admit_class S = ADMIT_SPENT, I = ADMIT_IDLE, N = ADMIT_NEW, R = ADMIT_REQUEST, P = ADMIT_SESSION,
                      SU = ADMIT_SET_UP, L = ADMIT_LIVE;
    const uint32_t U = ADMIT_SOURCE_UNKNOWN;
    // For newcomers of the same class, a source's newcomer gives way only when it holds more than
    // the newcomer's source plus one. A holds 2 and C holds 0, so 2 > 1 and index 0 goes. B holds
    // 1, so 2 > 2 fails and B is refused.
    const pool_case cases[] = {
        {"a free place", {{A, R, 0}}, {4, 2}, B, N, IN},
        {"an empty pool", {}, {4, 2}, A, N, IN},
        {"a share of 0 is one place", {}, {4, 0}, A, N, IN},
        {"a share of 0 is one place, then its own idle one gives way", {{A, I, 0}}, {4, 0}, A, N, 0},

        // A full pool: what gives way to a newcomer of another source.
        {"a spent place gives way whatever its source", {{A, R, 0}, {B, S, 5}}, {2, 2}, C, N, 1},
        {"the lowest class first", {{A, I, 0}, {B, S, 5}, {A, N, 1}}, {3, 3}, C, N, 1},
        {"idle ones of the source holding the most first",
         {{A, I, 0}, {B, I, 5}, {B, I, 9}},
         {3, 3},
         C,
         N,
         1},
        {"then the unheard from the longest", {{A, I, 7}, {B, I, 5}, {A, I, 3}, {B, I, 1}}, {4, 4}, C, N, 3},
        {"a request never gives way to a newcomer", {{A, R, 0}, {A, R, 1}, {A, R, 2}}, {3, 3}, B, N, REFUSED},
        {"nor to one not accepted yet", {{A, R, 0}, {B, R, 1}}, {2, 2}, U, N, REFUSED},
        {"not accepted yet: an idle one gives way", {{A, R, 0}, {B, I, 1}}, {2, 2}, U, N, 1},
        {"newcomers of a source holding more than the newcomer's and one",
         {{A, N, 0}, {A, N, 1}, {B, N, 2}},
         {3, 3},
         C,
         N,
         0},
        {"... not of one holding one more", {{A, N, 0}, {A, N, 1}, {B, N, 2}}, {3, 3}, B, N, REFUSED},
        {"... nor of one holding as many", {{A, N, 0}, {B, N, 1}}, {2, 2}, C, N, REFUSED},
        {"a newcomer gives way to one that has asked, whatever their sources",
         {{A, N, 4}, {B, R, 0}, {C, N, 2}},
         {3, 3},
         D,
         R,
         2},
        {"... and so to one not accepted yet that may have", {{A, N, 0}, {B, N, 1}}, {2, 2}, U, R, 0},
        {"a request never to one that has asked", {{A, R, 0}, {B, R, 1}}, {2, 2}, C, R, REFUSED},
        {"a session set up never to a new session of a source holding as many",
         {{A, R, 0}, {B, P, 1}},
         {2, 2},
         C,
         P,
         REFUSED},
        {"a live viewer never gives way", {{A, L, 0}, {A, L, 1}, {A, L, 2}}, {3, 3}, B, P, REFUSED},
        {"a session of a source holding the most gives way to a session",
         {{A, P, 0}, {A, P, 1}, {B, L, 2}},
         {3, 3},
         C,
         P,
         0},
        {"never played before played", {{A, P, 0}, {A, R, 5}, {A, L, 1}, {B, P, 2}}, {4, 4}, C, P, 1},
        {"a session of a source holding one more stays",
         {{A, P, 0}, {A, P, 1}, {B, P, 2}},
         {3, 3},
         B,
         P,
         REFUSED},
        {"an idle connection gives way to a session's newcomer", {{A, L, 0}, {B, I, 1}}, {2, 2}, C, P, 1},

        // A source at its share gives way from its own places, in the same order, or is refused.
        {"at its share its own idle one gives way, the pool not full",
         {{A, R, 0}, {A, I, 5}},
         {8, 2},
         A,
         N,
         1},
        {"at its share its own newcomer gives way to a newcomer", {{A, N, 0}, {A, N, 1}}, {8, 2}, A, N, 0},
        {"at its share its requests stay", {{A, R, 0}, {A, R, 1}, {B, S, 0}}, {3, 2}, A, N, REFUSED},
        {"at its share no other source gives way", {{A, I, 0}, {A, I, 1}, {B, S, 0}}, {3, 2}, A, R, 0},
        {"at its share its own oldest session ends for a new one",
         {{A, P, 9}, {A, P, 3}, {B, I, 0}},
         {8, 2},
         A,
         P,
         1},
        {"at its share of live viewers a new session is refused",
         {{A, L, 0}, {A, L, 1}, {B, S, 0}},
         {8, 2},
         A,
         P,
         REFUSED},
        {"over its share too", {{A, L, 0}, {A, R, 1}, {A, L, 2}}, {8, 2}, A, P, 1},

        // Sessions just set up, their PLAY on its way, keep their places as viewers do.
        {"at its share of sessions just set up a new session is refused",
         {{A, SU, 0}, {A, SU, 1}},
         {8, 2},
         A,
         P,
         REFUSED},
        {"... of its own set up past their first moments the oldest ends",
         {{A, SU, 0}, {A, R, 3}, {A, R, 1}},
         {8, 3},
         A,
         P,
         2},
        {"a full pool of sessions just set up and viewers refuses a session",
         {{A, SU, 0}, {A, SU, 1}, {A, SU, 2}, {B, L, 3}},
         {4, 4},
         C,
         P,
         REFUSED},
        {"a played session whose player went gives way before one just set up",
         {{A, SU, 0}, {A, P, 5}, {A, SU, 1}},
         {3, 3},
         B,
         P,
         1},
    };
    for (const pool_case &c : cases) {
        const admit_verdict v = admit_decide(c.places.data(), c.places.size(), c.bounds, c.source, c.klass);
        // Folds the verdict into one int, so a row's expected IN, REFUSED or index compares
        // directly.
        const int got = v.kind == ADMIT_IN ? IN : v.kind == ADMIT_REFUSED ? REFUSED : int(v.gives_way);
        EXPECT_EQ(got, c.verdict) << c.name;
    }
}

} // namespace
