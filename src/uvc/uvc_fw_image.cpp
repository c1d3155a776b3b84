/*
 * Holds the firmware update's settings and the checks an image must pass before it is written.
 * UVC_ParseMtdList turns /proc/mtd text into partition records. UVC_FwSizeLimit and
 * UVC_FwImageCheck match the image against those records through the names in the partition-type
 * table, and a name counts only when it is listed exactly once. An image is a run of blocks, each
 * a header naming one to four partition types and a data length followed by the data, ending in a
 * signature block. UVC_FwImageVerify checks that block's Ed25519 signature over everything before
 * it, using the public key file named in the settings.
 */
#include "uvc/uvc_fw_image.h"

#include "core/byte_order.h"
#include "root_path.h"

#include <cstdio>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/pem.h>

// Holds the image size ceiling of 64 MiB and the public key path; both are reachable through
// UVC_GetFwSettings.
static UVC_FwSettings g_settings = {64u << 20, "/customer/fw_update_pub.pem"};

UVC_FwSettings *UVC_GetFwSettings(void)
{
    return &g_settings;
}

// Indexed by the partition type numbers found in block headers; a type at or past
// UVC_FW_PARTITION_TYPES has no name.
static const char *const g_partition_names[UVC_FW_PARTITION_TYPES] = {
    "IPL",  "IPL_CUST0",  "IPL_CUST1", "BOOT",   "UBOOT1",   "ENV0",
    "MISC", "nvrservice", "rootfs",    "KERNEL", "RECOVERY", "customer"};

const char *UVC_FwPartitionName(unsigned type)
{
    return type < UVC_FW_PARTITION_TYPES ? g_partition_names[type] : nullptr;
}

static const char kMtdHeader[] = "dev:    size   erasesize  name\n";

// Requires the exact header line, then parses each line as mtdN, a hex size, a hex erase size and
// a quoted name. A malformed line is logged and skipped, and lines past max are parsed but not
// stored. Returns the number stored, or -1 without the header.
int UVC_ParseMtdList(const char *text, UVC_MtdPart *parts, int max)
{
    if (strncmp(text, kMtdHeader, sizeof(kMtdHeader) - 1) != 0) {
        printf("/proc/mtd does not start with \"%s\"\n", "dev:    size   erasesize  name");
        return -1;
    }
    int count = 0;
    for (const char *line = text + sizeof(kMtdHeader) - 1; *line;) {
        const char *end = strchr(line, '\n');
        const char *next = end ? end + 1 : line + strlen(line);
        int number = -1, used = 0;
        unsigned long long size = 0;
        unsigned erasesize = 0;
        const char *quote = nullptr, *close = nullptr;
        if (sscanf(line, "mtd%d: %llx %x%n", &number, &size, &erasesize, &used) < 3 || number < 0 ||
            size > UINT32_MAX || (end && line + used > end)) {
            printf("mtd line without the pattern \"mtd%%d: %%llx %%x\"\n");
        } else if (!(quote = strchr(line + used, '"')) || (end && quote > end)) {
            printf("mtd%d: no opening quote\n", number);
        } else if (!(close = strchr(quote + 1, '"')) || (end && close > end)) {
            printf("mtd%d: no closing quote\n", number);
        } else if (!end || close + 1 != end) {
            printf("mtd%d: no line end after the name\n", number);
        } else if (close - quote - 1 > 127) {
            printf("too long mtd%d device name\n", number);
        } else if (count < max) {
            UVC_MtdPart &p = parts[count++];
            p.number = number;
            p.size = uint32_t(size);
            p.erasesize = erasesize;
            memcpy(p.name, quote + 1, size_t(close - quote - 1));
            p.name[close - quote - 1] = 0;
        }
        line = next;
    }
    return count;
}

// The one listed partition of that name; nullptr when it is missing or listed twice.
static const UVC_MtdPart *find_once(const UVC_MtdPart *parts, int count, const char *name)
{
    const UVC_MtdPart *found = nullptr;
    for (int i = 0; i < count; i++)
        if (strcmp(parts[i].name, name) == 0) {
            // A name listed twice counts as missing, so neither the limit nor the check has to
            // choose between the two entries.
            if (found) return nullptr;
            found = &parts[i];
        }
    return found;
}

uint32_t UVC_FwSizeLimit(const UVC_MtdPart *parts, int count)
{
    // Example: partitions of 0x300000 and 0x1000000, each listed once, give the signature block
    // plus 0x1300000 plus two headers, and the total is then capped at max_image_size.
    uint64_t limit = UVC_FW_SIG_BLOCK;
    for (unsigned t = 0; t < UVC_FW_PARTITION_TYPES; t++) {
        const UVC_MtdPart *p = find_once(parts, count, g_partition_names[t]);
        if (p) limit += uint64_t(p->size) + UVC_FW_HEADER;
    }
    return uint32_t(limit < g_settings.max_image_size ? limit : g_settings.max_image_size);
}

int UVC_FwImageCheck(const uint8_t *image, uint32_t size, const UVC_MtdPart *parts, int count)
{
    if (size <= UVC_FW_SIG_BLOCK) {
        printf("firmware image of %u bytes holds no block\n", size);
        return -1;
    }
    // Blocks must exactly fill the bytes before the signature block; 64-bit offsets keep offset
    // plus header plus data_size from wrapping.
    const uint64_t end = size - UVC_FW_SIG_BLOCK;
    for (uint64_t offset = 0; offset < end;) {
        if (offset + UVC_FW_HEADER > end) {
            printf("firmware block header at 0x%llx crosses the end\n", (unsigned long long)offset);
            return -1;
        }
        const uint8_t *h = image + offset;
        unsigned n = get_le16(h + 4);
        uint64_t data_size = get_le32(h + 16);
        if (n < 1 || n > 4) {
            printf("firmware block at 0x%llx: %u partitions\n", (unsigned long long)offset, n);
            return -1;
        }
        if (offset + UVC_FW_HEADER + data_size > end) {
            printf("firmware block at 0x%llx: data crosses the end\n", (unsigned long long)offset);
            return -1;
        }
        for (unsigned i = 0; i < n; i++) {
            unsigned type = get_le16(h + 6 + 2 * i);
            const char *name = UVC_FwPartitionName(type);
            const UVC_MtdPart *p = name ? find_once(parts, count, name) : nullptr;
            if (!p) {
                printf("firmware block at 0x%llx: partition type %u not listed once\n",
                       (unsigned long long)offset, type);
                return -1;
            }
            // A block's data must fit every partition the block names.
            if (data_size > p->size) {
                printf("firmware block at 0x%llx: 0x%llx bytes do not fit %s\n", (unsigned long long)offset,
                       (unsigned long long)data_size, name);
                return -1;
            }
        }
        offset += UVC_FW_HEADER + data_size;
    }
    return 0;
}

static EVP_PKEY *load_key(void)
{
    char path[512];
    if (root_path(g_settings.public_key_path, path, sizeof(path)) < 0) return nullptr;
    FILE *f = fopen(path, "r");
    if (!f) {
        printf("firmware key %s cannot be read: no update\n", g_settings.public_key_path);
        return nullptr;
    }
    EVP_PKEY *key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    fclose(f);
    // Only Ed25519 keys are accepted; any other key is freed and treated as no key.
    if (key && EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    if (!key) printf("firmware key %s is no Ed25519 public key\n", g_settings.public_key_path);
    return key;
}

int UVC_FwImageVerify(const uint8_t *image, uint32_t size)
{
    if (size <= UVC_FW_SIG_BLOCK) {
        printf("firmware image without signature block\n");
        return -1;
    }
    const uint8_t *sig = image + size - UVC_FW_SIG_BLOCK;
    // The signature block must carry "SIG1", a partition count of 0 at offset 4 and a data size of
    // 64 at offset 16, with the 64-byte signature right after its header.
    if (memcmp(sig, "SIG1", 4) != 0 || get_le16(sig + 4) != 0 || get_le32(sig + 16) != 64) {
        printf("firmware image without signature block\n");
        return -1;
    }
    EVP_PKEY *key = load_key();
    if (!key) return -1;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // With no digest given, EVP_DigestVerify checks the signature in one pass over all blocks, as
    // Ed25519requires.
    int ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
             EVP_DigestVerify(ctx, sig + UVC_FW_HEADER, 64, image, size - UVC_FW_SIG_BLOCK) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) printf("firmware image signature does not verify\n");
    return ok ? 0 : -1;
}
