// The firmware image walk on any bytes. The first byte gives the length of extra partition-list lines (after
// a fixed list), the rest is the image. An image the check accepts must be walkable as the writer walks it:
// every header and its data before the signature block, 1 to 4 listed partitions each big enough.
#include "uvc/uvc_fw_image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Logs go to stdout, which nobody reads here.
    return freopen("/dev/null", "w", stdout) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    size_t extra = data[0];
    if (extra > size - 1) extra = size - 1;
    std::string list = "dev:    size   erasesize  name\n"
                       "mtd0: 00001000 00001000 \"IPL\"\n"
                       "mtd1: 00002000 00001000 \"KERNEL\"\n"
                       "mtd2: 00000800 00001000 \"customer\"\n";
    list.append(reinterpret_cast<const char *>(data + 1), extra);
    list = list.c_str(); // the kernel's text holds no NUL
    const uint8_t *image = data + 1 + extra;
    const uint32_t image_size = uint32_t(size - 1 - extra);

    UVC_MtdPart parts[8];
    int count = UVC_ParseMtdList(list.c_str(), parts, 8);
    if (count < 3 || count > 8) abort();
    for (int i = 0; i < count; i++)
        if (strnlen(parts[i].name, sizeof(parts[i].name)) >= sizeof(parts[i].name)) abort();
    if (UVC_FwSizeLimit(parts, count) > UVC_GetFwSettings()->max_image_size) abort();

    // A copy of exactly the image's size, so that any read past it is caught.
    std::vector<uint8_t> copy(image, image + image_size);
    if (UVC_FwImageCheck(copy.data(), image_size, parts, count) != 0) return 0;
    const uint32_t end = image_size - UVC_FW_SIG_BLOCK;
    for (uint64_t offset = 0; offset < end;) {
        if (offset + UVC_FW_HEADER > end) abort();
        const uint8_t *h = copy.data() + offset;
        unsigned n = h[4] | h[5] << 8;
        uint64_t data_size = uint32_t(h[16] | h[17] << 8 | h[18] << 16) | uint32_t(h[19]) << 24;
        if (n < 1 || n > 4 || offset + UVC_FW_HEADER + data_size > end) abort();
        for (unsigned i = 0; i < n; i++) {
            const char *name = UVC_FwPartitionName(h[6 + 2 * i] | h[7 + 2 * i] << 8);
            if (!name) abort();
            int found = 0;
            for (int p = 0; p < count; p++)
                if (!strcmp(parts[p].name, name)) found += data_size <= parts[p].size ? 1 : 2;
            if (found != 1) abort();
        }
        offset += UVC_FW_HEADER + data_size;
    }
    return 0;
}
