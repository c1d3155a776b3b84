/*
 * Provides the camera's storage back-end and the switch that picks the back-end in use. Mount,
 * unmount and statfs go straight to the system calls. Flush and mkfs run shell lines through
 * Command_System, and the mount check reads the kernel's mount table afresh on each call.
 * storage_get_ops answers the table last given to storage_set_ops, or the build's default while
 * none is set, so passing nullptr restores the default.
 */
#include "storage.h"

#include "core/command_system.h"
#include "core/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <mntent.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

// Defined by the build's platform folder: the back-end used unless a test replaces it.
const storage_ops *storage_default_ops(void);

int init_hotplug_sock(void)
{
    int sock = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
    if (sock < 0) {
        LOG_ERR("error getting socket: %s\n", strerror(errno));
        return -1;
    }
    int size = 16384;
    // The result is not checked: when the forced size is refused, the socket keeps its default
    // buffer and is still used.
    setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    struct timeval timeout = {1, 0};
    // With this time-out, a receive with no uevent returns -1 after 1 s instead of blocking
    // forever.
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    struct sockaddr_nl addr = {};
    addr.nl_family = AF_NETLINK;
    // The process id is the socket's netlink port, and group mask 1 subscribes it to the kernel's
    // uevent broadcasts.
    addr.nl_pid = (uint32_t)getpid();
    addr.nl_groups = 1;
    if (bind(sock, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
        LOG_ERR("bind failed: %s\n", strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

static int system_mount(const char *device, const char *target, const char *fstype, unsigned long flags,
                        const char *data)
{
    return mount(device, target, fstype, flags, data);
}

static int system_umount(const char *target, int flags)
{
    return umount2(target, flags);
}

static int system_statfs(const char *path, struct statfs *buf)
{
    return statfs(path, buf);
}

static void system_flush(void)
{
    Command_System("sync");
    // sync comes first because drop_caches only frees clean pages; the value 3 drops the page
    // cache and the dentry and inode caches.
    Command_System("echo 3 > /proc/sys/vm/drop_caches");
}

// The device path comes from the kernel's partition table and holds only letters and digits
// (module_storage keeps it so), so the command line carries no outside text.
static int system_mkfs(const char *device)
{
    char command[96];
    // The fixed part is 16 characters, so a device name of up to 79 fits the 96 bytes; a longer
    // one answers -1 instead of running a truncated command.
    if (snprintf(command, sizeof(command), "mkfs.vfat -F 32 %s", device) >= (int)sizeof(command)) return -1;
    return Command_System(command);
}

// The kernel's mount table of this process's namespace.
static bool system_mounted(const char *device, const char *target)
{
    FILE *table = setmntent("/proc/self/mounts", "r");
    if (!table) return false;
    bool found = false;
    // The scan goes on after a match, so duplicate entries change nothing.
    while (struct mntent *m = getmntent(table))
        if (strcmp(m->mnt_fsname, device) == 0 && strcmp(m->mnt_dir, target) == 0) found = true;
    endmntent(table);
    return found;
}

// The entries are positional and must follow the field order of storage_ops.
const storage_ops storage_system_ops = {system_mount, system_umount, system_statfs, init_hotplug_sock,
                                        system_flush, system_mkfs,   system_mounted};

// Release on store and acquire on load let a thread that reads a newly set table see it fully
// built.
static std::atomic<const storage_ops *> g_ops{nullptr};

const storage_ops *storage_get_ops(void)
{
    const storage_ops *ops = g_ops.load(std::memory_order_acquire);
    return ops ? ops : storage_default_ops();
}

void storage_set_ops(const storage_ops *ops)
{
    g_ops.store(ops, std::memory_order_release);
}
