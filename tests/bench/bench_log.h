// Benchmarks that run the camera's code in their own process: the code's log lines, which it writes to
// standard output, go to a file, so that the benchmark's output holds its figures only.
#pragma once

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <unistd.h>

// Runs the registered benchmarks, reporting on the standard output the program started with, while
// standard output itself goes to $BENCH_LOGS/NAME.camera.log (default /tmp/NAME.camera.log); a line on
// standard error names the file. The exit status of a benchmark main.
inline int bench_main_with_log_file(int argc, char **argv, const char *name)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    const char *dir = getenv("BENCH_LOGS");
    const std::string log = std::string(dir && *dir ? dir : "/tmp") + "/" + name + ".camera.log";
    fflush(stdout);
    const int figures_fd = dup(STDOUT_FILENO);
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (figures_fd < 0 || log_fd < 0 || dup2(log_fd, STDOUT_FILENO) < 0) {
        perror(log.c_str());
        return 1;
    }
    close(log_fd);
    fprintf(stderr, "%s: the camera code's log goes to %s\n", name, log.c_str());
    __gnu_cxx::stdio_filebuf<char> buffer(figures_fd, std::ios::out);
    std::ostream figures(&buffer);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&figures);
    reporter.SetErrorStream(&figures);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    figures.flush();
    return 0;
}
