#include "record/mp4_muxer.h"

#include "core/log.h"
#include "record/hevc_nal.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

static const AVRational FRAME_RATE_BASE = {1, 30};
// Larger than a fragment (half a second even at 32 Mbit/s): a cut fragment reaches the file in one write, so
// a program killed while writing leaves whole fragments, not one torn between two writes.
static const int IO_BUFFER_SIZE = 2 << 20;
// Fragments are cut here, not by libavformat: at every key frame and after FRAGMENT_FRAMES frame times.
static const char MOVFLAGS[] = "frag_custom+empty_moov+default_base_moof";
// Half a second: a fragment is synced as soon as it is cut, so a power cut loses less than a second of
// frames whatever the encoder's key-frame interval.
static const uint32_t FRAGMENT_FRAMES = 15;

// ---- sync thread: forces finished fragments to the card without holding up the recorder ----

static const int SYNC_QUEUE = 32;
static pthread_mutex_t g_sync_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_sync_wake = PTHREAD_COND_INITIALIZER;
struct sync_entry {
    int fd;        // owned by the queue; synced, then closed
    uint32_t file; // the file number it belongs to
};
static sync_entry g_sync_queue[SYNC_QUEUE];
static int g_sync_head, g_sync_count;
static pthread_once_t g_sync_once = PTHREAD_ONCE_INIT;
// The number of the file whose data could not be synced (0: none): its next write fails as a failed
// write does, so the file ends cut back to its whole fragments instead of going on over lost data.
static std::atomic<uint32_t> g_sync_failed_file{0};

static void sync_and_close(const sync_entry &e)
{
    if (fdatasync(e.fd) < 0) {
        LOG_ERR("fdatasync: %s\n", strerror(errno));
        g_sync_failed_file = e.file;
    }
    close(e.fd);
}

static void *mp4_sync_thread(void *)
{
    pthread_setname_np(pthread_self(), "mp4_sync");
    for (;;) {
        pthread_mutex_lock(&g_sync_lock);
        while (g_sync_count == 0)
            pthread_cond_wait(&g_sync_wake, &g_sync_lock);
        const sync_entry e = g_sync_queue[g_sync_head];
        g_sync_head = (g_sync_head + 1) % SYNC_QUEUE;
        g_sync_count--;
        pthread_mutex_unlock(&g_sync_lock);
        sync_and_close(e);
    }
    return nullptr;
}

static void mp4_sync_start(void)
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, mp4_sync_thread, nullptr) == 0) pthread_detach(thread);
}

// Hands fd to the sync thread, which syncs and closes it. A full queue (a card that cannot keep up)
// syncs on the caller's thread instead, so no fragment goes unsynced.
static void mp4_sync_request(int fd, uint32_t file)
{
    pthread_once(&g_sync_once, mp4_sync_start);
    pthread_mutex_lock(&g_sync_lock);
    bool queued = g_sync_count < SYNC_QUEUE;
    if (queued) {
        g_sync_queue[(g_sync_head + g_sync_count) % SYNC_QUEUE] = {fd, file};
        g_sync_count++;
        pthread_cond_signal(&g_sync_wake);
    }
    pthread_mutex_unlock(&g_sync_lock);
    if (!queued) sync_and_close({fd, file});
}

// ---- muxer state (the recorder's thread only, except the two atomics) ----

static AVFormatContext *g_ctx;
static uint32_t g_file_number; // raised by every create, never 0 for an open file
static int g_stream_index = -1;
static int g_fd = -1;
static std::string g_path;
static bool g_header; // header written: the first key frame came
static uint32_t g_first_seq, g_last_seq;
static uint32_t g_fragment_seq;  // sequence of the first frame of the fragment being filled
static bool g_wait_key;          // a frame was lost: later frames lack their reference until a key frame
static uint64_t g_frames;        // frames written into the file
static uint64_t g_stored_frames; // frames of the fragments that reached the file whole
static uint64_t g_stored_bytes;  // end of the last whole fragment (or of the header) in the file
static int g_error;              // first write error of the file; sticks
static int g_change;             // what another program did to the file (HI_PDT_FILE_*), once seen
static std::vector<uint64_t> g_fragment_ends;   // end of the header, then of every whole fragment in the file
static std::vector<uint64_t> g_fragment_frames; // frames in the file up to each of those ends
static std::vector<uint8_t> g_params; // the file's VPS, SPS and PPS (Annex-B), its decoder configuration
static std::vector<uint8_t> g_unit;   // a frame of several packs, joined
static AVPacket *g_packet;
static std::atomic<uint64_t> g_bytes{0};
static std::atomic<uint32_t> g_size{0}; // width << 16 | height

// The file's size when it is not what this muxer wrote into it (another program cut it, or wrote past its
// end), else -1. A write at the old offset would leave zeros where the cut took the data away.
static off_t size_changed(void)
{
    struct stat st;
    if (g_fd < 0 || fstat(g_fd, &st) != 0) return -1;
    const uint64_t written = g_bytes.load(std::memory_order_relaxed);
    if ((uint64_t)st.st_size == written) return -1;
    // Written past a cut, the file holds a hole from the cut on: what lies before it is the file's.
    off_t hole = lseek(g_fd, 0, SEEK_HOLE);
    lseek(g_fd, (off_t)written, SEEK_SET);
    return hole >= 0 && hole < st.st_size ? hole : st.st_size;
}

// Marks the file as changed under the muxer: nothing more is written into it.
static void mark_resized(void)
{
    g_change = HI_PDT_FILE_RESIZED;
    if (!g_error) g_error = AVERROR(ESTALE);
}

static int io_write(void *, uint8_t *buf, int size)
{
    if (!g_error && size_changed() >= 0) mark_resized();
    if (g_change) return g_error;
    int done = 0;
    while (done < size) {
        ssize_t n = write(g_fd, buf + done, (size_t)(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : ENOSPC;
            if (!g_error) LOG_ERR("write %s: %s\n", g_path.c_str(), strerror(err));
            g_error = AVERROR(err);
            return g_error;
        }
        done += (int)n;
        g_bytes.fetch_add((uint64_t)n, std::memory_order_relaxed);
    }
    // Cut between the check and the write: the bytes just written went in behind a hole.
    if (size_changed() >= 0) {
        mark_resized();
        return g_error;
    }
    return done;
}

int HI_PDT_FileRemoved(void)
{
    struct stat st;
    return g_fd >= 0 && fstat(g_fd, &st) == 0 && st.st_nlink == 0 ? 1 : 0;
}

int HI_PDT_FileChanged(void)
{
    if (g_fd < 0) return HI_PDT_FILE_KEPT;
    if (g_change) return g_change;
    struct stat held, named;
    if (fstat(g_fd, &held) != 0) return HI_PDT_FILE_KEPT;
    const bool has_name = stat(g_path.c_str(), &named) == 0;
    // Only a name that is not there tells: another failure to look (a card in trouble) tells nothing.
    const bool name_gone = !has_name && (errno == ENOENT || errno == ENOTDIR);
    const bool same = has_name && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    if (held.st_nlink == 0)
        g_change = has_name ? HI_PDT_FILE_REPLACED : HI_PDT_FILE_REMOVED;
    else if (size_changed() >= 0)
        mark_resized();
    else if (name_gone || (has_name && !same))
        g_change = HI_PDT_FILE_MOVED;
    return g_change;
}

int HI_PDT_GetError(void)
{
    return g_error;
}

uint64_t HI_PDT_GetStoredFrames(void)
{
    return g_stored_frames;
}

int HI_PDT_IsKeyNal(int type)
{
    return type >= HEVC_NAL_IRAP_FIRST && type <= HEVC_NAL_IRAP_LAST;
}

HI_PDT_VideoSize HI_PDT_GetVideoSize(void)
{
    uint32_t size = g_size.load(std::memory_order_relaxed);
    return HI_PDT_VideoSize{(uint16_t)(size >> 16), (uint16_t)size};
}

uint64_t HI_PDT_GetFileBytes(void)
{
    return g_bytes.load(std::memory_order_relaxed);
}

AVFormatContext *HI_PDT_SetFastStart(AVFormatContext *ctx)
{
    if (ctx && ctx->priv_data) av_opt_set(ctx->priv_data, "movflags", "+faststart", 0);
    return ctx;
}

int HI_PDT_Add_Stream(AVFormatContext *ctx)
{
    AVStream *st = avformat_new_stream(ctx, nullptr);
    if (!st) {
        printf("Muxing:could not allocate vcodec stream \n");
        return -1;
    }
    st->id = (int)ctx->nb_streams - 1;
    g_stream_index = st->index;
    AVCodecParameters *par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_HEVC;
    par->codec_tag = MKTAG('h', 'v', 'c', '1');
    par->format = AV_PIX_FMT_YUV420P;
    st->time_base = FRAME_RATE_BASE;
    st->avg_frame_rate = av_inv_q(FRAME_RATE_BASE);
    return 1;
}

static void reset_state(void)
{
    g_ctx = nullptr;
    g_stream_index = -1;
    g_fd = -1;
    g_path.clear();
    g_header = false;
    g_first_seq = g_last_seq = g_fragment_seq = 0;
    g_wait_key = false;
    g_frames = 0;
    g_stored_frames = 0;
    g_stored_bytes = 0;
    g_error = 0;
    g_change = HI_PDT_FILE_KEPT;
    g_fragment_ends.clear();
    g_fragment_frames.clear();
    g_params.clear();
    g_bytes.store(0, std::memory_order_relaxed);
    g_size.store(0, std::memory_order_relaxed);
}

static void free_output(AVFormatContext *ctx)
{
    if (ctx->pb) {
        av_freep(&ctx->pb->buffer);
        avio_context_free(&ctx->pb);
    }
    avformat_free_context(ctx);
}

int HI_PDT_CreateMp4(const char *path)
{
    if (g_ctx) {
        LOG_ERR("an output is open already\n");
        return -1;
    }
    AVFormatContext *ctx = nullptr;
    if (avformat_alloc_output_context2(&ctx, nullptr, nullptr, path) < 0 || !ctx) {
        printf("Could not deduce output format from file extension: using mp4. \n");
        if (avformat_alloc_output_context2(&ctx, nullptr, "mp4", path) < 0 || !ctx) {
            printf("avformat_alloc_output_context2 failed. \n");
            return -1;
        }
    }
    if (ctx->oformat->video_codec == AV_CODEC_ID_NONE) {
        printf("add_stream ID =%d \n", (int)ctx->oformat->video_codec);
        avformat_free_context(ctx);
        return -1;
    }
    if (HI_PDT_Add_Stream(ctx) < 0) {
        printf(" HI_PDT_Add_Stream Failed \n");
        avformat_free_context(ctx);
        g_stream_index = -1;
        return -1;
    }
    // Never an existing file: a name taken twice must not truncate an earlier recording.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    int open_error = errno;
    uint8_t *buffer = fd < 0 ? nullptr : (uint8_t *)av_malloc(IO_BUFFER_SIZE);
    AVIOContext *pb =
        buffer ? avio_alloc_context(buffer, IO_BUFFER_SIZE, 1, nullptr, nullptr, io_write, nullptr) : nullptr;
    if (!pb) {
        printf("could not open %s\n", path);
        av_free(buffer);
        if (fd >= 0) {
            close(fd);
            unlink(path);
        }
        avformat_free_context(ctx);
        g_stream_index = -1;
        errno = fd < 0 ? open_error : ENOMEM;
        return fd < 0 && open_error == EEXIST ? HI_PDT_ERR_EXIST : -1;
    }
    ctx->pb = pb;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    int stream_index = g_stream_index;
    reset_state();
    g_ctx = ctx;
    g_stream_index = stream_index;
    g_fd = fd;
    if (++g_file_number == 0) g_file_number = 1;
    g_path = path;
    if (!g_packet) g_packet = av_packet_alloc();
    return 1;
}

// Writes the header with the parameter sets and size of the first key frame. 0, or negative.
static int write_header(const uint8_t *params, size_t size, uint16_t width, uint16_t height)
{
    AVCodecParameters *par = g_ctx->streams[g_stream_index]->codecpar;
    par->extradata = (uint8_t *)av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!par->extradata) return AVERROR(ENOMEM);
    memcpy(par->extradata, params, size);
    par->extradata_size = (int)size;
    par->width = width;
    par->height = height;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "movflags", MOVFLAGS, 0);
    printf("==========Output Information==========\n");
    av_dump_format(g_ctx, 0, g_path.c_str(), 1);
    int ret = avformat_write_header(g_ctx, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        printf("Error occurred when opening output file \n");
        return ret;
    }
    avio_flush(g_ctx->pb);
    g_params.assign(params, params + size);
    g_size.store((uint32_t)width << 16 | height, std::memory_order_relaxed);
    g_header = true;
    g_stored_bytes = g_bytes.load(std::memory_order_relaxed);
    g_fragment_ends.push_back(g_stored_bytes);
    g_fragment_frames.push_back(0);
    return g_ctx->pb->error ? g_ctx->pb->error : 0;
}

// Writes the frames since the last cut as one fragment and gets it onto the card. 0, or the file's error.
static int cut_fragment(void)
{
    int ret = av_write_frame(g_ctx, nullptr);
    avio_flush(g_ctx->pb);
    if (ret >= 0 && g_ctx->pb->error) ret = g_ctx->pb->error;
    if (ret < 0) {
        g_error = ret;
        return ret;
    }
    g_stored_frames = g_frames;
    g_stored_bytes = g_bytes.load(std::memory_order_relaxed);
    g_fragment_ends.push_back(g_stored_bytes);
    g_fragment_frames.push_back(g_stored_frames);
    int fd = dup(g_fd);
    if (fd >= 0) {
        mp4_sync_request(fd, g_file_number);
    } else if (fdatasync(g_fd) < 0) {
        LOG_ERR("fdatasync: %s\n", strerror(errno));
        g_error = AVERROR(EIO);
        return g_error;
    }
    return 0;
}

// What a frame holds: whether it is a key frame, and its parameter sets joined (VPS, SPS, PPS in order of
// appearance) with the SPS found.
struct unit_info {
    bool key = false;
    bool vps = false, pps = false;
    const uint8_t *sps = nullptr;
    size_t sps_size = 0;
    std::vector<uint8_t> params;
};

static void scan_unit(const uint8_t *data, size_t size, unit_info *info)
{
    size_t pos = 0;
    hevc_nal nal;
    while (hevc_next_nal(data, size, &pos, &nal)) {
        if (HI_PDT_IsKeyNal(nal.type)) info->key = true;
        if (nal.type < HEVC_NAL_VPS || nal.type > HEVC_NAL_PPS) continue;
        info->params.insert(info->params.end(), nal.start, nal.start + nal.size);
        if (nal.type == HEVC_NAL_VPS) info->vps = true;
        if (nal.type == HEVC_NAL_PPS) info->pps = true;
        if (nal.type == HEVC_NAL_SPS && !info->sps) {
            info->sps = nal.start;
            info->sps_size = nal.size;
        }
    }
}

int HI_PDT_WriteFrame(const HI_PDT_Pack *packs, uint32_t count, uint32_t sequence)
{
    if (!g_ctx || g_stream_index < 0 || !packs || count == 0) return 0;
    if (!g_error && g_sync_failed_file == g_file_number) g_error = AVERROR(EIO);
    if (g_error) return g_error;
    const uint8_t *data = packs[0].data;
    size_t size = packs[0].size;
    if (count > 1) {
        g_unit.clear();
        for (uint32_t i = 0; i < count; i++)
            g_unit.insert(g_unit.end(), packs[i].data, packs[i].data + packs[i].size);
        data = g_unit.data();
        size = g_unit.size();
    }
    if (size == 0) return 0;
    unit_info info;
    scan_unit(data, size, &info);

    if (g_header) {
        if (sequence <= g_last_seq) {
            LOG_WARN("frame sequence %u after %u: the stream restarted\n", sequence, g_last_seq);
            return HI_PDT_ERR_ROTATE;
        }
        if (info.key && !info.params.empty() && info.params != g_params) {
            LOG_WARN("new parameter sets at frame %u: the stream changed\n", sequence);
            return HI_PDT_ERR_ROTATE;
        }
        // Frames the encoder dropped (a reader that fell behind) leave the next ones without their
        // reference; written, they would not decode. They are left out up to the next key frame.
        if (!info.key && (g_wait_key || sequence != g_last_seq + 1)) {
            if (!g_wait_key)
                LOG_WARN("frames %u to %u lost: the file goes on at the next key frame\n", g_last_seq + 1,
                         sequence - 1);
            g_wait_key = true;
            return 0;
        }
        g_wait_key = false;
    } else {
        if (!info.key || !info.vps || !info.sps || !info.pps) return 0; // wait for a key frame
        uint16_t width = 0, height = 0;
        if (hevc_sps_size(info.sps, info.sps_size, &width, &height) < 0) {
            LOG_ERR("key frame %u: unreadable SPS, frame dropped\n", sequence);
            return 0;
        }
        int ret = write_header(info.params.data(), info.params.size(), width, height);
        if (ret < 0) {
            g_error = ret;
            return ret;
        }
        g_first_seq = sequence;
    }

    // A key frame begins a fragment (frames after a gap never reach here before one).
    if (g_frames > g_stored_frames && info.key) {
        int ret = cut_fragment();
        if (ret < 0) return ret;
    }

    AVStream *st = g_ctx->streams[g_stream_index];
    AVPacket *pkt = g_packet;
    av_packet_unref(pkt);
    pkt->data = const_cast<uint8_t *>(data);
    pkt->size = (int)size;
    pkt->stream_index = g_stream_index;
    pkt->flags = info.key ? AV_PKT_FLAG_KEY : 0;
    pkt->pts = pkt->dts = av_rescale_q_rnd((int64_t)(sequence - g_first_seq), FRAME_RATE_BASE, st->time_base,
                                           (AVRounding)(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    pkt->duration = av_rescale_q(1, FRAME_RATE_BASE, st->time_base);
    pkt->pos = -1;
    int ret = av_write_frame(g_ctx, pkt);
    pkt->data = nullptr;
    pkt->size = 0;
    if (ret >= 0 && g_ctx->pb->error) ret = g_ctx->pb->error;
    if (ret < 0) {
        printf("cannot write frame");
        g_error = ret;
        return ret;
    }
    if (g_frames == g_stored_frames) g_fragment_seq = sequence;
    g_frames++;
    g_last_seq = sequence;
    // The fragment is cut as soon as its time is full, not when the next frame comes.
    if (sequence + 1 - g_fragment_seq >= FRAGMENT_FRAMES) {
        ret = cut_fragment();
        if (ret < 0) return ret;
    }
    return (int)size;
}

// Closes a file that another program cut (or wrote past its end) under the muxer: nothing more goes into
// it. What is left of the recording in it is cut back to its whole fragments, so that it plays; a file cut
// into its header holds nothing of the recording and is left as the other program left it.
static void close_resized(void)
{
    const off_t size = size_changed();
    const uint64_t left = size < 0 ? g_bytes.load(std::memory_order_relaxed) : (uint64_t)size;
    size_t whole = g_fragment_ends.size();
    while (whole > 0 && g_fragment_ends[whole - 1] > left)
        whole--;
    if (whole == 0) {
        LOG_WARN("%s holds nothing of the recording any more (%llu bytes left by another program)\n",
                 g_path.c_str(), (unsigned long long)left);
    } else if (g_fragment_ends[whole - 1] != left && ftruncate(g_fd, (off_t)g_fragment_ends[whole - 1]) < 0) {
        LOG_ERR("truncate %s: %s\n", g_path.c_str(), strerror(errno));
    } else {
        LOG_WARN("%s kept with its %llu whole frames left by another program\n", g_path.c_str(),
                 (unsigned long long)g_fragment_frames[whole - 1]);
    }
    mp4_sync_request(g_fd, g_file_number);
}

int HI_PDT_CloseMp4(void)
{
    if (!g_ctx) {
        reset_state();
        return 0;
    }
    int ret = 0;
    if (g_header && !g_error) {                // no trailer without a header, nor after the file failed
        int trailer = av_write_trailer(g_ctx); // a positive count is success too
        printf("av_write_trailer!\n");
        avio_flush(g_ctx->pb);
        if (g_ctx->pb->error)
            ret = g_ctx->pb->error;
        else if (trailer < 0)
            ret = trailer;
    }
    if (g_error) ret = g_error;
    free_output(g_ctx);
    printf("avformat_free_context!\n");
    if (g_change == HI_PDT_FILE_RESIZED) {
        close_resized();
        reset_state();
        return ret;
    }
    // A failed write may have left part of a fragment: cut the file back to its whole fragments, so it
    // plays without errors; with none it holds no frame.
    if (ret < 0 && g_stored_frames > 0) {
        if (ftruncate(g_fd, (off_t)g_stored_bytes) < 0)
            LOG_ERR("truncate %s: %s\n", g_path.c_str(), strerror(errno));
        else
            LOG_WARN("%s kept with its %llu whole frames\n", g_path.c_str(),
                     (unsigned long long)g_stored_frames);
    }
    if (g_frames == 0 || (ret < 0 && g_stored_frames == 0)) {
        // A deleted file's name may belong to another file by now.
        if (!HI_PDT_FileRemoved()) unlink(g_path.c_str());
        close(g_fd);
        LOG_WARN("no frame recorded, %s removed\n", g_path.c_str());
    } else {
        mp4_sync_request(g_fd, g_file_number);
    }
    reset_state();
    return ret;
}
