/*
 * Registers a gtest listener at static initialisation, only when CAMERA_CASE_LIMIT_S parses to a
 * positive number. Each case start resets a shared deadline and wakes one detached watcher thread,
 * started on the first case. If the deadline passes while the same case still runs, the watcher
 * prints the case, its last recorded step and the output tail of each registered child, then
 * exits. The helpers below fill in that step and child list, all under one mutex.
 */
#include "case_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace
{

using clock_type = std::chrono::steady_clock;

struct watched_child {
    std::string name;
    int read_fd;
};

struct case_watch_state {
    std::mutex lock;
    std::condition_variable wake;
    std::string case_name, step;
    std::map<pid_t, watched_child> children;
    bool running = false; // a case is running
    clock_type::time_point deadline;
};

// Never destroyed: the watcher thread waits on it while the program ends.
case_watch_state &state()
{
    static case_watch_state *s = new case_watch_state;
    return *s;
}

// The last bytes of a child's output file, read through a descriptor of its own (the test's offset stays).
std::string output_tail(int read_fd)
{
    enum { TAIL = 6000 };
    const int fd = open(("/proc/self/fd/" + std::to_string(read_fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<output not readable>\n";
    const off_t size = lseek(fd, 0, SEEK_END);
    // For example, a 10000-byte file is read from offset 4000. If lseek failed and gave a negative
    // size, reading starts at 0.
    lseek(fd, size > TAIL ? size - TAIL : 0, SEEK_SET);
    std::string out(TAIL, '\0');
    const ssize_t n = read(fd, &out[0], out.size());
    close(fd);
    // A failed or empty read gives an empty tail.
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

[[noreturn]] void report_and_end(case_watch_state &s, int limit_s)
{
    fflush(stdout);
    fprintf(stderr, "\n[case limit] %s still ran after %d s; its last wait: %s\n", s.case_name.c_str(),
            limit_s, s.step.empty() ? "(no wait of the process helper)" : s.step.c_str());
    for (const auto &c : s.children)
        fprintf(stderr, "[case limit] --- last output of %s (pid %d) ---\n%s\n", c.second.name.c_str(),
                int(c.first), output_tail(c.second.read_fd).c_str());
    fflush(stderr);
    // _exit skips stdio flushing and atexit handlers, which is why both streams are flushed above.
    _exit(3); // the children started by the helper end with the program
}

class case_watch_listener : public testing::EmptyTestEventListener
{
  public:
    explicit case_watch_listener(int limit_s) : limit_s(limit_s) {}
    void OnTestStart(const testing::TestInfo &info) override
    {
        case_watch_state &s = state();
        std::lock_guard<std::mutex> hold(s.lock);
        s.case_name = std::string(info.test_suite_name()) + "." + info.name();
        s.step.clear();
        s.running = true;
        // Each case gets a fresh deadline, so the limit counts from its own start, not the
        // program's.
        s.deadline = clock_type::now() + std::chrono::seconds(limit_s);
        // The flag is read and set under the state's lock, so only the first case starts the
        // watcher.
        if (!watching) {
            watching = true;
            std::thread([this] { watch(); }).detach(); // waits until the program ends
        }
        // Wakes a watcher idling between cases, or one waiting on the previous case's deadline.
        s.wake.notify_all();
    }
    void OnTestEnd(const testing::TestInfo &) override
    {
        case_watch_state &s = state();
        std::lock_guard<std::mutex> hold(s.lock);
        s.running = false;
    }

  private:
    const int limit_s;
    bool watching = false; // under the state's lock

    void watch()
    {
        case_watch_state &s = state();
        std::unique_lock<std::mutex> hold(s.lock);
        for (;;) {
            if (!s.running) {
                s.wake.wait(hold);
                continue;
            }
            const clock_type::time_point deadline = s.deadline;
            // wait_until drops the lock while waiting. Comparing the deadline ignores a timeout
            // meant for an earlier case that ended and was replaced meanwhile; the loop then waits
            // again on the new deadline.
            if (s.wake.wait_until(hold, deadline) == std::cv_status::timeout && s.running &&
                s.deadline == deadline)
                report_and_end(s, limit_s);
        }
    }
};

[[maybe_unused]] const bool g_registered = [] {
    const char *limit = getenv("CAMERA_CASE_LIMIT_S");
    if (limit && atoi(limit) > 0)
        testing::UnitTest::GetInstance()->listeners().Append(new case_watch_listener(atoi(limit)));
    return true;
}();

} // namespace

void case_watch_step(const std::string &what)
{
    case_watch_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.step = what;
}

void case_watch_child(pid_t pid, const std::string &name, int read_fd)
{
    case_watch_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // A reused pid overwrites the old entry.
    s.children[pid] = {name, read_fd};
}

void case_watch_child_ended(pid_t pid)
{
    case_watch_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.children.erase(pid);
}
