/*
 * Draws one frame of a looping test picture into planar YUV 4:2:0 buffers: a luma gradient band on
 * top, scrolling colour bars in the middle, and a grey band at the bottom with a bouncing box, a
 * text label and the frame's phase number. Every motion depends only on frame modulo
 * EMU_PICTURE_PERIOD, so frame k and frame k + period match except for the grain. fill_box is the
 * one primitive that writes all three planes, clipped to the picture, and draw_text builds glyphs
 * out of fill_box squares taken from the built-in font. Grain is added after the bands and the box
 * but before the text, so the text stays free of noise.
 */
#include "host/emu_picture.h"

#include <cstdio>
#include <cstring>

namespace
{

// 5 x 7 glyphs, one byte a row, bit 4 the leftmost pixel.
struct glyph {
    char c;
    // Seven rows, top to bottom; only the low five bits are used, and draw_text tests them from
    // 0x10 rightwards.
    uint8_t rows[7];
};
const glyph font[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
};

// Looks the glyph up by a linear search of the font after folding lower case to upper case; a
// character without a glyph gives nullptr, which draw_text renders as an empty cell that still
// gets its dark background.
const uint8_t *glyph_rows(char c)
{
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    for (const glyph &g : font)
        if (g.c == c) return g.rows;
    return nullptr; // blank
}

// Colour bars in YUV (BT.601 limited range).
const uint8_t bars[8][3] = {{180, 128, 128}, {168, 44, 136}, {145, 147, 44}, {133, 63, 52},
                            {63, 193, 204},  {51, 109, 212}, {28, 212, 120}, {16, 128, 128}};

// Plane pointers with their strides in bytes, plus the luma size; the chroma planes are addressed
// at half the luma coordinates.
struct planes {
    uint8_t *y, *u, *v;
    int ys, us, vs, w, h;
};

// Fills a bw x bh rectangle at (x0, y0), clipped to [0, w) x [0, h); a negative origin starts at 0
// but keeps the far edge at x0 + bw. Each luma pixel also writes the chroma sample it shares with
// three neighbours, so a box of odd position or size colours every 2 x 2 chroma cell it touches.
void fill_box(const planes &p, int x0, int y0, int bw, int bh, uint8_t luma, uint8_t cb, uint8_t cr)
{
    for (int yy = y0 < 0 ? 0 : y0; yy < y0 + bh && yy < p.h; yy++)
        for (int xx = x0 < 0 ? 0 : x0; xx < x0 + bw && xx < p.w; xx++) {
            p.y[yy * p.ys + xx] = luma;
            p.u[(yy / 2) * p.us + xx / 2] = cb;
            p.v[(yy / 2) * p.vs + xx / 2] = cr;
        }
}

// White text on a dark box, `scale` pixels a glyph pixel.
void draw_text(const planes &p, int x, int y, int scale, const char *text)
{
    int n = int(strlen(text));
    // For n = 3 and scale 2 the box is 38 pixels wide, starting 2 left of x and ending at x + 36,
    // and 9 glyph rows tall, which leaves one row above and one below the 7-row glyphs.
    fill_box(p, x - scale, y - scale, n * 6 * scale + scale, 9 * scale, 16, 128, 128);
    for (int i = 0; i < n; i++) {
        const uint8_t *rows = glyph_rows(text[i]);
        // Each lit bit becomes a scale x scale square, with bit 0x10 as the leftmost of five
        // columns; the sixth column of each 6-wide cell stays blank as spacing.
        for (int r = 0; rows && r < 7; r++)
            for (int c = 0; c < 5; c++)
                if (rows[r] & (0x10 >> c))
                    fill_box(p, x + (i * 6 + c) * scale, y + r * scale, scale, scale, 235, 128, 128);
    }
}

} // namespace

void emu_draw_picture(uint8_t *y, int y_stride, uint8_t *u, int u_stride, uint8_t *v, int v_stride, int width,
                      int height, uint32_t frame, const char *label)
{
    const planes p = {y, u, v, y_stride, u_stride, v_stride, width, height};
    // phase runs from 0 to EMU_PICTURE_PERIOD - 1 and drives every motion below.
    const uint32_t phase = frame % EMU_PICTURE_PERIOD;

    // Top third: a gradient drifting one full period to the left per loop.
    const int band = height / 3;
    // Each value is (x + y) scaled so that one picture width spans 256 steps, plus the phase
    // scaled to 0..255, wrapped to 0..255 and mapped to 32..223. Example with width 640, x + y =
    // 320 and phase 30: 128 + 64 = 192, then 192 * 3 / 4 + 32 = 176.
    for (int yy = 0; yy < band; yy++) {
        uint8_t *row = y + yy * y_stride;
        for (int xx = 0; xx < width; xx++)
            row[xx] = uint8_t(
                32 + ((uint32_t(xx + yy) * 256 / uint32_t(width) + phase * 256 / EMU_PICTURE_PERIOD) & 255) *
                         3 / 4);
    }
    // (band + 1) / 2 rounds up so an odd band height still gets its last chroma row, and (width +
    // 1) / 2 does the same for odd widths.
    for (int yy = 0; yy < (band + 1) / 2; yy++) {
        memset(u + yy * u_stride, 128 - 16, size_t((width + 1) / 2));
        memset(v + yy * v_stride, 128 + 24, size_t((width + 1) / 2));
    }
    // Middle third: colour bars scrolling one picture width per loop.
    const uint32_t shift = uint32_t(width) * phase / EMU_PICTURE_PERIOD;
    // Bars are drawn two pixels wide to line up with the chroma columns. (x + shift) * 8 / width
    // modulo 8 picks the bar: with width 640 and phase 60, shift is 320, so x = 0 shows bar 4.
    for (int xx = 0; xx < width; xx += 2) {
        const uint8_t *bar = bars[((uint32_t(xx) + shift) * 8 / uint32_t(width)) % 8];
        fill_box(p, xx, band, 2, band, bar[0], bar[1], bar[2]);
    }
    // Bottom third: grey, a box bouncing across, the label and the frame number.
    fill_box(p, 0, 2 * band, width, height - 2 * band, 96, 128, 128);
    const int box = band / 2;
    const uint32_t half = EMU_PICTURE_PERIOD / 2;
    const int travel = width - box;
    // x goes 0 -> travel -> 0 as the phase rises to half a period and falls back. With period 120
    // and phase 90, 30 / 60 gives half of travel.
    const int bx = int(uint32_t(travel) * (phase < half ? phase : EMU_PICTURE_PERIOD - phase) / half);
    // Centres the half-band square vertically in the bottom band.
    fill_box(p, bx, 2 * band + (band - box) / 2, box, box, 81, 90, 240);

    // Sensor-like grain, new in every frame, so predicted frames cost what a real camera's do. Every luma
    // value drawn above lies in 16..235, so the grain never wraps.
    for (int yy = 0; yy < height; yy++) {
        // Seeded from the frame and the row only, so a given frame's grain can be reproduced,
        // while frames one period apart get different grain; the xorshift steps below advance it
        // once per pixel.
        uint32_t r = (frame + 1) * 2654435761u ^ uint32_t(yy + 1) * 40503u ^ 0x9E3779B9u;
        uint8_t *row = y + yy * y_stride;
        for (int xx = 0; xx < width; xx++) {
            r ^= r << 13;
            r ^= r >> 17;
            r ^= r << 5;
            // r & 7 minus 3 adds between -3 and +4.
            row[xx] = uint8_t(row[xx] + int(r & 7) - 3);
        }
    }

    // The glyph pixel size is height / 90, but at least 1; for example, 720 lines give 8.
    int scale = height / 90 > 0 ? height / 90 : 1;
    char number[16];
    // Prints the phase rather than the raw frame, zero-padded to three digits, so the number loops
    // with the picture.
    snprintf(number, sizeof(number), "%03u", phase);
    draw_text(p, scale * 2, 2 * band + scale * 2, scale, label ? label : "");
    // Drawn at twice the label's scale for three digits. With s = scale * 2, the dark box spans
    // width - 20s to width - s and ends s above the bottom, leaving a one-glyph-pixel margin.
    draw_text(p, width - scale * 2 * 6 * 3 - scale * 2, height - scale * 2 * 9, scale * 2, number);
}
