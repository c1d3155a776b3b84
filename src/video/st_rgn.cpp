/*
 * Draws OSD shapes and text into chip RGN regions. A table indexed by region handle keeps each
 * created region's pixel format and, between ST_OSD_GetCanvas and ST_OSD_UpdateCanvas, the canvas
 * the SDK handed out. Each drawing call finds its entry there and writes pixels straight into that
 * canvas, as 16-bit ARGB1555 values or 4-bit palette indices (I4). Calls run ST_OSD_Init, Create,
 * GetCanvas, drawing, UpdateCanvas, then Destroy or Deinit; with no canvas held, drawing writes
 * nothing. Text goes through the renderer's conversion and DMF_LayoutText, with glyphs from the
 * font files _OSD_BitmapFile_Init maps. Only Init and Deinit take the lock.
 */
#include "video/st_rgn.h"

#include "video/dmf_text.h"
#include "video/st_common.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{

// One entry of the handle table; index = RGN region handle.
struct OSD_Handle {
    // -1 marks a free entry; a created region stores its own handle.
    MI_S32 handle; // -1 while free
    // Zero unless held: GetCanvas fills it, and UpdateCanvas, Destroy and Deinit clear it. A zero
    // width makes put_pixel refuse every pixel.
    MI_RGN_CanvasInfo canvas;
    // Taken from the create attributes; it decides how put_pixel writes and which rectangle calls
    // apply.
    MI_U32 pixel_format;
};

OSD_Handle osd_handles[MI_RGN_MAX_HANDLE];
// Read and written under osd_lock, by Init and Deinit only.
bool osd_inited;
std::mutex osd_lock;

// Entries 0 to 15 are the OSD colours; a few more are set, every other entry is zero.
MI_RGN_PaletteTable make_palette(void)
{
    // Each row pairs a palette index with its element, copied as given; the indices all differ, so
    // no row overwrites another.
    static const struct {
        int index;
        MI_RGN_PaletteElement argb;
    } entries[] = {
        {0, {255, 0, 0, 0}},         {1, {255, 255, 0, 0}},     {2, {255, 0, 255, 0}},
        {3, {255, 0, 0, 255}},       {4, {255, 255, 255, 0}},   {5, {255, 0, 112, 255}},
        {6, {255, 0, 255, 255}},     {7, {255, 255, 255, 255}}, {8, {255, 128, 0, 0}},
        {9, {255, 128, 128, 0}},     {10, {255, 128, 0, 128}},  {11, {255, 0, 128, 0}},
        {12, {255, 0, 0, 0}},        {13, {255, 0, 128, 128}},  {14, {255, 128, 128, 128}},
        {15, {255, 64, 64, 64}},     {17, {0, 0, 0, 30}},       {18, {0, 0, 255, 60}},
        {19, {0, 128, 0, 90}},       {20, {255, 0, 0, 120}},    {21, {0, 255, 255, 150}},
        {22, {255, 255, 0, 180}},    {23, {0, 255, 0, 210}},    {24, {255, 0, 255, 240}},
        {25, {192, 192, 192, 255}},  {26, {128, 128, 128, 10}}, {236, {192, 160, 224, 255}},
        {255, {192, 160, 224, 255}},
    };
    MI_RGN_PaletteTable palette = {};
    for (const auto &e : entries)
        palette.astElement[e.index] = e.argb;
    return palette;
}

} // namespace

MI_S32 ST_OSD_Init(void)
{
    std::lock_guard<std::mutex> guard(osd_lock);
    // A second Init succeeds without calling the SDK again.
    if (osd_inited) return MI_SUCCESS;
    // The table is reset before the SDK call, so regions recorded earlier are forgotten even if
    // MI_RGN_Init fails.
    for (OSD_Handle &h : osd_handles)
        h = OSD_Handle{-1, {}, 0};
    const MI_RGN_PaletteTable palette = make_palette();
    // On failure the flag stays false, so a later Init tries again. Fonts are not mapped here;
    // that is _OSD_BitmapFile_Init.
    ST_CHECK(MI_RGN_Init(&palette));
    osd_inited = true;
    return MI_SUCCESS;
}

namespace
{

// Laid out set by set, OSD_FONT_SIZES entries to a set, in the order _OSD_GetBitmapFile indexes.
// The paths are relative to the working directory, and each glyph size is fixed here, not read
// from the file.
OSD_BitmapFile osd_fonts[OSD_FONT_SETS * OSD_FONT_SIZES] = {
    {"./ascii_8x16", -1, nullptr, {}, 8, 16},   {"./ascii_16x32", -1, nullptr, {}, 16, 32},
    {"./ascii_24x48", -1, nullptr, {}, 24, 48}, {"./ascii_32x64", -1, nullptr, {}, 32, 64},
    {"./hanzi_16x16", -1, nullptr, {}, 16, 16}, {"./hanzi_32x32", -1, nullptr, {}, 32, 32},
    {"./hanzi_48x48", -1, nullptr, {}, 48, 48}, {"./hanzi_64x64", -1, nullptr, {}, 64, 64},
};

// The entry of a created region, or null for a handle of 1024 or more and a free entry.
OSD_Handle *osd_entry(MI_RGN_HANDLE handle)
{
    if (handle >= MI_RGN_MAX_HANDLE || osd_handles[handle].handle < 0) return nullptr;
    return &osd_handles[handle];
}

// The entry of an I4 region whose canvas is held (between get and update), or null.
OSD_Handle *osd_i4_canvas(MI_RGN_HANDLE handle)
{
    OSD_Handle *h = osd_entry(handle);
    // Used by the I4 byte functions, which write whole canvas bytes without put_pixel's per-pixel
    // checks, so they require a held canvas up front.
    if (!h || h->pixel_format != E_MI_RGN_PIXEL_FORMAT_I4 || !h->canvas.virtAddr || !h->canvas.u32Width ||
        !h->canvas.u32Height)
        return nullptr;
    return h;
}

// One pixel of a held canvas; false off the canvas.
bool put_pixel(OSD_Handle *h, int64_t x, int64_t y, uint32_t colour)
{
    const MI_RGN_CanvasInfo &c = h->canvas;
    if (x < 0 || y < 0 || x >= int64_t(c.u32Width) || y >= int64_t(c.u32Height) || !c.virtAddr) return false;
    // ARGB1555: the stride is in bytes, so it is halved to index 16-bit pixels; the colour's low
    // 16 bits are written as they are.
    if (h->pixel_format == E_MI_RGN_PIXEL_FORMAT_ARGB1555) {
        reinterpret_cast<uint16_t *>(c.virtAddr)[size_t(y) * (c.u32Stride / 2) + size_t(x)] =
            uint16_t(colour);
    } else if (h->pixel_format == E_MI_RGN_PIXEL_FORMAT_I4) {
        // I4 holds two pixels a byte, even x in the low nibble and odd x in the high one, keeping
        // the other nibble; x = 5 is the high nibble of byte 2. Other formats write nothing yet
        // return true.
        uint8_t &b = c.virtAddr[size_t(y) * c.u32Stride + size_t(x) / 2];
        b = (x & 1) ? uint8_t((b & 0x0F) | (colour & 0xF) << 4) : uint8_t((b & 0xF0) | (colour & 0xF));
    }
    return true;
}

void draw_line(OSD_Handle *h, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t thickness,
               uint32_t colour)
{
    const uint32_t w = h->canvas.u32Width, ht = h->canvas.u32Height;
    // Ends are clamped to the canvas width and height, one past the last pixel, so pixels there
    // are dropped by put_pixel instead of wrapping.
    x0 = std::min(x0, w);
    x1 = std::min(x1, w);
    y0 = std::min(y0, ht);
    y1 = std::min(y1, ht);
    const uint32_t dx = x0 > x1 ? x0 - x1 : x1 - x0, dy = y0 > y1 ? y0 - y1 : y1 - y0;
    const uint32_t sx = std::min(x0, x1), sy = std::min(y0, y1);
    // Vertical: dy pixels from the upper end, the lower end itself excluded, thickened to the
    // right.
    if (dx == 0) {
        for (uint32_t t = 0; t < thickness; t++)
            for (uint32_t i = 0; i < dy; i++)
                put_pixel(h, int64_t(sx) + t, int64_t(sy) + i, colour);
        return;
    }
    // Horizontal: dx pixels from the left end, the right end excluded, thickened downward.
    if (dy == 0) {
        for (uint32_t t = 0; t < thickness; t++)
            for (uint32_t i = 0; i < dx; i++)
                put_pixel(h, int64_t(sx) + i, int64_t(sy) + t, colour);
        return;
    }
    // From the end with the smaller x, the row moving toward the other end's row.
    const uint32_t start_y = x0 < x1 ? y0 : y1, end_y = x0 < x1 ? y1 : y0;
    const int64_t step_y = end_y > start_y ? 1 : -1;
    // Sloped lines ignore thickness and draw dx pixels, one per column, with y moving at most one
    // row per column whenever err reaches 0. So (0,0) to (4,2) gives (0,0), (1,1), (2,1), (3,2).
    const double slope = double(dy) / double(dx);
    double err = -0.5;
    int64_t y = start_y;
    for (uint32_t i = 0; i < dx; i++) {
        put_pixel(h, int64_t(sx) + i, y, colour);
        err += slope;
        if (err >= 0) {
            y += step_y;
            err -= 1.0;
        }
    }
}

// A rectangle cut to the canvas; false when it starts off the canvas.
bool clip_rect(const OSD_Handle *h, OSD_Rect *r)
{
    const uint32_t w = h->canvas.u32Width, ht = h->canvas.u32Height;
    // The sums are taken in 64 bits so x + width cannot wrap: on a 100-wide canvas, x 90 and width
    // 20 become width 10. An x of 100 or more returns false, and callers draw nothing but report
    // success.
    if (r->x >= w || r->y >= ht) return false;
    if (r->x + uint64_t(r->width) > w) r->width = uint16_t(w - r->x);
    if (r->y + uint64_t(r->height) > ht) r->height = uint16_t(ht - r->y);
    return true;
}

// A border row of an I4 rectangle: `side` fill bytes at its left end, copied to its right end.
void _OSD_DrawBorderRowI4(uint8_t *row, uint32_t left, uint32_t bytes, uint32_t side, uint8_t fill)
{
    // side is capped at the row's width in bytes. The right side is the last side bytes of the
    // row, copied from the left side.
    side = std::min(side, bytes);
    memset(row + left, fill, side);
    memcpy(row + left + bytes - side, row + left, side);
}

// One glyph of a size's font, or false when the font is not mapped or the glyph lies outside its file.
bool osd_find(void *ctx, const uint8_t *c, bool pair, const uint8_t **bits, int *w, int *h)
{
    // ctx points at a text_target, whose first member, the font size, is read through an int
    // pointer.
    const int size = *static_cast<const int *>(ctx);
    const OSD_BitmapFile *f = _OSD_GetBitmapFile(pair ? OSD_FONT_HANZI : OSD_FONT_ASCII, size);
    // A font that is not mapped, or a one-byte code outside 20-7F, gives no glyph, so the
    // character takes no room.
    if (!f || !f->map || (!pair && !(c[0] >= 0x20 && c[0] <= 0x7F))) return false;
    const long off = pair ? DMF_HanziGlyphOffset(uint16_t(c[0] | c[1] << 8), f->glyph_height)
                          : DMF_AsciiGlyphOffset(c[0], f->glyph_width, f->glyph_height);
    // Rows are rounded up to whole bytes: a 24 x 48 ASCII glyph is 3 x 48 = 144 bytes, and 'A'
    // starts at 65 x 144 = 9360.
    const long bytes = long((f->glyph_width + 7) / 8) * f->glyph_height;
    if (off < 0 || off + bytes > long(f->stat.st_size)) return false;
    *bits = f->map + off;
    *w = f->glyph_width;
    *h = f->glyph_height;
    return true;
}

// Handed to DMF_LayoutText as ctx. size must stay first for osd_find; handle and colour serve
// osd_draw.
struct text_target {
    int size;
    MI_RGN_HANDLE handle;
    uint32_t colour;
};

void _OSD_DrawGlyph(MI_RGN_HANDLE handle, const uint8_t *bits, int64_t x, int64_t y, int w, int h,
                    uint32_t colour)
{
    // The handle is looked up for every glyph. Only set bits are drawn, so unlike DMF_DrawGlyph
    // the canvas shows through around the strokes.
    OSD_Handle *entry = osd_entry(handle);
    if (!entry) return;
    const int stride = (w + 7) / 8;
    for (int row = h - 1; row >= 0; row--)
        for (int col = 0; col < w; col++)
            if (bits[row * stride + col / 8] & (0x80 >> (col % 8)))
                put_pixel(entry, x + col, y + row, colour);
}

void osd_draw(void *ctx, const uint8_t *bits, int x, int y, int w, int h)
{
    const text_target *t = static_cast<const text_target *>(ctx);
    _OSD_DrawGlyph(t->handle, bits, x, y, w, h, t->colour);
}

// Box size of a converted text: every character counts as 8 x 16.
void _OSD_GetTextBoxSize(int count, int *width, int *height)
{
    const OSD_TextLayout &l = OSD_DefaultTextLayout;
    const int lines = count > 0 ? std::min((count + l.chars_per_line - 1) / l.chars_per_line, 16) : 0;
    const int first = std::min(count, int(l.chars_per_line));
    if (l.direction == 0) {
        *width = first * 8 + l.left_margin + (count - 1) * l.char_spacing + l.right_margin;
        *height = lines * 16 + l.top_margin + (lines - 1) * l.line_spacing + l.bottom_margin;
    } else {
        *height = first * 16 + l.top_margin + (count - 1) * l.char_spacing + l.bottom_margin;
        *width = lines * 8 + l.left_margin + (lines - 1) * l.line_spacing + l.right_margin;
    }
}

void _OSD_DrawTextToCanvas(MI_RGN_HANDLE handle, uint32_t x, uint32_t y, const char *text, uint32_t colour,
                           uint32_t font_size)
{
    // Zeroed, as the conversion writes no terminator and strnlen must stop after the codes.
    uint8_t buf[DMF_TEXT_BUF_SIZE] = {};
    int count = 0;
    // Text that fails to convert draws nothing.
    if (_OSD_TextToGb2312(text, &count, buf, sizeof(buf)) < 0) count = 0;
    int box_w, box_h;
    _OSD_GetTextBoxSize(count, &box_w, &box_h);
    // An out-of-range size is refused here, before any font lookup, though the text is already
    // converted.
    if (font_size >= OSD_FONT_SIZES) return;
    // The hanzi entry's glyph size sets the line height and column width even when its file is not
    // mapped, as that size comes from the font table.
    const OSD_BitmapFile *hanzi = _OSD_GetBitmapFile(OSD_FONT_HANZI, int(font_size));
    text_target target = {int(font_size), handle, colour};
    const DMF_GlyphSource source = {osd_find, osd_draw, &target, hanzi->glyph_width, hanzi->glyph_height};
    // Positions are capped before the conversion to int so they stay non-negative.
    DMF_LayoutText(&OSD_DefaultTextLayout, buf, strnlen(reinterpret_cast<char *>(buf), sizeof(buf)), count,
                   &source, int(std::min<uint32_t>(x, 0x7FFF0000)), int(std::min<uint32_t>(y, 0x7FFF0000)));
}

double radians(int degree)
{
    return degree / 180.0 * M_PI;
}

} // namespace

MI_S32 ST_OSD_Deinit(void)
{
    std::lock_guard<std::mutex> guard(osd_lock);
    if (!osd_inited) return MI_SUCCESS;
    // The flag is cleared first, so if MI_RGN_DeInit then fails, a second Deinit returns success
    // without calling it again.
    osd_inited = false;
    for (OSD_Handle &h : osd_handles)
        h = OSD_Handle{-1, {}, 0};
    _OSD_BitmapFile_Deinit();
    ST_CHECK(MI_RGN_DeInit());
    return MI_SUCCESS;
}

MI_S32 ST_OSD_Create(MI_RGN_HANDLE handle, const MI_RGN_Attr *attr)
{
    // 1 is this code's own refusal, not an SDK error word. Neither Create nor Destroy checks that
    // Init ran.
    if (handle >= MI_RGN_MAX_HANDLE) return 1;
    ST_CHECK(MI_RGN_Create(handle, attr));
    // Recorded only after the SDK created the region; the canvas stays empty until GetCanvas.
    osd_handles[handle] = OSD_Handle{MI_S32(handle), {}, attr->ePixelFmt};
    return MI_SUCCESS;
}

MI_S32 ST_OSD_Destroy(MI_RGN_HANDLE handle)
{
    if (handle >= MI_RGN_MAX_HANDLE) return 1;
    ST_CHECK(MI_RGN_Destroy(handle));
    // Freed only when the SDK destroyed the region; on failure the entry stays usable.
    osd_handles[handle] = OSD_Handle{-1, {}, 0};
    return MI_SUCCESS;
}

MI_S32 ST_OSD_GetCanvas(MI_RGN_HANDLE handle, MI_RGN_CanvasInfo **canvas)
{
    OSD_Handle *h = osd_entry(handle);
    if (!h || !canvas) return 1;
    const MI_S32 err = MI_RGN_GetCanvasInfo(handle, &h->canvas);
    // The pointer points into the table and stays valid until UpdateCanvas, Destroy or Deinit
    // clears the entry. On failure *canvas is left alone.
    if (err == MI_SUCCESS) *canvas = &h->canvas;
    return err;
}

MI_S32 ST_OSD_UpdateCanvas(MI_RGN_HANDLE handle)
{
    OSD_Handle *h = osd_entry(handle);
    if (!h) return 1;
    // Cleared before the SDK call, whatever it returns, so drawing stops until the next GetCanvas.
    h->canvas = MI_RGN_CanvasInfo{};
    return MI_RGN_UpdateCanvas(handle);
}

MI_S32 ST_OSD_ClearCanvas(MI_RGN_HANDLE handle)
{
    OSD_Handle *h = osd_entry(handle);
    if (!h) return 1;
    if (!h->canvas.virtAddr) return MI_SUCCESS;
    // The whole canvas including row padding: height x stride bytes.
    const size_t bytes = size_t(h->canvas.u32Height) * h->canvas.u32Stride;
    // ARGB1555 pixels each become 0x2323 and I4 pixels index 0; other formats are left as they
    // are.
    if (h->pixel_format == E_MI_RGN_PIXEL_FORMAT_ARGB1555)
        memset(h->canvas.virtAddr, 0x23, bytes);
    else if (h->pixel_format == E_MI_RGN_PIXEL_FORMAT_I4)
        memset(h->canvas.virtAddr, 0, bytes);
    return MI_SUCCESS;
}

MI_S32 ST_OSD_DrawPoint(MI_RGN_HANDLE handle, uint32_t x, uint32_t y, uint32_t colour)
{
    OSD_Handle *h = osd_entry(handle);
    if (!h) return 1;
    // 1 when the point is off the canvas or no canvas is held.
    return put_pixel(h, x, y, colour) ? MI_SUCCESS : 1;
}

MI_S32 ST_OSD_DrawLine(MI_RGN_HANDLE handle, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                       uint8_t thickness, uint32_t colour)
{
    OSD_Handle *h = osd_entry(handle);
    if (!h) return 1;
    draw_line(h, x0, y0, x1, y1, thickness, colour);
    return MI_SUCCESS;
}

MI_S32 ST_OSD_DrawRect(MI_RGN_HANDLE handle, OSD_Rect r, uint8_t thickness, uint32_t colour)
{
    OSD_Handle *h = osd_entry(handle);
    if (!h) return 1;
    if (!clip_rect(h, &r)) return MI_SUCCESS;
    // After clipping, x2 can equal the canvas width, where every pixel of the right side is
    // dropped. Top and bottom edges thicken downward and both sides to the right, each edge
    // excluding its far end.
    const uint32_t x2 = r.x + r.width, y2 = r.y + r.height;
    draw_line(h, r.x, r.y, x2, r.y, thickness, colour);
    draw_line(h, x2, r.y, x2, y2, thickness, colour);
    draw_line(h, r.x, y2, x2, y2, thickness, colour);
    draw_line(h, r.x, r.y, r.x, y2, thickness, colour);
    return MI_SUCCESS;
}

MI_S32 ST_OSD_FillRect(MI_RGN_HANDLE handle, OSD_Rect r, uint32_t colour)
{
    OSD_Handle *h = osd_entry(handle);
    if (!h) return 1;
    if (!clip_rect(h, &r)) return MI_SUCCESS;
    // One 1-pixel horizontal line per row, each covering x up to x + width - 1.
    for (uint32_t i = 0; i < r.height; i++)
        draw_line(h, r.x, r.y + i, r.x + r.width, r.y + i, 1, colour);
    return MI_SUCCESS;
}

MI_S32 ST_OSD_ClearRect(MI_RGN_HANDLE handle, OSD_Rect r)
{
    OSD_Handle *h = osd_i4_canvas(handle);
    if (!h) return 1;
    if (!clip_rect(h, &r)) return MI_SUCCESS;
    for (uint32_t i = 0; i < r.height; i++)
        memset(h->canvas.virtAddr + size_t(r.y + i) * h->canvas.u32Stride + r.x / 2, 0, r.width / 2);
    return MI_SUCCESS;
}

MI_S32 ST_OSD_DrawRectI4(MI_RGN_HANDLE handle, OSD_Rect r, uint8_t thickness, uint32_t colour)
{
    OSD_Handle *h = osd_i4_canvas(handle);
    if (!h) return 1;
    if (!clip_rect(h, &r) || thickness == 0) return MI_SUCCESS;
    // The colour index fills both nibbles, so each byte is two border pixels.
    const uint8_t fill = uint8_t((colour & 0xF) | (colour & 0xF) << 4);
    const uint32_t left = r.x / 2, bytes = r.width / 2;
    // Sides take at least one byte, so that a border of 1 still shows its sides.
    const uint32_t side = std::max<uint32_t>(1, thickness / 2u);
    // When the top and bottom bands would meet, every row is filled.
    const bool solid = r.height < 2u * thickness;
    for (uint32_t i = 0; i < r.height; i++) {
        uint8_t *row = h->canvas.virtAddr + size_t(r.y + i) * h->canvas.u32Stride;
        // The first and last thickness rows are full and the others get only the sides. Height 10
        // and thickness 2 fill rows 0, 1, 8 and 9, and the middle rows get one byte, two pixels,
        // at each end.
        if (solid || i < thickness || i + thickness >= r.height)
            memset(row + left, fill, bytes);
        else
            _OSD_DrawBorderRowI4(row, left, bytes, side, fill);
    }
    return MI_SUCCESS;
}

MI_S32 ST_OSD_DrawCircle(MI_RGN_HANDLE handle, uint32_t cx, uint32_t cy, uint32_t radius, int start_degree,
                         int end_degree, uint8_t thickness, uint32_t colour)
{
    OSD_Handle *h = osd_entry(handle);
    if (!h) return 1;
    // One pixel per whole degree from start to end inclusive, none if start is greater; d is
    // 64-bit, so the loop ends even when end_degree is INT_MAX. Each thickness step moves the ring
    // one pixel up and left, and a large radius leaves gaps between degrees.
    for (int i = 0; i < thickness; i++)
        for (int64_t d = start_degree; d <= end_degree; d++) {
            const double a = radians(int(d));
            // The offsets are truncated toward zero: radius 10 at 90 degrees gives (cx, cy + 10),
            // as the cosine there is a hair above 0.
            put_pixel(h, int64_t(cx) + int64_t(radius * cos(a)) - i,
                      int64_t(cy) + int64_t(radius * sin(a)) - i, colour);
        }
    return MI_SUCCESS;
}

MI_S32 ST_OSD_DrawSector(MI_RGN_HANDLE handle, uint32_t cx, uint32_t cy, uint32_t radius, int start_degree,
                         int end_degree, uint32_t colour)
{
    OSD_Handle *h = osd_entry(handle);
    if (!h) return 1;
    // One spoke from the centre to the rim per whole degree, drawn by draw_line, which clamps the
    // rim to the canvas; d is 64-bit for the same INT_MAX reason.
    for (int64_t d = start_degree; d <= end_degree; d++) {
        const double a = radians(int(d));
        const int64_t x = int64_t(cx) + int64_t(radius * cos(a)), y = int64_t(cy) + int64_t(radius * sin(a));
        if (x < 0 || y < 0 || x > UINT32_MAX || y > UINT32_MAX) continue; // the rim is off the canvas
        draw_line(h, cx, cy, uint32_t(x), uint32_t(y), 1, colour);
    }
    return MI_SUCCESS;
}

MI_S32 ST_OSD_DrawText(MI_RGN_HANDLE handle, uint32_t x, uint32_t y, const char *text, uint32_t colour,
                       uint32_t font_size)
{
    // Succeeds even when the size is out of range or nothing could be drawn. The region must
    // exist, and pixels only land while a canvas is held.
    if (!osd_entry(handle)) return 1;
    _OSD_DrawTextToCanvas(handle, x, y, text, colour, font_size);
    return MI_SUCCESS;
}

void _OSD_BitmapFile_Init(void)
{
    for (OSD_BitmapFile &f : osd_fonts) {
        // Already mapped files are skipped, so a second call maps only those that failed before.
        // Each failure is printed and the next file tried.
        if (f.map) continue;
        const int fd = open(f.path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            printf("%s %d, open %s fail\n", __func__, __LINE__, f.path);
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) < 0) {
            printf("%s %d, fstat %s fail\n", __func__, __LINE__, f.path);
            close(fd);
            continue;
        }
        // An empty file counts as a failure, and its descriptor is closed.
        void *map =
            st.st_size > 0 ? mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
        if (map == MAP_FAILED) {
            close(fd);
            continue;
        }
        // The descriptor stays open with the mapping until _OSD_BitmapFile_Deinit.
        f.fd = fd;
        f.map = static_cast<const uint8_t *>(map);
        f.stat = st;
        printf("%s %d, %s pBitMapAddr:%p, end:%p\n", __func__, __LINE__, f.path, map,
               static_cast<void *>(static_cast<uint8_t *>(map) + st.st_size));
    }
}

void _OSD_BitmapFile_Deinit(void)
{
    // Paths and glyph sizes stay, so _OSD_BitmapFile_Init can map the files again.
    for (OSD_BitmapFile &f : osd_fonts) {
        if (f.map) munmap(const_cast<uint8_t *>(f.map), size_t(f.stat.st_size));
        f.map = nullptr;
        if (f.fd >= 0) close(f.fd);
        f.fd = -1;
    }
}

OSD_BitmapFile *_OSD_GetBitmapFile(int set, int size)
{
    // Null for a set or size out of range.
    if (set < 0 || set >= OSD_FONT_SETS || size < 0 || size >= OSD_FONT_SIZES) return nullptr;
    return &osd_fonts[set * OSD_FONT_SIZES + size];
}

int _OSD_GetTextEncoding(const char *text)
{
    // This and the next two pass straight to the renderer's functions.
    return DMF_GetTextEncoding(text);
}

int _OSD_Utf8ToUcs2(const uint8_t *text, size_t avail, uint16_t *ucs)
{
    return DMF_Utf8ToUcs2(text, avail, ucs);
}

int _OSD_UcsToGb2312(uint16_t ucs)
{
    return DMF_UcsToGb2312(ucs);
}

int _OSD_TextToGb2312(const char *text, int *count, uint8_t *buffer, size_t size)
{
    // Classes 0, 1 and 3 go through the renderer's conversion, class 3 giving no characters. Class
    // 2, which includes any unmarked non-ASCII UTF-8, is copied as raw bytes.
    if (_OSD_GetTextEncoding(text) != DMF_TEXT_GB2312) return DMF_TextToGb2312(text, count, buffer, size);
    if (!count || !buffer || size < 2) return -1;
    const size_t len = strlen(text);
    // Up to size - 2 bytes, then a NUL; with 2048 bytes, 2046 are kept.
    const size_t copied = std::min(len, size - 2);
    memcpy(buffer, text, copied);
    buffer[copied] = 0;
    // Only what was copied can be drawn.
    *count = int(copied);
    // A two-byte character counts as two, so count can exceed the characters; DMF_LayoutText then
    // stops when the bytes run out.
    return 0;
}
