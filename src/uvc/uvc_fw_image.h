// Firmware images of the UVC extension unit: blocks of a 32-byte header (partition count N at 4, N 16-bit
// partition types at 6, data size at 16, little-endian) and their data, closed by a signature block
// ("SIG1", partition count 0, data size 64) that holds an Ed25519 signature over every byte before it.
#pragma once

#include <cstddef>
#include <cstdint>

enum { UVC_FW_HEADER = 32, UVC_FW_SIG_BLOCK = 32 + 64, UVC_FW_PARTITION_TYPES = 12 };

// Process-wide settings of the download: the largest image accepted and the public key file (PEM) that
// verifies it, a fixed path resolved under the root folder.
struct UVC_FwSettings {
    uint32_t max_image_size;   // 64 MiB
    char public_key_path[128]; // "/customer/fw_update_pub.pem"
};
UVC_FwSettings *UVC_GetFwSettings(void);

// The MTD partition name of a partition type (0 "IPL" ... 11 "customer"), nullptr outside 0..11.
const char *UVC_FwPartitionName(unsigned type);

// One partition of the list: its number, size and name.
struct UVC_MtdPart {
    int number;
    uint32_t size;
    uint32_t erasesize;
    char name[128];
};
// Parses the kernel's partition list text into parts (at most max); lines that do not fit are logged and
// skipped. The count, or -1 when the header line is missing.
int UVC_ParseMtdList(const char *text, UVC_MtdPart *parts, int max);

// The largest image the partitions of the list can take: their sizes, a header for each partition type
// and the signature block, and never above the setting.
uint32_t UVC_FwSizeLimit(const UVC_MtdPart *parts, int count);

// Walks the blocks before the signature block: every header and its data inside, N 1-4, types 0-11, each
// partition listed once and its data no larger than it. 0, or -1 with the reason logged.
int UVC_FwImageCheck(const uint8_t *image, uint32_t size, const UVC_MtdPart *parts, int count);
// Checks the signature block and the signature with the public key of the settings. 0 or -1.
int UVC_FwImageVerify(const uint8_t *image, uint32_t size);
