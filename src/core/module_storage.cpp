#include "core/module_storage.h"

#include "core/log.h"
#include "record/capture.h"
#include "root_path.h"
#include "storage.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static StorageState g_storage;
static std::mutex g_storage_lock;

static const unsigned long MOUNT_FLAGS = MS_NOATIME | MS_NODIRATIME;
static const char MOUNT_DATA[] = "umask=177";
static const int NODE_WAIT_STEPS = 300;   // 10 ms each: a device node that never shows up fails after 3 s
static const int BUSY_RETRIES = 5;        // plain unmount tries of a format, 200 ms apart
static const size_t DEVICE_NAME_MAX = 15; // the kernel's names ("mmcblk0p1") are short

static void mount_point(char *out, size_t size)
{
    root_path("/mnt", out, size);
}

static bool node_exists(const char *device)
{
    char path[PATH_MAX];
    return root_path(device, path, sizeof(path)) >= 0 && access(path, F_OK) == 0;
}

const char *StorageGetFsType(uint32_t index)
{
    static const char *const types[] = {"vfat", "exfat"};
    return index < 2 ? types[index] : nullptr;
}

uint8_t StorageIsMounted(void)
{
    return g_storage.mounted.load(std::memory_order_acquire);
}

int StorageLookWhileMounted(int (*look)(void))
{
    // Never waits: a mount may wait seconds for its device node, and the caller is the recorder.
    std::unique_lock<std::mutex> lock(g_storage_lock, std::try_to_lock);
    if (!lock.owns_lock() || !g_storage.mounted.load(std::memory_order_relaxed)) return 0;
    return look();
}

uint64_t StorageGetTotalSize(void)
{
    return g_storage.total_bytes.load(std::memory_order_relaxed);
}

int StorageGetDevicePath(char *out, size_t size)
{
    std::lock_guard<std::mutex> lock(g_storage_lock);
    size_t n = strlen(g_storage.device);
    if (n >= size) return -1;
    memcpy(out, g_storage.device, n + 1);
    return (int)n;
}

// The device name at the start of text: letters and digits only, at most DEVICE_NAME_MAX of them, so a
// long or odd line can neither overrun the name nor put anything but a name into the device path.
static void copy_name(char *dest, const char *text)
{
    size_t n = 0;
    while (n < DEVICE_NAME_MAX && isalnum((unsigned char)text[n])) {
        dest[n] = text[n];
        n++;
    }
    dest[n] = '\0';
}

enum { STORAGE_LINE_MAX = 256 }; // line buffer size: 255 characters and the NUL

static char g_line1[STORAGE_LINE_MAX], g_line2[STORAGE_LINE_MAX];

// One whole line into buf without its line end. A line that does not fit is refused with a log line and
// skipped to its end: a cut-off tail must never come back as a line of its own.
static const char *read_line(FILE *f, char *buf)
{
    for (;;) {
        if (!fgets(buf, STORAGE_LINE_MAX, f)) return nullptr;
        size_t n = strlen(buf);
        if (n > 0 && buf[n - 1] == '\n') {
            buf[n - 1] = '\0';
            return buf;
        }
        if (n < STORAGE_LINE_MAX - 1) return buf; // the last line, without a line end
        int c = fgetc(f);
        if (c == '\n' || c == EOF) return buf; // exactly as long as the buffer allows
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
        LOG_ERR("line longer than %d characters skipped\n", STORAGE_LINE_MAX - 1);
    }
}

const char *StorageReadLine(FILE *f)
{
    return read_line(f, g_line1);
}

const char *StorageReadLine2(FILE *f)
{
    return read_line(f, g_line2);
}

static void find_device_locked(void)
{
    g_storage.device[0] = '\0';
    char path[PATH_MAX];
    if (root_path("/proc/partitions", path, sizeof(path)) < 0) return;
    FILE *f = fopen(path, "r");
    if (!f) return;
    char disk[DEVICE_NAME_MAX + 1] = "", name[DEVICE_NAME_MAX + 1] = "";
    const char *line;
    while (!disk[0] && (line = StorageReadLine(f))) {
        const char *at = strstr(line, "mmcblk");
        if (at) copy_name(disk, at);
    }
    while (disk[0] && !name[0] && (line = StorageReadLine2(f))) {
        const char *at = strstr(line, disk);
        if (at) copy_name(name, at);
    }
    fclose(f);
    const char *found = name[0] ? name : disk;
    if (found[0]) snprintf(g_storage.device, sizeof(g_storage.device), "/dev/%s", found);
}

void StorageFindDevice(void)
{
    std::lock_guard<std::mutex> lock(g_storage_lock);
    find_device_locked();
}

int StorageMakeDir(const char *path)
{
    char dir[PATH_MAX];
    if (root_path(path, dir, sizeof(dir)) < 0) return -1;
    struct stat st;
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
        LOG_INFO("path [%s] is exist \n", dir);
        return 0;
    }
    if (mkdir(dir, 0755) == 0) {
        LOG_INFO("path [%s] created success \n", dir);
        return 0;
    }
    LOG_ERR("path [%s] created fialed \n", dir);
    return -1;
}

int StorageEnsureMediaDir(const char *path)
{
    char dir[PATH_MAX];
    struct stat st;
    if (root_path(path, dir, sizeof(dir)) < 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    LOG_WARN("media folder %s is missing, making it again\n", path);
    StorageMakeDir(STORAGE_DCIM_DIR);
    if (mkdir(dir, 0755) == 0) {
        LOG_INFO("path [%s] created success \n", dir);
        return 0;
    }
    int err = errno == EEXIST ? ENOTDIR : errno; // a file in the folder's place
    LOG_ERR("path [%s] created fialed \n", dir);
    errno = err;
    return -1;
}

static int unmount_locked(int flags)
{
    if (!g_storage.mounted.load(std::memory_order_relaxed)) return 0;
    char mnt[PATH_MAX];
    mount_point(mnt, sizeof(mnt));
    int ret = storage_get_ops()->umount(mnt, flags);
    if (ret != 0) {
        int err = errno;
        fprintf(stderr, "unmount error: %s\n", strerror(err));
        errno = err; // the format looks at it
        return ret;
    }
    LOG_INFO("unmount ok\n");
    g_storage.mounted.store(0, std::memory_order_release);
    g_storage.total_bytes.store(0, std::memory_order_relaxed);
    return 0;
}

// A mount that an earlier run of the program left on /mnt (killed before it could unmount) makes every mount
// fail with EBUSY while the files still reach the card through it. Taking it down lets the card be mounted
// as usual; true when it was taken down.
static bool take_down_left_mount(const char *mnt)
{
    LOG_WARN("%s is still mounted from an earlier run, unmounting it\n", mnt);
    if (storage_get_ops()->umount(mnt, MNT_DETACH) == 0) return true;
    LOG_ERR("unmount of %s failed: %s\n", mnt, strerror(errno));
    return false;
}

static int mount_locked(int forced)
{
    if (g_storage.mounted.load(std::memory_order_relaxed)) return 0;
    if (!g_storage.device[0]) return -1;
    if (!forced) {
        int steps = 0;
        while (!node_exists(g_storage.device)) {
            if (++steps > NODE_WAIT_STEPS) {
                LOG_ERR("device node %s did not appear\n", g_storage.device);
                return -1;
            }
            usleep(10000);
        }
    }
    const storage_ops *ops = storage_get_ops();
    char device[PATH_MAX], mnt[PATH_MAX];
    if (root_path(g_storage.device, device, sizeof(device)) < 0) return -1;
    mount_point(mnt, sizeof(mnt));
    int ret = -1;
    uint32_t first = forced ? g_storage.fs_index : 0, last = forced ? g_storage.fs_index : 1;
    for (uint32_t i = first; i <= last && StorageGetFsType(i); i++) {
        g_storage.fs_index = i;
        ret = ops->mount(device, mnt, StorageGetFsType(i), MOUNT_FLAGS, MOUNT_DATA);
        if (ret != 0 && errno == EBUSY && take_down_left_mount(mnt))
            ret = ops->mount(device, mnt, StorageGetFsType(i), MOUNT_FLAGS, MOUNT_DATA);
        if (ret == 0) break;
        LOG_WARN("mount %s as %s failed: %s\n", g_storage.device, StorageGetFsType(i), strerror(errno));
    }
    if (ret != 0) return ret;

    struct statfs fs;
    if (ops->statfs(mnt, &fs) != 0) {
        fprintf(stderr, "statfs fail: %s\n", strerror(errno));
        g_storage.mounted.store(1, std::memory_order_relaxed); // so that the unmount below acts
        int unmounted = unmount_locked(MNT_DETACH);
        return unmounted == 0 ? -1 : unmounted;
    }
    LOG_INFO("statfs ok\n");
    g_storage.total_bytes.store((uint64_t)fs.f_bsize * (uint64_t)fs.f_blocks, std::memory_order_relaxed);
    // The flag follows the real mount, folders or not: a card left mounted must not be mounted again.
    g_storage.mounted.store(1, std::memory_order_release);
    if (StorageMakeDir(STORAGE_DCIM_DIR) < 0) return -2;
    if (StorageMakeDir(STORAGE_VIDEO_DIR) < 0) {
        LOG_ERR("Con't find record path \n");
        return -2;
    }
    if (Capture_GetFilePath() < 0) {
        LOG_ERR("Con't find capture path \n");
        return -2;
    }
    return 0;
}

int StorageMount(int forced)
{
    std::lock_guard<std::mutex> lock(g_storage_lock);
    return mount_locked(forced);
}

int StorageUnMount(void)
{
    std::lock_guard<std::mutex> lock(g_storage_lock);
    return unmount_locked(MNT_DETACH);
}

int StorageReMount(void)
{
    std::lock_guard<std::mutex> lock(g_storage_lock);
    const char *type = StorageGetFsType(g_storage.fs_index);
    if (!g_storage.device[0] || !type) return -1;
    char device[PATH_MAX], mnt[PATH_MAX];
    if (root_path(g_storage.device, device, sizeof(device)) < 0) return -1;
    mount_point(mnt, sizeof(mnt));
    int ret = storage_get_ops()->mount(device, mnt, type, MS_REMOUNT | MOUNT_FLAGS, MOUNT_DATA);
    if (ret != 0)
        fprintf(stderr, "remount error: %s\n", strerror(errno));
    else
        LOG_INFO("remount ok\n");
    return ret;
}

int StorageFormat(void)
{
    std::lock_guard<std::mutex> lock(g_storage_lock);
    if (!g_storage.device[0]) return -1;
    const storage_ops *ops = storage_get_ops();
    ops->flush();
    // A plain unmount: a lazy one would let files still open write into the new file system.
    int ret = unmount_locked(0);
    for (int i = 1; ret != 0 && errno == EBUSY && i < BUSY_RETRIES; i++) {
        usleep(200000);
        ret = unmount_locked(0);
    }
    if (ret != 0) {
        LOG_ERR("format fail: the card is busy\n");
        return ret;
    }
    char device[PATH_MAX];
    if (root_path(g_storage.device, device, sizeof(device)) < 0) return -1;
    ret = ops->mkfs(device);
    if (ret < 0) {
        LOG_ERR("format fail\n");
        return ret;
    }
    g_storage.fs_index = 0;
    ret = mount_locked(1);
    if (ret < 0)
        LOG_ERR("format1 fail\n");
    else
        LOG_INFO("format done\n");
    return ret;
}

void StorageHandleUevent(const char *message)
{
    char action[16];
    size_t n = strcspn(message, "@");
    if (n >= sizeof(action)) return;
    memcpy(action, message, n);
    action[n] = '\0';
    std::lock_guard<std::mutex> lock(g_storage_lock);
    bool mounted = g_storage.mounted.load(std::memory_order_relaxed);
    const char *name = g_storage.device + 5; // after "/dev/"
    if (strcmp(action, "add") == 0 && !mounted) {
        find_device_locked();
        if (g_storage.device[0] && strstr(message, name)) mount_locked(0);
    } else if (strcmp(action, "remove") == 0 && mounted) {
        if (g_storage.device[0] && strstr(message, name) && unmount_locked(MNT_DETACH) == 0)
            g_storage.device[0] = '\0';
    }
}

static void *StorageDetectTask(void *)
{
    g_storage.netlink_fd = storage_get_ops()->uevent_open();
    if (g_storage.netlink_fd < 0) return nullptr;
    {
        std::lock_guard<std::mutex> lock(g_storage_lock);
        find_device_locked();
        if (g_storage.device[0] && node_exists(g_storage.device)) {
            LOG_INFO("[%s] Exist\n", g_storage.device);
            mount_locked(0);
        }
    }
    char buf[1024];
    while (g_storage.stop.load(std::memory_order_acquire) == 0) {
        // One byte stays free for the terminator; the kernel's fields after the first are NUL-separated,
        // so the text examined is the "action@devpath" head.
        ssize_t n = recv(g_storage.netlink_fd, buf, sizeof(buf) - 1, 0);
        if (n <= 0) continue;
        buf[n] = '\0';
        StorageHandleUevent(buf);
    }
    close(g_storage.netlink_fd);
    g_storage.netlink_fd = -1;
    StorageUnMount();
    LOG_INFO("storage detect thread exit\n");
    return nullptr;
}

void StorageStartDetectThread(void)
{
    LOG_INFO("start storage detect thread\n");
    uint32_t stopped = 1;
    if (!g_storage.stop.compare_exchange_strong(stopped, 0)) {
        LOG_ERR("alread start\n");
        return;
    }
    if (pthread_create(&g_storage.thread, nullptr, StorageDetectTask, nullptr) != 0) {
        LOG_ERR("pthread_create failed\n");
        g_storage.stop.store(1);
        return;
    }
    pthread_setname_np(g_storage.thread, "storage_task");
}

void StorageStopDetectThread(void)
{
    uint32_t running = 0;
    if (!g_storage.stop.compare_exchange_strong(running, 1)) return;
    pthread_join(g_storage.thread, nullptr);
}
