// The floor of idle_bench.sh: a program whose one thread only sleeps the 2 ms housekeeping period, as the
// camera's log and tick thread does, until it is killed.
#include "core/program_usage.h"

#include <unistd.h>

int main(int argc, char **argv)
{
    if (program_usage(argc, argv, "usage: idle_floor (sleeps 2 ms at a time until it is killed)\n")) return 0;
    for (;;)
        usleep(2000);
}
