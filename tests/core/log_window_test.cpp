#include "core/log_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// A step of a window's life: events counted at a time, or a tick; what is to be written then.
struct step {
    bool tick;
    int64_t at_ms;
    uint64_t events;
    uint64_t written;
};

struct window_case {
    const char *name;
    std::vector<step> steps;
};

// Every event is written exactly once, at most one line a period, and none waits past its window's end.
TEST(LogWindow, EveryEventIsWrittenOnceAndALinePeriodAtMost)
{
    const window_case cases[] = {
        {"a lone event is written at once", {{false, 0, 1, 1}, {true, 10000, 0, 0}, {false, 10001, 1, 1}}},
        {"a burst: the first at once, the rest when the window ends",
         {{false, 0, 1, 1}, {false, 1, 7, 0}, {false, 9999, 1, 0}, {true, 9999, 0, 0}, {true, 10000, 0, 8}}},
        {"after a written window, a new event waits a whole period",
         {{false, 0, 1, 1},
          {false, 5, 2, 0},
          {true, 10000, 0, 2},
          {false, 10001, 1, 0},
          {true, 19999, 0, 0},
          {true, 20000, 0, 1},
          {true, 30000, 0, 0},
          {false, 30001, 1, 1}}},
        {"an event after the window's end writes what it held",
         {{false, 0, 1, 1}, {false, 3, 4, 0}, {false, 12000, 1, 5}, {false, 12001, 1, 0}}},
        {"counts of several at once", {{false, 0, 3, 3}, {false, 1, 40, 0}, {true, 10000, 0, 40}}},
        {"a tick of a closed window writes nothing", {{true, 0, 0, 0}, {true, 50000, 0, 0}}},
        {"a clock that steps back keeps the window",
         {{false, 1000, 1, 1}, {false, 0, 2, 0}, {true, 11000, 0, 2}}},
    };
    for (const window_case &c : cases) {
        SCOPED_TRACE(c.name);
        log_window w = log_window_make(10000);
        uint64_t in = 0, out = 0;
        for (const step &s : c.steps) {
            const uint64_t got =
                s.tick ? log_window_due(&w, s.at_ms) : log_window_count(&w, s.at_ms, s.events);
            EXPECT_EQ(got, s.written) << "at " << s.at_ms << " ms";
            in += s.events;
            out += got;
        }
        EXPECT_EQ(out + w.pending, in);
    }
}

} // namespace
