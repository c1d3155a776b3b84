/*
 * Keeps a circular array of runs, with first the oldest and count how many are held, indexed
 * modulo PEER_RUNS_MAX. Add lengthens or opens the newest run at the back, head reports the
 * oldest, and take consumes bytes from the front.
 */
#include "control/peer_runs.h"

void peer_runs_clear(peer_runs *r)
{
    r->first = 0;
    r->count = 0;
}

static peer_run *newest(peer_runs *r)
{
    return &r->run[(r->first + r->count - 1) % PEER_RUNS_MAX];
}

bool peer_runs_room(const peer_runs *r, uint64_t peer)
{
    return r->count < PEER_RUNS_MAX || r->run[(r->first + r->count - 1) % PEER_RUNS_MAX].peer == peer;
}

void peer_runs_add(peer_runs *r, uint64_t peer, uint32_t n)
{
    if (n == 0) return;
    if (r->count > 0 && newest(r)->peer == peer) {
        newest(r)->bytes += n;
        return;
    }
    r->count++;
    *newest(r) = {peer, n};
}

uint32_t peer_runs_head(const peer_runs *r, uint64_t *peer)
{
    if (r->count == 0) {
        *peer = 0;
        return 0;
    }
    *peer = r->run[r->first].peer;
    return r->run[r->first].bytes;
}

void peer_runs_take(peer_runs *r, uint32_t n)
{
    while (n > 0 && r->count > 0) {
        peer_run &head = r->run[r->first];
        const uint32_t k = n < head.bytes ? n : head.bytes;
        head.bytes -= k;
        n -= k;
        // An emptied run is dropped at once, and add ignores n of 0, so no held run has 0 bytes.
        if (head.bytes == 0) {
            r->first = (r->first + 1) % PEER_RUNS_MAX;
            r->count--;
        }
    }
}
