/*
 * Renders a NUL-terminated text into a picture. DMF_TextToGb2312 turns UTF-8 into one-byte ASCII
 * codes and two-byte GB2312 codes through the character table. DMF_GetTextBoxSize sizes the
 * picture from the layout and glyph size, and DMF_LayoutText walks the codes, calling dmf_find for
 * each glyph and dmf_draw to paint it opaquely. The picture is then packed into 16-bit pixels for
 * a raw file or the caller's array, and freed. Every call shares two file-level values: the one
 * mapped hanzi font (DMF_LoadBitMapFile, DMF_UnloadBitMapFile) and the layout (DMF_SetTextLayout);
 * the scan, decoding, lookup, offset and layout functions also serve the OSD drawing.
 */
#include "video/dmf_text.h"

#include "video/osd_font_tables.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// Starts unmapped (fd -1, no map) with 16 x 16 glyphs. The box and cell sizes use this glyph size,
// so until a font is loaded, pairs take 16-pixel room yet draw nothing.
OSD_BitmapFile dmf_font = {"", -1, nullptr, {}, 16, 16};
// The renderer's own copy of the layout. DMF_SetTextLayout overwrites it and the next render uses
// it, while the OSD drawing reads OSD_DefaultTextLayout directly.
OSD_TextLayout dmf_layout = OSD_DefaultTextLayout;

// Byte range A1-FE, used for a GB2312 lead byte and, in DMF_HanziGlyphOffset, for the trail byte
// too.
bool is_lead(uint8_t b)
{
    return b >= 0xA1 && b <= 0xFE;
}
// Printable ASCII 20-7F; only these bytes are looked up in the built-in font.
bool is_ascii(uint8_t b)
{
    return b >= 0x20 && b <= 0x7F;
}

// Byte length of the character at p in a converted text.
size_t char_bytes(const uint8_t *p, size_t left)
{
    // A pair is a byte A1-FE followed by a nonzero byte, or FF FF, the marker DMF_TextToGb2312
    // writes for a character missing from the table. So B0 A1 gives 2, 41 gives 1, and a lead byte
    // as the last byte gives 1.
    if (left >= 2 && ((is_lead(p[0]) && p[1]) || (p[0] == 0xFF && p[1] == 0xFF))) return 2;
    return 1;
}

// Lines of a converted text: ceil(count / per line), at most 16.
int line_count(const OSD_TextLayout *l, int count)
{
    // Zero characters or a non-positive line length give 0 lines and keep the division from being
    // by zero. With 32 characters a line, 70 characters give (70 + 31) / 32 = 3 lines, and 600
    // give 19, cut to 16.
    if (count <= 0 || l->chars_per_line <= 0) return 0;
    return std::min((count + l->chars_per_line - 1) / l->chars_per_line, int(DMF_MAX_LINES));
}

// The renderer's glyphs: the built-in font for ASCII, the mapped hanzi file for pairs (in bounds only).
bool dmf_find(void *, const uint8_t *c, bool pair, const uint8_t **bits, int *w, int *h)
{
    // One byte: only 20-7F, at 16 bytes a glyph, so 'A' (0x41) starts at 16 x 65 = 1040 and the
    // highest offset stays inside the 4096-byte table. FF FF also lands here, as FF is no lead
    // byte, and finds nothing.
    if (!pair) {
        if (!is_ascii(c[0])) return false;
        *bits = DMF_BuiltinFont8x16 + DMF_AsciiGlyphOffset(c[0], 8, 16);
        *w = 8;
        *h = 16;
        return true;
    }
    // A pair needs the mapped hanzi file; without it the pair draws nothing.
    if (dmf_font.fd < 0 || !dmf_font.map) return false;
    // The pair is packed lead byte low, the order DMF_HanziGlyphOffset unpacks.
    const long off = DMF_HanziGlyphOffset(uint16_t(c[0] | c[1] << 8), dmf_font.glyph_height);
    const long bytes = long(dmf_font.glyph_height) * dmf_font.glyph_height / 8;
    // The whole glyph must lie in the file: with 16 x 16 glyphs (32 bytes), B0 A1 is at (15 x 94 +
    // 0) x 32 = 45120 and needs a file of at least 45152 bytes.
    if (off < 0 || off + bytes > long(dmf_font.stat.st_size)) return false;
    *bits = dmf_font.map + off;
    *w = dmf_font.glyph_width;
    *h = dmf_font.glyph_height;
    return true;
}

// ctx is the picture that render put into the glyph source.
void dmf_draw(void *ctx, const uint8_t *bits, int x, int y, int w, int h)
{
    DMF_DrawGlyph(bits, x, y, w, h, static_cast<DMF_Image *>(ctx));
}

// The picture of a text, or null (nothing kept).
DMF_Image *render(const char *text)
{
    // Zeroed, because DMF_TextToGb2312 writes no terminator and strnlen below must find where the
    // codes end.
    uint8_t buf[DMF_TEXT_BUF_SIZE] = {};
    int count = 0;
    // A text that cannot be decoded renders as zero characters instead of failing; GB2312-class
    // text already yields a count of 0.
    if (DMF_TextToGb2312(text, &count, buf, sizeof(buf)) < 0) count = 0;
    int w = 0, h = 0;
    // With no characters the box is the margins less one character spacing in width and one line
    // spacing in height. A width or height that is not positive makes DMF_CreateImage return null,
    // and the text call then fails.
    DMF_GetTextBoxSize(count, &w, &h, buf);
    DMF_Image *image =
        DMF_CreateImage(w, h, uint32_t(dmf_layout.background), uint32_t(dmf_layout.foreground));
    if (!image) return nullptr;
    // The hanzi glyph size is the line height and column width of the walk, the same size
    // DMF_GetTextBoxSize used.
    const DMF_GlyphSource source = {dmf_find, dmf_draw, image, dmf_font.glyph_width, dmf_font.glyph_height};
    // The walk gets the bytes up to the first NUL and the character count of the conversion, and
    // starts at the picture's corner (0, 0).
    DMF_LayoutText(&dmf_layout, buf, strnlen(reinterpret_cast<char *>(buf), sizeof(buf)), count, &source, 0,
                   0);
    return image;
}

// 5 bits of a channel at bit `shift` of a 0x00RRGGBB pixel.
uint16_t five(uint32_t pixel, int shift)
{
    // With shift 19, 11 and 3, this takes the top five bits of red, green and blue: 0x00808080
    // gives 16 for each, 0x00FFFFFF gives 31.
    return uint16_t((pixel >> shift) & 0x1F);
}

} // namespace

// The layout the renderer starts with and the OSD text drawing always uses; DMF_SetTextLayout
// never changes it.
const OSD_TextLayout OSD_DefaultTextLayout = {32, 0x2323, 0x00FFFFFF, 1, 1, 1, 1, 0, 1, 1};

int DMF_LoadBitMapFile(int glyph_width, int glyph_height, const char *path)
{
    // A second load while a font is mapped changes nothing, even with another path or size; unload
    // first to switch fonts.
    if (dmf_font.fd >= 0 && dmf_font.map) return 0;
    // The glyph offsets assume square glyphs of whole bytes.
    if (!path || glyph_width != glyph_height || glyph_width <= 0 || glyph_width % 8 || glyph_width > 256)
        return -1;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("%s %d, open %s fail\n", __func__, __LINE__, path);
        return -1;
    }
    struct stat st;
    // An empty file is refused, as mmap cannot map zero bytes and no glyph could lie in it.
    if (fstat(fd, &st) < 0 || st.st_size <= 0) {
        close(fd);
        return -1;
    }
    // The descriptor stays open alongside the private read-only mapping until
    // DMF_UnloadBitMapFile.
    void *map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        return -1;
    }
    // Nothing is stored until every step has succeeded, so a failed load leaves the font unmapped
    // and the earlier glyph size in place.
    snprintf(dmf_font.path, sizeof(dmf_font.path), "%s", path);
    dmf_font.fd = fd;
    dmf_font.map = static_cast<const uint8_t *>(map);
    dmf_font.stat = st;
    dmf_font.glyph_width = glyph_width;
    dmf_font.glyph_height = glyph_height;
    return 0;
}

int DMF_UnloadBitMapFile(void)
{
    if (dmf_font.fd < 0) return 0;
    // Load sets descriptor and mapping together, so both are released here. The glyph size stays,
    // so box sizes keep using it after the unload.
    if (dmf_font.map) {
        munmap(const_cast<uint8_t *>(dmf_font.map), size_t(dmf_font.stat.st_size));
        dmf_font.map = nullptr;
        close(dmf_font.fd);
        dmf_font.fd = -1;
    }
    return 0;
}

int DMF_SetTextLayout(const OSD_TextLayout *layout)
{
    if (!layout) return -1;
    // Copied by value; the caller's struct is not kept. Its values are not checked: a line length
    // of 0 or less makes every text zero lines.
    dmf_layout = *layout;
    return 0;
}

int DMF_TextToFile(const char *text, const char *path)
{
    if (!text || !path) return -1;
    DMF_Image *image = render(text);
    if (!image) return -1;
    // Layout, conversion and drawing all happen in render; the picture is freed whether or not the
    // save succeeds.
    const int rc = DMF_SaveImageFile(image, path);
    DMF_DestroyImage(image);
    return rc < 0 ? -1 : 0;
}

int DMF_TextToBuffer(const char *text, DMF_ImageBuffer *buffer)
{
    if (!text || !buffer || !buffer->pixels) return -1;
    DMF_Image *image = render(text);
    if (!image) return -1;
    // The check uses the picture's size after rounding up to multiples of 4, so a 37-pixel-wide
    // text needs a capacity of 40.
    const bool fits = image->width <= buffer->width && image->height <= buffer->height;
    // The needed size is reported even on -1, so the caller can grow the array and call again.
    buffer->width = image->width;
    buffer->height = image->height;
    // Rows are packed at the picture's width, not the capacity's, so the array holds width x
    // height pixels from its start.
    const int rc = fits ? DMF_ImageToBuffer(image, buffer->pixels) : -1;
    DMF_DestroyImage(image);
    return rc < 0 ? -1 : 0;
}

// Walks each lead byte and its continuation bytes. "A" then E4 B8 AD gives 2; a lone 80 gives 1;
// E4 B8 41 stops at 41 and gives 3; E4 B8 at the end gives 3, one past the length. Leads C0-C1
// pass and F5-FF fail.
int DMF_CheckUtf8(const uint8_t *text, size_t len)
{
    int continuation = 0;
    size_t i = 0;
    while (i < len) {
        const uint8_t lead = text[i];
        int need;
        if (lead < 0x80)
            need = 0;
        else if (lead >= 0xC0 && lead <= 0xDF)
            need = 1;
        else if (lead >= 0xE0 && lead <= 0xEF)
            need = 2;
        else if (lead >= 0xF0 && lead <= 0xF4)
            need = 3;
        else
            return int(std::min<size_t>(i + 1, 0x7FFFFFFF));
        i++;
        while (need && i < len && text[i] >= 0x80 && text[i] <= 0xBF) {
            need--;
            continuation++;
            i++;
        }
        if (need) return int(std::min<size_t>(i + 1, 0x7FFFFFFF));
        // A four-byte sequence ends the scan with -1 as soon as its bytes are checked, so nothing
        // after it is scanned.
        if (lead >= 0xF0) return -1;
    }
    return continuation;
}

int DMF_GetTextEncoding(const char *text)
{
    if (!text) return DMF_TEXT_NONE;
    const uint8_t *t = reinterpret_cast<const uint8_t *>(text);
    const size_t len = strlen(text);
    if (len >= 3 && t[0] == 0xEF && t[1] == 0xBB && t[2] == 0xBF) return DMF_TEXT_UTF8_BOM;
    // The mark is checked first, so a marked text is class 1 whatever follows. Otherwise only pure
    // ASCII (0) or a four-byte sequence (-1) gives class 0. Any other multi-byte UTF-8 and any
    // invalid byte give at least 1, and so class 2.
    return DMF_CheckUtf8(t, len) < 1 ? DMF_TEXT_UTF8 : DMF_TEXT_GB2312;
}

int DMF_Utf8CharLen(uint8_t lead)
{
    if (lead < 0x80) return 1;
    if (lead >= 0xC0 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    // F5-F7 count as 4 here though the scan rejects them; continuation bytes 80-BF and F8-FF give
    // -1.
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    return -1;
}

int DMF_Utf8ToUcs2(const uint8_t *text, size_t avail, uint16_t *ucs)
{
    const int len = avail ? DMF_Utf8CharLen(text[0]) : -1;
    // Four-byte characters lie above U+FFFF and do not fit the 16-bit result, so they are refused.
    if (len < 0 || len == 4 || size_t(len) > avail) return -1;
    const unsigned b0 = text[0];
    if (len == 1)
        *ucs = uint16_t(b0);
    else if (len == 2)
        *ucs = uint16_t(((b0 << 6) & 0x7FF) | (text[1] & 0x3F));
    else
        *ucs = uint16_t((b0 << 12) | ((unsigned(text[1]) << 6) & 0xFFF) | (text[2] & 0x3F));
    return len;
}

int DMF_UcsToGb2312(uint16_t ucs)
{
    // First match wins; each miss costs a scan of all OSD_CHAR_TABLE_SIZE entries.
    for (const OSD_CharEntry &e : OSD_CharTable)
        if (e.unicode == ucs) return e.gb2312;
    return -1;
}

int DMF_TextToGb2312(const char *text, int *count, uint8_t *buffer, size_t size)
{
    // A null text passes this check: its class is DMF_TEXT_NONE, handled next.
    if (!count || !buffer || !size) return -1;
    const int cls = DMF_GetTextEncoding(text);
    // Classes 2 and 3 succeed with no characters and leave the buffer as it was.
    if (cls != DMF_TEXT_UTF8 && cls != DMF_TEXT_UTF8_BOM) {
        *count = 0;
        return 0;
    }
    const uint8_t *t = reinterpret_cast<const uint8_t *>(text);
    const size_t len = strlen(text);
    size_t in = 0, out = 0;
    int n = 0;
    // Decoding starts at byte 0, so a byte-order mark is decoded as U+FEFF and converted like any
    // other character.
    while (in < len) {
        uint16_t ucs;
        const int step = DMF_Utf8ToUcs2(t + in, len - in, &ucs);
        // A bad character fails the whole text, with the codes before it already in the buffer.
        if (step < 0) return -1;
        const int code = DMF_UcsToGb2312(ucs);
        // Codes up to FF take one byte. -1 (no entry) takes two and is stored as FF FF by the two
        // casts. Any larger code is stored low byte first, so 0xD0D6 becomes D6 D0.
        const size_t bytes = code >= 0 && code <= 0xFF ? 1 : 2;
        // With 2048 bytes, a pair at out 2046 needs 2048 > 2047 and stops the conversion; count
        // then covers only the stored characters.
        if (out + bytes > size - 1) break; // the last whole character that fits, and a NUL
        buffer[out++] = uint8_t(code);
        if (bytes == 2) buffer[out++] = uint8_t(unsigned(code) >> 8);
        in += size_t(step);
        n++;
    }
    *count = n;
    // No NUL is written; callers pass a zeroed buffer, so the byte after the last code is already
    // 0.
    return 0;
}

long DMF_HanziGlyphOffset(uint16_t pair, int glyph_height)
{
    const uint8_t lead = uint8_t(pair), trail = uint8_t(pair >> 8);
    if (!is_lead(lead) || !is_lead(trail) || glyph_height <= 0) return -1;
    // Cells run 94 to a lead byte. With 16 x 16 glyphs, A1 A1 is at 0 and A1 A2 at 32, and lead B0
    // moves 15 x 94 cells on.
    return (long(lead - 0xA1) * 94 + (trail - 0xA1)) * (long(glyph_height) * glyph_height / 8);
}

long DMF_AsciiGlyphOffset(uint8_t byte, int glyph_width, int glyph_height)
{
    // Whole-byte rows times height, with no range check on the byte: 'A' is 65 x 16 x 1 = 1040 in
    // an 8 x 16 font and 65 x 32 x 2 = 4160 in a 16 x 32 one. Callers limit the byte and check the
    // file size.
    return long(glyph_height) * (glyph_width / 8) * byte;
}

int DMF_GetTextBoxSize(int count, int *width, int *height, const uint8_t *text)
{
    if (!width || !height) return -1;
    const OSD_TextLayout &l = dmf_layout;
    const int lines = line_count(&l, count);
    // In direction 0, only the first line's characters set the width, while spacing counts all
    // count characters.
    const int first = std::min(count, int(l.chars_per_line));
    // Direction 1 stacks characters down a column and lines across; every character counts as one
    // hanzi glyph tall.
    if (l.direction == 0) {
        int w = 0;
        // In direction 0, pairs add the hanzi width, ASCII adds 8, and other bytes (FF FF,
        // controls) add nothing. "A", one pair and "B" with 16-pixel hanzi and margins and spacing
        // of 1 give 32 + 1 + 2 + 1 = 36 wide and 16 + 1 + 0 + 1 = 18 high; DMF_CreateImage rounds
        // that to 36 x 20.
        for (int j = 0, pos = 0; text && j < first && pos < DMF_TEXT_BUF_SIZE; j++) {
            const size_t step = char_bytes(text + pos, size_t(DMF_TEXT_BUF_SIZE - pos));
            if (step == 2 && is_lead(text[pos]))
                w += dmf_font.glyph_width;
            else if (is_ascii(text[pos]))
                w += 8;
            pos += int(step);
        }
        *width = w + l.left_margin + (count - 1) * l.char_spacing + l.right_margin;
        *height =
            lines * dmf_font.glyph_height + l.top_margin + (lines - 1) * l.line_spacing + l.bottom_margin;
    } else {
        *height =
            first * dmf_font.glyph_height + l.top_margin + (count - 1) * l.char_spacing + l.bottom_margin;
        *width = lines * dmf_font.glyph_width + l.left_margin + (lines - 1) * l.line_spacing + l.right_margin;
    }
    return 0;
}

DMF_Image *DMF_CreateImage(int width, int height, uint32_t background, uint32_t text_colour)
{
    // Each side may be up to 65536 pixels; rounding cannot pass that, as 65536 is already a
    // multiple of 4.
    if (width <= 0 || height <= 0 || width > 0x10000 || height > 0x10000) return nullptr;
    DMF_Image *image = static_cast<DMF_Image *>(calloc(1, sizeof(DMF_Image)));
    if (!image) return nullptr;
    // Rounded up to the next multiple of 4: 37 x 18 becomes 40 x 20, and the extra pixels keep the
    // background.
    image->width = (width + 3) & ~3;
    image->height = (height + 3) & ~3;
    image->background = background;
    image->text_colour = text_colour;
    image->pixels =
        static_cast<uint32_t *>(calloc(size_t(image->width) * size_t(image->height), sizeof(uint32_t)));
    if (!image->pixels) {
        free(image);
        return nullptr;
    }
    // Margins and unused cells show the background, as the glyph cells do.
    std::fill(image->pixels, image->pixels + size_t(image->width) * size_t(image->height), background);
    return image;
}

void DMF_DestroyImage(DMF_Image *image)
{
    if (!image) return;
    free(image->pixels);
    free(image);
}

void DMF_SetPixel(DMF_Image *image, int x, int y, uint32_t value)
{
    // Off-picture pixels are dropped one by one, so glyphs clip at the picture's edge.
    if (!image || !image->pixels || x < 0 || y < 0 || x >= image->width || y >= image->height) return;
    image->pixels[size_t(y) * size_t(image->width) + size_t(x)] = value;
}

void DMF_DrawGlyph(const uint8_t *bits, int x, int y, int glyph_width, int glyph_height, DMF_Image *image)
{
    if (!bits || !image || !image->pixels) return;
    // Rows of whole bytes, most significant bit leftmost. Every cell pixel is written, so a glyph
    // replaces what was under it with text or background colour.
    const int stride = (glyph_width + 7) / 8;
    for (int row = glyph_height - 1; row >= 0; row--)
        for (int col = 0; col < glyph_width; col++) {
            const bool set = bits[row * stride + col / 8] & (0x80 >> (col % 8));
            DMF_SetPixel(image, x + col, y + row, set ? image->text_colour : image->background);
        }
}

int DMF_SaveImageFile(const DMF_Image *image, const char *path)
{
    if (!image || !image->pixels || !path) return -1;
    // An existing file is truncated. The output has no header, just height rows of width pixels.
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    std::vector<uint8_t> row(size_t(image->width) * 2);
    int rc = 0;
    for (int y = 0; y < image->height && rc == 0; y++) {
        for (int x = 0; x < image->width; x++) {
            const uint32_t p = image->pixels[size_t(y) * size_t(image->width) + size_t(x)];
            // Red goes in bits 10-14, green 5-9, blue 0-4, with bit 15 clear, stored low byte
            // first: 0x00FF8000 gives 31 << 10 | 16 << 5 = 7E00, written 00 7E.
            const uint16_t v = uint16_t(five(p, 19) << 10 | five(p, 11) << 5 | five(p, 3));
            row[size_t(x) * 2] = uint8_t(v);
            row[size_t(x) * 2 + 1] = uint8_t(v >> 8);
        }
        // A short write stops at this row and returns -1; the file keeps the rows already written.
        if (write(fd, row.data(), row.size()) != ssize_t(row.size())) rc = -1;
    }
    close(fd);
    return rc;
}

int DMF_ImageToBuffer(const DMF_Image *image, uint16_t *pixels)
{
    if (!image || !image->pixels || !pixels) return -1;
    const size_t n = size_t(image->width) * size_t(image->height);
    for (size_t i = 0; i < n; i++) {
        const uint32_t p = image->pixels[i];
        // Channels swap compared with the file: blue in bits 10-14, red in 0-4, bit 15 set.
        // 0x00FF8000 gives 8000 | 16 << 5 | 31 = 821F.
        pixels[i] = uint16_t(0x8000 | five(p, 3) << 10 | five(p, 11) << 5 | five(p, 19));
    }
    return 0;
}

void DMF_LayoutText(const OSD_TextLayout *layout, const uint8_t *text, size_t len, int count,
                    const DMF_GlyphSource *source, int x0, int y0)
{
    const OSD_TextLayout &l = *layout;
    const int lines = line_count(&l, count);
    size_t pos = 0;
    // Lines stop at 16, so characters beyond 16 full lines are dropped. pos carries over, so each
    // line continues where the previous one ended.
    for (int i = 0, left = count; i < lines; i++, left -= l.chars_per_line) {
        const int chars = std::min(left, int(l.chars_per_line));
        int advance = 0; // widths (direction 0) or heights (direction 1) of the earlier glyphs
        // pos < len ends the walk early when the codes run out before count does.
        for (int j = 0; j < chars && pos < len; j++) {
            const size_t step = char_bytes(text + pos, len - pos);
            const uint8_t *bits;
            int w, h;
            // A pair goes to the hanzi font only when its first byte is A1-FE; FF FF and other
            // bytes go to find as one byte. When find fails, pos still moves on but advance does
            // not, so the character takes no room.
            if (source->find(source->ctx, text + pos, step == 2 && is_lead(text[pos]), &bits, &w, &h)) {
                int x, y;
                if (l.direction == 0) {
                    // Across a line, x grows by the earlier glyph widths plus line_spacing per
                    // earlier character, and each line starts cell_height + line_spacing lower.
                    // With left margin 1, spacing 1 and two 8-wide glyphs before it, the third
                    // glyph is at x = 1 + 16 + 2 = 19.
                    x = x0 + l.left_margin + advance + l.line_spacing * j;
                    y = y0 + l.top_margin + i * (source->cell_height + l.line_spacing);
                    advance += w;
                } else {
                    // Direction 1 mirrors this: columns are cell_width + line_spacing apart, and
                    // glyphs stack by their heights.
                    x = x0 + l.left_margin + i * (source->cell_width + l.line_spacing);
                    y = y0 + l.top_margin + advance + l.line_spacing * j;
                    advance += h;
                }
                source->draw(source->ctx, bits, x, y, w, h);
            }
            pos += step;
        }
    }
}
