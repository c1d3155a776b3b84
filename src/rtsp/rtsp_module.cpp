#include "rtsp/rtsp_module.h"

#include "chip/mi_snr.h"
#include "chip/mi_venc.h"
#include "control/stream_queue.h"
#include "core/log.h"
#include "core/wake_signal.h"
#include "rtsp/QV_VideoFileServerMediaSubsession.h"
#include "rtsp/media_server.h"
#include "rtsp/qv_os.h"
#include "video/tavo_codec_reader.h"
#include "video/tavo_codec_settings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
    RTSP_FIRST_PORT = 8554,
    RTSP_LAST_PORT = 65535,
    RTSP_SESSION_COUNT = 1,
    RTSP_OUT_PACKET_BUFFER_MAX = 1000000,
    RTSP_NAME_BOUND = 63,
    RTSP_READ_POLL_MS = 10, // the longest wait for the queue's writer before the read looks again
    RTSP_READ_POLLS = 10,   // a read comes back after this many empty polls, so a closing pump is not held
    NET_IF_ENTRIES = 32,
    NET_ADDR_TEXT = 20,
};

static const char RTSP_STREAM_NAME[] = "main.264";

// The running server; Init and Deinit (also from the encoder's restart) take the lock.
static std::mutex g_rtsp_lock;
static MediaServer *g_server;
// The port of the running server, read without the lock by services that name the stream's address.
static std::atomic<int> g_port;
// Raised by the queue's writer after each pack: a waiting read takes it at once.
static wake_signal g_queue_wake;
// Open handles that read the main-stream queue. The queue has one read position: a second handle opened
// while a first reads (a media on its way down beside its successor) must not empty it under the first.
static std::atomic<int> g_main_readers;

int RTSP_GetNetIp(char *buf)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        LOG_ERR("socket error\n");
        return -1;
    }
    struct ifreq entries[NET_IF_ENTRIES];
    memset(entries, 0, sizeof(entries));
    struct ifconf conf = {};
    conf.ifc_len = sizeof(entries);
    conf.ifc_req = entries;
    // A failed request lists nothing instead of walking an unfilled buffer.
    if (ioctl(fd, SIOCGIFCONF, &conf) < 0) conf.ifc_len = 0;
    close(fd);
    const int count = conf.ifc_len / int(sizeof(struct ifreq));
    for (int i = 0; i < count; i++) {
        printf("net name: %s\n", entries[i].ifr_name);
        char text[NET_ADDR_TEXT] = {0};
        const struct sockaddr_in *addr = reinterpret_cast<const sockaddr_in *>(&entries[i].ifr_addr);
        inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text));
        if (strncmp(entries[i].ifr_name, "eth0", 4) == 0) {
            snprintf(buf, NET_ADDR_TEXT, "%s", text);
            break;
        }
    }
    return 0;
}

static void rtsp_restart(void)
{
    RTSP_Deinit();
    RTSP_Init();
}

static void server_free(MediaServer *ms)
{
    MediaServer_Destroy(ms);
    delete ms;
}

// The session "main.264" with the subsession of the main stream's codec. While the main row does not run
// its codec is unknown: nothing is published (an empty session would answer every DESCRIBE with an error
// for the whole run); the codec's start-up restarts the server once the row runs.
static void add_sessions(MediaServer *ms, double frame_rate)
{
    for (int i = 0; i < RTSP_SESSION_COUNT; i++) {
        const char *name = RTSP_STREAM_NAME;
        LOG_INFO("streamName:%s\n", name);
        const int format = CODEC_GetStreamFormat(i + 1);
        LOG_INFO("emStreamFormat : %d\n", format);
        if (format != 0 && format != 1) {
            LOG_WARN("main stream not running: \"%s\" is published once it runs\n", name);
            continue;
        }
        MediaServerSession *session = nullptr;
        MediaServer_CreateSession(ms, &session, name, nullptr, nullptr, 0, nullptr,
                                  RTSP_OUT_PACKET_BUFFER_MAX);
        QV_VideoFileServerMediaSubsession *sub = nullptr;
        MediaServerEnv *env = MediaServer_GetEnv(ms);
        if (format == 0)
            sub = QV_H264VideoFileServerMediaSubsession::createNew(env, name, RTSP_OpenStream,
                                                                   RTSP_ReadStream, frame_rate,
                                                                   RTSP_CloseStream, nullptr, 0, false, true);
        else
            sub = QV_H265VideoFileServerMediaSubsession::createNew(env, name, RTSP_OpenStream,
                                                                   RTSP_ReadStream, frame_rate,
                                                                   RTSP_CloseStream, nullptr, 0, false, true);
        if (MediaServer_AddSubsession(ms, session, sub) < 0) {
            LOG_ERR("\"%s\": no subsession, not published\n", name);
            delete sub;
            MediaServer_RemoveSession(ms, session);
            continue;
        }
        if (MediaServer_AddSession(ms, session) < 0 && session) MediaServer_RemoveSession(ms, session);
    }
}

int RTSP_Init(void)
{
    std::lock_guard<std::mutex> lock(g_rtsp_lock);
    if (g_server) {
        LOG_WARN("rtsp server runs already\n");
        return 0;
    }
    LOG_INFO("######################## \n");
    char ip[32] = {0};
    RTSP_GetNetIp(ip);

    MediaServer *ms = new (std::nothrow) MediaServer{};
    if (!ms || !MediaServer_Create(ms)) {
        LOG_ERR("malloc error\n");
        delete ms;
        return -1;
    }
    MI_U8 res_index = 0;
    MI_SNR_Res res{};
    if (MI_SNR_GetCurRes(0, &res_index, &res) != MI_SUCCESS) {
        LOG_ERR("MI_SNR_GetCurRes error\n");
        server_free(ms);
        return -1;
    }
    LOG_INFO("Sensor max fps %d\n", int(res.u32MaxFps));
    LOG_INFO("=================URL===================\n");
    LOG_INFO("rtsp://%s:%d/%s\n", ip, int(RTSP_FIRST_PORT), RTSP_STREAM_NAME);

    int port = RTSP_FIRST_PORT;
    for (;;) {
        const int ret = MediaServer_CreateRTSPServer(ms, uint16_t(port));
        LOG_INFO("iRet : %d\n", ret);
        if (ret >= 0) break;
        if (++port > RTSP_LAST_PORT) {
            LOG_ERR("Failed to create RTSP server: %s\n", MediaServer_GetResultMsg(ms));
            server_free(ms);
            return -2;
        }
    }
    // The line above always names the first port; this one names the port taken.
    LOG_INFO("rtsp server listening on port %d\n", port);
    LOG_NOTE("=================URL===================\n");

    // Frames are stamped at the encoder's rate: the sensor may run faster than the encoder takes frames.
    const uint32_t encoder_fps = CODEC_GetFrameRate(1);
    LOG_INFO("main stream fps %u\n", encoder_fps);
    add_sessions(ms, double(encoder_fps ? encoder_fps : res.u32MaxFps));
    MediaServer_Start(ms);
    g_server = ms;
    g_port.store(port, std::memory_order_relaxed);
    CODEC_SetStreamRestart(rtsp_restart);
    LOG_INFO("################## \n");
    return 0;
}

int RTSP_Deinit(void)
{
    std::lock_guard<std::mutex> lock(g_rtsp_lock);
    if (!g_server) return 0;
    CODEC_SetStreamRestart(nullptr);
    MediaServer_Stop(g_server);
    server_free(g_server);
    g_server = nullptr;
    g_port.store(0, std::memory_order_relaxed);
    return 0;
}

int RTSP_GetPort(void)
{
    return g_port.load(std::memory_order_relaxed);
}

void *RTSP_OpenStream(const char *stream_name, void *)
{
    if (!stream_name) stream_name = "";
    LOG_INFO("szStreamName : %s\n", stream_name);
    RtspStreamHandle *h = new (std::nothrow) RtspStreamHandle{};
    if (!h) {
        printf("\033[0;31m[ERR]:%s[%d]: \033[0m", __func__, __LINE__);
        printf("malloc error\n");
        return nullptr;
    }
    h->channel = strncmp(stream_name, RTSP_STREAM_NAME, 8) == 0 ? 0 : 1;
    if (CODEC_GetStreamFormat(1) == 0) {
        h->codec_type = E_MI_VENC_MODTYPE_H264E;
        LOG_INFO("E_MI_VENC_MODTYPE_H264E\n");
    } else {
        h->codec_type = E_MI_VENC_MODTYPE_H265E;
        LOG_INFO("E_MI_VENC_MODTYPE_H265E\n");
    }
    h->open = 1;
    snprintf(h->stream_name, RTSP_NAME_BOUND, "%s", stream_name);
    rtsp_main_stream_queue_set_reader_wake(&g_queue_wake);
    // Emptied before the request: an IDR frame that comes at once must not be cleared away with the
    // older packs, or the client waits a whole key-frame interval.
    if (h->channel == 0 && g_main_readers.fetch_add(1) == 0) rtsp_clear_main_stream_queue();
    const int err = CODEC_RequestIdr(1);
    LOG_INFO("open stream \"%s\" success, chn:%d\n", h->stream_name, int(h->channel));
    if (err != 0) LOG_ERR("request IDR fail, error:%x\n", unsigned(err));
    return h;
}

// The not yet delivered part of the kept entry, as much as fits.
static int take_pending(RtspStreamHandle *h, uint8_t *buf, uint32_t size)
{
    const uint32_t n = std::min(size, h->pending_length - h->pending_offset);
    memcpy(buf, h->pending + h->pending_offset, n);
    h->pending_offset += n;
    return int(n);
}

// The next entry: straight into a buffer that holds any entry, else kept whole in the handle.
static int read_entry(RtspStreamHandle *h, uint8_t *buf, uint32_t size)
{
    const bool direct = size >= RTSP_MAIN_STREAM_BUF_LEN;
    if (!direct && !h->pending) {
        h->pending = static_cast<uint8_t *>(malloc(RTSP_MAIN_STREAM_BUF_LEN));
        if (!h->pending) {
            LOG_ERR("malloc error\n");
            return 0;
        }
    }
    ST_VIDEO_FRAME frame{};
    frame.buffer = direct ? buf : h->pending;
    frame.size = direct ? size : uint32_t(RTSP_MAIN_STREAM_BUF_LEN);
    frame.sequence = h->sequence;
    const int n = h->channel == 0 ? CODEC_GetMainStreamFrame(&frame) : CODEC_GetSubStreamFrame(&frame);
    h->sequence = frame.sequence;
    if (n <= 0 || direct) return n;
    h->pending_length = uint32_t(n);
    h->pending_offset = 0;
    return take_pending(h, buf, size);
}

int RTSP_ReadStream(void *handle, uint8_t *buf, int size, struct timeval *, void *)
{
    RtspStreamHandle *h = static_cast<RtspStreamHandle *>(handle);
    if (!h || !buf || size <= 0) return 0;
    for (int poll = 0; h->open.load(); poll++) {
        if (h->pending_offset < h->pending_length) return take_pending(h, buf, uint32_t(size));
        const int n = read_entry(h, buf, uint32_t(size));
        if (n > 0) return n;
        if (poll + 1 >= RTSP_READ_POLLS) break;
        wake_signal_wait(&g_queue_wake, RTSP_READ_POLL_MS * 1000);
    }
    return 0;
}

int RTSP_CloseStream(void *handle, void *)
{
    RtspStreamHandle *h = static_cast<RtspStreamHandle *>(handle);
    if (!h) {
        LOG_ERR("handle is null\n");
        return -1;
    }
    h->open = 0;
    // A reader that leaves beside another (a media on its way down beside its successor) may have taken
    // the key frame asked for the other one, which would then wait for the encoder's next one.
    if (h->channel == 0 && g_main_readers.fetch_sub(1) > 1) {
        const int err = CODEC_RequestIdr(1);
        if (err != 0) LOG_ERR("request IDR fail, error:%x\n", unsigned(err));
    }
    QV_SleepMs(1);
    LOG_WARN("close \"%s\" success\n", h->stream_name);
    free(h->pending);
    delete h;
    return 0;
}
