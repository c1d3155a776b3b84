// The main of the benchmark programs that need nothing before their benchmarks: Google Benchmark's own main,
// except that an argument it does not take ends the program with the usage's status 2.
#include <benchmark/benchmark.h>

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
