/*
 * Checks command-string parsing and the Ctrl+C handler. Parsing runs with standard output
 * captured, so its log lines can be searched. The handler runs in a forked child whose standard
 * output is a pipe that the parent reads.
 */
#include "core/main_cmd.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(MainCmd, ParseCommand)
{
    testing::internal::CaptureStdout();
    char zero[] = "0-1-2", empty[] = "", dashes[] = "--", eleven[] = "11--1-2-3-4";
    EXPECT_EQ(MAIN_ParseCommand(zero), -1);
    EXPECT_EQ(MAIN_ParseCommand(empty), -1);
    EXPECT_EQ(MAIN_ParseCommand(dashes), -1);
    EXPECT_EQ(MAIN_ParseCommand(eleven), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // Only the command that ran logged, with empty pieces skipped and the fifth piece ignored.
    EXPECT_NE(out.find("]command:11 param1:1 param2:2 param3:3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\ncommand:11\n"), std::string::npos);
    EXPECT_NE(out.find("]end\n"), std::string::npos);
    EXPECT_EQ(out.find("command:0"), std::string::npos);
}

TEST(MainCmd, SigintHandlerExitsCleanly)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        MAIN_SignalInit();
        // Called directly before the raise so that SIGTERM is shown to leave the child running:
        // only the SIGINT that follows may end it, and reaching _exit(3) would fail the
        // exit-status check.
        MAIN_SignalHandler(SIGTERM); // other signals: no effect
        raise(SIGINT);
        _exit(3);
    }
    close(fds[1]);
    char buf[128] = {};
    ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    EXPECT_GT(n, 0);
    EXPECT_STREQ(buf, "catch Ctrl + C, exit normally\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
