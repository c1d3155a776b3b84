// The main of every test program: GoogleTest's own options (--gtest_filter=..., --gtest_list_tests, ...), and
// any other argument refused with the usage and the status 2 before a test runs (GoogleTest alone would run
// every test past a misspelt option).
#include "core/program_usage.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    const char usage[] = "usage: TEST_PROGRAM [--gtest_OPTION...] (--help lists GoogleTest's options)\n";
    testing::InitGoogleTest(&argc, argv);
    if (argc > 1) return program_refuse(usage, argv[1]);
    return RUN_ALL_TESTS();
}
