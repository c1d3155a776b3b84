// A time limit per test case, for the end-to-end programs: with CAMERA_CASE_LIMIT_S set in the environment
// (ctest sets it for the end-to-end cases), a case still running after that many seconds prints its name,
// the wait it was in and the last output of the children it started, and ends the program. A hang then
// fails fast and says where, rather than at ctest's limit with the program's buffered output lost.
#pragma once

#include <string>
#include <sys/types.h>

// The step the case waits for now (a text of a child's output, a child's exit, a shell command).
void case_watch_step(const std::string &what);
// A child whose output file (read_fd) is shown when the case runs out of time; forgotten when it ended.
void case_watch_child(pid_t pid, const std::string &name, int read_fd);
void case_watch_child_ended(pid_t pid);
