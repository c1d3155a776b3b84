/*
 * Keeps, per answer kind, an ordered list of askers in fixed arrays of ANSWER_WAIT_MAX, oldest
 * first. Every add appends at the end with the current time and a repeat moves its asker there, so
 * the list stays sorted by asked_ms and expiry need only look at the front. The kind lists are
 * global and indexed by answer_kind, with g_kind_names in the same order for the log lines.
 */
#include "control/answer_wait.h"

#include "control/camera_state.h"
#include "core/log.h"

static bool same_asker(const answer_asker &a, const answer_asker &b)
{
    return a.prot_type == b.prot_type && a.link_id == b.link_id && a.peer == b.peer;
}

// Precondition: i < count. The count drops first, then each later entry shifts down one place,
// keeping the order.
static void remove_at(answer_wait_list *l, uint32_t i)
{
    for (l->count--; i < l->count; i++) {
        l->asker[i] = l->asker[i + 1];
        l->asked_ms[i] = l->asked_ms[i + 1];
    }
}

// Example: eight waiting with asker A at index 3; A asks again, is removed (7 left), appended at
// index 7, and 0 is returned. A new asker against eight instead drops index 0 and returns 1.
uint32_t answer_wait_add(answer_wait_list *l, const answer_asker &asker, int64_t now_ms)
{
    // Asked again: one answer, and the wait runs from the latest request.
    for (uint32_t i = 0; i < l->count; i++)
        if (same_asker(l->asker[i], asker)) {
            remove_at(l, i);
            break;
        }
    uint32_t dropped = 0;
    if (l->count == ANSWER_WAIT_MAX) {
        remove_at(l, 0);
        dropped = 1;
    }
    l->asker[l->count] = asker;
    l->asked_ms[l->count] = now_ms;
    l->count++;
    return dropped;
}

uint32_t answer_wait_expire(answer_wait_list *l, int64_t now_ms)
{
    uint32_t dropped = 0;
    // Example: asked at 1000 ms, at now 6000 ms the difference 5000 reaches ANSWER_WAIT_MS and it
    // is dropped; at 5999 it still waits.
    while (l->count > 0 && now_ms - l->asked_ms[0] >= ANSWER_WAIT_MS) {
        remove_at(l, 0);
        dropped++;
    }
    return dropped;
}

uint32_t answer_wait_take(answer_wait_list *l, answer_asker out[ANSWER_WAIT_MAX])
{
    const uint32_t n = l->count;
    for (uint32_t i = 0; i < n; i++)
        out[i] = l->asker[i];
    l->count = 0;
    return n;
}

static answer_wait_list g_lists[ANSWER_KINDS];

static const char *const g_kind_names[ANSWER_KINDS] = {"gimbal information block", "motion mode"};

answer_wait_list *answer_wait_get(answer_kind kind)
{
    // kind must be below ANSWER_KINDS; there is no range check.
    return &g_lists[kind];
}

void answer_wait_ask(answer_kind kind, const answer_asker &asker)
{
    if (answer_wait_add(&g_lists[kind], asker, int64_t(link_get_ms())))
        LOG_ERR("%s: the oldest of %u askers dropped unanswered\n", g_kind_names[kind],
                unsigned(ANSWER_WAIT_MAX));
}

bool answer_wait_pending(answer_kind kind)
{
    if (uint32_t n = answer_wait_expire(&g_lists[kind], int64_t(link_get_ms())))
        LOG_ERR("%s: %u askers dropped unanswered after %u ms\n", g_kind_names[kind], n,
                unsigned(ANSWER_WAIT_MS));
    // Expiring first means askers past their wait never count as pending.
    return g_lists[kind].count > 0;
}

void answer_wait_reset(void)
{
    // Only the counts are cleared; stale entries beyond count are never read.
    for (answer_wait_list &l : g_lists)
        l.count = 0;
}
