// The tests' process helper: a child whose output nobody reads for a while goes on, a stop never waits
// for ever, and a child does not outlive the test program.
#include "process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

class Process : public ::testing::Test
{
  protected:
    std::string dir = make_temp_dir("process");
    void TearDown() override { rm_tree(dir); }
    bool exists_within(const std::string &path, int timeout_ms)
    {
        struct stat st;
        return poll_until([&] { return stat(path.c_str(), &st) == 0; }, timeout_ms);
    }
};

// A frame log of a few megabytes that the test only reads at the end: the child never waits on it.
TEST_F(Process, UnreadOutputNeverStallsTheChild)
{
    child_process p;
    const std::string done = dir + "/done";
    ASSERT_EQ(
        process_start(&p, {"/bin/sh", "-c", "head -c 4000000 /dev/zero | tr '\\0' x; touch " + done}, {}), 0);
    EXPECT_TRUE(exists_within(done, 30000)) << "the child's end after its output, within 30 s";
    EXPECT_EQ(process_wait_exit(&p, 30000), 0);
    EXPECT_EQ(p.output.size(), 4000000u);
}

// A child that ignores the stop signal is killed after the bound, and says so in its output.
TEST_F(Process, StopKillsAChildThatIgnoresTheSignal)
{
    child_process p;
    ASSERT_EQ(process_start(&p, {"/bin/sh", "-c", "trap '' TERM; echo armed; while :; do sleep 1; done"}, {}),
              0);
    ASSERT_TRUE(process_wait_output(&p, "armed", 10000)) << "the child's trap, within 10 s";
    const pid_t pid = p.pid;
    process_stop(&p, SIGTERM, 300);
    EXPECT_NE(p.output.find("ms after signal 15: killed"), std::string::npos) << process_latest(&p);
    EXPECT_EQ(kill(pid, 0), -1) << "reaped";
}

// A test program that ends (here a forked copy of this one, which starts a child and exits) takes its
// children with it.
TEST_F(Process, ChildEndsWithTheTestProgram)
{
    const std::string pid_file = dir + "/pid";
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        child_process sleeper;
        if (process_start(&sleeper, {"/bin/sleep", "300"}, {}) == 0)
            write_file(pid_file, std::to_string(sleeper.pid));
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    const std::string pid = read_file(pid_file);
    ASSERT_FALSE(pid.empty()) << "the child's start";
    const bool gone = poll_until(
        [&] {
            const std::string stat = read_file("/proc/" + pid + "/stat");
            return stat.empty() || stat.find(") Z ") != std::string::npos;
        },
        10000);
    EXPECT_TRUE(gone) << "the child " << pid << " still runs 10 s after the program that started it ended";
    if (!gone) kill(pid_t(std::stol(pid)), SIGKILL);
}

} // namespace
