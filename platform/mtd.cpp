/*
 * Gives the MTD seam its camera form: it reads /proc/mtd and drives /dev/mtdN through the MTD
 * ioctls, pread and pwrite. It also selects the back-end in use: mtd_get_ops answers the table set
 * by mtd_set_ops, or the build's default while none is set.
 */
#include "mtd.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Defined by the build's platform folder: the back-end used unless a test replaces it.
const mtd_ops *mtd_default_ops(void);

// Does one read only. size must be at least 1, and a list longer than size - 1 bytes comes back
// cut short but still terminated.
int mtd_read_list(const char *path, char *text, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, text, size - 1);
    close(fd);
    if (n < 0) return -1;
    text[n] = 0;
    return int(n);
}

static int linux_list(char *text, size_t size)
{
    return mtd_read_list("/proc/mtd", text, size);
}

// The path is built from the number alone.
static int linux_open(int number)
{
    char path[32];
    snprintf(path, sizeof(path), "/dev/mtd%d", number);
    // With O_SYNC, each pwrite returns only after its data has reached the device.
    return open(path, O_RDWR | O_SYNC);
}

static int linux_get_info(int fd, mtd_part_info *info)
{
    mtd_info_user mi = {};
    if (ioctl(fd, MEMGETINFO, &mi) < 0) return -1;
    *info = {mi.type, mi.size, mi.erasesize, mi.writesize};
    return 0;
}

static int linux_erase(int fd, uint32_t start, uint32_t length)
{
    erase_info_user ei = {start, length};
    return ioctl(fd, MEMERASE, &ei) < 0 ? -1 : 0;
}

static int linux_is_bad(int fd, uint32_t offset)
{
    long long off = offset;
    int r = ioctl(fd, MEMGETBADBLOCK, &off);
    if (r < 0 && errno == EOPNOTSUPP) return 0; // NOR flash has no bad blocks
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

static int linux_write(int fd, uint32_t offset, const void *data, size_t length)
{
    // The byte count from pwrite is narrowed to int, as the seam answers.
    return int(pwrite(fd, data, length, off_t(offset)));
}

static int linux_read(int fd, uint32_t offset, void *data, size_t length)
{
    return int(pread(fd, data, length, off_t(offset)));
}

const mtd_ops mtd_linux_ops = {linux_list,   linux_open,  linux_get_info, linux_erase,
                               linux_is_bad, linux_write, linux_read,     close};

// nullptr means the build's default back-end. The acquire load pairs with the release store, so
// another thread sees a replaced pointer consistently.
static std::atomic<const mtd_ops *> g_ops{nullptr};

const mtd_ops *mtd_get_ops(void)
{
    const mtd_ops *ops = g_ops.load(std::memory_order_acquire);
    return ops ? ops : mtd_default_ops();
}

void mtd_set_ops(const mtd_ops *ops)
{
    g_ops.store(ops, std::memory_order_release);
}
