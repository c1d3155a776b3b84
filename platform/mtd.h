// Seam to the raw flash partitions (Linux MTD): the partition list and erase, write and read of one
// partition.
//
// On the camera the list is /proc/mtd and a partition is /dev/mtdN with the MTD ioctls; on a PC the flash
// stand-in (host/mtd_host.h) keeps the list in $CAMERA_ROOT/proc/mtd and each partition in a file
// $CAMERA_ROOT/dev/mtdN, with NAND rules: erase sets whole erase blocks to 0xFF, and writes take whole
// aligned units onto erased bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct mtd_part_info {
    uint32_t type; // 3 NOR, 4 NAND
    uint32_t size;
    uint32_t erasesize;
    uint32_t writesize;
};

// Every operation answers 0 (or a count of bytes) on success and -1 with errno on failure.
struct mtd_ops {
    // The partition list in the kernel's text form, one read of at most size - 1 bytes, NUL-terminated.
    int (*list)(char *text, size_t size);
    int (*open)(int number); // the descriptor of partition number, read-write
    int (*get_info)(int fd, mtd_part_info *info);
    int (*erase)(int fd, uint32_t start, uint32_t length);
    int (*is_bad)(int fd, uint32_t offset); // 1 bad block, 0 good
    int (*write)(int fd, uint32_t offset, const void *data, size_t length);
    int (*read)(int fd, uint32_t offset, void *data, size_t length);
    int (*close)(int fd);
};

// Reads the partition list at path into text (size bytes, NUL-terminated): the count read, or -1. Both forms
// read their list with it.
int mtd_read_list(const char *path, char *text, size_t size);

// The camera's form: /proc/mtd, /dev/mtdN, MEMGETINFO, MEMERASE, MEMGETBADBLOCK, pwrite and pread.
extern const mtd_ops mtd_linux_ops;

// The back-end in use: the build's own (the flash stand-in on a PC) until mtd_set_ops replaces it;
// mtd_set_ops(nullptr) goes back to the build's own.
const mtd_ops *mtd_get_ops(void);
void mtd_set_ops(const mtd_ops *ops);
