// A log line of the RTSP server that outside input can repeat (a refusal, a place given way): its events
// are counted in a window (core/log_window.h) and the line gives the count and what the last one was. Not
// locked: one thread counts, or the caller holds its own lock.
#pragma once

#include "core/log_window.h"

#include <cstdint>
#include <string>

struct QV_CountedLine {
    log_window window;
    void (*write)(uint64_t count, const char *last); // writes the line
    std::string last;                                // what the last event counted was
};

QV_CountedLine QV_CountedLineMake(void (*write)(uint64_t count, const char *last));
// One event at now_ms; the line is written at once when its window allows.
void QV_CountedLineCount(QV_CountedLine *line, int64_t now_ms, const std::string &last);
// At a tick: the line with what its window counted, once the window ended.
void QV_CountedLineDue(QV_CountedLine *line, int64_t now_ms);
