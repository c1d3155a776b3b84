#include "host/emu_clip.h"

#include "core/log.h"
#include "host/emu_config.h"
#include "host/emu_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <cstdlib>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Raise when the picture or the encoder settings change, so cached clips of older builds are not used.
#define EMU_CLIP_GENERATOR_VERSION 2

namespace
{

const char clip_magic[8] = {'E', 'M', 'U', 'C', 'L', 'I', 'P', '1'};

std::string key_text(const emu_clip_key &k)
{
    char text[160];
    snprintf(text, sizeof(text), "%s-%ux%u-g%u-b%u-m%u-v%d-av%u", k.codec == 3 ? "h265" : "h264", k.width,
             k.height, k.gop, k.bitrate, k.max_frame_bytes, EMU_CLIP_GENERATOR_VERSION,
             unsigned(LIBAVCODEC_VERSION_INT));
    return text;
}

void label_text(const emu_clip_key &k, char *out, size_t size)
{
    snprintf(out, size, "%s %uX%u", k.codec == 3 ? "H265" : "H264", k.width, k.height);
}

// Appends the NAL units of an Annex-B access unit with 4-byte start codes. A start code's leading zero
// byte and trailing zero bytes of a NAL unit are not part of the unit.
void append_normalised(const uint8_t *p, size_t n, std::vector<uint8_t> *out)
{
    size_t i = 0;
    auto is_start = [&](size_t at) { return at + 3 <= n && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1; };
    while (i < n && !is_start(i))
        i++;
    while (i < n) {
        size_t begin = i + 3, end = begin;
        while (end < n && !is_start(end))
            end++;
        size_t next = end;
        while (end > begin && p[end - 1] == 0)
            end--;
        static const uint8_t start[4] = {0, 0, 0, 1};
        out->insert(out->end(), start, start + 4);
        out->insert(out->end(), p + begin, p + end);
        i = next;
    }
}

// One try at the given bit rate; answers the largest frame, or -1.
long encode_once(const emu_clip_key &k, uint32_t bitrate, emu_clip *clip)
{
    const AVCodec *codec = avcodec_find_encoder_by_name(k.codec == 3 ? "libx265" : "libx264");
    if (!codec) {
        LOG_ERR("emulation: no %s encoder in libavcodec\n", k.codec == 3 ? "libx265" : "libx264");
        return -1;
    }
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    long largest = -1;
    char params[256], label[48];
    label_text(k, label, sizeof(label));
    ctx->width = int(k.width);
    ctx->height = int(k.height);
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 30};
    ctx->framerate = AVRational{30, 1};
    ctx->gop_size = int(k.gop);
    ctx->max_b_frames = 0;
    ctx->bit_rate = bitrate;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    if (k.codec == 3) {
        // info=0: no version SEI, so a key frame begins with VPS, SPS, PPS.
        snprintf(params, sizeof(params),
                 "log-level=error:info=0:repeat-headers=1:bframes=0:keyint=%u:min-keyint=%u:scenecut=0:"
                 "open-gop=0:rc-lookahead=0",
                 k.gop, k.gop);
        av_opt_set(ctx->priv_data, "x265-params", params, 0);
    } else {
        snprintf(params, sizeof(params),
                 "repeat-headers=1:bframes=0:keyint=%u:min-keyint=%u:scenecut=0:rc-lookahead=0", k.gop,
                 k.gop);
        av_opt_set(ctx->priv_data, "x264-params", params, 0);
    }
    clip->data.clear();
    clip->frames.clear();
    if (avcodec_open2(ctx, codec, nullptr) < 0 || !frame || !pkt) {
        LOG_ERR("emulation: cannot open the %s encoder for %ux%u\n", codec->name, k.width, k.height);
        goto out;
    }
    frame->format = ctx->pix_fmt;
    frame->width = ctx->width;
    frame->height = ctx->height;
    if (av_frame_get_buffer(frame, 0) < 0) goto out;
    largest = 0;
    for (uint32_t i = 0; i <= EMU_PICTURE_PERIOD && largest >= 0; i++) {
        int ret;
        if (i < EMU_PICTURE_PERIOD) {
            if (av_frame_make_writable(frame) < 0) {
                largest = -1;
                break;
            }
            emu_draw_picture(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1],
                             frame->data[2], frame->linesize[2], ctx->width, ctx->height, i, label);
            frame->pts = i;
            frame->pict_type = i % k.gop == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
            ret = avcodec_send_frame(ctx, frame);
        } else {
            ret = avcodec_send_frame(ctx, nullptr);
        }
        if (ret < 0) {
            largest = -1;
            break;
        }
        while ((ret = avcodec_receive_packet(ctx, pkt)) == 0) {
            emu_clip_frame f;
            f.offset = uint32_t(clip->data.size());
            append_normalised(pkt->data, size_t(pkt->size), &clip->data);
            f.length = uint32_t(clip->data.size()) - f.offset;
            f.idr = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            if (long(f.length) > largest) largest = f.length;
            clip->frames.push_back(f);
            av_packet_unref(pkt);
        }
        if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) largest = -1;
    }
    if (largest >= 0 && (clip->frames.size() != EMU_PICTURE_PERIOD || !clip->frames[0].idr)) {
        LOG_ERR("emulation: %s clip has %zu frames\n", codec->name, clip->frames.size());
        largest = -1;
    }
out:
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return largest;
}

int load_file(const std::string &path, const emu_clip_key &k, emu_clip *clip)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return -1;
    char magic[8];
    uint32_t count = 0;
    int ok = fread(magic, 1, 8, f) == 8 && !memcmp(magic, clip_magic, 8) && fread(&count, 4, 1, f) == 1 &&
             count == EMU_PICTURE_PERIOD;
    clip->frames.clear();
    uint32_t total = 0;
    for (uint32_t i = 0; ok && i < count; i++) {
        emu_clip_frame fr;
        uint8_t idr = 0;
        ok = fread(&fr.length, 4, 1, f) == 1 && fread(&idr, 1, 1, f) == 1 && fr.length < (64u << 20);
        fr.offset = total;
        fr.idr = idr;
        total += fr.length;
        clip->frames.push_back(fr);
    }
    if (ok) {
        clip->data.resize(total);
        ok = fread(clip->data.data(), 1, total, f) == total && fgetc(f) == EOF;
    }
    fclose(f);
    clip->key = k;
    return ok ? 0 : -1;
}

void make_dirs(const std::string &dir)
{
    for (size_t at = 1; (at = dir.find('/', at)) != std::string::npos; at++)
        mkdir(dir.substr(0, at).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
}

// Written under a unique temporary name and renamed, so readers in other build folders never see a
// half-written file.
void save_file(const std::string &path, const emu_clip &clip)
{
    std::string tmp = path + ".tmp" + std::to_string(getpid()) + "-" +
                      std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) {
        LOG_WARN("emulation: cannot write the clip cache %s\n", tmp.c_str());
        return;
    }
    uint32_t count = uint32_t(clip.frames.size());
    bool ok = fwrite(clip_magic, 1, 8, f) == 8 && fwrite(&count, 4, 1, f) == 1;
    for (const emu_clip_frame &fr : clip.frames) {
        uint8_t idr = fr.idr;
        ok = ok && fwrite(&fr.length, 4, 1, f) == 1 && fwrite(&idr, 1, 1, f) == 1;
    }
    ok = ok && fwrite(clip.data.data(), 1, clip.data.size(), f) == clip.data.size();
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        LOG_WARN("emulation: cannot write the clip cache %s\n", path.c_str());
        unlink(tmp.c_str());
    }
}

std::shared_ptr<const emu_clip> build(const emu_clip_key &k)
{
    auto clip = std::make_shared<emu_clip>();
    const char *dir = emu_get_config()->cache_dir;
    std::string path = std::string(dir) + "/" + emu_clip_file_name(k);
    if (!dir[0]) return emu_clip_encode(k, clip.get()) < 0 ? nullptr : clip;
    if (load_file(path, k, clip.get()) == 0) return clip;
    // Programs that share the cache folder (parallel tests) encode a clip once: the others wait for the
    // first one's file instead of encoding it again beside it. The lock goes with the descriptor.
    make_dirs(dir);
    int lock_fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd >= 0) flock(lock_fd, LOCK_EX);
    bool loaded = load_file(path, k, clip.get()) == 0;
    bool encoded = !loaded && emu_clip_encode(k, clip.get()) == 0;
    if (encoded) save_file(path, *clip);
    if (lock_fd >= 0) close(lock_fd);
    return loaded || encoded ? clip : nullptr;
}

// Clips in memory and the builder thread.
std::mutex lock;
std::condition_variable built_cv;
std::map<std::string, std::shared_ptr<const emu_clip>> clips;
std::map<std::string, bool> failed;
std::deque<emu_clip_key> queue;
std::thread builder;
bool builder_stop;

void builder_main()
{
    std::unique_lock<std::mutex> guard(lock);
    while (!builder_stop) {
        if (queue.empty()) {
            built_cv.wait(guard);
            continue;
        }
        emu_clip_key k = queue.front();
        std::string name = key_text(k);
        guard.unlock();
        std::shared_ptr<const emu_clip> clip = build(k);
        guard.lock();
        queue.pop_front();
        if (clip)
            clips[name] = clip;
        else
            failed[name] = true;
        built_cv.notify_all();
    }
}

} // namespace

std::string emu_clip_file_name(const emu_clip_key &key)
{
    return key_text(key) + ".clip";
}

int emu_clip_encode(const emu_clip_key &key, emu_clip *clip)
{
    av_log_set_level(AV_LOG_ERROR);
    clip->key = key;
    uint32_t bitrate = key.bitrate;
    for (int attempt = 0; attempt < 4; attempt++) {
        long largest = encode_once(key, bitrate, clip);
        if (largest < 0) return -1;
        if (!key.max_frame_bytes || largest <= long(key.max_frame_bytes)) return 0;
        LOG_NOTE("emulation: %s frame of %ld bytes, encoding again lower\n", key_text(key).c_str(), largest);
        bitrate = bitrate / 5 * 3;
    }
    LOG_WARN("emulation: %s keeps frames above %u bytes\n", key_text(key).c_str(), key.max_frame_bytes);
    return 0;
}

std::shared_ptr<const emu_clip> emu_clip_get(const emu_clip_key &key, bool wait)
{
    std::string name = key_text(key);
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        auto it = clips.find(name);
        if (it != clips.end()) return it->second;
        if (failed.count(name)) return nullptr;
        bool queued = false;
        for (const emu_clip_key &q : queue)
            queued |= key_text(q) == name;
        if (!queued) {
            queue.push_back(key);
            if (!builder.joinable()) {
                builder_stop = false;
                builder = std::thread(builder_main);
                // A still joinable static thread aborts the process at exit.
                static std::once_flag at_exit;
                std::call_once(at_exit, [] { atexit(emu_clip_stop); });
            }
            built_cv.notify_all();
        }
        if (!wait) return nullptr;
        built_cv.wait(guard);
    }
}

void emu_clip_stop(void)
{
    std::unique_lock<std::mutex> guard(lock);
    if (!builder.joinable()) return;
    builder_stop = true;
    built_cv.notify_all();
    guard.unlock();
    builder.join();
    guard.lock();
    queue.clear();
    failed.clear();
    builder = std::thread();
}

int emu_jpeg_encode(uint32_t width, uint32_t height, uint32_t qfactor, uint32_t frame_no, const char *label,
                    std::vector<uint8_t> *out)
{
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) return -1;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    int result = -1;
    // Quality factor 100 is the finest scale (1), 1 the coarsest (31).
    uint32_t q = qfactor > 100 ? 100 : qfactor < 1 ? 1 : qfactor;
    int qscale = 1 + int((100 - q) * 30 / 99);
    ctx->width = int(width);
    ctx->height = int(height);
    ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
    ctx->time_base = AVRational{1, 30};
    // A pixel aspect makes the encoder write the JFIF segment; bit-exact mode leaves out its comment, so
    // the quantisation tables follow at byte 20.
    ctx->sample_aspect_ratio = AVRational{1, 1};
    ctx->flags |= AV_CODEC_FLAG_QSCALE | AV_CODEC_FLAG_BITEXACT;
    ctx->global_quality = qscale * FF_QP2LAMBDA;
    ctx->qmin = ctx->qmax = qscale;
    if (!frame || !pkt || avcodec_open2(ctx, codec, nullptr) < 0) goto out;
    frame->format = ctx->pix_fmt;
    frame->width = ctx->width;
    frame->height = ctx->height;
    frame->quality = ctx->global_quality;
    if (av_frame_get_buffer(frame, 0) < 0) goto out;
    emu_draw_picture(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
                     frame->linesize[2], ctx->width, ctx->height, frame_no, label);
    frame->pts = 0;
    if (avcodec_send_frame(ctx, frame) < 0 || avcodec_send_frame(ctx, nullptr) < 0 ||
        avcodec_receive_packet(ctx, pkt) < 0)
        goto out;
    out->assign(pkt->data, pkt->data + pkt->size);
    result = 0;
out:
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return result;
}
