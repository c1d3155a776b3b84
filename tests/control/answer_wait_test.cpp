/*
 * Tests the list of askers waiting for a later answer. Each asker is keyed by protocol type, link
 * id and peer, and holds at most one place in the list. Taking returns the askers in the order of
 * their latest request and empties the list. An asker is dropped once ANSWER_WAIT_MS have passed
 * since it last asked. A full list drops its oldest asker to make room.
 */
#include "control/answer_wait.h"
#include "control/link_entity.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// The rule of answers that come later, as a table of steps on one list: each row asks (who, when) or takes
// the askers waiting, and names those taken.
TEST(AnswerWait, EachAskerWaitsOnceUntilAnsweredOrDropped)
{
    // udp_a and udp_b differ only in peer, while camera and uart differ only in protocol type.
    const answer_asker udp_a = {LINK_PROT_SMALL, 1, 0x10001}, udp_b = {LINK_PROT_SMALL, 1, 0x20001},
                       tcp = {LINK_PROT_SMALL, 2, 0x30001}, camera = {LINK_PROT_LONG, 0, 0},
                       uart = {LINK_PROT_SMALL, 0, 0};
    enum step { ASK, EXPIRE, TAKE };
    struct row {
        const char *name;
        step what;
        answer_asker who;
        int64_t ms;
        uint32_t dropped;                // ASK, EXPIRE: askers dropped
        std::vector<answer_asker> taken; // TAKE
    };
    // An asker from 10 is dropped at 10 + wait, while one from 11 waits on, so the wait ends once
    // exactly wait ms have passed.
    const int64_t wait = ANSWER_WAIT_MS;
    const row rows[] = {
        {"two peers of one link ask", ASK, udp_a, 0, 0, {}},
        {"", ASK, udp_b, 1, 0, {}},
        {"the same peer on another link is another asker", ASK, tcp, 2, 0, {}},
        {"a peer asks again: still one answer", ASK, udp_a, 3, 0, {}},
        {"each once, in the order of their latest request", TAKE, {}, 4, 0, {udp_b, tcp, udp_a}},
        {"nothing waits after", TAKE, {}, 5, 0, {}},
        {"one that waited the whole time", ASK, camera, 10, 0, {}},
        {"", ASK, uart, 11, 0, {}},
        {"is dropped then, not later answered", EXPIRE, {}, 10 + wait, 1, {}},
        {"the younger one waits on", TAKE, {}, 10 + wait, 0, {uart}},
        {"asking again renews the wait", ASK, camera, 20, 0, {}},
        {"", ASK, camera, 20 + wait - 1, 0, {}},
        {"", EXPIRE, {}, 20 + wait, 0, {}},
        {"", TAKE, {}, 20 + wait, 0, {camera}},
    };
    answer_wait_list l{};
    answer_asker out[ANSWER_WAIT_MAX];
    auto same = [](const answer_asker &a, const answer_asker &b) {
        return a.prot_type == b.prot_type && a.link_id == b.link_id && a.peer == b.peer;
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.what == ASK) EXPECT_EQ(answer_wait_add(&l, r.who, r.ms), r.dropped);
        if (r.what == EXPIRE) EXPECT_EQ(answer_wait_expire(&l, r.ms), r.dropped);
        if (r.what != TAKE) continue;
        // Each TAKE row expires at its own time first, so no taken asker has outlived its wait.
        answer_wait_expire(&l, r.ms);
        const uint32_t n = answer_wait_take(&l, out);
        ASSERT_EQ(n, r.taken.size());
        for (uint32_t i = 0; i < n; i++)
            EXPECT_TRUE(same(out[i], r.taken[i])) << i;
    }

    // A full list makes room by dropping its oldest asker, never by handing it another's answer.
    for (uint32_t i = 0; i < ANSWER_WAIT_MAX; i++)
        ASSERT_EQ(answer_wait_add(&l, {LINK_PROT_SMALL, 1, 0x10000u * (i + 1)}, i), 0u);
    // After ANSWER_WAIT_MAX askers with peers 0x10000 * (i + 1), one more drops exactly one: the
    // first, peer 0x10000. The take then starts at 0x20000 and ends with udp_a.
    EXPECT_EQ(answer_wait_add(&l, udp_a, 100), 1u);
    ASSERT_EQ(answer_wait_take(&l, out), uint32_t(ANSWER_WAIT_MAX));
    EXPECT_EQ(out[0].peer, 0x20000u) << "the first asker was dropped";
    EXPECT_TRUE(same(out[ANSWER_WAIT_MAX - 1], udp_a));
}

} // namespace
