/*
 * Writes a repeated log line through a log window: at once when the window allows, otherwise
 * counted until QV_CountedLineDue writes it at a tick.
 */
#include "rtsp/qv_counted_line.h"

enum { WINDOW_MS = 10000 }; // one line a period at most

QV_CountedLine QV_CountedLineMake(void (*write)(uint64_t count, const char *last))
{
    return {log_window_make(WINDOW_MS), write, ""};
}

void QV_CountedLineCount(QV_CountedLine *line, int64_t now_ms, const std::string &last)
{
    // Stored first so a line written later names the latest event.
    line->last = last;
    if (const uint64_t n = log_window_count(&line->window, now_ms, 1)) line->write(n, line->last.c_str());
}

void QV_CountedLineDue(QV_CountedLine *line, int64_t now_ms)
{
    if (const uint64_t n = log_window_due(&line->window, now_ms)) line->write(n, line->last.c_str());
}
