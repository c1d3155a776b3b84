/*
 * Throttles a repeated log line: events in an open window add to pending, and the first event or
 * tick after period_ms returns the total.
 */
#include "core/log_window.h"

uint64_t log_window_count(log_window *w, int64_t now_ms, uint64_t n)
{
    if (w->open && now_ms - w->opened_ms < w->period_ms) {
        w->pending += n;
        return 0;
    }
    const uint64_t write = w->pending + n;
    w->open = true;
    w->opened_ms = now_ms;
    w->pending = 0;
    return write;
}

uint64_t log_window_due(log_window *w, int64_t now_ms)
{
    if (!w->open || now_ms - w->opened_ms < w->period_ms) return 0;
    const uint64_t write = w->pending;
    w->pending = 0;
    // An empty window closes, so the next event is written at once.
    w->open = write != 0;
    w->opened_ms = now_ms;
    return write;
}
