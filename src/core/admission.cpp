#include "core/admission.h"

#include <algorithm>
#include <unordered_map>

enum admit_class admit_class_of(const struct admit_facts *f, int64_t now_ms, int64_t silent_limit_ms)
{
    if (f->live) return ADMIT_LIVE;
    if (f->played) return ADMIT_SESSION;
    if (f->set_up && now_ms - f->came_ms < ADMIT_GRACE_MS) return ADMIT_SET_UP;
    if (f->request) return ADMIT_REQUEST;
    if (now_ms - f->came_ms < ADMIT_GRACE_MS) return ADMIT_NEW;
    return now_ms - f->heard_ms > silent_limit_ms ? ADMIT_SPENT : ADMIT_IDLE;
}

// Whether a gives way before b: the lower class, then the source that holds the more, then the one unheard
// from the longer.
static bool goes_before(const admit_place &a, size_t a_held, const admit_place &b, size_t b_held)
{
    if (a.klass != b.klass) return a.klass < b.klass;
    if (a_held != b_held) return a_held > b_held;
    return a.heard_ms < b.heard_ms;
}

struct admit_verdict admit_decide(const struct admit_place *places, size_t n, struct admit_bounds bounds,
                                  uint32_t source, enum admit_class klass)
{
    std::unordered_map<uint32_t, size_t> held;
    for (size_t i = 0; i < n; i++)
        held[places[i].source]++;
    const size_t mine = source == ADMIT_SOURCE_UNKNOWN ? 0 : held[source];
    const bool at_share = mine >= std::max<size_t>(1, bounds.per_source);
    if (!at_share && n < bounds.total) return {ADMIT_IN, 0};
    bool found = false;
    size_t pick = 0;
    for (size_t i = 0; i < n; i++) {
        const admit_place &p = places[i];
        if (p.klass == ADMIT_LIVE || p.klass > klass) continue;
        // A place in its first moments keeps it against a newcomer that has not asked either.
        const bool keeps = p.klass > ADMIT_NEW || klass == ADMIT_NEW;
        if (at_share ? p.source != source : p.klass >= ADMIT_NEW && keeps && held[p.source] <= mine + 1)
            continue;
        if (!found || goes_before(p, held[p.source], places[pick], held[places[pick].source])) {
            pick = i;
            found = true;
        }
    }
    if (!found) return {ADMIT_REFUSED, 0};
    return {ADMIT_GIVE_WAY, pick};
}
