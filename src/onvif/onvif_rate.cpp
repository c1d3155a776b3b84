#include "onvif/onvif_rate.h"

enum { UNIT = 1000 };

static struct onvif_rate_source *find_or_claim(struct onvif_rate *rate, uint32_t address)
{
    struct onvif_rate_source *oldest = &rate->sources[0];
    for (struct onvif_rate_source &s : rate->sources) {
        if (s.answers.used && s.address == address) return &s;
        if (!s.answers.used) {
            oldest = &s;
            break;
        }
        if (s.answers.last_ms < oldest->answers.last_ms) oldest = &s;
    }
    return oldest;
}

// Brings the bucket's credit up to now (a new bucket starts with its burst).
static void bucket_update(struct onvif_rate_bucket *b, int64_t burst, int64_t per_s, int64_t now_ms)
{
    if (!b->used) *b = {true, burst * UNIT, now_ms};
    if (now_ms > b->last_ms) {
        b->credit += (now_ms - b->last_ms) * per_s;
        if (b->credit > burst * UNIT) b->credit = burst * UNIT;
    }
    b->last_ms = now_ms;
}

int onvif_rate_take(struct onvif_rate *rate, uint32_t address, int64_t now_ms)
{
    struct onvif_rate_source *s = find_or_claim(rate, address);
    if (s->answers.used && s->address != address) s->answers.used = s->asks.used = false;
    s->address = address;
    bucket_update(&s->answers, ONVIF_RATE_BURST, ONVIF_RATE_PER_S, now_ms);
    bucket_update(&s->asks, ONVIF_RATE_BURST, ONVIF_RATE_PER_S, now_ms);
    bucket_update(&rate->total, ONVIF_RATE_TOTAL_BURST, ONVIF_RATE_TOTAL_PER_S, now_ms);
    // Every datagram takes from what the source may ask, down to a debt of one burst: a source that asked
    // beyond its share stays beyond it until it has been slower for a while.
    const bool within_share = s->asks.credit >= UNIT;
    if (s->asks.credit > -ONVIF_RATE_BURST * UNIT) s->asks.credit -= UNIT;
    if (s->answers.credit < UNIT) return ONVIF_RATE_SOURCE_SPENT;
    const int64_t kept = within_share ? 0 : ONVIF_RATE_RESERVE * UNIT;
    if (rate->total.credit < UNIT + kept) return ONVIF_RATE_TOTAL_SPENT;
    s->answers.credit -= UNIT;
    rate->total.credit -= UNIT;
    return ONVIF_RATE_ANSWER;
}
