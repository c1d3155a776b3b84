// Runs the project's programs from end-to-end tests: environment, captured output, time limits. Every time
// bound given to these functions is on the tests' time scale (test_time.h): 1000 means a second for the
// plain build, more for a sanitizer build.
#pragma once

#include "../test_time.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// How long a program under test may take to say it started: ample for a race-checker build that starts
// beside others on a busy two-core machine.
enum { PROCESS_START_MS = 60000 };

struct child_process {
    pid_t pid = -1;
    int out_fd = -1;    // reads the file that takes the child's standard output and standard error, merged
    std::string output; // what was read of it since the start
};

// Starts argv[0] with the extra environment entries ("NAME=value") on top of the current environment. Its
// output goes to a file, so it never waits for the test to read it; it is killed when the test program ends.
int process_start(child_process *p, const std::vector<std::string> &argv,
                  const std::vector<std::string> &env);
// Reads output until it contains text or the time runs out; true when found.
bool process_wait_output(child_process *p, const std::string &text, int timeout_ms);
// Reads what the child wrote since the last look and answers all of its output: what a failed assertion
// prints, since output holds only what the last wait read and the child wrote on meanwhile.
const std::string &process_latest(child_process *p);
// Waits for the exit up to timeout_ms (then kills); returns the exit status, or -1 when killed.
int process_wait_exit(child_process *p, int timeout_ms);
// Sends sig, reaps the child (killing it when it still runs stop_ms after another signal; generous for a
// program that winds down under a race checker on a busy machine), reads what is left.
void process_stop(child_process *p, int sig, int stop_ms = 15000);
// The process's resident memory in KiB (VmRSS), or -1 when it cannot be read.
long process_rss_kb(pid_t pid);
// The process's CPU time so far (user and system, all its threads) in seconds, or -1.
double process_cpu_s(pid_t pid);

// Looks at done every step_ms until it holds or timeout_ms of the clock have passed; whether it held.
bool poll_until(const std::function<bool()> &done, int timeout_ms, int step_ms = 10);

// A fresh folder under the temporary folder, removed with its content by rm_tree.
std::string make_temp_dir(const char *tag);
void rm_tree(const std::string &path);
void write_file(const std::string &path, const std::string &content);
// The file's bytes; empty when it cannot be read.
std::string read_file(const std::string &path);
// A TCP port on 127.0.0.1 that was free a moment ago (the system's choice for port 0).
int free_tcp_port(void);
// Runs a shell command and answers its standard output and standard error.
std::string shell_output(const std::string &command);
