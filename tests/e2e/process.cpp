/*
 * Starts and watches the tests' child programs. Each child's standard output and standard error go
 * to an unlinked temporary file, which the parent drains through its own descriptor into
 * child_process::output. process_start fills pid and out_fd. The waits, process_latest and
 * process_stop read from that descriptor. close_output, reached from process_wait_exit and
 * process_stop, takes the last bytes and resets pid and out_fd to -1, so a later process_stop does
 * nothing. Every time bound passes through test_ms. The remaining functions are file, /proc, shell
 * and port helpers.
 */
#include "process.h"

#include "case_watch.h"
#include "../test_time.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// The child writes into an unlinked file of its own rather than a pipe: a file never fills, so a child
// whose output nobody reads for a while (a frame log, a camera's log lines) never blocks on it.
static int open_output_file(int *write_fd, int *read_fd)
{
    const char *tmp = getenv("TMPDIR");
    // TMPDIR is used when set and non-empty, else /tmp; mkostemp needs a writable, zero-ended
    // buffer ending in XXXXXX.
    std::string templ = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/camera-output-XXXXXX";
    std::vector<char> path(templ.begin(), templ.end());
    path.push_back(0);
    *write_fd = mkostemp(path.data(), O_APPEND | O_CLOEXEC);
    if (*write_fd < 0) return -1;
    *read_fd = open(path.data(), O_RDONLY | O_CLOEXEC);
    // The file lives on while either descriptor is open. The read end has its own offset, so the
    // parent reads from the start while the child appends.
    unlink(path.data());
    if (*read_fd >= 0) return 0;
    close(*write_fd);
    return -1;
}

int process_start(child_process *p, const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    int write_fd, read_fd;
    if (open_output_file(&write_fd, &read_fd) != 0) return -1;
    // Taken before the fork so the child can tell whether its parent died before prctl ran; the
    // death signal would then never come, so the child exits at once.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(write_fd);
        close(read_fd);
        return -1;
    }
    if (pid == 0) {
        // A test program killed at its time limit takes its children with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(write_fd, 1);
        dup2(write_fd, 2);
        for (const std::string &e : env)
            putenv(strdup(e.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails; process_wait_exit then answers 127.
        _exit(127);
    }
    // Only the child keeps the write end.
    close(write_fd);
    case_watch_child(pid, argv[0], read_fd);
    p->pid = pid;
    p->out_fd = read_fd;
    p->output.clear();
    return 0;
}

// Takes what the child wrote since the last call; when nothing came, waits up to timeout_ms for more.
static void read_some(child_process *p, int timeout_ms)
{
    if (p->out_fd < 0) return;
    char buf[65536];
    ssize_t n;
    bool got = false;
    // A read at the end of a regular file returns 0 rather than waiting, so this loop drains what
    // is there and stops.
    while ((n = read(p->out_fd, buf, sizeof(buf))) > 0) {
        p->output.append(buf, size_t(n));
        got = true;
    }
    // Sleeps at most 5 ms, so callers loop: a timeout of 2000 still sleeps only 5 ms per call.
    if (!got && timeout_ms > 0) usleep(useconds_t(std::min(timeout_ms, 5)) * 1000);
}

static void close_output(child_process *p)
{
    case_watch_child_ended(p->pid);
    // Takes the bytes written before the child ended, before the descriptor closes.
    read_some(p, 0);
    if (p->out_fd >= 0) close(p->out_fd);
    p->out_fd = -1;
    p->pid = -1;
}

static long now_ms()
{
    using namespace std::chrono;
    return long(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

const std::string &process_latest(child_process *p)
{
    read_some(p, 0);
    return p->output;
}

bool process_wait_output(child_process *p, const std::string &text, int timeout_ms)
{
    case_watch_step("\"" + text + "\" in the output of pid " + std::to_string(p->pid));
    long end = now_ms() + test_ms(timeout_ms);
    for (;;) {
        read_some(p, 0);
        if (p->output.find(text) != std::string::npos) return true;
        long left = end - now_ms();
        if (left <= 0) return false;
        // Waits min(left, 5) ms when nothing new came, then checks the text again.
        read_some(p, int(left));
    }
}

// Reaps the child within timeout_ms (on the tests' time scale), reading its output meanwhile; true with the
// status when it ended.
static bool reap_within(child_process *p, int timeout_ms, int *status)
{
    const long end = now_ms() + test_ms(timeout_ms);
    for (;;) {
        const pid_t r = waitpid(p->pid, status, WNOHANG);
        // A waitpid error other than EINTR also ends the wait, so the loop never runs to the
        // deadline on a pid that cannot be waited for.
        if (r == p->pid || (r < 0 && errno != EINTR)) return true;
        if (now_ms() > end) return false;
        read_some(p, 5);
    }
}

bool poll_until(const std::function<bool()> &done, int timeout_ms, int step_ms)
{
    // done is checked before any sleep, so a condition that already holds returns true even with
    // timeout 0.
    for (const long end = now_ms() + test_ms(timeout_ms); !done(); usleep(useconds_t(step_ms) * 1000))
        if (now_ms() > end) return false;
    return true;
}

int process_wait_exit(child_process *p, int timeout_ms)
{
    case_watch_step("the exit of pid " + std::to_string(p->pid));
    int status = 0;
    if (!reap_within(p, timeout_ms, &status)) {
        process_stop(p, SIGKILL);
        return -1;
    }
    close_output(p);
    // A child ended by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void process_stop(child_process *p, int sig, int stop_ms)
{
    if (p->pid <= 0) return;
    case_watch_step("the end of pid " + std::to_string(p->pid) + " after signal " + std::to_string(sig));
    kill(p->pid, sig);
    int status;
    // SIGKILL cannot be ignored, so its reap blocks. Another signal gets stop_ms, then a note in
    // output and SIGKILL: with stop_ms 300 and a TERM-ignoring child, the note says "ms after
    // signal 15: killed".
    if (sig != SIGKILL && !reap_within(p, stop_ms, &status)) {
        p->output += "\n[test: pid " + std::to_string(p->pid) + " still ran " +
                     std::to_string(test_ms(stop_ms)) + " ms after signal " + std::to_string(sig) +
                     ": killed]\n";
        kill(p->pid, SIGKILL);
        waitpid(p->pid, &status, 0);
    } else if (sig == SIGKILL) {
        waitpid(p->pid, &status, 0);
    }
    close_output(p);
}

std::string make_temp_dir(const char *tag)
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/camera-" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    // Empty when mkdtemp fails.
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

void rm_tree(const std::string &path)
{
    // FTW_DEPTH visits a folder's content before the folder, so remove finds it empty. FTW_PHYS
    // removes links rather than following them.
    nftw(
        path.c_str(), [](const char *f, const struct stat *, int, struct FTW *) { return remove(f); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string &path, const std::string &content)
{
    std::string dir = path.substr(0, path.rfind('/'));
    // Makes each ancestor in turn: "/a/b/f" gives mkdir "/a", then "/a/b". Starting at 1 skips the
    // empty prefix before a leading '/', and a failing mkdir is ignored.
    for (size_t i = 1; i <= dir.size(); i++)
        if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long process_rss_kb(pid_t pid)
{
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    // strtol skips the spaces after the tag: "VmRSS:    1234 kB" gives 1234.
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + strlen("VmRSS:"), nullptr, 10);
}

double process_cpu_s(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' ends the name, which may itself hold spaces or ')'.
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return -1;
    // The fields after the name, from the state (the third): utime and stime are the 14th and 15th.
    unsigned long long utime = 0, stime = 0;
    if (sscanf(stat.c_str() + name_end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
               &stime) != 2)
        return -1;
    // /proc counts in clock ticks; sysconf gives ticks per second.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::string shell_output(const std::string &command)
{
    case_watch_step("the shell command: " + command);
    std::string out;
    // The shell merges standard error into the pipe.
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

int free_tcp_port(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    // sin_port stays 0, so bind takes a port the system chooses, and getsockname reads it back.
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}
