#include "core/run_lock.h"

#include "core/log.h"
#include "root_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

enum { RUN_LOCK_POLL_MS = 100, RUN_LOCK_NAME_TRIES = 10 };

static const char RUN_DIR[] = "/var/run";
static const char PID_FILE[] = "/var/run/camera.pid";

// The pid that the holder wrote, or 0 while it has not written it yet.
static long holder_pid(int fd)
{
    char text[24] = "";
    ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    if (n <= 0) return 0;
    text[n] = 0;
    char *end;
    long pid = strtol(text, &end, 10);
    return end != text && pid > 0 ? pid : 0;
}

// Whether process pid, as this program sees processes, has the lock file fd names open: the pid that a
// camera in another pid namespace wrote means another process here, or none.
static bool holder_seen_here(long pid, int fd)
{
    struct stat lock_st;
    char dir_path[64];
    snprintf(dir_path, sizeof(dir_path), "/proc/%ld/fd", pid);
    if (fstat(fd, &lock_st) != 0) return true;
    DIR *dir = opendir(dir_path);
    if (!dir) return errno != ENOENT; // another user's process: not known otherwise
    bool seen = false;
    while (struct dirent *entry = readdir(dir)) {
        struct stat st;
        if (entry->d_name[0] != '.' && fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 &&
            st.st_dev == lock_st.st_dev && st.st_ino == lock_st.st_ino) {
            seen = true;
            break;
        }
    }
    closedir(dir);
    return seen;
}

// The folders of the pid file: a fresh root folder on a PC has none (the camera's image brings them).
static int make_run_dir(void)
{
    char path[PATH_MAX];
    if (root_path(RUN_DIR, path, sizeof(path)) < 0) return -1;
    for (char *slash = strchr(path + 1, '/');; slash = strchr(slash + 1, '/')) {
        if (slash) *slash = 0;
        if (mkdir(path, 0755) < 0 && errno != EEXIST) return -1;
        if (!slash) return 0;
        *slash = '/';
    }
}

int run_lock_take(int (*wait_stop)(int wait_ms))
{
    char path[PATH_MAX];
    int fd = -1;
    if (make_run_dir() == 0 && root_path(PID_FILE, path, sizeof(path)) >= 0)
        // Not inherited by the programs the camera starts: the lock ends with this process.
        fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG_ERR("%s: %s, not checked for another camera\n", PID_FILE, strerror(errno));
        return 0;
    }
    long waited_for = 0;
    int tries = 0;
    for (; flock(fd, LOCK_EX | LOCK_NB) < 0; tries++) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            LOG_ERR("%s: lock: %s, not checked for another camera\n", PID_FILE, strerror(errno));
            return 0;
        }
        // The holder writes its pid right after it took the lock: a moment later it is there to name.
        if (waited_for == 0 && (waited_for = holder_pid(fd)) > 0)
            LOG_WARN("camera %ld%s still runs on this root folder, waiting for it to end\n", waited_for,
                     holder_seen_here(waited_for, fd) ? "" : " of another pid namespace");
        else if (waited_for == 0 && tries == RUN_LOCK_NAME_TRIES)
            LOG_WARN("another camera still runs on this root folder, waiting for it to end\n");
        if (int signo = wait_stop(RUN_LOCK_POLL_MS)) return signo;
    }
    if (waited_for > 0)
        LOG_INFO("camera %ld has ended, starting\n", waited_for);
    else if (tries > RUN_LOCK_NAME_TRIES)
        LOG_INFO("the other camera has ended, starting\n");
    char text[24];
    int n = snprintf(text, sizeof(text), "%ld\n", long(getpid()));
    if (ftruncate(fd, 0) < 0 || pwrite(fd, text, size_t(n), 0) != n)
        LOG_ERR("%s: %s\n", PID_FILE, strerror(errno));
    return 0; // the descriptor stays open: it holds the lock until the process ends
}
