// The command line of a benchmark program that runs without Google Benchmark: scripts/bench.sh gives every
// benchmark its --benchmark_ options, which such a program has no use for; any other argument is refused.
#pragma once

#include "core/program_usage.h"

// 0 when every argument is a --benchmark_ option, else the status 2 with the usage on standard error.
inline int bench_args(int argc, char **argv, const char *usage)
{
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--benchmark_", 12) != 0) return program_refuse(usage, argv[i]);
    return 0;
}
