#include "record/h264_to_mp4.h"

#include "core/log.h"
#include "core/module_storage.h"
#include "record/hevc_nal.h"
#include "root_path.h"
#include "storage.h"

#include <mp4v2/mp4v2.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <set>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

static const uint8_t START_CODE[4] = {0, 0, 0, 1};

static std::atomic<bool> g_running{false}; // a conversion thread has not finished
static bool g_started = false;             // g_thread is to be joined
static bool g_mounted_here = false;        // h264_to_mp4_init mounted the card: the wait unmounts it
static std::atomic<int> g_failures{0};     // files of the run that were not converted
static pthread_t g_thread;

// Reads a file block-wise and splits it into NAL units at 3- and 4-byte start codes.
struct nal_reader {
    FILE *file;
    std::vector<uint8_t> block;
    size_t pos = 0, end = 0; // the bytes of block not taken yet
    uint64_t offset = 0;     // of the block's first byte in the file
    bool at_unit = false;    // a start code was taken: a unit begins at pos
    nal_reader(FILE *f, size_t block_size) : file(f), block(block_size), offset(ftello(f) < 0 ? 0 : ftello(f))
    {
    }
};

// false at the end of the file or on a read error (ferror).
static bool refill(nal_reader &r)
{
    r.offset += r.end;
    r.pos = 0;
    r.end = fread(r.block.data(), 1, r.block.size(), r.file);
    return r.end > 0;
}

// The next unit with a 4-byte start code into buffer (H264_TO_MP4_BUF_SIZE bytes): its length; -1 at the
// end of the file; -2 when the file does not continue with a start code; -3 for a unit larger than the
// buffer or a read error.
static int read_nalu(nal_reader &r, uint8_t *buffer)
{
    if (!r.at_unit) {
        // Zeros, then the 01 of a start code.
        size_t zeros = 0;
        for (;;) {
            if (r.pos == r.end && !refill(r)) {
                if (!ferror(r.file)) return -1;
                LOG_ERR("read error\n");
                return -3;
            }
            if (r.block[r.pos] != 0) break;
            zeros++;
            r.pos++;
        }
        if (r.block[r.pos] != 1 || zeros < 2) {
            LOG_ERR("find nalu failed: -1\n");
            return -2;
        }
        r.pos++;
    }
    r.at_unit = false;
    memcpy(buffer, START_CODE, sizeof(START_CODE));
    size_t n = sizeof(START_CODE), zeros = 0; // zeros: the run of zero bytes that ends the buffer
    for (;;) {
        if (r.pos == r.end && !refill(r)) break;
        const uint8_t *from = r.block.data() + r.pos;
        const uint8_t *one = static_cast<const uint8_t *>(memchr(from, 1, r.end - r.pos));
        size_t len = one ? size_t(one - from) : r.end - r.pos;
        if (n + len > H264_TO_MP4_BUF_SIZE) {
            LOG_ERR("nalu larger than %d bytes\n", H264_TO_MP4_BUF_SIZE);
            return -3;
        }
        memcpy(buffer + n, from, len);
        n += len;
        size_t run = 0;
        while (run < len && from[len - 1 - run] == 0)
            run++;
        zeros = run == len ? zeros + len : run;
        r.pos += len;
        if (!one) continue;
        r.pos++;
        if (zeros >= 2) {
            // The 00 00 01 of the next unit; the zeros before it belong to no unit.
            r.at_unit = true;
            return (int)(n - zeros);
        }
        if (n == H264_TO_MP4_BUF_SIZE) {
            LOG_ERR("nalu larger than %d bytes\n", H264_TO_MP4_BUF_SIZE);
            return -3;
        }
        buffer[n++] = 1;
        zeros = 0;
    }
    if (ferror(r.file)) {
        LOG_ERR("read error\n");
        return -3;
    }
    return (int)(n - zeros);
}

// One unit from the file's position; the file is left at the next start code.
static int read_file_nalu(FILE *file, uint8_t *buffer)
{
    nal_reader r(file, H264_TO_MP4_FILE_BLOCK);
    int n = read_nalu(r, buffer);
    if (r.at_unit && fseeko(file, off_t(r.offset + r.pos - 3), SEEK_SET) != 0) {
        LOG_ERR("seek error\n");
        return -3;
    }
    return n;
}

int h264_get_nalu(FILE *file, uint8_t *buffer)
{
    return read_file_nalu(file, buffer);
}

int h265_get_nalu(FILE *file, uint8_t *buffer)
{
    int n = read_file_nalu(file, buffer);
    return n == -2 ? -1 : n;
}

namespace
{

// One conversion in progress.
struct conversion {
    MP4FileHandle file = MP4_INVALID_FILE_HANDLE;
    MP4TrackId track = MP4_INVALID_TRACK_ID;
    std::vector<uint8_t> vps;    // the first H.265 VPS, held until the SPS gives the picture size
    std::vector<uint8_t> sample; // the access unit being gathered, length-prefixed units
    bool sample_has_picture = false, sample_sync = false;
    uint32_t samples = 0; // samples written
    picture_order order;  // the samples are written without composition offsets: no picture may reorder
};

// What differs between the codecs. Unit bytes start at the NAL header; len excludes the start code.
struct raw_codec {
    bool no_start_code_ends;      // the file not continuing with a start code is its end (-1), not -2
    size_t header;                // NAL header bytes
    int (*type)(const uint8_t *); // nal_unit_type
    bool (*picture)(int type);    // a slice of a picture
    bool (*parameter_set)(int type);
    bool (*starts_unit)(int type); // non-picture units that open a new access unit
    bool (*sync)(int type);        // a picture a decoder can start at
    // Handles a parameter set: 0, or -4 (track) or -5 (stream) on failure.
    int (*add_parameter_set)(conversion &c, int type, const uint8_t *unit, uint32_t len);
    bool print_units; // "slice(%d)" for every other unit
    int order_codec;  // the codec of picture_order
};

int h264_type(const uint8_t *u)
{
    return u[0] & 0x1F;
}
bool h264_picture(int t)
{
    return t >= 1 && t <= 5;
}
bool h264_parameter_set(int t)
{
    return t == 7 || t == 8;
}
bool h264_starts_unit(int t)
{
    return t == 6 || t == 9 || (t >= 13 && t <= 18);
}
bool h264_sync(int t)
{
    return t == 5;
}

int h265_type(const uint8_t *u)
{
    return (u[0] >> 1) & 0x3F;
}
bool h265_picture(int t)
{
    return t < 32;
}
bool h265_parameter_set(int t)
{
    return t >= HEVC_NAL_VPS && t <= HEVC_NAL_PPS;
}
bool h265_starts_unit(int t)
{
    return t == 35 || t == 39 || (t >= 41 && t <= 44) || (t >= 48 && t <= 55);
}
bool h265_sync(int t)
{
    return t >= HEVC_NAL_IRAP_FIRST && t <= HEVC_NAL_IRAP_LAST;
}

// The size of the first SPS; 1920x1080 when it cannot be read.
void track_size(int (*reader)(const uint8_t *, size_t, uint16_t *, uint16_t *), const uint8_t *unit,
                uint32_t len, uint16_t *width, uint16_t *height)
{
    if (reader(unit, len, width, height) == 0) return;
    LOG_WARN("sps size unreadable: 1920x1080\n");
    *width = 1920;
    *height = 1080;
}

// The library takes parameter sets of up to 65535 bytes.
bool parameter_set_fits(uint32_t len)
{
    if (len <= UINT16_MAX) return true;
    LOG_ERR("parameter set of %u bytes\n", len);
    return false;
}

int h264_add_parameter_set(conversion &c, int type, const uint8_t *unit, uint32_t len)
{
    if (!parameter_set_fits(len)) return -5;
    if (type == 8) {
        if (c.track != MP4_INVALID_TRACK_ID)
            MP4AddH264PictureParameterSet(c.file, c.track, unit, (uint16_t)len);
        return 0;
    }
    if (c.track == MP4_INVALID_TRACK_ID) {
        if (len < 4) return 0; // no profile and level to give the track
        uint16_t w, h;
        track_size(h264_sps_size, unit, len, &w, &h);
        c.track = MP4AddH264VideoTrack(c.file, H264_TO_MP4_TIME_SCALE, H264_TO_MP4_DURATION, w, h, unit[1],
                                       unit[2], unit[3], 3);
        if (c.track == MP4_INVALID_TRACK_ID) return -4;
        MP4SetVideoProfileLevel(c.file, H264_TO_MP4_PROFILE_LEVEL);
    }
    MP4AddH264SequenceParameterSet(c.file, c.track, unit, (uint16_t)len);
    return 0;
}

// The track is added at the first SPS behind a VPS, when the picture size is known.
int h265_add_parameter_set(conversion &c, int type, const uint8_t *unit, uint32_t len)
{
    if (type == HEVC_NAL_VPS) printf("vps(%d)\n", (int)len);
    if (type == HEVC_NAL_PPS) printf("pps(%d)\n", (int)len);
    if (!parameter_set_fits(len)) return -5;
    if (type == HEVC_NAL_VPS) {
        if (c.vps.empty() && len >= 5) c.vps.assign(unit, unit + len);
        return 0;
    }
    if (c.track == MP4_INVALID_TRACK_ID) {
        if (type == HEVC_NAL_PPS || c.vps.empty()) return 0;
        uint16_t w, h;
        track_size(hevc_sps_size, unit, len, &w, &h);
        c.track = MP4AddH265VideoTrack(c.file, H264_TO_MP4_TIME_SCALE, H264_TO_MP4_DURATION, w, h, c.vps[2],
                                       c.vps[3], c.vps[4], 3);
        if (c.track == MP4_INVALID_TRACK_ID) return -4;
        MP4SetVideoProfileLevel(c.file, H264_TO_MP4_PROFILE_LEVEL);
        MP4AddH265VideoParameterSet(c.file, c.track, c.vps.data(), (uint16_t)c.vps.size());
    }
    if (type == HEVC_NAL_SPS)
        MP4AddH265SequenceParameterSet(c.file, c.track, unit, (uint16_t)len);
    else
        MP4AddH265PictureParameterSet(c.file, c.track, unit, (uint16_t)len);
    return 0;
}

const raw_codec H264_CODEC = {false,
                              1,
                              h264_type,
                              h264_picture,
                              h264_parameter_set,
                              h264_starts_unit,
                              h264_sync,
                              h264_add_parameter_set,
                              false,
                              0};
const raw_codec H265_CODEC = {
    true, 2, h265_type, h265_picture, h265_parameter_set, h265_starts_unit, h265_sync, h265_add_parameter_set,
    true, 1};

// Writes the gathered access unit as one sample; one without a picture, or before the track, is dropped.
int write_sample(conversion &c)
{
    bool write = c.sample_has_picture && c.track != MP4_INVALID_TRACK_ID;
    if (write && !MP4WriteSample(c.file, c.track, c.sample.data(), (uint32_t)c.sample.size(),
                                 MP4_INVALID_DURATION, 0, c.sample_sync)) {
        LOG_ERR("write sample %u failed\n", c.samples + 1);
        return -5;
    }
    c.samples += write;
    c.sample.clear();
    c.sample_has_picture = c.sample_sync = false;
    return 0;
}

// One sample per access unit: the units before a picture's first slice join its sample.
int convert_units(FILE *in, uint8_t *buffer, const raw_codec &codec, conversion &c)
{
    nal_reader reader(in, H264_TO_MP4_READ_BLOCK);
    int n;
    while ((n = read_nalu(reader, buffer)) >= 0) {
        uint32_t len = (uint32_t)n - sizeof(START_CODE);
        const uint8_t *unit = buffer + sizeof(START_CODE);
        if (len < codec.header) continue;
        int type = codec.type(unit);
        if (picture_order_add(&c.order, unit, len) == 1) {
            LOG_ERR("pictures shown in another order than decoded (B-frames): not converted\n");
            return -5;
        }
        bool picture = codec.picture(type), parameter_set = codec.parameter_set(type);
        bool first = picture ? len > codec.header && (unit[codec.header] & 0x80)
                             : parameter_set || codec.starts_unit(type);
        if (first && c.sample_has_picture && write_sample(c) < 0) return -5;
        if (parameter_set) {
            int ret = codec.add_parameter_set(c, type, unit, len);
            if (ret < 0) return ret;
            continue;
        }
        if (codec.print_units) printf("slice(%d)\n", (int)len);
        uint8_t prefix[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
        c.sample.insert(c.sample.end(), prefix, prefix + 4);
        c.sample.insert(c.sample.end(), unit, unit + len);
        c.sample_has_picture = c.sample_has_picture || picture;
        c.sample_sync = c.sample_sync || codec.sync(type);
    }
    // A file that does not start with a start code is the end of an H.265 file: that file has no track.
    if (n != -1 && !(n == -2 && codec.no_start_code_ends)) return -5;
    if (write_sample(c) < 0) return -5;
    if (c.track == MP4_INVALID_TRACK_ID) {
        LOG_ERR("no parameter sets\n");
        return -4;
    }
    if (c.samples == 0) {
        LOG_ERR("no pictures\n");
        return -5;
    }
    return 0;
}

int sync_path(const char *path, int flags)
{
    int fd = open(path, flags);
    if (fd < 0) return -1;
    int ret = fsync(fd);
    close(fd);
    return ret;
}

// rename() that never replaces a file of the new name (EEXIST); where the file system cannot tell, the
// name is tested first.
int rename_no_replace(const char *from, const char *to)
{
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    struct stat st;
    if (lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}

// Makes the part file the destination once it is on the card and reads back with every sample.
int publish(const std::string &part, const char *destination, uint32_t samples)
{
    if (sync_path(part.c_str(), O_RDONLY) != 0) {
        LOG_ERR("sync [%s] failed: %s\n", part.c_str(), strerror(errno));
        return -5;
    }
    MP4FileHandle check = MP4Read(part.c_str());
    uint32_t found = 0;
    if (check != MP4_INVALID_FILE_HANDLE) {
        found = MP4GetTrackNumberOfSamples(check, MP4FindTrackId(check, 0));
        MP4Close(check);
    }
    if (found != samples) {
        LOG_ERR("verify [%s] failed: %u of %u samples\n", part.c_str(), found, samples);
        return -5;
    }
    if (rename_no_replace(part.c_str(), destination) != 0) {
        LOG_ERR("rename [%s] failed: %s\n", part.c_str(), strerror(errno));
        return errno == EEXIST ? -3 : -5;
    }
    const char *slash = strrchr(destination, '/');
    std::string folder = slash ? std::string(destination, slash - destination + 1) : ".";
    if (sync_path(folder.c_str(), O_RDONLY | O_DIRECTORY) != 0) {
        LOG_ERR("sync [%s] failed: %s\n", folder.c_str(), strerror(errno));
        unlink(destination);
        return -5;
    }
    return 0;
}

// The temporary files of conversions into destination: "<destination>.XXXXXX.part", the six characters
// mkstemps's own. A running conversion holds a lock on its file for as long as it runs; one that is not
// held was left by a conversion that was killed (or lost its power) and is removed.
void remove_stale_parts(const char *destination)
{
    const char *slash = strrchr(destination, '/');
    const std::string dir =
        slash ? std::string(destination, slash == destination ? 1 : slash - destination) : ".";
    const std::string base = slash ? slash + 1 : destination;
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (const struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        const size_t len = strlen(n);
        if (len != base.size() + 12 || base.compare(0, base.size(), n, base.size()) != 0 ||
            n[base.size()] != '.' || strcmp(n + len - 5, ".part") != 0)
            continue;
        bool made_by_mkstemps = true;
        for (size_t i = base.size() + 1; i < len - 5; i++)
            made_by_mkstemps = made_by_mkstemps && isalnum((unsigned char)n[i]);
        if (!made_by_mkstemps) continue;
        int fd = openat(dirfd(d), n, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, now;
        // Still the same file under the name once the lock is ours: a conversion's file is never taken.
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dirfd(d), n, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == held.st_ino &&
            now.st_dev == held.st_dev && unlinkat(dirfd(d), n, 0) == 0)
            LOG_WARN("[%s/%s] left by an earlier conversion, removed\n", dir.c_str(), n);
        close(fd);
    }
    closedir(d);
}

// Creates this conversion's own temporary file beside the destination and locks it, so that no other
// conversion takes it for a stale one: the locked descriptor (kept until the conversion ends), or -1.
int create_part(std::string *part, const char *destination)
{
    for (int tries = 0; tries < 10; tries++) {
        *part = std::string(destination) + ".XXXXXX.part";
        int fd = mkstemps(&(*part)[0], 5);
        if (fd < 0) return -1;
        struct stat held, now;
        // Another conversion's clean-up may have removed it before the lock: then a new name.
        if (flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 && lstat(part->c_str(), &now) == 0 &&
            now.st_ino == held.st_ino && now.st_dev == held.st_dev)
            return fd;
        if (lstat(part->c_str(), &now) == 0 && fstat(fd, &held) == 0 && now.st_ino == held.st_ino)
            unlink(part->c_str()); // still ours, unlocked
        close(fd);
    }
    errno = EEXIST;
    return -1;
}

int convert(const char *source, const char *destination, const raw_codec &codec)
{
    uint8_t *buffer = (uint8_t *)malloc(H264_TO_MP4_BUF_SIZE);
    if (!buffer) {
        LOG_ERR("malloc failed\n");
        return -1;
    }
    FILE *in = fopen(source, "rb");
    if (!in) {
        LOG_ERR("Open [%s] failed\n", source);
        free(buffer);
        return -2;
    }
    // A file of the destination's name is the user's: it is never replaced.
    struct stat st;
    if (lstat(destination, &st) == 0) {
        LOG_ERR("[%s] exists: not replaced\n", destination);
        fclose(in);
        free(buffer);
        return -3;
    }
    // A name of this conversion's own beside the destination: another conversion to the same destination
    // writes its own file, and whichever renames second finds the destination taken.
    remove_stale_parts(destination);
    std::string part;
    int fd = create_part(&part, destination);
    if (fd < 0) {
        LOG_ERR("create [%s] failed: %s\n", part.c_str(), strerror(errno));
        fclose(in);
        free(buffer);
        return -3;
    }
    conversion c;
    picture_order_init(&c.order, codec.order_codec);
    int ret = -3;
    c.file = MP4Create(part.c_str(), 0);
    if (c.file != MP4_INVALID_FILE_HANDLE) {
        MP4SetTimeScale(c.file, H264_TO_MP4_TIME_SCALE);
        ret = convert_units(in, buffer, codec, c);
        MP4Close(c.file);
    }
    fclose(in);
    free(buffer);
    if (ret == 0) ret = publish(part, destination, c.samples);
    if (ret != 0) unlink(part.c_str());
    close(fd); // the lock goes with it
    return ret;
}

} // namespace

int h264_to_mp4(const char *source, const char *destination)
{
    int ret = convert(source, destination, H264_CODEC);
    if (ret == -3) LOG_ERR("Create [%s] failed\n", destination);
    if (ret == -4) LOG_ERR("add track failed\n");
    return ret;
}

int h265_to_mp4(const char *source, const char *destination)
{
    int ret = convert(source, destination, H265_CODEC);
    if (ret == -3) LOG_ERR("ERROR:Create mp4 handle fialed.\n");
    if (ret == -4) LOG_ERR("Error:Can't add track.\n");
    return ret < 0 ? -1 : 0;
}

// FAT names are compared without case.
static std::string folded(const std::string &s)
{
    std::string f = s;
    for (char &ch : f)
        ch = (char)tolower((unsigned char)ch);
    return f;
}

// Takes up to 32 files of dir not looked at before in this run. destinations holds the folded
// destinations of the run, so no two sources write one file.
static int scan_record_dir(const std::string &dir, h264_to_mp4_table &table, std::set<std::string> &seen,
                           std::set<std::string> &destinations)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        LOG_ERR("record path open error\n");
        return -1;
    }
    table.count = 0;
    struct dirent *e;
    while (table.count < H264_TO_MP4_MAX_FILES && (e = readdir(d)) != nullptr) {
        std::string name = e->d_name;
        bool h264 = name.find(".264") != std::string::npos, h265 = name.find(".265") != std::string::npos;
        if (name == "." || name == ".." || (!h264 && !h265) || !seen.insert(name).second) continue;
        std::string source = dir + "/" + name;
        struct stat st;
        if (lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (destinations.count(folded(source))) continue; // written in this run
        std::string destination = source.substr(0, source.size() - 4) + ".mp4";
        if (folded(destination) == folded(source)) {
            LOG_WARN("skip [%s]: it would replace itself\n", source.c_str());
            continue;
        }
        if (!destinations.insert(folded(destination)).second) {
            LOG_WARN("skip [%s]: [%s] belongs to another source\n", source.c_str(), destination.c_str());
            g_failures++; // this source stays unconverted
            continue;
        }
        LOG_INFO("t_name: %s\n", source.c_str());
        LOG_INFO("d_name: %s\n", destination.c_str());
        table.entries[table.count++] = {source, destination, h265 && !h264 ? 1 : 0};
    }
    closedir(d);
    return table.count;
}

void *h264_to_mp4_thread(void *arg)
{
    char dir[PATH_MAX];
    std::set<std::string> seen, destinations;
    std::unique_ptr<h264_to_mp4_table> table(new h264_to_mp4_table());
    int scanned = -1;
    if (root_path("/mnt/record", dir, sizeof(dir)) >= 0) {
        while ((scanned = scan_record_dir(dir, *table, seen, destinations)) > 0) {
            for (int i = 0; i < table->count; i++) {
                const h264_to_mp4_entry &e = table->entries[i];
                int ret = e.type == 1 ? h265_to_mp4(e.source.c_str(), e.destination.c_str())
                                      : h264_to_mp4(e.source.c_str(), e.destination.c_str());
                if (ret != 0) {
                    LOG_ERR("convert [%s] failed: %d, source kept\n", e.source.c_str(), ret);
                    g_failures++;
                } else if (remove(e.source.c_str()) != 0) {
                    LOG_ERR("remove [%s] failed: %s\n", e.source.c_str(), strerror(errno));
                    g_failures++;
                }
            }
        }
    }
    if (scanned < 0) g_failures++; // the folder could not be read
    LOG_INFO("h264 to mp4 stop\n");
    g_running.store(false);
    return nullptr;
}

static int card_paths(char *device, char *mnt)
{
    return root_path("/dev/mmcblk0p1", device, PATH_MAX) < 0 || root_path("/mnt", mnt, PATH_MAX) < 0 ? -1 : 0;
}

// The card as it is mounted already (by the storage module of this program, or by another program such as
// a running camera, which keeps it), or mounted here, which g_mounted_here records for the wait to undo.
static int mount_card(void)
{
    char device[PATH_MAX], mnt[PATH_MAX];
    if (card_paths(device, mnt) < 0) return -1;
    const storage_ops *ops = storage_get_ops();
    if (StorageIsMounted() || ops->mounted(device, mnt)) {
        LOG_INFO("sd card already mounted\n");
        return 0;
    }
    if (ops->mount(device, mnt, "vfat", MS_SYNCHRONOUS, "iocharset=utf8") == 0) {
        LOG_INFO("fat32 sd card mount success\n");
        g_mounted_here = true;
        return 0;
    }
    LOG_ERR("fat32 sd card mount error\n");
    if (ops->mount(device, mnt, "exfat", 0, nullptr) == 0) {
        LOG_INFO("exfat sd card mount success\n");
        g_mounted_here = true;
        return 0;
    }
    LOG_ERR("exfat sd card mount error\n");
    return -1;
}

// Undoes the mount of mount_card, and only that one.
static int unmount_card(void)
{
    if (!g_mounted_here) return 0;
    g_mounted_here = false;
    char device[PATH_MAX], mnt[PATH_MAX];
    if (card_paths(device, mnt) < 0) return -1;
    if (storage_get_ops()->umount(mnt, 0) != 0) {
        LOG_ERR("sd card unmount error: %s\n", strerror(errno));
        return -1;
    }
    LOG_INFO("sd card unmounted\n");
    return 0;
}

int h264_to_mp4_init(void)
{
    // Two threads would write the same part files.
    if (g_running.load()) {
        LOG_ERR("h264 to mp4 is running now\n");
        return -1;
    }
    h264_to_mp4_wait();
    if (mount_card() < 0) return -1;
    LOG_INFO("h264 to mp4 start\n");
    g_failures.store(0);
    g_running.store(true);
    if (pthread_create(&g_thread, nullptr, h264_to_mp4_thread, nullptr) != 0) {
        LOG_ERR("h264 to mp4 thread start failed\n");
        g_running.store(false);
        unmount_card();
        return -1;
    }
    g_started = true;
    return 0;
}

int h264_to_mp4_wait(void)
{
    if (!g_started) return -1;
    pthread_join(g_thread, nullptr);
    g_started = false;
    int failures = g_failures.load();
    if (failures > 0) LOG_ERR("h264 to mp4: %d file(s) not converted\n", failures);
    if (unmount_card() < 0) return -3;
    return failures > 0 ? -2 : 0;
}
