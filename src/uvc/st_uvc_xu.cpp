/*
 * Runs a firmware download over the extension unit and writes the image to flash. GET requests are
 * answered from a per-selector record table. SET_CUR data is handled per selector: selector 1 sets
 * the version answer, selector 3 carries image chunks, and selector 4 carries begin and end
 * commands. The download state moves from 0 to 1 on begin, to 2 with the first chunk, and to 3 on
 * end, all under the device lock. The end step posts the semaphore that wakes the update task.
 * That task checks the image, erases, writes and reads back each partition, reports the outcome
 * through selector 5, and then returns the state to 0.
 */
#include "uvc/st_uvc_xu.h"

#include "core/byte_order.h"
#include "mtd.h"
#include "uvc/uvc_fw_image.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <pthread.h>
#include <vector>

namespace
{

// ALL_GET sets bits 1 to 7, which is every request from GET_CUR to GET_DEF. ALL_GET_BUT_CUR clears
// bit 1, so GET_CUR is not offered.
enum { ALL_GET = 0xFE, ALL_GET_BUT_CUR = 0xFC };

// Selectors 0 to 15; a length of 0 marks a selector without a record.
const UVC_ControlRecord g_xu_records[16] = {
    {0, 0, 0},
    {ALL_GET_BUT_CUR, 2, 8},
    {ALL_GET, 1, 8},
    {ALL_GET_BUT_CUR, 2, 32},
    {ALL_GET_BUT_CUR, 2, 8},
    {ALL_GET, 1, 8},
    {ALL_GET_BUT_CUR, 2, 16},
    {ALL_GET, 1, 16},
    {ALL_GET, 1, 16},
    {ALL_GET_BUT_CUR, 2, 16},
    {ALL_GET, 1, 16},
    {ALL_GET, 2, 32},
    {ALL_GET_BUT_CUR, 2, 32},
    {0, 0, 0},
    {ALL_GET_BUT_CUR, 2, 16},
    {ALL_GET, 3, 16},
};

const uint8_t kVersion[6] = {0, 1, 0, 0, 0, 2}; // 0, major 1, 0, minor 0, build 2 (high, low)

std::vector<UVC_MtdPart> mtd_parts(void)
{
    // The partition list is parsed into at most 64 entries. If the list cannot be read, or the
    // parse yields a count of 0 or below, the result is empty.
    std::vector<UVC_MtdPart> parts(64);
    char text[4096];
    int n = mtd_get_ops()->list(text, sizeof(text));
    if (n < 0) {
        printf("cannot read /proc/mtd: %s\n", strerror(errno));
        return {};
    }
    n = UVC_ParseMtdList(text, parts.data(), int(parts.size()));
    parts.resize(n > 0 ? size_t(n) : 0);
    return parts;
}

} // namespace

int _UVC_Xu_Process_Control(ST_UVC_Device *dev, uint8_t selector, uint8_t request, uint16_t wlength,
                            uvc_gadget_data *resp)
{
    // Selectors above 15, and selectors 0 and 13 (length 0), get -1. Every other selector is
    // answered through its record from a 32-byte current value, which covers the longest record.
    if (selector >= 16 || !g_xu_records[selector].length) return -1;
    uint8_t current[32] = {};
    // Selectors 2 and 5 are copied under the lock because the update task and the data handlers
    // change them. Selector 10 answers four text bytes, and every other selector answers zeros.
    if (selector == 2) {
        std::lock_guard<std::mutex> guard(dev->lock);
        memcpy(current, dev->download.version, 8);
    } else if (selector == 5) {
        std::lock_guard<std::mutex> guard(dev->lock);
        current[0] = dev->download.cmd_status;
    } else if (selector == 10) {
        memcpy(current, "8455", 4);
    }
    return UVC_Record_Answer(&g_xu_records[selector], current, request, wlength, resp);
}

int _UVC_Dfu_Init(ST_UVC_Device *dev, uint32_t size)
{
    UVC_Download &d = dev->download;
    if (d.state != 0) {
        printf("UVC DFU init failed with wrong state %d\r\n", d.state);
        return -1;
    }
    std::vector<UVC_MtdPart> parts = mtd_parts();
    uint32_t limit = UVC_FwSizeLimit(parts.data(), int(parts.size()));
    if (size == 0 || size > limit) {
        printf("UVC DFU init refused: image of %u bytes, at most %u\n", size, limit);
        return -1;
    }
    d.received = 0;
    d.chunks = 0;
    d.image = new (std::nothrow) uint8_t[size];
    if (!d.image) {
        printf("UVC DFU init failed at malloc %d\r\n", size);
        return -1;
    }
    d.size = size;
    d.state = 1;
    return 0;
}

int _UVC_Dfu_Download(ST_UVC_Device *dev, const uint8_t *data, uint32_t length)
{
    UVC_Download &d = dev->download;
    if (d.state != 1 && d.state != 2) {
        printf("UVC DFU update failed with wrong state %d\n", d.state);
        return -1;
    }
    if (length > d.size - d.received) { // a chunk past the announced size means a different image
        printf("UVC DFU chunk of %u bytes past the image size %u (received %u)\n", length, d.size,
               d.received);
        return -1;
    }
    d.state = 2;
    memcpy(d.image + d.received, data, length);
    d.received += length;
    // Progress prints on chunks 0, 32, 64 and so on. The 64-bit product keeps received times 100
    // from overflowing for large images.
    if (d.chunks % 32 == 0)
        printf("\rDownloading.... %3d%% complete.", int(uint64_t(d.received) * 100 / d.size));
    d.chunks++;
    return 0;
}

int _UVC_Dfu_DnlEnd(ST_UVC_Device *dev)
{
    UVC_Download &d = dev->download;
    if (d.state != 2) {
        printf("UVC DFU DnlEnd failed with wrong state %d\n", d.state);
        return -1;
    }
    if (d.received != d.size) { // the rest of the buffer was never sent
        printf("UVC DFU DnlEnd refused: %u of %u bytes received\n", d.received, d.size);
        return -1;
    }
    printf("\rDownloading.... 100%% complete.\n");
    d.state = 3;
    sem_post(&dev->update_signal);
    return 0;
}

static int download_command(ST_UVC_Device *dev, const uint8_t *data, uint32_t length)
{
    std::lock_guard<std::mutex> guard(dev->lock);
    // Byte 0 must be 1. Anything else, including empty data, only sets the other-command status
    // and returns 0. Subcommand 0 needs 8 bytes and takes the little-endian size from bytes 4 to
    // 7, while subcommand 1 ends the download.
    if (length < 1 || data[0] != 1) {
        dev->download.cmd_status = UVC_FW_OTHER_COMMAND;
        return 0;
    }
    if (length >= 8 && data[1] == 0) return _UVC_Dfu_Init(dev, get_le32(data + 4));
    if (length >= 2 && data[1] == 1) return _UVC_Dfu_DnlEnd(dev);
    printf("UVC DFU command %d of %u bytes refused\n", length >= 2 ? data[1] : -1, length);
    return -1;
}

int _UVC_Xu_Process_Data(ST_UVC_Device *dev, uint8_t selector, const uint8_t *data, uint32_t length)
{
    switch (selector) {
    case 1: {
        std::lock_guard<std::mutex> guard(dev->lock);
        // Byte 0 of the version answer is always cleared. Bytes 2 to 7 are filled only when the
        // first data byte is 11, and otherwise keep what they held before.
        dev->download.version[0] = 0;
        if (length >= 1 && data[0] == 11) memcpy(dev->download.version + 2, kVersion, sizeof(kVersion));
        return 0;
    }
    case 3: {
        std::lock_guard<std::mutex> guard(dev->lock);
        return _UVC_Dfu_Download(dev, data, length);
    }
    case 4:
        return download_command(dev, data, length);
    // Data for any other selector is accepted and ignored.
    default:
        return 0;
    }
}

int _UVC_GetMtdNum(const char *name)
{
    for (const UVC_MtdPart &p : mtd_parts())
        if (strcmp(p.name, name) == 0) return p.number;
    return -1;
}

// Erases every block of the partition; a bad block or a failed erase ends it.
static int erase_all(const mtd_ops *ops, int fd, const mtd_part_info &info)
{
    // The step is erasesize, so a zero would never advance. _UVC_MtdWrite rejects that case before
    // calling here.
    for (uint32_t off = 0; off < info.size; off += info.erasesize) {
        if (ops->is_bad(fd, off) != 0) {
            printf("Bad block at %d\n", off);
            return -1;
        }
        if (ops->erase(fd, off, info.erasesize) < 0) {
            printf("Erase failed at %d\n", off);
            return -1;
        }
    }
    return 0;
}

static int write_all(const mtd_ops *ops, int fd, const uint8_t *data, uint32_t size, uint32_t unit)
{
    std::vector<uint8_t> bounce(unit);
    // Only whole units are written. For example, with size 1000 and unit 512, offset 0 writes
    // straight from the data. Offset 512 copies the remaining 488 bytes into the bounce buffer,
    // followed by 24 bytes of 0xFF.
    for (uint32_t off = 0; off < size; off += unit) {
        printf("\rWriting... %3d%%", int(uint64_t(off) * 100 / size));
        const uint8_t *src = data + off;
        if (size - off < unit) { // the last unit is padded with erased bytes, never read past the data
            memset(bounce.data(), 0xFF, unit);
            memcpy(bounce.data(), src, size - off);
            src = bounce.data();
        }
        int ret = ops->write(fd, off, src, unit);
        if (ret != int(unit)) {
            printf("write ret %d\n", ret);
            return -1;
        }
    }
    return 0;
}

static int read_back(const mtd_ops *ops, int fd, const uint8_t *data, uint32_t size)
{
    std::vector<uint8_t> back(64 * 1024);
    // Only the image's own bytes are compared, in 64 KiB pieces, so the padding of the last unit
    // is never checked.
    for (uint32_t off = 0; off < size; off += uint32_t(back.size())) {
        uint32_t n = size - off < back.size() ? size - off : uint32_t(back.size());
        if (ops->read(fd, off, back.data(), n) != int(n) || memcmp(back.data(), data + off, n) != 0) {
            printf("Verify failed at %d\n", off);
            return -1;
        }
    }
    return 0;
}

int _UVC_MtdWrite(const uint8_t *data, uint32_t size, int mtd_num)
{
    if (mtd_num < 0) {
        printf("Invalid mtd_num %d\n", mtd_num);
        return -1;
    }
    char dev_name[32];
    snprintf(dev_name, sizeof(dev_name), "/dev/mtd%d", mtd_num);
    const mtd_ops *ops = mtd_get_ops();
    int fd = ops->open(mtd_num);
    if (fd < 0) {
        printf("Fail to open %s\n", dev_name);
        return -1;
    }
    printf("Open %s\n", dev_name);
    mtd_part_info info = {};
    int ret = ops->get_info(fd, &info);
    if (ret == 0) {
        printf("Info %s: type %d, size %d, erase_size %d, wr_size %d\n", dev_name, info.type, info.size,
               info.erasesize, info.writesize);
        // Type 3 is written in 512-byte units, and every other type uses the reported write size.
        uint32_t unit = info.type == 3 ? 512 : info.writesize;
        // The checks run before any erase, so a partition too small for the image is left
        // untouched. Each later step runs only if the previous one returned 0, and the device is
        // closed on every path after a successful open.
        if (!info.erasesize || !unit || size > info.size) {
            printf("%s cannot take %u bytes\n", dev_name, size);
            ret = -1;
        }
        if (ret == 0) {
            printf("Erase %s\n", dev_name);
            ret = erase_all(ops, fd, info);
        }
        if (ret == 0) {
            printf("Write %s size:%d mtd_info.writesize:%d\n", dev_name, size, unit);
            ret = write_all(ops, fd, data, size, unit);
        }
        if (ret == 0) ret = read_back(ops, fd, data, size);
    }
    ops->close(fd);
    if (ret < 0) {
        printf("\nUpdate %s failed\n", dev_name);
        return -1;
    }
    printf("\rWriting... 100%% complete.\n");
    printf("\nUpdate %s finish\n", dev_name);
    return 0;
}

// Checks and writes a complete image; the selector 5 outcome.
static uint8_t update_image(const uint8_t *image, uint32_t size)
{
    // Each section header carries the partition count at byte 4, the 16-bit partition types from
    // byte 6, and the data size at byte 16. The section data follows the header and is written
    // whole to every listed partition. The walk stops at the trailing signature block. A flash
    // error returns at once, and partitions already written stay written.
    if (UVC_FwImageVerify(image, size) < 0) return UVC_FW_SIGNATURE_REFUSED;
    std::vector<UVC_MtdPart> parts = mtd_parts();
    if (UVC_FwImageCheck(image, size, parts.data(), int(parts.size())) < 0) return UVC_FW_IMAGE_REFUSED;
    const uint32_t end = size - UVC_FW_SIG_BLOCK;
    for (uint32_t offset = 0; offset < end;) {
        const uint8_t *h = image + offset;
        unsigned n = get_le16(h + 4);
        uint32_t data_size = get_le32(h + 16);
        printf("partition_num : %d\n", n);
        for (unsigned i = 0; i < n; i++)
            printf("partition_type[%d]:%d\n", i, get_le16(h + 6 + 2 * i));
        printf("FwDataSize :0x%x\n", data_size);
        for (unsigned i = 0; i < n; i++) {
            const char *name = UVC_FwPartitionName(get_le16(h + 6 + 2 * i));
            printf("pPartitionTypeName:%s\n", name);
            if (_UVC_MtdWrite(h + UVC_FW_HEADER, data_size, _UVC_GetMtdNum(name)) < 0)
                return UVC_FW_FLASH_ERROR;
        }
        offset += data_size + UVC_FW_HEADER;
        printf("fw_size:0x%x fw_burning_size:0x%x\n", size, offset);
    }
    return UVC_FW_WRITTEN;
}

void UVC_Fw_Update_Task(ST_UVC_Device *dev)
{
    pthread_setname_np(pthread_self(), "UVC_Fw_Update_Task");
    const uint8_t running = UVC_STATUS_OPEN | UVC_STATUS_APP_INIT | UVC_STATUS_THREADS;
    // The status bits are checked only after each wake from the semaphore. sem_wait is retried
    // when interrupted by a signal.
    while ((dev->status.load() & running) == running) {
        while (sem_wait(&dev->update_signal) < 0 && errno == EINTR) {
        }
        const uint8_t *image;
        uint32_t size;
        {
            std::lock_guard<std::mutex> guard(dev->lock);
            // A wake without a complete image goes back to waiting.
            if (dev->download.state != 3) continue;
            dev->download.cmd_status = UVC_FW_WRITING;
            image = dev->download.image;
            size = dev->download.size;
        }
        // The image stays in state 3 while it is written: no new download can begin meanwhile.
        uint8_t outcome = update_image(image, size);
        // Once the outcome is stored, the buffer is freed and the state returns to 0, so a new
        // begin command is accepted.
        std::lock_guard<std::mutex> guard(dev->lock);
        dev->download.cmd_status = outcome;
        delete[] dev->download.image;
        dev->download.image = nullptr;
        dev->download.state = 0;
    }
}
