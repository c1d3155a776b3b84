#include "core/stdout_relay.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

// Room for a burst of start-up lines while the reader catches up.
enum { RELAY_PIPE_SIZE = 1 << 20, RELAY_CHUNK = 65536 };

struct stdout_relay_fds {
    int in;  // the pipe's read end
    int out; // the original standard output
};

static stdout_relay_fds g_fds = {-1, -1}; // set before the relay starts, never changed after
static pthread_t g_thread;
static bool g_running; // main's own: start and stop

static void *thread_stdout_relay(void *)
{
    const stdout_relay_fds fds = g_fds;
    static char buf[RELAY_CHUNK];
    for (;;) {
        ssize_t n = read(fds.in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(fds.out, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break; // the reader is gone: what is left of this chunk is lost
            done += w;
        }
    }
}

int stdout_relay_output(void)
{
    return g_fds.out >= 0 ? g_fds.out : STDOUT_FILENO;
}

void stdout_relay_stop(void)
{
    if (!g_running) return;
    g_running = false;
    fflush(stdout);
    dup2(g_fds.out, STDOUT_FILENO);
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 1;
    pthread_timedjoin_np(g_thread, nullptr, &deadline);
}

int stdout_relay_start(void)
{
    // A standard stream closed at the start (a service manager's or a daemon script's >&- 2>&-) would be the
    // descriptor that the next open gets, and the log would go into that file (the lock file, a socket):
    // /dev/null takes its place first, and the place of one open the wrong way.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        const int mode = fcntl(fd, F_GETFL);
        const int wrong = fd == STDIN_FILENO ? O_WRONLY : O_RDONLY;
        if (mode >= 0 && (mode & O_ACCMODE) != wrong) continue;
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) return -1;
    int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    fcntl(p[1], F_SETPIPE_SZ, RELAY_PIPE_SIZE); // a smaller pipe only drops sooner
    fflush(stdout);
    if (fcntl(p[1], F_SETFL, O_NONBLOCK) < 0 || dup2(p[1], STDOUT_FILENO) < 0) {
        close(p[0]);
        close(p[1]);
        close(out);
        return -1;
    }
    close(p[1]);
    g_fds = {p[0], out};
    if (pthread_create(&g_thread, nullptr, thread_stdout_relay, nullptr) != 0) {
        dup2(out, STDOUT_FILENO);
        close(out);
        close(p[0]);
        return -1;
    }
    // Unbuffered, each printf reaches the pipe as one write, and so is kept or dropped whole; a line
    // buffer that a failed write left half full would be sent on later cut in the middle of a line.
    setvbuf(stdout, nullptr, _IONBF, 0);
    g_running = true;
    atexit(stdout_relay_stop);
    return 0;
}
