// Seam to the SD card's block device: mounting, unmounting, file-system figures, the kernel's hot-plug
// events and formatting.
//
// Paths given to the operations are already resolved under the root folder. On the camera the operations
// are the system calls (mount, umount2, statfs, a netlink uevent socket) and mkfs.vfat; on a PC the host
// back-end emulates one card (see storage_host.h): the device node is a plain file that holds the card's
// file-system type, the card's content is a folder, and "mounting" makes the mount point a link to it.
#pragma once

#include <sys/statfs.h>

struct storage_ops {
    // 0, or -1 with errno, like mount(2) and umount2(2).
    int (*mount)(const char *device, const char *target, const char *fstype, unsigned long flags,
                 const char *data);
    int (*umount)(const char *target, int flags);
    int (*statfs)(const char *path, struct statfs *buf);
    // A datagram socket that delivers the kernel's block-device uevents ("add@/devices/...") and times out
    // a receive after 1 s; -1 (with an error line) on failure.
    int (*uevent_open)(void);
    // Writes back what is cached for the card, so a format starts from the data on the card.
    void (*flush)(void);
    // Makes an empty FAT32 file system on device; 0, or -1 on failure.
    int (*mkfs)(const char *device);
    // Whether device is mounted on target now, by this process or by any other (a mount outlives the
    // process that made it).
    bool (*mounted)(const char *device, const char *target);
};

// The camera's form: the system calls, a netlink uevent socket, "mkfs.vfat -F 32" through Command_System.
extern const storage_ops storage_system_ops;
// The PC's form: the folder card of storage_host.h.
extern const storage_ops storage_host_ops;

// The back-end in use: the build's own (storage_host_ops on a PC) until storage_set_ops replaces it (tests);
// storage_set_ops(nullptr) goes back to the build's own.
const storage_ops *storage_get_ops(void);
void storage_set_ops(const storage_ops *ops);

// The netlink uevent socket of the camera's form: NETLINK_KOBJECT_UEVENT, SO_RCVBUFFORCE 16384,
// SO_RCVTIMEO 1 s, bound with the process id and group mask 1.
int init_hotplug_sock(void);
