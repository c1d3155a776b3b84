#include "record/record.h"

#include "core/log.h"
#include "core/main_stop.h"
#include "core/module_storage.h"
#include "record/file_index.h"
#include "record/mp4_muxer.h"
#include "record/record_write.h"
#include "root_path.h"

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

MP4_Info_s g_stMp4Info;

static const uint32_t FRAME_REQUEST_SIZE = 0x80000;
static const uint32_t SEGMENT_SECONDS = 1800;
// FAT32 holds at most 4 GiB - 1 in a file. The margin takes the next frame, the last fragment's index and
// the trailer.
static const uint64_t FILE_LIMIT = (4ull << 30) - (32ull << 20);

// Serialises starts and stops; never taken by the recorder thread.
static std::mutex g_mp4_lock;
static bool g_thread_started; // a recorder thread was started and not yet joined (g_mp4_lock)

// Recorder thread only.
static bool g_write_failed;     // the muxer could not write the current file
static uint64_t g_file_payload; // bytes of the frames handed to the current file
static std::vector<HI_PDT_Pack> g_packs;

static bool recording(void)
{
    return g_stMp4Info.bIsRunning.load(std::memory_order_acquire) == 1;
}

static const record_recorder_ops g_recorder_ops = {MP4_IsRunning, MP4_Uninit};

// The record writer of the frame reader: one encoder stream into the muxer.
static int mp4_write_frame(const CODEC_StreamPack *packs, uint32_t count)
{
    g_packs.resize(count);
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < count; i++) {
        g_packs[i] = {packs[i].data, packs[i].length};
        bytes += packs[i].length;
    }
    int ret = HI_PDT_WriteFrame(g_packs.data(), count, count ? packs[0].seq : 0);
    if (ret > 0) g_file_payload += bytes;
    if (ret < 0 && ret != HI_PDT_ERR_ROTATE) g_write_failed = true;
    return ret;
}

int MP4_IsRunning(void)
{
    return g_stMp4Info.bIsRunning.load(std::memory_order_relaxed);
}

uint32_t MP4_GetRecordTime(void)
{
    return g_stMp4Info.seconds.load(std::memory_order_relaxed);
}

int MP4_GetRecordState(void)
{
    return record_write_record_state(MP4_IsRunning());
}

int MP4_GetFilePath(void)
{
    return StorageMakeDir(STORAGE_VIDEO_DIR);
}

int MP4_ParseFileIndex(const char *name, int max)
{
    const char *rec = strstr(name, "Rec_");
    const char *ext = strstr(name, ".mp4");
    if (rec != name || !ext) {
        printf(" ----  %s tests failed.\n", rec ? rec : "(null)");
        return max;
    }
    // Four characters read by their leading digits, or a longer run of digits (numbers past 9999).
    const char *digits = name + 4;
    bool longer = ext > digits + 4;
    for (const char *c = digits; longer && c < ext; c++)
        longer = isdigit((unsigned char)*c) != 0;
    if (ext != digits + 4 && (!longer || ext - digits > 9)) {
        printf("%s tests passed, %s tests failed.\n", ext, rec);
        return max;
    }
    int index = 0;
    for (const char *c = digits; c < ext && isdigit((unsigned char)*c); c++)
        index = index * 10 + (*c - '0');
    return index > max ? index : max;
}

// Recordings have one fixed prefix.
static int record_parse(const char *name, const char *, int max)
{
    return MP4_ParseFileIndex(name, max);
}

static int file_name(int index, char *path, size_t size)
{
    int n = snprintf(path, size, "%s/Rec_%04d.mp4", STORAGE_VIDEO_DIR, index);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

int MP4_GetNextFileName(char *path, size_t size)
{
    int index = file_index_next(STORAGE_VIDEO_DIR, record_parse, nullptr);
    return index < 0 ? -1 : file_name(index, path, size);
}

int MP4_ReadFrames(void)
{
    g_stMp4Info.frame.size = FRAME_REQUEST_SIZE;
    while (recording()) {
        int ret = CODEC_GetRecordFrame(&g_stMp4Info.frame);
        if (ret != 0) return ret;
        usleep(20 * 1000);
    }
    return 0;
}

static int create_mp4(const char *full_path, void *)
{
    int ret = HI_PDT_CreateMp4(full_path);
    return ret == HI_PDT_ERR_EXIST ? FILE_INDEX_TAKEN : ret;
}

// Opens the next free file for the muxer, taking the next number while a name is taken. 1, or the
// muxer's failure with errno telling why.
static int create_next_file(char *path, size_t size)
{
    return file_index_create_next(STORAGE_VIDEO_DIR, record_parse, nullptr, file_name, create_mp4, nullptr,
                                  path, size);
}

// Logs what another program did to the file being recorded (HI_PDT_FileChanged); 1 when it did anything,
// so the recording goes on in a new file, else 0.
static int file_changed(int *segment)
{
    // An unmounted card takes the file's name with it: the record writer ends the recording then. The look
    // is made under the card's state, so an unmount under way is not seen as a moved file.
    const char *path = g_stMp4Info.file_path;
    switch (StorageLookWhileMounted(HI_PDT_FileChanged)) {
    case HI_PDT_FILE_REMOVED:
        LOG_WARN("%s was deleted while it was recorded, going on in a new file\n", path);
        break;
    case HI_PDT_FILE_REPLACED:
        LOG_WARN("%s was replaced by another file while it was recorded, going on in a new file\n", path);
        break;
    case HI_PDT_FILE_MOVED:
        LOG_WARN("%s was moved or renamed while it was recorded (it is finished where it went), going on in "
                 "a new file\n",
                 path);
        break;
    case HI_PDT_FILE_RESIZED:
        LOG_WARN("%s was cut or written by another program while it was recorded, going on in a new file\n",
                 path);
        break;
    default:
        return 0;
    }
    ++*segment;
    return 1;
}

// The frames of one file. 0 when the next file is due, 1 when it is due after the file failed in a way
// that a new file mends (its close then cuts it back and fails, as expected), -1 when the recording cannot
// go on.
static int record_file(int *segment)
{
    uint32_t frames = 0;
    g_write_failed = false;
    g_file_payload = 0;
    while (recording()) {
        frames++;
        g_stMp4Info.seconds.store(frames / 30, std::memory_order_relaxed);
        if (frames / 30 >= SEGMENT_SECONDS) {
            g_stMp4Info.seconds.store(0, std::memory_order_relaxed);
            LOG_INFO("10 min time up, segment = %d\n", ++*segment);
            return 0;
        }
        if (std::max(HI_PDT_GetFileBytes(), g_file_payload + 64 * (uint64_t)frames) >= FILE_LIMIT) {
            LOG_INFO("file size limit, segment = %d\n", ++*segment);
            return 0;
        }
        // Deleted, cut, moved or replaced while it is written (the media API, a card reader, a shell): the
        // rest goes into a new file.
        if (file_changed(segment)) return 1;
        int ret = MP4_ReadFrames();
        if (ret == HI_PDT_ERR_ROTATE) {
            LOG_INFO("stream changed, segment = %d\n", ++*segment);
            return 0;
        }
        if (ret < 0 && g_write_failed && file_changed(segment)) return 1;
        if (ret < 0 && g_write_failed && HI_PDT_GetError() == AVERROR(EFBIG)) {
            // The process's file-size limit (RLIMIT_FSIZE): each file may reach it, so a new file goes on,
            // unless this one could not keep a single fragment below it.
            if (HI_PDT_GetStoredFrames() == 0) {
                LOG_ERR("%s reached the file-size limit before its first fragment, recording ends\n",
                        g_stMp4Info.file_path);
                return -1;
            }
            LOG_WARN(
                "%s reached the file-size limit, kept with its whole fragments, going on in a new file\n",
                g_stMp4Info.file_path);
            ++*segment;
            return 1;
        }
        if (ret < 0) {
            LOG_ERR("read frame error \n");
            return g_write_failed ? -1 : 0;
        }
    }
    return 0;
}

static void *MP4_RecordThread(void *)
{
    LOG_INFO("\n");
    printf("g_stMp4Info.bIsRunning = %d----------------\n", MP4_IsRunning());
    record_write_state_t *writer = record_write_get_state();
    int segment = 0;
    bool first = true; // the start opened the first file
    while (recording()) {
        char path[sizeof(g_stMp4Info.file_path)] = "";
        if (!first && !StorageIsMounted()) {
            // The media folder would now be made on the card's mount point, not on a card.
            LOG_ERR("the card is not mounted any more, recording ends\n");
            break;
        }
        if (!first) {
            CODEC_RequestIdr(0);
            // The folder too may have gone with the file (a folder deleted while recording).
            if (StorageEnsureMediaDir(STORAGE_VIDEO_DIR) < 0 || create_next_file(path, sizeof(path)) != 1) {
                // A card that takes no file now takes none a moment later: end instead of trying again.
                LOG_ERR("cannot create a record file (%s: %s), recording ends\n", path, strerror(errno));
                break;
            }
            snprintf(g_stMp4Info.file_path, sizeof(g_stMp4Info.file_path), "%s", path);
        }
        first = false;
        snprintf(path, sizeof(path), "%s", g_stMp4Info.file_path);
        printf("mp4 filename:%s\n", g_stMp4Info.file_path);
        writer->file_open.store(1, std::memory_order_release);

        int result = record_file(&segment);

        printf("g_stMp4Info.bIsRunning = %d------------HI_PDT_CreateMp4----\n", MP4_IsRunning());
        LOG_WARN("mp4 2 file exit\n");
        if (HI_PDT_CloseMp4() < 0 && result == 0) result = -1;
        g_stMp4Info.seconds.store(0, std::memory_order_relaxed);
        if (result < 0) {
            LOG_ERR("%s cannot be written, recording ends\n", path);
            break;
        }
    }
    if (first)
        HI_PDT_CloseMp4(); // stopped before the thread looked: the start's file holds no frame and goes
    if (g_stMp4Info.frame.buffer) {
        free(g_stMp4Info.frame.buffer);
        g_stMp4Info.frame.buffer = nullptr;
    }
    if (recording()) {
        // Ended by itself: the state reads idle again and the next start is accepted.
        g_stMp4Info.bIsRunning.store(0, std::memory_order_release);
        record_write_request_stop();
    }
    return nullptr;
}

// Less room than a second of the recording stream takes: the first fragment would not fit.
static const uint64_t MIN_FREE_BYTES = 1u << 20;

// Why the last refused start was refused (g_mp4_lock); a repeated start from the auto-start logs a cause
// once, until a start succeeds.
static char g_refusal[160];

// Whether a start refused for cause logs it: always, or for a repeated start only when the cause changed.
static bool cause_is_news(bool quiet_repeat, const char *cause)
{
    bool news = !quiet_repeat || strcmp(cause, g_refusal) != 0;
    snprintf(g_refusal, sizeof(g_refusal), "%s", cause);
    return news;
}

static int refuse(bool quiet_repeat, int ret, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static int refuse(bool quiet_repeat, int ret, const char *fmt, ...)
{
    char cause[sizeof(g_refusal)];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(cause, sizeof(cause), fmt, ap);
    va_end(ap);
    if (cause_is_news(quiet_repeat, cause)) LOG_ERR("record start refused: %s\n", cause);
    return ret;
}

// The start of MP4_Init and MP4_AutoStart: answered 0 only once the first file exists on the card.
static int record_start(bool quiet_repeat)
{
    if (main_stop_begun()) { // the card is about to be unmounted
        LOG_ERR("record start refused: the camera is stopping\n");
        return -1;
    }
    CODEC_RequestIdr(0);
    std::lock_guard<std::mutex> lock(g_mp4_lock);
    if (recording()) {
        LOG_ERR("The device is recording now\n");
        return -1;
    }
    if (g_thread_started) { // an earlier recording that ended by itself
        pthread_join(g_stMp4Info.thread, nullptr);
        g_thread_started = false;
    }
    // The mounted flag too: the folder may still be reached through a mount that this run does not hold.
    if (!StorageIsMounted()) {
        if (cause_is_news(quiet_repeat, "sd card is not mount")) LOG_ERR("sd card is not mount\n");
        return -3;
    }
    char dir[PATH_MAX];
    if (root_path(STORAGE_VIDEO_DIR, dir, sizeof(dir)) < 0 || StorageEnsureMediaDir(STORAGE_VIDEO_DIR) < 0)
        return refuse(quiet_repeat, -3, "%s cannot be made: %s", STORAGE_VIDEO_DIR, strerror(errno));
    struct statvfs fs;
    if (statvfs(dir, &fs) == 0 && (uint64_t)fs.f_bavail * fs.f_frsize < MIN_FREE_BYTES)
        return refuse(quiet_repeat, -4, "no room on the card (%llu bytes free)",
                      (unsigned long long)fs.f_bavail * fs.f_frsize);
    char path[100];
    if (create_next_file(path, sizeof(path)) != 1)
        return refuse(quiet_repeat, -4, "cannot create a record file (%s: %s)", path[0] ? path : dir,
                      strerror(errno));
    g_refusal[0] = '\0';
    snprintf(g_stMp4Info.file_path, sizeof(g_stMp4Info.file_path), "%s", path);
    record_set_recorder(&g_recorder_ops);
    CODEC_SetRecordWriter(mp4_write_frame);
    g_stMp4Info.bIsRunning.store(1, std::memory_order_release);
    LOG_INFO("record start\n");
    if (pthread_create(&g_stMp4Info.thread, nullptr, MP4_RecordThread, nullptr) != 0) {
        LOG_ERR("cannot start the record thread\n");
        g_stMp4Info.bIsRunning.store(0, std::memory_order_release);
        HI_PDT_CloseMp4(); // no frame: the file goes
        return -1;
    }
    g_thread_started = true;
    return 0;
}

int MP4_Init(void)
{
    return record_start(false);
}

int MP4_AutoStart(void)
{
    return record_start(true);
}

int MP4_Uninit(void)
{
    LOG_INFO("\n");
    std::lock_guard<std::mutex> lock(g_mp4_lock);
    g_stMp4Info.bIsRunning.store(0, std::memory_order_release);
    if (g_thread_started) {
        pthread_join(g_stMp4Info.thread, nullptr);
        g_thread_started = false;
    }
    record_write_request_stop();
    LOG_INFO("record stop\n");
    return 0;
}

int Record_GetFileName(char *path, size_t size)
{
    time_t now = time(nullptr);
    struct tm t;
    if (!path || !localtime_r(&now, &t)) return -1;
    char day[64];
    snprintf(day, sizeof(day), "%s/%d_%02d_%02d", STORAGE_VIDEO_DIR, t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday);
    if (StorageMakeDir(day) < 0) return -1;
    int n = snprintf(path, size, "%s/%d_%02d_%02d-%02d_%02d_%02d.mp4", day, t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

static bool start_code_at(const uint8_t *p, int i)
{
    return p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1;
}

// Copies the H.264 unit of the given type (header byte included, start code not) into dest. Logs its
// place as "<name>_size:%d <name>_start:%d <name>_end:%d". 0, or -1 when it is missing or does not fit.
static int copy_h264_unit(const uint8_t *frame, int length, uint8_t type_byte, const char *name,
                          uint8_t *dest, size_t capacity, size_t *size)
{
    int start = -1;
    for (int i = 0; i < length - 5; i++)
        if (start_code_at(frame, i) && frame[i + 4] == type_byte) {
            start = i + 4;
            break;
        }
    if (start < 0) return -1;
    int end = length;
    for (int i = start; i < length - 5; i++)
        if (start_code_at(frame, i)) {
            end = i;
            break;
        }
    LOG_INFO("s->%s_size:%d %s_start:%d %s_end:%d\n", name, end - start, name, start, name, end);
    if ((size_t)(end - start) > capacity) {
        LOG_ERR("%s of %d bytes does not fit %zu\n", name, end - start, capacity);
        return -1;
    }
    memcpy(dest, frame + start, (size_t)(end - start));
    *size = (size_t)(end - start);
    return 0;
}

int RECORD_FindSpsPps(const uint8_t *frame, int length, uint8_t *sps, size_t sps_capacity, size_t *sps_size,
                      uint8_t *pps, size_t pps_capacity, size_t *pps_size)
{
    if (!frame || !sps || !pps || !sps_size || !pps_size || length <= 0) {
        LOG_ERR("Param is error \n");
        return -1;
    }
    int type = length > 4 ? frame[4] & 0x1F : 0;
    if (type != 7 && type != 8) {
        LOG_ERR("NOT H264 key frame \n");
        return -1;
    }
    int dump = length < 64 ? length : 64;
    printf("[%s][%s][%d] Lenght:%d\n", LOG_FILE_NAME, __func__, __LINE__, dump);
    for (int i = 0; i < dump; i++)
        printf("%02X %s", frame[i], i % 16 == 15 ? "\n" : "");
    printf("\n");
    if (copy_h264_unit(frame, length, 0x67, "sps", sps, sps_capacity, sps_size) < 0) return -1;
    return copy_h264_unit(frame, length, 0x68, "pps", pps, pps_capacity, pps_size);
}

int RECORD_SkipSpsPps(const uint8_t *buffer, int length)
{
    if (!buffer || length < 5) return 0;
    for (int i = 0; i < length - 5; i++)
        if (start_code_at(buffer, i) && (buffer[i + 4] & 0x1F) != 7 && (buffer[i + 4] & 0x1F) != 8) return i;
    return length - 5;
}
