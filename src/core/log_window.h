// A log line that outside input can repeat, bounded: its events are counted, the first one outside a
// window is written at once and opens a window of period_ms, and what the window counted after it is
// written when the window ends (by the next event, or by log_window_due from a tick). So there is one line
// a period at most, and every event is in a line that comes within its window (and a tick) of it.
// Not locked: one thread counts, or the caller holds its own lock. The caller writes the line; this only
// says when, and with which count.
#pragma once

#include <cstdint>

struct log_window {
    int64_t period_ms;
    bool open;         // a window runs since opened_ms
    int64_t opened_ms; // monotonic
    uint64_t pending;  // counted in the window and not yet written
};

// A closed window of the given period.
inline log_window log_window_make(int64_t period_ms)
{
    return {period_ms, false, 0, 0};
}

// Counts n events at now_ms; answers the count to write now, or 0 when the line waits for the window's end.
uint64_t log_window_count(log_window *w, int64_t now_ms, uint64_t n);

// At a tick: once the window has ended, the count it holds to write (0: none), and the window closes (or,
// with a count written, a new one opens now, so that the next line still waits its period).
uint64_t log_window_due(log_window *w, int64_t now_ms);
