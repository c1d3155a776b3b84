#include "process.h"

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
#include <poll.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int process_start(child_process *p, const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        for (const std::string &e : env)
            putenv(strdup(e.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    p->pid = pid;
    p->out_fd = fds[0];
    return 0;
}

static void read_some(child_process *p, int timeout_ms)
{
    struct pollfd pfd = {p->out_fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(p->out_fd, buf, sizeof(buf))) > 0)
        p->output.append(buf, size_t(n));
}

static long now_ms()
{
    using namespace std::chrono;
    return long(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool process_wait_output(child_process *p, const std::string &text, int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    while (p->output.find(text) == std::string::npos) {
        long left = end - now_ms();
        if (left <= 0) return false;
        read_some(p, int(left < 50 ? left : 50));
    }
    return true;
}

int process_wait_exit(child_process *p, int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    int status = 0;
    while (waitpid(p->pid, &status, WNOHANG) == 0) {
        if (now_ms() > end) {
            process_stop(p, SIGKILL);
            return -1;
        }
        read_some(p, 20);
    }
    read_some(p, 0);
    close(p->out_fd);
    p->out_fd = -1;
    p->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void process_stop(child_process *p, int sig)
{
    if (p->pid <= 0) return;
    kill(p->pid, sig);
    int status;
    waitpid(p->pid, &status, 0);
    read_some(p, 0);
    close(p->out_fd);
    p->out_fd = -1;
    p->pid = -1;
}

std::string make_temp_dir(const char *tag)
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/camera-" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

void rm_tree(const std::string &path)
{
    nftw(
        path.c_str(), [](const char *f, const struct stat *, int, struct FTW *) { return remove(f); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string &path, const std::string &content)
{
    std::string dir = path.substr(0, path.rfind('/'));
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
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + strlen("VmRSS:"), nullptr, 10);
}

std::string shell_output(const std::string &command)
{
    std::string out;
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
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}
