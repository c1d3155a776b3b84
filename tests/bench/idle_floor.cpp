// The floor of idle_bench.sh: a program whose one thread only sleeps the 2 ms housekeeping period, as the
// camera's log and tick thread does, until it is killed.
#include "bench_args.h"
#include "core/program_usage.h"

#include <unistd.h>

int main(int argc, char **argv)
{
    const char *const usage = "usage: idle_floor (sleeps 2 ms at a time until it is killed)\n";
    if (program_usage(argc, argv, usage)) return 0;
    if (bench_args(argc, argv, usage) != 0) return 2;
    for (;;)
        usleep(2000);
}
