// Standard output captured around a piece of a test. Once the log's first ten seconds have passed (the
// housekeeping tests run them), log lines wait in the log ring, and a full ring drops new lines: the ring
// is emptied before the capture starts and again before it is read.
#pragma once

#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

inline void log_capture_start()
{
    while (log_drain() > 0) {
    }
    testing::internal::CaptureStdout();
}

inline std::string log_capture_take()
{
    while (log_drain() > 0) {
    }
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
