#include "core/log.h"
#include "core/stdout_relay.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child whose standard output is a pipe; the test decides when (or whether) to read it.
struct relayed_child {
    pid_t pid = -1;
    int out = -1;    // the child's standard output, read end
    int status = -1; // one byte from the child when it has written everything
    ~relayed_child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(out);
        close(status);
    }
    template <typename Body> void start(Body body)
    {
        int o[2], s[2];
        ASSERT_EQ(pipe(o), 0);
        ASSERT_EQ(pipe(s), 0);
        fflush(stdout);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(o[1], STDOUT_FILENO);
            close(o[0]);
            close(s[0]);
            if (stdout_relay_start() < 0) _exit(2);
            body();
            (void)!write(s[1], "x", 1);
            exit(0);
        }
        close(o[1]);
        close(s[1]);
        out = o[0];
        status = s[0];
    }
    bool reported_within(int ms)
    {
        struct pollfd p = {status, POLLIN, 0};
        char c;
        return poll(&p, 1, ms) == 1 && read(status, &c, 1) == 1;
    }
    std::string read_all()
    {
        std::string all;
        char buf[65536];
        ssize_t n;
        while ((n = read(out, buf, sizeof(buf))) > 0)
            all.append(buf, size_t(n));
        return all;
    }
};

const char k_line[] = "a line of the camera's log, long enough to fill a pipe soon ............\n";

// Nobody reads the output: the writers drop what does not fit and go on; lines that did get through are
// whole, first ones first.
TEST(StdoutRelay, WritersGoOnWhileNobodyReads)
{
    relayed_child child;
    child.start([] {
        for (int i = 0; i < 100000; i++) {
            if (i % 2)
                printf("%s", k_line);
            else
                log_printf("%s", k_line); // the log's early lines go straight out, under its lock
        }
    });
    ASSERT_TRUE(child.reported_within(60000)) << "the writers stalled on a full standard output";
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    child.pid = -1;
    std::string all = child.read_all();
    ASSERT_GT(all.size(), sizeof(k_line));
    EXPECT_LT(all.size(), 100000 * (sizeof(k_line) - 1)) << "nothing was dropped: the test proved nothing";
    for (size_t at = 0; at + sizeof(k_line) - 1 <= all.size(); at += sizeof(k_line) - 1)
        ASSERT_EQ(all.compare(at, sizeof(k_line) - 1, k_line), 0) << "a torn line at byte " << at << ": " << all.substr(at, 200);
}

// A program that ends by returning from main hands its last lines on before it goes.
TEST(StdoutRelay, LastLinesReachTheOutputAtExit)
{
    relayed_child child;
    child.start([] {
        for (int i = 0; i < 3; i++)
            printf("last %d\n", i);
    });
    EXPECT_EQ(child.read_all(), "last 0\nlast 1\nlast 2\n");
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    child.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
