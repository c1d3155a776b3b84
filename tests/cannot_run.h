// A case that cannot run here, because a peer program or a privilege it needs is missing, ends with
//     if (...) CANNOT_RUN_HERE() << "why";
// Run by hand it is skipped with that reason. The README's test command sets CAMERA_TEST_NO_SKIP=1, and
// there the same line fails the case: a run that passes has run every case.
#pragma once

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

inline bool test_skips_fail(void)
{
    const char *v = getenv("CAMERA_TEST_NO_SKIP");
    return v && *v && strcmp(v, "0") != 0;
}

#define CANNOT_RUN_HERE()                                                                                    \
    return GTEST_MESSAGE_(                                                                                   \
        test_skips_fail() ? "cannot run here, and CAMERA_TEST_NO_SKIP forbids skipping" : "",                \
        test_skips_fail() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip)
