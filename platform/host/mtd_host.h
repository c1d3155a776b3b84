// The PC's form of the MTD seam: the flash stand-in. The partition list is $CAMERA_ROOT/proc/mtd in the
// kernel's form; partition N is the file $CAMERA_ROOT/dev/mtdN, its size the partition's. The flash type
// and write unit come from emu.conf ("mtd_type", "mtd_writesize"); the erase size from the list's line.
// A write must cover whole aligned units of erased (0xFF) bytes, else it fails with EIO.
#pragma once

#include "mtd.h"

#include <cstdint>
#include <string>
#include <vector>

extern const mtd_ops mtd_host_ops;

struct mtd_host_part {
    std::string name;
    uint32_t size;
    uint32_t erasesize;
};

// Writes the list and one erased file per partition (numbered from 0) under the root folder.
int mtd_host_make(const std::vector<mtd_host_part> &parts);

// Failure injection: the call of op ("erase", "write" or "open") with the given ordinal (1 = the next
// one) fails with EIO; ordinal 0 fails every call. A bad block of partition number at offset.
void mtd_host_inject(const char *op, unsigned ordinal);
void mtd_host_mark_bad(int number, uint32_t offset);
// Forgets injections and bad blocks.
void mtd_host_clear(void);
