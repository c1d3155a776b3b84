#include "onvif/onvif_rate.h"

enum { UNIT = 1000 };

static struct onvif_rate_source *find_or_claim(struct onvif_rate *rate, uint32_t address)
{
    struct onvif_rate_source *oldest = &rate->sources[0];
    for (struct onvif_rate_source &s : rate->sources) {
        if (s.bucket.used && s.address == address) return &s;
        if (!s.bucket.used) {
            oldest = &s;
            break;
        }
        if (s.bucket.last_ms < oldest->bucket.last_ms) oldest = &s;
    }
    return oldest;
}

// Brings the bucket's credit up to now (a new bucket starts with its burst); true when it holds an answer.
// The answers that trickle in during a flood do not end its run of refusals: one log line a flood.
static bool bucket_has(struct onvif_rate_bucket *b, int64_t burst, int64_t per_s, int64_t now_ms)
{
    if (!b->used) *b = {true, false, burst * UNIT, now_ms};
    if (now_ms > b->last_ms) {
        b->credit += (now_ms - b->last_ms) * per_s;
        if (b->credit >= burst * UNIT) {
            b->credit = burst * UNIT;
            b->dropping = false; // a run of refusals ends once the budget is whole again
        }
    }
    b->last_ms = now_ms;
    return b->credit >= UNIT;
}

// A refusal by the bucket: whether it starts a run.
static bool bucket_refuse(struct onvif_rate_bucket *b)
{
    const bool start = !b->dropping;
    b->dropping = true;
    return start;
}

int onvif_rate_take(struct onvif_rate *rate, uint32_t address, int64_t now_ms, bool *run_start)
{
    struct onvif_rate_source *s = find_or_claim(rate, address);
    if (s->bucket.used && s->address != address) s->bucket.used = false;
    s->address = address;
    const bool source_has = bucket_has(&s->bucket, ONVIF_RATE_BURST, ONVIF_RATE_PER_S, now_ms);
    const bool total_has = bucket_has(&rate->total, ONVIF_RATE_TOTAL_BURST, ONVIF_RATE_TOTAL_PER_S, now_ms);
    *run_start = false;
    if (!source_has) {
        *run_start = bucket_refuse(&s->bucket);
        return ONVIF_RATE_SOURCE_SPENT;
    }
    if (!total_has) {
        *run_start = bucket_refuse(&rate->total);
        return ONVIF_RATE_TOTAL_SPENT;
    }
    s->bucket.credit -= UNIT;
    rate->total.credit -= UNIT;
    return ONVIF_RATE_ANSWER;
}
