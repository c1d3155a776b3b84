#include "host/storage_host.h"

#include "core/log.h"
#include "root_path.h"
#include "storage.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <mutex>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static const char CARD_DIR[] = "/emu/sdcard";
static const char UEVENT_SOCKET[] = "/emu/uevent.sock";

static std::mutex g_lock;        // the mount table below
static std::string g_mounted_on; // the mount point linked to the card; empty when not mounted

static std::string resolved(const char *path)
{
    char out[PATH_MAX];
    return root_path(path, out, sizeof(out)) < 0 ? std::string() : std::string(out);
}

static int make_dirs(const std::string &path)
{
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/') continue;
        if (mkdir(path.substr(0, i).c_str(), 0755) < 0 && errno != EEXIST) return -1;
    }
    return 0;
}

// The file-system type named by a device node; "" when the node is missing.
static std::string card_fstype(const char *device)
{
    FILE *f = fopen(device, "r");
    if (!f) return std::string();
    char line[32] = "";
    if (!fgets(line, sizeof(line), f)) line[0] = '\0';
    fclose(f);
    line[strcspn(line, " \t\r\n")] = '\0';
    return line[0] ? std::string(line) : std::string("none");
}

// Whether target is a link to the card: a mount that outlives the process which made it, as the kernel's
// mount table does (a program killed without unmounting leaves it behind).
static bool linked_to_card(const char *target)
{
    char link[PATH_MAX];
    ssize_t n = readlink(target, link, sizeof(link) - 1);
    if (n < 0) return false;
    link[n] = '\0';
    return resolved(CARD_DIR) == link;
}

static int host_mount(const char *device, const char *target, const char *fstype, unsigned long flags,
                      const char *data)
{
    std::lock_guard<std::mutex> lock(g_lock);
    std::string type = card_fstype(device);
    if (type.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (flags & MS_REMOUNT) {
        if (g_mounted_on != target) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    if (type != fstype) {
        errno = EINVAL;
        return -1;
    }
    if (!g_mounted_on.empty() || linked_to_card(target)) {
        errno = EBUSY;
        return -1;
    }
    std::string card = resolved(CARD_DIR);
    if (card.empty() || make_dirs(card) < 0) return -1;
    if (rmdir(target) < 0 && errno != ENOENT) return -1; // a mount point must be an empty folder
    if (symlink(card.c_str(), target) < 0) return -1;
    g_mounted_on = target;
    return 0;
}

// Whether this process holds a descriptor of a file inside the card folder.
static bool card_busy(void)
{
    char card[PATH_MAX];
    if (!realpath(resolved(CARD_DIR).c_str(), card)) return false;
    size_t n = strlen(card);
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return false;
    bool busy = false;
    while (struct dirent *e = readdir(dir)) {
        char link[300], path[PATH_MAX];
        snprintf(link, sizeof(link), "/proc/self/fd/%s", e->d_name);
        ssize_t len = readlink(link, path, sizeof(path) - 1);
        if (len <= (ssize_t)n) continue;
        path[len] = '\0';
        if (strncmp(path, card, n) == 0 && path[n] == '/') busy = true;
    }
    closedir(dir);
    return busy;
}

static int host_umount(const char *target, int flags)
{
    std::lock_guard<std::mutex> lock(g_lock);
    const bool ours = g_mounted_on == target;
    if (!ours && !linked_to_card(target)) {
        errno = EINVAL;
        return -1;
    }
    if (!(flags & MNT_DETACH) && card_busy()) {
        errno = EBUSY;
        return -1;
    }
    if (unlink(target) < 0) return -1;
    if (ours) g_mounted_on.clear();
    mkdir(target, 0755);
    return 0;
}

static int host_statfs(const char *path, struct statfs *buf)
{
    return statfs(path, buf);
}

static int host_uevent_open(void)
{
    std::string path = resolved(UEVENT_SOCKET);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        LOG_ERR("uevent socket path too long: %s\n", path.c_str());
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    make_dirs(path.substr(0, path.rfind('/')));
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        LOG_ERR("error getting socket: %s\n", strerror(errno));
        return -1;
    }
    struct timeval timeout = {1, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    unlink(path.c_str());
    if (bind(sock, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
        LOG_ERR("bind failed: %s\n", strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

int storage_host_send_uevent(const char *message)
{
    std::string path = resolved(UEVENT_SOCKET);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    ssize_t sent = sendto(sock, message, strlen(message), 0, (struct sockaddr *)&addr, sizeof(addr));
    close(sock);
    return sent < 0 ? -1 : 0;
}

static void host_flush(void)
{
    int fd = open(resolved(CARD_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    syncfs(fd);
    close(fd);
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *ftw)
{
    return ftw->level == 0 ? 0 : remove(path);
}

static int host_mkfs(const char *device)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_mounted_on.empty()) {
        LOG_ERR("mkfs: %s is mounted\n", device);
        return -1;
    }
    struct stat node;
    if (stat(device, &node) != 0) { // the node must exist: no card, no format
        LOG_ERR("mkfs: %s: %s\n", device, strerror(errno));
        return -1;
    }
    // The node's new type under a temporary name, then renamed over it: a full or read-only root keeps the
    // old node whole instead of an empty one, which every later start would take for an unformatted card.
    const std::string tmp = std::string(device) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, node.st_mode & 07777);
    bool ok = fd >= 0 && write(fd, "vfat\n", 5) == 5 && fsync(fd) == 0;
    ok = (fd < 0 || close(fd) == 0) && ok && rename(tmp.c_str(), device) == 0;
    if (!ok) {
        LOG_ERR("mkfs: %s: %s\n", device, strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    std::string card = resolved(CARD_DIR);
    if (make_dirs(card) < 0 || nftw(card.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) < 0) {
        LOG_ERR("mkfs: cannot empty %s\n", card.c_str());
        return -1;
    }
    return 0;
}

// The card counts as mounted on target while target links to it, whoever linked it.
static bool host_mounted(const char *device, const char *target)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return !card_fstype(device).empty() && linked_to_card(target);
}

const storage_ops storage_host_ops = {host_mount, host_umount, host_statfs, host_uevent_open,
                                      host_flush, host_mkfs,   host_mounted};

const storage_ops *storage_default_ops(void)
{
    return &storage_host_ops;
}
