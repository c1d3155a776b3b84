// The SD card: finds its block device in /proc/partitions, mounts it on /mnt (vfat, else exfat) with the
// media folders, follows insertion and removal through the kernel's hot-plug events on the thread
// "storage_task", formats it as FAT32 on request, and tells whether it is mounted and how large it is.
//
// Every fixed path resolves under the root folder; the system calls go through the seam of storage.h.
// One storage mutex serialises mounting, unmounting, formatting and the device name, so the hot-plug
// thread and the SD format task never act on the card at the same time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

struct StorageState {
    std::atomic<uint32_t> stop{1}; // 1 while the detection thread is not running
    int netlink_fd = -1;           // the detection thread's own
    char device[32] = {};          // "/dev/" and the device name; empty: no device (storage mutex)
    uint32_t fs_index = 2;         // 0 vfat, 1 exfat, 2 none tried yet (storage mutex)
    pthread_t thread{};
    std::atomic<uint64_t> total_bytes{0};
    std::atomic<uint8_t> mounted{0}; // 1 while the card is mounted on /mnt by this module
};

// The media folders that a mount creates on the card.
#define STORAGE_DCIM_DIR "/mnt/DCIM"
#define STORAGE_VIDEO_DIR "/mnt/DCIM/100TAVO_VID"
#define STORAGE_PHOTO_DIR "/mnt/DCIM/101TAVO_IMG"

// Starts the detection thread "storage_task" once ("alread start" for a second call).
void StorageStartDetectThread(void);
// Stops the detection thread and waits for it; the thread unmounts the card as it ends.
void StorageStopDetectThread(void);

uint8_t StorageIsMounted(void);
// Runs look while the card is mounted, with no mount, unmount or format under way meanwhile, and returns
// what it returns; 0 without running it otherwise (the caller looks again later). A file's name that goes
// with an unmount is thus never taken for a change made by another program.
int StorageLookWhileMounted(int (*look)(void));
uint64_t StorageGetTotalSize(void);
// Copies the device path ("" when there is none) into out; returns its length, -1 when it does not fit.
int StorageGetDevicePath(char *out, size_t size);

// Mounts the known device on /mnt and creates the media folders. Unforced: waits up to 3 s for the device
// node, then tries vfat and exfat; forced: one try with the remembered type. 0 when mounted (also when it
// was already), -1 without a device or when no mount succeeds, -2 when a media folder cannot be created
// (the card stays mounted and counts as mounted, so it is never mounted twice).
int StorageMount(int forced);
// Lazy unmount (open files keep working until closed): 0, or the failed unmount's result.
int StorageUnMount(void);
// Mounts the known device again with the remembered type; -1 without a device or type.
int StorageReMount(void);
// Writes back the cache, unmounts (failing while the card stays busy), makes a FAT32 file system and
// mounts it again. 0, or negative when any step fails.
int StorageFormat(void);
// "vfat" for 0, "exfat" for 1, none for anything else.
const char *StorageGetFsType(uint32_t index);
// The line readers of StorageFindDevice, each with its own static buffer (callers hold the storage mutex):
// the next whole line without its line end, or none at the end of the file. A line longer than 255
// characters is skipped with an error line, never split.
const char *StorageReadLine(FILE *f);
const char *StorageReadLine2(FILE *f);
// Reads /proc/partitions: the first partition of the first mmcblk disk, else the disk itself, else none.
void StorageFindDevice(void);

// Acts on one kernel hot-plug message "action@devpath" (a terminated text): "add" while unmounted looks
// for the device again and mounts it when the message names it; "remove" while mounted unmounts it when
// the message names it. Any other message changes nothing.
void StorageHandleUevent(const char *message);

// Creates the folder (fixed path) with mode 0755 when it is missing, with the media folders' log lines;
// 0, or -1 when it cannot be created.
int StorageMakeDir(const char *path);
// A media folder (fixed path) that went while the card is mounted is made again, with DCIM above it, as the
// mount makes them: 0 when it is there, -1 with errno telling why it cannot be made.
int StorageEnsureMediaDir(const char *path);
