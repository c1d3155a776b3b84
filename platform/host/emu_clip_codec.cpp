/*
 * Encodes the emulation's test picture, drawn by emu_draw_picture, into H.264 or H.265 clips and
 * single JPEG pictures with libavcodec, and keeps clips in a small cache file. emu_clip_encode
 * feeds EMU_PICTURE_PERIOD drawn frames to libx264 or libx265. It appends each packet, rewritten
 * to 4-byte start codes, to one byte buffer, and records the frame's offset, length and key flag.
 * emu_clip_save writes the magic, the frame count, each frame's length and key byte, then all
 * data. emu_clip_load reads this back and rebuilds offsets from the running sum of lengths.
 */
#include "host/emu_clip_codec.h"

#include "host/emu_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <unistd.h>

// Raise when the picture or the encoder settings change, so cached clips of older builds are not used.
#define EMU_CLIP_GENERATOR_VERSION 4

namespace
{

const char clip_magic[8] = {'E', 'M', 'U', 'C', 'L', 'I', 'P', '1'};

void label_text(const emu_clip_key &k, char *out, size_t size)
{
    snprintf(out, size, "%s %uX%u", k.codec == 3 ? "H265" : "H264", k.width, k.height);
}

// Appends the NAL units of an Annex-B access unit with 4-byte start codes. A start code's leading zero
// byte and trailing zero bytes of a NAL unit are not part of the unit.
void append_normalised(const uint8_t *p, size_t n, std::vector<uint8_t> *out)
{
    // Example: 00 00 01 67 AA 00 00 00 01 68 gives 00 00 00 01 67 AA, then 00 00 00 01 68. The
    // zero before the second 3-byte pattern is trimmed from the first unit, and bytes before the
    // first start code are dropped.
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

// Frees in reverse order of allocation; these libavcodec free functions accept null pointers, so
// every failure path can call this whatever was allocated.
void release(AVCodecContext *ctx, AVFrame *frame, AVPacket *pkt)
{
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
}

} // namespace

int emu_clip_encode(const emu_clip_key &k, emu_clip *clip, std::string *error)
{
    av_log_set_level(AV_LOG_ERROR);
    clip->key = k;
    const char *name = k.codec == 3 ? "libx265" : "libx264";
    const AVCodec *codec = avcodec_find_encoder_by_name(name);
    if (!codec) {
        *error = std::string("no ") + name + " encoder in libavcodec";
        return -1;
    }
    // Checked before anything is allocated, so this return and the one above have nothing to free.
    if (!k.fps_num || !k.fps_den || !k.gop || !k.bitrate) {
        *error = "no frame rate, group of pictures or bit rate";
        return -1;
    }
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    int result = -1;
    char params[256], label[48];
    label_text(k, label, sizeof(label));
    ctx->width = int(k.width);
    ctx->height = int(k.height);
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // The time base is one frame: at 30/1 frames per second it is 1/30, so pts i below is picture
    // i.
    ctx->time_base = AVRational{int(k.fps_den), int(k.fps_num)};
    ctx->framerate = AVRational{int(k.fps_num), int(k.fps_den)};
    ctx->gop_size = int(k.gop);
    ctx->max_b_frames = 0;
    // The chip's rate control holds the bit rate over about a second, as a one-second buffer does; a
    // frame may still take a large part of that second.
    ctx->bit_rate = k.bitrate;
    ctx->rc_max_rate = k.bitrate;
    ctx->rc_buffer_size = int(k.bitrate);
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    if (k.codec == 3) {
        // info=0: no version SEI, so a key frame begins with VPS, SPS, PPS.
        snprintf(params, sizeof(params),
                 "log-level=error:info=0:repeat-headers=1:bframes=0:keyint=%u:min-keyint=%u:scenecut=0:"
                 "open-gop=0:rc-lookahead=0",
                 k.gop, k.gop);
        av_opt_set(ctx->priv_data, "x265-params", params, 0);
    } else {
        // keyint and min-keyint both set to the GOP, with scenecut=0, ask for key frames at every
        // GOP and nowhere else. repeat-headers puts parameter sets before them, and rc-lookahead=0
        // keeps frames from being held for lookahead.
        snprintf(params, sizeof(params),
                 "repeat-headers=1:bframes=0:keyint=%u:min-keyint=%u:scenecut=0:rc-lookahead=0", k.gop,
                 k.gop);
        av_opt_set(ctx->priv_data, "x264-params", params, 0);
    }
    clip->data.clear();
    clip->frames.clear();
    if (avcodec_open2(ctx, codec, nullptr) < 0 || !frame || !pkt) {
        *error = std::string("cannot open the ") + name + " encoder for " + std::to_string(k.width) + "x" +
                 std::to_string(k.height);
        goto out;
    }
    frame->format = ctx->pix_fmt;
    frame->width = ctx->width;
    frame->height = ctx->height;
    if (av_frame_get_buffer(frame, 0) < 0) goto out;
    // One pass more than there are pictures: the last pass sends null, which flushes the encoder
    // so the frames it still holds come out.
    for (uint32_t i = 0; i <= EMU_PICTURE_PERIOD; i++) {
        int ret;
        if (i < EMU_PICTURE_PERIOD) {
            if (av_frame_make_writable(frame) < 0) goto out;
            emu_draw_picture(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1],
                             frame->data[2], frame->linesize[2], ctx->width, ctx->height, i, label);
            frame->pts = i;
            // Forces an IDR at every multiple of the GOP: with gop 60 at frames 0, 60, 120 and so
            // on.
            frame->pict_type = i % k.gop == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
            ret = avcodec_send_frame(ctx, frame);
        } else {
            ret = avcodec_send_frame(ctx, nullptr);
        }
        if (ret < 0) break;
        // Drains every packet ready after each send. EAGAIN means the encoder wants more input and
        // EOF that the flush is done; any other result ends the loop.
        while ((ret = avcodec_receive_packet(ctx, pkt)) == 0) {
            emu_clip_frame f;
            // The offset is the data size before the append and the length is its growth, which
            // differs from pkt->size once start codes are rewritten.
            f.offset = uint32_t(clip->data.size());
            append_normalised(pkt->data, size_t(pkt->size), &clip->data);
            f.length = uint32_t(clip->data.size()) - f.offset;
            f.idr = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            clip->frames.push_back(f);
            av_packet_unref(pkt);
        }
        if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) break;
    }
    // A clip is accepted only with one packet per picture and a key frame first; a loop that broke
    // early lands here with too few frames.
    if (clip->frames.size() != EMU_PICTURE_PERIOD || !clip->frames[0].idr)
        *error = std::string(name) + " gave " + std::to_string(clip->frames.size()) + " frames of " +
                 std::to_string(EMU_PICTURE_PERIOD);
    else
        result = 0;
out:
    release(ctx, frame, pkt);
    return result;
}

std::string emu_clip_key_text(const emu_clip_key &k)
{
    char text[160];
    // Codec values other than 3 give "h264". The generator and libavcodec versions in the name
    // make a changed generator or library look for new files instead of reading older ones.
    snprintf(text, sizeof(text), "%s-%ux%u-f%u-%u-g%u-b%u-v%d-av%u", k.codec == 3 ? "h265" : "h264", k.width,
             k.height, k.fps_num, k.fps_den, k.gop, k.bitrate, EMU_CLIP_GENERATOR_VERSION,
             unsigned(LIBAVCODEC_VERSION_INT));
    return text;
}

std::string emu_clip_file_name(const emu_clip_key &key)
{
    return emu_clip_key_text(key) + ".clip";
}

int emu_clip_load(const std::string &path, const emu_clip_key &k, emu_clip *clip)
{
    // Layout read here: an 8-byte magic and a 32-bit frame count, then a 32-bit length and a key
    // byte per frame, then all frame data back to back with nothing after. Integers are in host
    // byte order, as emu_clip_save writes them.
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return -1;
    char magic[8];
    uint32_t count = 0;
    int ok = fread(magic, 1, 8, f) == 8 && !memcmp(magic, clip_magic, 8) && fread(&count, 4, 1, f) == 1 &&
             count == EMU_PICTURE_PERIOD;
    clip->frames.clear();
    // Offsets are 32-bit: a file whose frames add up to more is malformed.
    uint64_t total = 0;
    for (uint32_t i = 0; ok && i < count; i++) {
        emu_clip_frame fr;
        uint8_t idr = 0;
        // Each length must stay below 64 MiB and the running total below 2 GiB so offsets fit in
        // 32 bits; a failing record is still pushed, so after -1 the frames are partial.
        ok = fread(&fr.length, 4, 1, f) == 1 && fread(&idr, 1, 1, f) == 1 && fr.length < (64u << 20) &&
             total + fr.length < (1ull << 31);
        // Offsets are rebuilt, not stored: lengths 100 and 40 give offsets 0 and 100 and 140 bytes
        // of data.
        fr.offset = uint32_t(total);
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

int emu_clip_save(const std::string &path, const emu_clip &clip)
{
    // The process id and a hash of the thread id keep other programs sharing the cache folder, and
    // other threads of this one, from writing the same temporary file.
    std::string tmp = path + ".tmp" + std::to_string(getpid()) + "-" +
                      std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) return -1;
    uint32_t count = uint32_t(clip.frames.size());
    bool ok = fwrite(clip_magic, 1, 8, f) == 8 && fwrite(&count, 4, 1, f) == 1;
    for (const emu_clip_frame &fr : clip.frames) {
        uint8_t idr = fr.idr;
        ok = ok && fwrite(&fr.length, 4, 1, f) == 1 && fwrite(&idr, 1, 1, f) == 1;
    }
    ok = ok && fwrite(clip.data.data(), 1, clip.data.size(), f) == clip.data.size();
    // fclose runs even when a write failed, and its result counts because buffered bytes may only
    // fail to reach the file when it is flushed.
    ok = fclose(f) == 0 && ok;
    // rename replaces any file of that name in one step; on failure the temporary file is removed
    // so none is left in the cache folder.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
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
    // Linear map with integer division: 100 gives 1, 50 gives 1 + 1500/99 = 16, 1 gives 31.
    int qscale = 1 + int((100 - q) * 30 / 99);
    ctx->width = int(width);
    ctx->height = int(height);
    ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
    ctx->time_base = AVRational{1, 30};
    // A pixel aspect makes the encoder write the JFIF segment; bit-exact mode leaves out its comment, so
    // the quantisation tables follow at byte 20.
    ctx->sample_aspect_ratio = AVRational{1, 1};
    // QSCALE with qmin equal to qmax pins the scale; global_quality and frame->quality carry the
    // same scale in lambda units.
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
    // One frame is sent, then null to flush, then its single packet is taken; *out changes only on
    // success.
    if (avcodec_send_frame(ctx, frame) < 0 || avcodec_send_frame(ctx, nullptr) < 0 ||
        avcodec_receive_packet(ctx, pkt) < 0)
        goto out;
    out->assign(pkt->data, pkt->data + pkt->size);
    result = 0;
out:
    release(ctx, frame, pkt);
    return result;
}
