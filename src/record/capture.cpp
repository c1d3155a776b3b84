/*
 * Takes a photo with the JPEG encoder and stores it on the card. A request passes a throttle and a
 * card check, then a table of stages builds a VPE port to DIVP to VENC pipeline in order under the
 * pipeline lock, and the same table takes the built stages down in reverse. Between the two, the
 * encoder is started, its first picture is dropped and the next is saved. The saved picture has
 * its APP0 segment replaced by an EXIF APP1 segment and goes into a new, never overwritten,
 * indexed file. The file also holds helpers for name indices, dated folders, and storing a raw
 * stream under a time-based name.
 */
#include "record/capture.h"

#include "chip/mi_divp.h"
#include "chip/mi_sys.h"
#include "control/camera_action.h"
#include "control/camera_state.h"
#include "control/control_lock.h"
#include "clock.h"
#include "core/log.h"
#include "core/module_storage.h"
#include "record/capture_exif.h"
#include "record/file_index.h"
#include "root_path.h"
#include "video/st_common.h"
#include "video/st_venc.h"
#include "video/st_vpe.h"
#include "video/tavo_codec.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

enum {
    PHOTO_ROW = 2,
    FRAME_RATE = 30,
    JPEG_QFACTOR = 70,
    STREAM_PACKS = 8,
    GET_STREAM_TIMEOUT_MS = 100,
    PASS_PAUSE_US = 200000,
    NO_STREAM_LIMIT_MS = 5000,
    APP1_HEAD = 6,
    APP1_MAX_BLOCK = 0xFFFF - 2,
};

static const char PHOTO_PREFIX[] = "IMG_";

static int64_t monotonic_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

static void notify(uint32_t code)
{
    control_guard control(control_mutex());
    queue_notify(code);
}

int ST_DoCapture4MJPGProc(void)
{
    static bool taken;
    static int64_t last_ms;
    int64_t now = monotonic_ms();
    // taken keeps the first request from being compared against the zero last_ms. The time is
    // stored before the card check, so a request refused for lack of a card also starts the
    // throttle window. An ignored request returns 1 and a refused one returns -1.
    if (taken && now - last_ms < CAPTURE_THROTTLE_MS) {
        LOG_WARN("photo request %lld ms after the last one ignored\n", (long long)(now - last_ms));
        return 1;
    }
    taken = true;
    last_ms = now;
    uint8_t sd = get_camera_sdk_state()->cur_sd_insert_status.load(std::memory_order_relaxed);
    // Only an insert status of exactly 1 counts as a card, and it must also be mounted.
    if (sd != 1 || !StorageIsMounted()) { // a card in the slot that is not mounted takes no photo either
        notify(CAPTURE_NOTIFY_NO_SD);
        LOG_ERR("cur_sd_insert_status:%u\n", sd);
        return -1;
    }
    return ST_DoCaptureJPGProc(CAPTURE_WIDTH, CAPTURE_HEIGHT, 0);
}

// The photo pipeline: each stage is built in turn; what was built is taken down in reverse order.
struct capture_pipe {
    MI_U32 width, height;
    MI_U32 rotation;
    bool own_vpe_port; // step 1 started VPE port 2 (the channel table's third row does not run it)
    MI_U32 venc_dev;
};

typedef MI_S32 (*capture_step)(capture_pipe *pipe);
struct capture_stage {
    capture_step build;
    capture_step teardown; // none for a stage that leaves nothing to undo
};

static const MI_SYS_ChnPort VPE_OUT = {E_MI_MODULE_ID_VPE, 0, 0, CAPTURE_VPE_PORT};
static const MI_SYS_ChnPort DIVP_PORT = {E_MI_MODULE_ID_DIVP, 0, CAPTURE_DIVP_CHN, 0};

static MI_S32 vpe_port_start(capture_pipe *pipe)
{
    // When the channel table's photo row is enabled, the port already runs: this pipe neither
    // starts nor stops it.
    pipe->own_vpe_port = !CODEC_GetChannelTable()[PHOTO_ROW].enable;
    if (!pipe->own_vpe_port) return MI_SUCCESS;
    CODEC_ModuleState_s *ms = CODEC_GetModuleState();
    MI_U32 w = ms->sensor_width.load(), h = ms->sensor_height.load();
    // Rotation 1 or 3 swaps the sensor's sides: a 1920x1080 sensor gives an output 1080 wide and
    // 1920 high.
    bool swap = pipe->rotation == 1 || pipe->rotation == 3;
    ST_VPE_PortInfo_T port = {};
    port.DepVpeChannel = 0;
    port.u16OutputWidth = MI_U16(swap ? h : w);
    port.u16OutputHeight = MI_U16(swap ? w : h);
    port.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
    port.eCompressMode = 0;
    MI_S32 ret = ST_Vpe_StartPort(CAPTURE_VPE_PORT, &port);
    if (ret != MI_SUCCESS) pipe->own_vpe_port = false;
    return ret;
}

static MI_S32 vpe_port_stop(capture_pipe *pipe)
{
    return pipe->own_vpe_port ? ST_Vpe_StopPort(0, CAPTURE_VPE_PORT) : MI_SUCCESS;
}

static MI_S32 divp_create(capture_pipe *pipe)
{
    MI_DIVP_ChnAttr attr = {};
    // The width is rounded down to a multiple of 16, for example 1080 to 1072, while the height is
    // kept. divp_output and venc_create round it the same way, so the stages agree.
    attr.u32MaxWidth = pipe->width & ~15u;
    attr.u32MaxHeight = pipe->height;
    return MI_DIVP_CreateChn(CAPTURE_DIVP_CHN, &attr);
}

static MI_S32 divp_destroy(capture_pipe *)
{
    return MI_DIVP_DestroyChn(CAPTURE_DIVP_CHN);
}

static MI_S32 divp_start(capture_pipe *)
{
    return MI_DIVP_StartChn(CAPTURE_DIVP_CHN);
}

static MI_S32 divp_stop(capture_pipe *)
{
    return MI_DIVP_StopChn(CAPTURE_DIVP_CHN);
}

static MI_S32 divp_output(capture_pipe *pipe)
{
    MI_DIVP_OutputPortAttr out = {};
    out.u32Width = pipe->width & ~15u;
    out.u32Height = pipe->height;
    out.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
    out.eCompMode = 0;
    printf("u32Width:%d,u32Height:%d\n", int(out.u32Width), int(out.u32Height));
    return MI_DIVP_SetOutputPortAttr(CAPTURE_DIVP_CHN, &out);
}

static ST_Sys_BindInfo_T frame_bind(const MI_SYS_ChnPort &src, const MI_SYS_ChnPort &dst)
{
    ST_Sys_BindInfo_T bind = {};
    bind.stSrcChnPort = src;
    bind.stDstChnPort = dst;
    bind.u32SrcFrmrate = FRAME_RATE;
    bind.u32DstFrmrate = FRAME_RATE;
    bind.eBindType = E_MI_SYS_BIND_TYPE_FRAME_BASE;
    bind.u32BindParam = 0;
    return bind;
}

static MI_S32 bind_vpe_divp(capture_pipe *)
{
    ST_Sys_BindInfo_T bind = frame_bind(VPE_OUT, DIVP_PORT);
    return ST_Sys_Bind(&bind);
}

static MI_S32 unbind_vpe_divp(capture_pipe *)
{
    ST_Sys_BindInfo_T bind = frame_bind(VPE_OUT, DIVP_PORT);
    return ST_Sys_UnBind(&bind);
}

static MI_S32 venc_create(capture_pipe *pipe)
{
    MI_VENC_ChnAttr attr = {};
    attr.stVeAttr.eType = E_MI_VENC_MODTYPE_JPEGE;
    MI_VENC_AttrJpeg &jpeg = attr.stVeAttr.stAttrJpeg;
    jpeg.u32MaxPicWidth = jpeg.u32PicWidth = pipe->width & ~15u;
    jpeg.u32MaxPicHeight = jpeg.u32PicHeight = pipe->height;
    // The buffer uses the unrounded width: 1920x1080 gives 1920*1080*2 = 4147200 bytes.
    jpeg.u32BufSize = pipe->width * pipe->height * 2;
    jpeg.bByFrame = 1;
    attr.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_MJPEGFIXQP;
    attr.stRcAttr.stAttrMjpegFixQp.u32SrcFrmRateNum = FRAME_RATE;
    attr.stRcAttr.stAttrMjpegFixQp.u32SrcFrmRateDen = 1;
    attr.stRcAttr.stAttrMjpegFixQp.u32Qfactor = JPEG_QFACTOR;
    MI_S32 ret = ST_Venc_CreateChannel(CAPTURE_VENC_CHN, &attr);
    // The wrapper stops at a failing setter with the channel created: it goes again here, unless the
    // creation itself found a channel 12 that is not this photo's.
    if (ret != MI_SUCCESS && ret != MI_DEF_ERR(E_MI_MODULE_ID_VENC, E_MI_ERR_EXIST))
        MI_VENC_DestroyChn(CAPTURE_VENC_CHN);
    return ret;
}

static MI_S32 venc_destroy(capture_pipe *)
{
    return ST_Venc_DestoryChannel(CAPTURE_VENC_CHN);
}

static MI_SYS_ChnPort venc_port(const capture_pipe *pipe)
{
    return {E_MI_MODULE_ID_VENC, pipe->venc_dev, CAPTURE_VENC_CHN, 0};
}

static MI_S32 bind_divp_venc(capture_pipe *pipe)
{
    MI_S32 ret = MI_VENC_GetChnDevid(CAPTURE_VENC_CHN, &pipe->venc_dev);
    if (ret != MI_SUCCESS) return ret;
    ST_Sys_BindInfo_T bind = frame_bind(DIVP_PORT, venc_port(pipe));
    return ST_Sys_Bind(&bind);
}

static MI_S32 unbind_divp_venc(capture_pipe *pipe)
{
    ST_Sys_BindInfo_T bind = frame_bind(DIVP_PORT, venc_port(pipe));
    return ST_Sys_UnBind(&bind);
}

// The order is the build order and, reversed, the teardown order. bind_divp_venc must follow
// venc_create because it asks the created channel for its device id, which venc_port then uses.
// divp_output only sets attributes and has nothing to undo.
static const capture_stage g_stages[] = {
    {vpe_port_start, vpe_port_stop},
    {divp_create, divp_destroy},
    {divp_start, divp_stop},
    {divp_output, nullptr},
    {bind_vpe_divp, unbind_vpe_divp},
    {venc_create, venc_destroy},
    {bind_divp_venc, unbind_divp_venc},
};
static const size_t STAGES = sizeof(g_stages) / sizeof(g_stages[0]);

// Takes down the first `built` stages, last first; a failing step does not stop the others.
static void teardown(capture_pipe *pipe, size_t built)
{
    // Teardown takes the lock again on its own: the encoding itself runs between the two locked
    // spans.
    CODEC_PipeLineLock();
    while (built--)
        if (g_stages[built].teardown) ST_LOG_RESULT(g_stages[built].teardown(pipe));
    CODEC_PipeLineUnlock();
}

int ST_DoCaptureJPGProc(MI_U16 width, MI_U16 height, MI_U32 rotation)
{
    // rotation is the third argument. ST_DoCapture4MJPGProc passes 0, so no swap happens there.
    capture_pipe pipe = {width, height, rotation, false, 0};
    size_t built = 0;
    MI_S32 failed = MI_SUCCESS;
    // The encoder setters rebuild rows on the same VPE channel: the photo stages go in between, not across.
    CODEC_PipeLineLock();
    // built counts only stages that succeeded, so a failing stage is never torn down; it is left
    // to clean up after itself, as venc_create does.
    for (; built < STAGES; built++) {
        failed = g_stages[built].build(&pipe);
        if (failed != MI_SUCCESS) {
            ST_LOG_FAIL(failed);
            break;
        }
        ST_LOG_PASS_PAREN();
    }
    CODEC_PipeLineUnlock();
    // A build failure returns the error's low byte, or -1 when that byte is zero, so the caller
    // never sees 0 for a failure. Otherwise the result is that of the capture.
    int result =
        failed != MI_SUCCESS ? (failed & 0xFF ? failed & 0xFF : -1) : ST_CaptureJPGProc(CAPTURE_VENC_CHN);
    teardown(&pipe, built);
    return result;
}

int ST_CaptureJPGProc(MI_VENC_CHN chn)
{
    MI_S32 ret = ST_Venc_StartChannel(chn);
    if (ret != MI_SUCCESS) {
        printf("ST_Venc_StartChannel fail, 0x%x\n", unsigned(ret));
        return ret;
    }
    MI_VENC_Pack packs[STREAM_PACKS];
    MI_VENC_Stream stream = {};
    uint32_t bypass = 1;
    int result = -1;
    // The deadline is checked only after a failed GetStream, so five seconds without any picture
    // end the attempt with result -1.
    const int64_t deadline = monotonic_ms() + NO_STREAM_LIMIT_MS;
    for (;;) {
        memset(packs, 0, sizeof(packs));
        stream.pstPack = packs;
        stream.u32PackCount = STREAM_PACKS;
        if (MI_VENC_GetStream(chn, &stream, GET_STREAM_TIMEOUT_MS) != MI_SUCCESS) {
            printf("Continue!!!\n");
            if (monotonic_ms() >= deadline) {
                LOG_ERR("no picture from VENC %d within %d ms, photo not taken\n", chn, NO_STREAM_LIMIT_MS);
                break;
            }
            usleep(PASS_PAUSE_US);
            continue;
        }
        // bypass starts at 1: the first picture is released unsaved, bypass drops to 0, and the
        // second picture is saved, ending the loop.
        if (bypass)
            printf("Bypasss frame, because region osd attach action not currect!\n");
        else
            result = capture_SaveJpegFile(&stream);
        // Each picture is released whether or not saving succeeded.
        ret = MI_VENC_ReleaseStream(chn, &stream);
        if (ret != MI_SUCCESS) printf("MI_VENC_ReleaseStream fail, ret:0x%x\n", unsigned(ret));
        printf("u32BypassCnt:%d\n", int(bypass));
        if (bypass == 0) break;
        bypass--;
        usleep(PASS_PAUSE_US);
    }
    ret = ST_Venc_StopChannel(chn);
    if (ret != MI_SUCCESS) printf("ST_Venc_StopChannel fail, 0x%x\n", unsigned(ret));
    return result;
}

// Used as a fold over directory entries. A name that starts with prefix and contains ".jpg"
// anywhere raises max to its parsed index; any other name leaves max as it is. For example,
// "IMG_0007.jpg" with max 5 gives 7 if file_index_digits reads 7.
int capture_ParseFileIndex(const char *name, const char *prefix, int max)
{
    size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) != 0 || !strstr(name, ".jpg")) return max;
    int index = file_index_digits(name + n);
    return index > max ? index : max;
}

static int photo_name(int index, char *path, size_t size)
{
    int n = snprintf(path, size, "%s%s%04d.jpg", CAPTURE_PHOTO_DIR, PHOTO_PREFIX, index);
    // A name cut short by the buffer, or an snprintf error, fails. %04d pads to four digits, but
    // larger indices print wider.
    return n > 0 && size_t(n) < size ? 0 : -1;
}

int capture_GetNextFileName(char *buffer, const char *prefix, const char *format, size_t size)
{
    int index = file_index_next(STORAGE_PHOTO_DIR, capture_ParseFileIndex, prefix);
    if (index < 0) return -1;
    memset(buffer, 0, size);
    // format receives the index twice, so it may print it in two places.
    snprintf(buffer, size, format, index, index);
    return 0;
}

// Every pack's payload of a stream, in order.
static std::vector<uint8_t> stream_payload(const MI_VENC_Stream *stream)
{
    std::vector<uint8_t> data;
    for (MI_U32 i = 0; i < stream->u32PackCount; i++) {
        const MI_VENC_Pack &p = stream->pstPack[i];
        // Packs with no address, or with no bytes past their offset, add nothing; the others add
        // the bytes from offset up to len.
        if (p.pu8Addr && p.u32Len > p.u32Offset)
            data.insert(data.end(), p.pu8Addr + p.u32Offset, p.pu8Addr + p.u32Len);
    }
    return data;
}

// Where the encoder's picture goes on after its start-of-image marker and its APP0 segment (by the
// segment's own length), or 0 when it does not begin with a start-of-image marker or the segment runs
// past the end.
static size_t jpeg_body_offset(const std::vector<uint8_t> &jpeg)
{
    // A picture without a start-of-image marker is refused. Without APP0, the body starts right
    // after the marker, at 2.
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return 0;
    if (jpeg[2] != 0xFF || jpeg[3] != 0xE0) return 2;
    if (jpeg.size() < 6) return 0;
    // The length field counts its own two bytes, so FF D8 FF E0 00 10 gives 4 + 16 = 20. An end at
    // or past the size returns 0, so the body is never empty.
    size_t end = 4 + (size_t(jpeg[4]) << 8 | jpeg[5]);
    return end < jpeg.size() ? end : 0;
}

static int create_photo(const char *full_path, void *fd_out)
{
    int fd = open(full_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // EEXIST is reported as FILE_INDEX_TAKEN so that file_index_create_next can tell a taken name
    // from other failures. O_EXCL means no existing photo is ever overwritten.
    if (fd < 0) return errno == EEXIST ? FILE_INDEX_TAKEN : -1;
    *static_cast<int *>(fd_out) = fd;
    return 0;
}

static bool write_all(int fd, const struct iovec *parts, int count)
{
    size_t want = 0;
    for (int i = 0; i < count; i++)
        want += parts[i].iov_len;
    ssize_t n = writev(fd, parts, count);
    return n >= 0 && size_t(n) == want;
}

int capture_SaveJpegFile(const MI_VENC_Stream *stream)
{
    const std::vector<uint8_t> jpeg = stream_payload(stream);
    const size_t body = jpeg_body_offset(jpeg);
    if (body == 0) {
        LOG_ERR("encoder picture of %zu bytes is no JPEG, photo not stored\n", jpeg.size());
        return -1;
    }
    unsigned char *exif = nullptr;
    unsigned int exif_len = 0;
    // capture_BuildExif hands over a malloc'd block, which every later path frees.
    if (capture_BuildExif(&exif, &exif_len) < 0) return -1;
    // An APP1 length is 16 bits and counts its own two bytes, so the EXIF block may be at most
    // 0xFFFD bytes.
    if (exif_len > APP1_MAX_BLOCK) {
        LOG_ERR("EXIF block of %u bytes does not fit its segment\n", exif_len);
        free(exif);
        return -1;
    }
    // The start-of-image marker is written again, then the APP1 marker and its big-endian length,
    // exif_len + 2.
    const uint8_t head[APP1_HEAD] = {
        0xFF, 0xD8, 0xFF, 0xE1, uint8_t((exif_len + 2) >> 8), uint8_t(exif_len + 2)};
    const size_t body_len = jpeg.size() - body;
    const size_t length = APP1_HEAD + exif_len + body_len;
    // length is rounded up to a multiple of CAPTURE_FILE_ALIGN: with an alignment of 4096, 5000
    // bytes become 8192. The rest is zeros after the picture's end.
    const size_t padded = (length + CAPTURE_FILE_ALIGN - 1) / CAPTURE_FILE_ALIGN * CAPTURE_FILE_ALIGN;
    // Zeroed: the padding must not carry memory contents onto the card.
    uint8_t *buffer = static_cast<uint8_t *>(calloc(1, padded));

    char path[128];
    int fd = -1;
    // created holds first the folder's result, then the file's.
    int created = StorageEnsureMediaDir(STORAGE_PHOTO_DIR);
    if (created < 0)
        LOG_ERR("photo not stored: %s cannot be made: %s\n", STORAGE_PHOTO_DIR, strerror(errno));
    else if ((created = file_index_create_next(STORAGE_PHOTO_DIR, capture_ParseFileIndex, PHOTO_PREFIX,
                                               photo_name, create_photo, &fd, path, sizeof(path))) < 0)
        LOG_ERR("photo not stored: cannot create %s: %s\n", path[0] ? path : STORAGE_PHOTO_DIR,
                strerror(errno));
    if (created < 0) {
        printf("error: open failed\n");
        free(buffer);
        free(exif);
        return -1;
    }
    bool written;
    // When calloc failed, the three parts go out in one writev without padding, so the file is
    // just length bytes long.
    if (buffer) {
        memcpy(buffer, head, sizeof(head));
        memcpy(buffer + APP1_HEAD, exif, exif_len);
        memcpy(buffer + APP1_HEAD + exif_len, jpeg.data() + body, body_len);
        const struct iovec whole = {buffer, padded};
        written = write_all(fd, &whole, 1);
    } else {
        const struct iovec parts[] = {{const_cast<uint8_t *>(head), sizeof(head)},
                                      {exif, exif_len},
                                      {const_cast<uint8_t *>(jpeg.data() + body), body_len}};
        written = write_all(fd, parts, 3);
    }
    free(buffer);
    free(exif);
    // A failed write, fsync or close all count as not written; close runs in every case, so the
    // descriptor never leaks.
    if (written) written = fsync(fd) == 0;
    if (close(fd) != 0) written = false;
    if (!written) {
        LOG_ERR("%s not written: %s\n", path, strerror(errno));
        char full[PATH_MAX];
        // A file cut short (a full card) would be listed as a photo: it goes.
        if (root_path(path, full, sizeof(full)) >= 0 && unlink(full) != 0)
            LOG_ERR("%s not removed: %s\n", path, strerror(errno));
        return -1;
    }
    // sync follows the fsync of the file, so the new directory entry reaches the card too.
    sync();
    LOG_INFO("photo %s stored\n", path);
    notify(CAPTURE_NOTIFY_TAKEN);
    return 0;
}

int Capture_GetFilePath(void)
{
    return StorageMakeDir(STORAGE_PHOTO_DIR);
}

int capture_GetFileName(const struct tm *local)
{
    char day[128];
    // struct tm counts years from 1900 and months from 0, hence the +1900 and +1.
    snprintf(day, sizeof(day), "%s/%d_%02d_%02d", STORAGE_PHOTO_DIR, local->tm_year + 1900, local->tm_mon + 1,
             local->tm_mday);
    return StorageMakeDir(day);
}

int ST_SaveStreamToFile(const MI_VENC_Stream *stream)
{
    char dir[PATH_MAX];
    struct stat st;
    // The folder is not created here: a missing one is reported as no card.
    if (root_path(STORAGE_PHOTO_DIR, dir, sizeof(dir)) < 0 || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        notify(CAPTURE_NOTIFY_NO_SD);
        LOG_ERR("no photo folder, stream not saved\n");
        return -1;
    }
    struct timeval now = {};
    clock_gettimeofday(&now);
    time_t seconds = now.tv_sec;
    struct tm t = {};
    localtime_r(&seconds, &t);
    char path[64];
    // The name has one-second resolution: a second stream in the same second fails on O_EXCL
    // instead of overwriting.
    snprintf(path, sizeof(path), "%s/%d_%02d_%02d-%02d_%02d_%02d.%s", STORAGE_PHOTO_DIR, t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, "jpg");
    char full[PATH_MAX];
    int fd = root_path(path, full, sizeof(full)) < 0
                 ? -1
                 : open(full, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        printf("create file %s error\n", path);
        return -1;
    }
    printf("open %s success\n", path);
    // The stream is stored as the encoder gave it, with no EXIF segment, no padding and no fsync.
    const std::vector<uint8_t> data = stream_payload(stream);
    const struct iovec whole = {const_cast<uint8_t *>(data.data()), data.size()};
    bool written = write_all(fd, &whole, 1);
    if (close(fd) != 0) written = false;
    if (!written) {
        LOG_ERR("%s not written\n", path);
        unlink(full);
        return -1;
    }
    printf("write to %s\n", path);
    notify(CAPTURE_NOTIFY_TAKEN);
    return 0;
}
