#include "onvif/onvif_rate.h"

enum { UNIT = 1000 };

static struct onvif_rate_source *find_or_claim(struct onvif_rate *rate, uint32_t address)
{
    struct onvif_rate_source *oldest = &rate->sources[0];
    for (struct onvif_rate_source &s : rate->sources) {
        if (s.used && s.address == address) return &s;
        if (!s.used) {
            oldest = &s;
            break;
        }
        if (s.last_ms < oldest->last_ms) oldest = &s;
    }
    return oldest;
}

int onvif_rate_take(struct onvif_rate *rate, uint32_t address, int64_t now_ms, bool *run_start)
{
    struct onvif_rate_source *s = find_or_claim(rate, address);
    if (!s->used || s->address != address) *s = {address, true, false, ONVIF_RATE_BURST * UNIT, now_ms};
    if (now_ms > s->last_ms) {
        s->credit += (now_ms - s->last_ms) * ONVIF_RATE_PER_S;
        if (s->credit > ONVIF_RATE_BURST * UNIT) s->credit = ONVIF_RATE_BURST * UNIT;
    }
    s->last_ms = now_ms;
    *run_start = false;
    if (s->credit >= UNIT) {
        s->credit -= UNIT;
        s->dropping = false;
        return 1;
    }
    *run_start = !s->dropping;
    s->dropping = true;
    return 0;
}
