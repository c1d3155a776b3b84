// The floor of idle_bench.sh: a program whose one thread only sleeps the 2 ms housekeeping period, as the
// camera's log and tick thread does, until it is killed.
#include <unistd.h>

int main()
{
    for (;;)
        usleep(2000);
}
