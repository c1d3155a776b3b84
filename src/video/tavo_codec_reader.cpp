// Encoded-frame readers of the video pipeline.
//
// Locks, none taken while another of them is held: g_source_lock (the main-stream source and its buffer;
// held while the source takes its queue's own lock), g_idr_lock (the last IDR request's handle) and each
// frame cache's lock (its buffer, size, length, pts and count; the main cache's is held while the sink
// takes the frame).
#include "video/tavo_codec_reader.h"

#include "core/log.h"
#include "video/st_common.h"
#include "video/tavo_codec.h"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

enum {
    MAIN_CACHE_SIZE = 0x80000,
    MAX_PACKS = 16, // the pack array handed to the encoder
};

static CODEC_FREAM_Cache_s g_main_cache;
static CODEC_FREAM_Cache_s g_sub_cache;
static bool g_main_thread_started; // only CODEC_CreateMainThread and CODEC_ReaderUninit touch it

static std::atomic<CODEC_StreamSink> g_main_sink{nullptr};
static std::atomic<CODEC_RecordWriter> g_record_writer{nullptr};

// The main-stream source and the buffer that takes a whole entry for a request smaller than one.
static std::mutex g_source_lock;
static CODEC_StreamSource g_source;
static std::vector<uint8_t> g_source_buffer;

// The handle of the last IDR request: the row's encoder channel and codec.
struct idr_handle {
    MI_U32 venc_chn;
    MI_U32 codec;
    char name[32];
};
static std::mutex g_idr_lock;
static idr_handle *g_idr;

void CODEC_SetMainStreamSink(CODEC_StreamSink sink)
{
    g_main_sink = sink;
}
void CODEC_SetRecordWriter(CODEC_RecordWriter writer)
{
    g_record_writer = writer;
}

void CODEC_SetMainStreamSource(CODEC_StreamSource take, uint32_t capacity)
{
    std::lock_guard<std::mutex> lock(g_source_lock);
    g_source = take;
    g_source_buffer.assign(take ? capacity : 0, 0);
}

namespace
{

// How one reader waits and answers.
struct read_rule {
    int wait_ms;           // for the encoder descriptor
    int stream_timeout_ms; // of the stream get
    bool log_timeout;      // warn when no stream came
    bool report_errors;    // answer a missing descriptor or a failed status read with its error word
};

// The packs of a stream as the readers hand them on.
struct stream_view {
    CODEC_StreamPack packs[MAX_PACKS];
    uint32_t count;
    uint32_t bytes;
};

// One stream of the channel: wait on the descriptor, read the status, take at most MAX_PACKS packs, let
// `take` hand them on, give the stream back. The descriptor is released on every path.
template <typename Take> MI_S32 read_stream(MI_VENC_CHN chn, const read_rule &rule, Take &&take)
{
    const MI_S32 fd = MI_VENC_GetFd(chn);
    if (fd < 0) return rule.report_errors ? fd : 0;
    struct pollfd pfd = {fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, rule.wait_ms);
    if (ready <= 0) {
        if (rule.log_timeout) LOG_WARN("s32Ret:%d\n", ready);
        MI_VENC_CloseFd(chn);
        return 0;
    }

    MI_VENC_ChnStat stat = {};
    const MI_S32 err = MI_VENC_QueryChnStatus(chn, &stat);
    if (err != MI_SUCCESS || stat.u32CurPacks == 0) {
        MI_VENC_CloseFd(chn);
        return err != MI_SUCCESS && rule.report_errors ? err : 0;
    }
    MI_VENC_Pack packs[MAX_PACKS] = {};
    MI_VENC_Stream stream = {packs, std::min<MI_U32>(stat.u32CurPacks, MAX_PACKS), 0};
    if (MI_VENC_GetStream(chn, &stream, rule.stream_timeout_ms) != MI_SUCCESS) {
        MI_VENC_CloseFd(chn);
        return 0;
    }

    stream_view view = {};
    const MI_U32 count = std::min<MI_U32>(stream.u32PackCount, MAX_PACKS);
    for (MI_U32 i = 0; i < count; i++) {
        const MI_VENC_Pack &p = packs[i];
        if (!p.pu8Addr || p.u32Len <= p.u32Offset) continue;
        view.packs[view.count++] = {
            p.pu8Addr + p.u32Offset, p.u32Len - p.u32Offset, stream.u32Seq, i, count, p.u64PTS};
        view.bytes += p.u32Len - p.u32Offset;
    }
    if (count == 0 || view.count == 0 || view.packs[0].index != 0)
        LOG_WARN("VENC %d: stream %u begins with a pack without data\n", chn, stream.u32Seq);
    const MI_S32 result = view.count ? take(view) : 0;
    MI_VENC_ReleaseStream(chn, &stream);
    MI_VENC_CloseFd(chn);
    return result;
}

const read_rule main_rule = {1000, 40, true, true};
const read_rule record_rule = {10, 100, false, false};

void *CODEC_MainThread(void *)
{
    CODEC_ModuleState_s *state = CODEC_GetModuleState();
    state->main_thread_started = 1;
    bool failing = false;
    for (;;) {
        if (!state->codec_running) {
            LOG_ERR("CODEC_MainThread exit\n");
            break;
        }
        if (ST_GetDataDirect(1, &g_main_cache) >= 0) {
            failing = false;
            continue;
        }
        // The channel is away while its row is rebuilt: wait for it to come back, saying so once.
        if (!failing) LOG_ERR("Read frame error \n");
        failing = true;
        usleep(100 * 1000);
    }
    return nullptr;
}

} // namespace

void *CODEC_SubThread(void *)
{
    while (CODEC_GetModuleState()->codec_running) {
        if (ST_GetDataDirect(1, &g_sub_cache) < 0) {
            LOG_ERR("Read frame error \n");
            break;
        }
    }
    return nullptr;
}

MI_S32 ST_GetDataDirect_SY(MI_VENC_CHN chn, ST_VIDEO_FRAME *frame)
{
    return read_stream(chn, main_rule, [&](const stream_view &view) {
        uint32_t copied = 0;
        for (uint32_t i = 0; i < view.count && view.packs[i].length <= frame->size - copied; i++) {
            memcpy(frame->buffer + copied, view.packs[i].data, view.packs[i].length);
            copied += view.packs[i].length;
        }
        frame->pts = view.packs[0].pts;
        frame->length = copied;
        frame->sequence++;
        return MI_S32(copied);
    });
}

MI_S32 ST_GetDataDirect(MI_VENC_CHN chn, CODEC_FREAM_Cache_s *cache)
{
    return read_stream(chn, main_rule, [&](const stream_view &view) {
        std::lock_guard<std::mutex> lock(cache->lock);
        const CODEC_StreamSink sink = g_main_sink;
        for (uint32_t i = 0; sink && i < view.count; i++)
            sink(&view.packs[i]);
        cache->pts = view.packs[0].pts;
        cache->length = view.bytes;
        cache->frame_count++;
        return MI_S32(std::min(view.bytes, cache->size));
    });
}

MI_S32 ST_GetDataRecord(MI_VENC_CHN chn, uint8_t *buffer, uint32_t size)
{
    (void)buffer;
    return read_stream(chn, record_rule, [&](const stream_view &view) {
        const CODEC_RecordWriter writer = g_record_writer;
        const int written = writer ? writer(view.packs, view.count) : 0;
        return written < 0 ? MI_S32(written) : MI_S32(std::min(view.bytes, size));
    });
}

MI_S32 CODEC_GetRecordFrame(ST_VIDEO_FRAME *frame)
{
    return ST_GetDataRecord(0, frame->buffer, frame->size);
}

int CODEC_GetMainStreamFrame(ST_VIDEO_FRAME *frame)
{
    std::lock_guard<std::mutex> lock(g_source_lock);
    uint32_t length = 0;
    if (g_source && frame->buffer && frame->size >= g_source_buffer.size()) {
        length = g_source(frame->buffer);
    } else if (g_source && frame->buffer) {
        const uint32_t whole = g_source(g_source_buffer.data());
        length = std::min(whole, frame->size);
        memcpy(frame->buffer, g_source_buffer.data(), length);
        if (length < whole)
            LOG_WARN("frame of %u bytes cut to the %u bytes of the request\n", whole, frame->size);
    }
    frame->length = length;
    return int(length);
}

int CODEC_GetSubStreamFrame(ST_VIDEO_FRAME *frame)
{
    std::lock_guard<std::mutex> lock(g_sub_cache.lock);
    if (frame->sequence == g_sub_cache.frame_count) return 0;
    const uint32_t length = std::min(frame->size, g_sub_cache.length);
    if (length) memcpy(frame->buffer, g_sub_cache.buffer, length);
    frame->sequence = g_sub_cache.frame_count;
    frame->length = length;
    frame->pts = g_sub_cache.pts;
    return int(length);
}

int CODEC_CreateMainThread(void)
{
    if (g_main_thread_started) return -1;
    {
        std::lock_guard<std::mutex> lock(g_main_cache.lock);
        g_main_cache.frame_count = 0;
        g_main_cache.buffer = static_cast<uint8_t *>(malloc(MAIN_CACHE_SIZE));
        g_main_cache.size = g_main_cache.buffer ? MAIN_CACHE_SIZE : 0;
        g_main_cache.length = 0;
    }
    const int err = pthread_create(&g_main_cache.thread, nullptr, CODEC_MainThread, nullptr);
    if (err != 0) {
        LOG_ERR("main-stream reader: %d\n", err);
        return -1;
    }
    g_main_thread_started = true;
    return 0;
}

void CODEC_ReaderUninit(void)
{
    if (g_main_thread_started) {
        pthread_join(g_main_cache.thread, nullptr);
        g_main_thread_started = false;
    }
    for (CODEC_FREAM_Cache_s *cache : {&g_main_cache, &g_sub_cache}) {
        std::lock_guard<std::mutex> lock(cache->lock);
        free(cache->buffer);
        cache->buffer = nullptr;
        cache->size = 0;
        cache->length = 0;
    }
    std::lock_guard<std::mutex> lock(g_idr_lock);
    free(g_idr);
    g_idr = nullptr;
}

int CODEC_CloseStream(void)
{
    std::lock_guard<std::mutex> lock(g_idr_lock);
    printf("close \"%s\" success\n", g_idr ? g_idr->name : "");
    free(g_idr);
    g_idr = nullptr;
    return 0;
}

int CODEC_RequestIdr(int row)
{
    if (row < 0 || row >= CODEC_CHANNEL_ROWS) return -1;
    idr_handle *handle = static_cast<idr_handle *>(calloc(1, sizeof(idr_handle)));
    if (!handle) {
        ST_ERR("malloc error\n");
        return -2;
    }
    const CODEC_ChannelInfo_s &r = CODEC_GetChannelTable()[row];
    handle->venc_chn = r.venc_chn;
    handle->codec = r.codec;
    {
        std::lock_guard<std::mutex> lock(g_idr_lock);
        free(g_idr);
        g_idr = handle;
    }
    const MI_S32 err = MI_VENC_RequestIdr(MI_VENC_CHN(r.venc_chn), 1);
    if (err != MI_SUCCESS) LOG_ERR("request IDR fail, error:%x\n", (unsigned)err);
    return 0;
}
