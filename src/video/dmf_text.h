// Text renderer: lays a text out in lines, draws every glyph opaquely (text colour on background) into a
// 32-bit picture of its own, and writes it as a headerless 16-bit raw file or into a caller's 16-bit array.
// ASCII comes from a built-in 8 x 16 font, GB2312 characters from one mapped hanzi font file.
//
// It also holds what the OSD text drawing shares with it: the UTF-8 scan, the text class, the character
// decoding, the code lookup, the glyph offsets and the layout walk over a converted text.
#pragma once

#include "video/st_rgn.h"

#include <cstddef>
#include <cstdint>

enum {
    DMF_TEXT_BUF_SIZE = 2048, // converted text, with room for its NUL
    DMF_MAX_LINES = 16,
};

// Text classes (DMF_GetTextEncoding).
enum { DMF_TEXT_UTF8 = 0, DMF_TEXT_UTF8_BOM = 1, DMF_TEXT_GB2312 = 2, DMF_TEXT_NONE = 3 };

// A picture: width and height multiples of 4; colours and pixels read as 0x00RRGGBB.
struct DMF_Image {
    int width;
    int height;
    uint32_t background;
    uint32_t text_colour;
    uint32_t *pixels; // width x height, row by row, owned by the image
};

// The caller's output: width and height in are the array's capacity in pixels (both must hold the
// picture), out the picture's; pixels is the caller's array.
struct DMF_ImageBuffer {
    int width;
    int height;
    uint16_t *pixels;
};

// Maps the hanzi font file (square glyphs, size a multiple of 8). 0, also when a font is mapped already
// (then nothing changes); -1 for a null path, a bad glyph size or a failure.
int DMF_LoadBitMapFile(int glyph_width, int glyph_height, const char *path);
int DMF_UnloadBitMapFile(void);
// Replaces the renderer's layout; -1 for null.
int DMF_SetTextLayout(const OSD_TextLayout *layout);

// Render a NUL-terminated text (UTF-8 behind a byte-order mark, or ASCII) and write it as X1R5G5B5
// little-endian rows, or into the caller's array as 1B5G5R5 (bit 15 set). 0 or -1; DMF_TextToBuffer
// answers -1 with the needed width and height filled in when the picture does not fit the capacity.
int DMF_TextToFile(const char *text, const char *path);
int DMF_TextToBuffer(const char *text, DMF_ImageBuffer *buffer);

// UTF-8 scan of len bytes: the count of continuation bytes; position + 1 of a byte that is no valid lead
// or that breaks a sequence; -1 at the first complete four-byte sequence.
int DMF_CheckUtf8(const uint8_t *text, size_t len);
// DMF_TEXT_NONE for null, DMF_TEXT_UTF8_BOM behind EF BB BF, DMF_TEXT_UTF8 when the scan gives less than 1
// (ASCII, or a four-byte sequence), else DMF_TEXT_GB2312.
int DMF_GetTextEncoding(const char *text);
// Byte length of the character a lead byte starts: 1 to 4, or -1.
int DMF_Utf8CharLen(uint8_t lead);
// Decodes one character of at most `avail` bytes into a 16-bit code (continuation bytes are not checked).
// Its byte length, or -1 for a four-byte character, a bad lead byte or a character cut by the end.
int DMF_Utf8ToUcs2(const uint8_t *text, size_t avail, uint16_t *ucs);
// The GB2312 code (lead byte low) of a code point, by a linear search of the character table; -1 if none.
int DMF_UcsToGb2312(uint16_t ucs);
// Converts a UTF-8 text (classes 0 and 1) into codes: one byte for codes up to 255, two bytes low first
// otherwise (FF FF for a character missing from the table). Stops at the last whole character that fits in
// size - 1 bytes. count: characters converted (0 for classes 2 and 3). 0, or -1 when a character cannot
// be decoded (count untouched).
int DMF_TextToGb2312(const char *text, int *count, uint8_t *buffer, size_t size);

// Byte offset of a glyph in a hanzi file ((lead - 0xA1) x 94 + (trail - 0xA1)) x height x height / 8,
// pair with the lead byte low; -1 when either byte is outside A1-FE.
long DMF_HanziGlyphOffset(uint16_t pair, int glyph_height);
long DMF_AsciiGlyphOffset(uint8_t byte, int glyph_width, int glyph_height);
// The picture size of `count` converted characters with the renderer's layout and hanzi glyph size; 0.
int DMF_GetTextBoxSize(int count, int *width, int *height, const uint8_t *text);

DMF_Image *DMF_CreateImage(int width, int height, uint32_t background, uint32_t text_colour);
void DMF_DestroyImage(DMF_Image *image);
void DMF_SetPixel(DMF_Image *image, int x, int y, uint32_t value);
void DMF_DrawGlyph(const uint8_t *bits, int x, int y, int glyph_width, int glyph_height, DMF_Image *image);
int DMF_SaveImageFile(const DMF_Image *image, const char *path);
int DMF_ImageToBuffer(const DMF_Image *image, uint16_t *pixels);

// The layout walk shared by both text drawers: where each glyph of a converted text goes.
struct DMF_GlyphSource {
    // The glyph of the character at `c` (a GB2312 pair when `pair`, else one byte); false: it draws nothing.
    bool (*find)(void *ctx, const uint8_t *c, bool pair, const uint8_t **bits, int *width, int *height);
    void (*draw)(void *ctx, const uint8_t *bits, int x, int y, int width, int height);
    void *ctx;
    int cell_width;  // column width in direction 1
    int cell_height; // line height in direction 0
};
// Walks `count` characters of the `len` bytes of a converted text in lines of the layout (at most 16):
// a byte A1-FE starts a pair, 20-7F is ASCII, FF FF is one missing character, any other byte one character;
// characters without a glyph draw nothing and take no room. Positions are offset by (x0, y0).
void DMF_LayoutText(const OSD_TextLayout *layout, const uint8_t *text, size_t len, int count,
                    const DMF_GlyphSource *source, int x0, int y0);
