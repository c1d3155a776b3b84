/*
 * Checks that Command_System returns 0 only for a command that exits with 0, including the empty
 * command, and -1 for a nonzero exit, a signal, a missing command or a null pointer. It also
 * checks that it reaps only its own shell and leaves other ended children of the process to their
 * owner.
 */
#include "core/command_system.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

TEST(CommandSystem, ResultFollowsTheCommand)
{
    const struct {
        const char *command;
        int expect;
    } cases[] = {
        {"true", 0},
        {"", 0},
        {"exit 0", 0},
        {"false", -1},
        {"exit 3", -1},
        {"kill -9 $$", -1},
        {"no_such_command_on_this_machine_42", -1},
        {nullptr, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Command_System(c.command), c.expect) << (c.command ? c.command : "(none)");
}

TEST(CommandSystem, WaitsForItsOwnShellOnly)
{
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) _exit(7);
    // The other child has ended and waits to be reaped (looked at, left unreaped).
    siginfo_t ended = {};
    // WNOWAIT waits for the child to end but leaves it reapable, so only a wait that takes any
    // child could steal its status of 7.
    ASSERT_EQ(waitid(P_PID, id_t(other), &ended, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(Command_System("exit 0"), 0);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other) << "another child of the process is left to its owner";
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

} // namespace
