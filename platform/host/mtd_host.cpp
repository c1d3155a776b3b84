/*
 * Emulates MTD flash partitions with plain files under root_path: mtd_host_make writes erased
 * images at /dev/mtdN and a matching /proc/mtd list, and the mtd_ops table from mtd_default_ops
 * routes the flash operations onto those files. host_open records each descriptor's partition
 * number, which the other operations look up for erase sizes and bad blocks. Erase fills 0xFF and
 * write refuses any range not fully erased. Tests make chosen calls fail with EIO and mark blocks
 * bad; g_lock guards all this shared state.
 */
#include "host/mtd_host.h"

#include "host/emu_config.h"
#include "root_path.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A planned failure of one operation: ordinal N fails only the Nth call after mtd_host_inject, so
// ordinal 2 lets the first call pass, fails the second and passes the third.
struct injection {
    unsigned ordinal; // 0 every call
    unsigned calls;
};

std::mutex g_lock;
std::map<int, int> g_numbers; // descriptor -> partition number
std::map<std::string, injection> g_injections;
// Keys are block starts: host_is_bad rounds its offset down, while mtd_host_mark_bad stores the
// offset as given, so it must be a block start to match.
std::set<std::pair<int, uint32_t>> g_bad; // partition number, erase-block start

// Counts the call; true when it must fail.
bool injected(const char *op)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_injections.find(op);
    if (it == g_injections.end()) return false;
    it->second.calls++;
    if (it->second.ordinal != 0 && it->second.calls != it->second.ordinal) return false;
    // errno is set here so that each failing operation returns -1 with EIO.
    errno = EIO;
    return true;
}

int number_of(int fd)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_numbers.find(fd);
    return it == g_numbers.end() ? -1 : it->second;
}

int host_list(char *text, size_t size)
{
    char path[512];
    if (root_path("/proc/mtd", path, sizeof(path)) < 0) return -1;
    return mtd_read_list(path, text, size);
}

int host_open(int number)
{
    if (number < 0 || injected("open")) {
        if (number < 0) errno = ENOENT;
        return -1;
    }
    char name[32], path[512];
    snprintf(name, sizeof(name), "/dev/mtd%d", number);
    if (root_path(name, path, sizeof(path)) < 0) return -1;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    g_numbers[fd] = number;
    return fd;
}

// The erase size from the partition's line of the list.
uint32_t list_erasesize(int number)
{
    char text[4096];
    if (host_list(text, sizeof(text)) < 0) return 0;
    char key[24];
    snprintf(key, sizeof(key), "mtd%d: ", number);
    const char *line = strstr(text, key);
    unsigned long long size;
    unsigned erasesize;
    // The ': ' in the key keeps mtd1 from matching mtd10; two hex fields follow, so "mtd1:
    // 00100000 00010000" gives erase size 0x10000. A missing line or bad fields give 0.
    if (!line || sscanf(line + strlen(key), "%llx %x", &size, &erasesize) != 2) return 0;
    return erasesize;
}

int host_get_info(int fd, mtd_part_info *info)
{
    int number = number_of(fd);
    struct stat st;
    if (number < 0 || fstat(fd, &st) < 0) {
        errno = EBADF;
        return -1;
    }
    const emu_config *cfg = emu_get_config();
    info->type = cfg->mtd_type;
    // The partition size is the image file's size; an erase size missing from the list falls back
    // to 65536 below.
    info->size = uint32_t(st.st_size);
    info->erasesize = list_erasesize(number);
    info->writesize = cfg->mtd_type == 3 ? 1 : cfg->mtd_writesize;
    if (!info->erasesize) info->erasesize = 65536;
    return 0;
}

int host_erase(int fd, uint32_t start, uint32_t length)
{
    mtd_part_info info;
    if (host_get_info(fd, &info) < 0) return -1;
    // Start and length must be whole erase blocks inside the partition; the sum is taken in 64
    // bits so it cannot wrap. An injected failure counts only calls that pass these checks.
    if (start % info.erasesize || length % info.erasesize || uint64_t(start) + length > info.size) {
        errno = EINVAL;
        return -1;
    }
    if (injected("erase")) return -1;
    std::vector<uint8_t> ff(length, 0xFF);
    return pwrite(fd, ff.data(), length, start) == ssize_t(length) ? 0 : -1;
}

int host_is_bad(int fd, uint32_t offset)
{
    mtd_part_info info;
    if (host_get_info(fd, &info) < 0) return -1;
    const int number = number_of(fd);
    std::lock_guard<std::mutex> guard(g_lock);
    return g_bad.count({number, offset - offset % info.erasesize}) ? 1 : 0;
}

int host_write(int fd, uint32_t offset, const void *data, size_t length)
{
    mtd_part_info info;
    if (host_get_info(fd, &info) < 0) return -1;
    if (offset % info.writesize || length % info.writesize || uint64_t(offset) + length > info.size) {
        errno = EINVAL;
        return -1;
    }
    std::vector<uint8_t> old(length);
    // The target range is read first, and any byte not 0xFF fails with EIO before anything is
    // written or an injection is counted.
    if (pread(fd, old.data(), length, offset) != ssize_t(length)) return -1;
    for (uint8_t b : old)
        if (b != 0xFF) { // programming only clears bits of erased flash
            errno = EIO;
            return -1;
        }
    if (injected("write")) return -1;
    // Returns the byte count written, or -1.
    return int(pwrite(fd, data, length, offset));
}

int host_read(int fd, uint32_t offset, void *data, size_t length)
{
    // Reads go straight to the file with no alignment or range checks and return pread's count.
    return int(pread(fd, data, length, offset));
}

int host_close(int fd)
{
    {
        // The mapping is dropped before close, so a descriptor number reused by a later open is
        // not taken for this partition.
        std::lock_guard<std::mutex> guard(g_lock);
        g_numbers.erase(fd);
    }
    return close(fd);
}

} // namespace

const mtd_ops mtd_host_ops = {host_list,   host_open,  host_get_info, host_erase,
                              host_is_bad, host_write, host_read,     host_close};

const mtd_ops *mtd_default_ops(void)
{
    return &mtd_host_ops;
}

int mtd_host_make(const std::vector<mtd_host_part> &parts)
{
    char dir[512], path[512];
    std::string list = "dev:    size   erasesize  name\n";
    // mkdir results are ignored, so existing directories are fine; a real failure shows up at a
    // later fopen.
    for (const char *d : {"/proc", "/dev"}) {
        if (root_path(d, dir, sizeof(dir)) < 0) return -1;
        mkdir(dir, 0755);
    }
    // Partition i becomes mtd i in the order given, and each image is all 0xFF as if freshly
    // erased.
    for (size_t i = 0; i < parts.size(); i++) {
        char line[256];
        snprintf(line, sizeof(line), "mtd%zu: %08x %08x \"%s\"\n", i, parts[i].size, parts[i].erasesize,
                 parts[i].name.c_str());
        list += line;
        char name[32];
        snprintf(name, sizeof(name), "/dev/mtd%zu", i);
        if (root_path(name, path, sizeof(path)) < 0) return -1;
        FILE *f = fopen(path, "wb");
        if (!f) return -1;
        std::vector<uint8_t> ff(parts[i].size, 0xFF);
        size_t n = fwrite(ff.data(), 1, ff.size(), f);
        fclose(f);
        if (n != ff.size()) return -1;
    }
    if (root_path("/proc/mtd", path, sizeof(path)) < 0) return -1;
    FILE *f = fopen(path, "w");
    if (!f) return -1;
    fputs(list.c_str(), f);
    fclose(f);
    return 0;
}

void mtd_host_inject(const char *op, unsigned ordinal)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Re-arming an operation restarts its call count at 0.
    g_injections[op] = {ordinal, 0};
}

void mtd_host_mark_bad(int number, uint32_t offset)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_bad.insert({number, offset});
}

void mtd_host_clear(void)
{
    // Clears injections and bad blocks but not the descriptor map of open partitions.
    std::lock_guard<std::mutex> guard(g_lock);
    g_injections.clear();
    g_bad.clear();
}
