// Host emulation of the OSD regions made checkable: a region's canvas as a PNG, and regions burned into the
// raw frames of the output port they are attached to (test API; nothing in the system attaches regions).
#include "host/emu_core.h"
#include "host/emu_test_api.h"

#include "core/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{

// The canvas pixel at (x, y) as {alpha, red, green, blue}; I4 through the palette, ARGB1555 expanded.
MI_RGN_PaletteElement region_pixel(const emu_state &s, const emu_region &r, uint32_t x, uint32_t y)
{
    // I4 packs two pixels a byte, even x in the low nibble and odd x in the high nibble, and each
    // is a palette index from 0 to 15.
    if (r.attr.ePixelFmt == E_MI_RGN_PIXEL_FORMAT_I4) {
        const uint8_t b = r.canvas[size_t(y) * r.stride + x / 2];
        return s.palette.astElement[(x & 1) ? b >> 4 : b & 0xF];
    }
    // ARGB1555 uses two little-endian bytes a pixel: bit 15 is alpha, then five bits each of red,
    // green and blue.
    const uint16_t p =
        uint16_t(r.canvas[size_t(y) * r.stride + x * 2] | r.canvas[size_t(y) * r.stride + x * 2 + 1] << 8);
    // Widens 5 bits to 8 by repeating the top bits: 31 gives 248 | 7 = 255, and 0 stays 0.
    auto five = [](unsigned v) { return uint8_t(v << 3 | v >> 2); };
    return {uint8_t(p & 0x8000 ? 255 : 0), five((p >> 10) & 0x1F), five((p >> 5) & 0x1F), five(p & 0x1F)};
}

// Opaque in a burned frame: I4 indexes other than 0, ARGB1555 pixels with the alpha bit.
bool region_opaque(const emu_region &r, uint32_t x, uint32_t y)
{
    if (r.attr.ePixelFmt == E_MI_RGN_PIXEL_FORMAT_I4) {
        const uint8_t b = r.canvas[size_t(y) * r.stride + x / 2];
        return ((x & 1) ? b >> 4 : b & 0xF) != 0;
    }
    // The alpha bit is 0x80 of the high byte.
    return r.canvas[size_t(y) * r.stride + x * 2 + 1] & 0x80;
}

// Encodes a tightly packed RGBA buffer as one PNG with libavcodec. Rows are copied one by one
// because the frame's linesize may be padded. A null frame is sent after the picture to flush out
// the single packet, which is then written to path. Any failure answers -1, and the libav objects
// are freed on the way out.
int write_png(const std::vector<uint8_t> &rgba, uint32_t w, uint32_t h, const char *path)
{
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    int rc = -1;
    if (ctx && frame && pkt) {
        ctx->width = int(w);
        ctx->height = int(h);
        ctx->pix_fmt = AV_PIX_FMT_RGBA;
        // An encoder will not open without a time base.
        ctx->time_base = {1, 1};
        frame->format = AV_PIX_FMT_RGBA;
        frame->width = int(w);
        frame->height = int(h);
        if (avcodec_open2(ctx, codec, nullptr) == 0 && av_frame_get_buffer(frame, 0) == 0) {
            for (uint32_t y = 0; y < h; y++)
                memcpy(frame->data[0] + size_t(y) * size_t(frame->linesize[0]), &rgba[size_t(y) * w * 4],
                       w * 4);
            if (avcodec_send_frame(ctx, frame) == 0 && avcodec_send_frame(ctx, nullptr) == 0 &&
                avcodec_receive_packet(ctx, pkt) == 0) {
                FILE *f = fopen(path, "wb");
                if (f) {
                    rc = fwrite(pkt->data, 1, size_t(pkt->size), f) == size_t(pkt->size) ? 0 : -1;
                    // A failing fclose also counts, since buffered data is written only on close.
                    if (fclose(f) != 0) rc = -1;
                }
            }
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return rc;
}

} // namespace

// Converts the canvas under emu_lock, then encodes and writes the file outside it, so file I/O
// does not hold up the emulation.
int emu_rgn_dump(MI_RGN_HANDLE handle, const char *path)
{
    std::vector<uint8_t> rgba;
    uint32_t w, h;
    {
        std::lock_guard<std::mutex> guard(emu_lock());
        const emu_state &s = emu();
        auto it = s.regions.find(handle);
        if (it == s.regions.end() || !path) return -1;
        const emu_region &r = it->second;
        w = r.attr.u32Width;
        h = r.attr.u32Height;
        rgba.resize(size_t(w) * h * 4);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                const MI_RGN_PaletteElement p = region_pixel(s, r, x, y);
                uint8_t *o = &rgba[(size_t(y) * w + x) * 4];
                o[0] = p.u8Red;
                o[1] = p.u8Green;
                o[2] = p.u8Blue;
                o[3] = p.u8Alpha;
            }
    }
    return write_png(rgba, w, h, path);
}

int emu_rgn_attach(MI_RGN_HANDLE handle, const MI_SYS_ChnPort &port)
{
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_state &s = emu();
    if (!s.regions.count(handle)) return -1;
    // Duplicates are kept; a region deleted later is skipped at burn time.
    s.rgn_attached.push_back({handle, port});
    return 0;
}

// Writes only the opaque pixels of each region attached to this port, at (0, 0) and clipped to the
// frame. YUYV frames get Y plus one chroma byte per pixel; other frames are written as a luma
// plane plus, when present, an interleaved U/V plane at half height.
void emu_rgn_burn(const MI_SYS_ChnPort &port, MI_SYS_FrameData *frame)
{
    std::lock_guard<std::mutex> guard(emu_lock());
    const emu_state &s = emu();
    for (const auto &a : s.rgn_attached) {
        auto it = s.regions.find(a.first);
        if (!emu_same_port(a.second, port) || it == s.regions.end()) continue;
        const emu_region &r = it->second;
        const uint32_t w = std::min<uint32_t>(r.attr.u32Width, frame->u16Width);
        const uint32_t h = std::min<uint32_t>(r.attr.u32Height, frame->u16Height);
        const bool yuyv = frame->ePixelFormat == E_MI_SYS_PIXEL_FRAME_YUV422_YUYV;
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                if (!region_opaque(r, x, y)) continue;
                const MI_RGN_PaletteElement p = region_pixel(s, r, x, y);
                // BT.601 limited range, as the test picture is drawn.
                const int R = p.u8Red, G = p.u8Green, B = p.u8Blue;
                // White (255, 255, 255) gives Y = ((220 * 255 + 128) >> 8) + 16 = 235, and U = V =
                // 128.
                const uint8_t Y = uint8_t(((66 * R + 129 * G + 25 * B + 128) >> 8) + 16);
                const uint8_t U = uint8_t(((-38 * R - 74 * G + 112 * B + 128) >> 8) + 128);
                const uint8_t V = uint8_t(((112 * R - 94 * G - 18 * B + 128) >> 8) + 128);
                if (yuyv) {
                    uint8_t *px = frame->pVirAddr[0] + size_t(y) * frame->u32Stride[0] + x * 2;
                    px[0] = Y;
                    // In YUYV a pixel pair shares U in the even pixel's slot and V in the odd
                    // one's; the pixel's x parity picks which byte it sets.
                    px[1] = (x & 1) ? V : U;
                    continue;
                }
                frame->pVirAddr[0][size_t(y) * frame->u32Stride[0] + x] = Y;
                // A 2 x 2 block shares its chroma: any opaque pixel colours it, so one-pixel lines keep their
                // colour.
                if (frame->pVirAddr[1]) {
                    // x & ~1u points at the U byte of the block's U/V pair; the last opaque pixel
                    // written in the block wins.
                    uint8_t *uv = frame->pVirAddr[1] + size_t(y / 2) * frame->u32Stride[1] + (x & ~1u);
                    uv[0] = U;
                    uv[1] = V;
                }
            }
    }
}
