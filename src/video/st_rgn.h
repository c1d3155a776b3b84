// On-screen-display layer over the chip's RGN module: the table of 1024 OSD handles and the 256-entry
// palette (16 OSD colours) given to the RGN module at start, creation and destruction of regions, drawing
// straight into a region's canvas (points, lines, rectangles, arcs, sectors, text), the eight bitmap font
// files used for text, and the conversion of texts to the GB2312 codes that index them.
//
// Results: 0 success; 1 for a handle of 1024 or more, a free entry, or a canvas that is not held; the RGN
// error of a failing RGN call. Per region: ST_OSD_Create, then for every redraw ST_OSD_GetCanvas, drawing,
// ST_OSD_UpdateCanvas; ST_OSD_Destroy. Drawing takes no lock: callers that draw from several threads
// serialise themselves.
#pragma once

#include "chip/mi_rgn.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// The rectangle argument of the rectangle operations.
struct OSD_Rect {
    uint32_t x;
    uint32_t y;
    uint16_t width;
    uint16_t height;
};

// One font file: headerless 1-bit glyphs, rows of (width + 7) / 8 bytes, most significant bit leftmost.
struct OSD_BitmapFile {
    char path[64]; // relative to the working directory
    int fd;        // -1 while not open
    const uint8_t *map;
    struct stat stat; // its size is the length of the mapping
    int glyph_width;
    int glyph_height;
};

// Text layout: characters a line, colours (used by the renderer only), margins, direction (0 lines left
// to right stacked downwards, 1 columns top to bottom stacked rightwards) and spacings, in pixels.
struct OSD_TextLayout {
    int32_t chars_per_line;
    int32_t background;
    int32_t foreground;
    int32_t left_margin;
    int32_t right_margin;
    int32_t top_margin;
    int32_t bottom_margin;
    int32_t direction;
    int32_t char_spacing;
    int32_t line_spacing;
};
// The layout the OSD draws with and the renderer starts with.
extern const OSD_TextLayout OSD_DefaultTextLayout;

enum { OSD_FONT_SETS = 2, OSD_FONT_SIZES = 4 };
enum { OSD_FONT_ASCII = 0, OSD_FONT_HANZI = 1 };

// Once per process: marks every handle free and hands the palette to the RGN module. 0 or the RGN error.
MI_S32 ST_OSD_Init(void);
// When initialised: frees every entry, unmaps the font files, ends the RGN module. 0 or the RGN error.
MI_S32 ST_OSD_Deinit(void);
// The entry takes the handle and the attribute's pixel format when MI_RGN_Create succeeds.
MI_S32 ST_OSD_Create(MI_RGN_HANDLE handle, const MI_RGN_Attr *attr);
MI_S32 ST_OSD_Destroy(MI_RGN_HANDLE handle);
// Receives the canvas into the entry and hands out a pointer to it (valid until the next update).
MI_S32 ST_OSD_GetCanvas(MI_RGN_HANDLE handle, MI_RGN_CanvasInfo **canvas);
// Forgets the canvas and hands it back to the RGN module; the RGN result.
MI_S32 ST_OSD_UpdateCanvas(MI_RGN_HANDLE handle);
// Every pixel 0x2323 (ARGB1555) or index 0 (I4).
MI_S32 ST_OSD_ClearCanvas(MI_RGN_HANDLE handle);
// Colours are the pixel value: ARGB1555, or a palette index of which the low four bits count (I4).
MI_S32 ST_OSD_DrawPoint(MI_RGN_HANDLE handle, uint32_t x, uint32_t y, uint32_t colour);
MI_S32 ST_OSD_DrawLine(MI_RGN_HANDLE handle, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                       uint8_t thickness, uint32_t colour);
MI_S32 ST_OSD_DrawRect(MI_RGN_HANDLE handle, OSD_Rect rect, uint8_t thickness, uint32_t colour);
MI_S32 ST_OSD_FillRect(MI_RGN_HANDLE handle, OSD_Rect rect, uint32_t colour);
// I4 canvases only, on bytes (two pixels): clear a rectangle to index 0, or draw a border of `thickness`
// rows and at least one byte a side, leaving the inside (a rectangle lower than two borders is filled).
MI_S32 ST_OSD_ClearRect(MI_RGN_HANDLE handle, OSD_Rect rect);
MI_S32 ST_OSD_DrawRectI4(MI_RGN_HANDLE handle, OSD_Rect rect, uint8_t thickness, uint32_t colour);
// Whole degrees from start to end inclusive; points off the canvas are skipped.
MI_S32 ST_OSD_DrawCircle(MI_RGN_HANDLE handle, uint32_t cx, uint32_t cy, uint32_t radius, int start_degree,
                         int end_degree, uint8_t thickness, uint32_t colour);
MI_S32 ST_OSD_DrawSector(MI_RGN_HANDLE handle, uint32_t cx, uint32_t cy, uint32_t radius, int start_degree,
                         int end_degree, uint32_t colour);
// Text in the fonts of size 0 to 3 (8 x 16 ASCII and 16 x 16 hanzi, times 1 to 4), set bits only.
MI_S32 ST_OSD_DrawText(MI_RGN_HANDLE handle, uint32_t x, uint32_t y, const char *text, uint32_t colour,
                       uint32_t font_size);

// Font files, opened from the working directory.
void _OSD_BitmapFile_Init(void);
void _OSD_BitmapFile_Deinit(void);
OSD_BitmapFile *_OSD_GetBitmapFile(int set, int size);

// Text conversion (see dmf_text.h): a text without a byte-order mark that is not plain ASCII is taken as
// GB2312 already and copied (at most size - 2 bytes, count its byte length).
int _OSD_GetTextEncoding(const char *text);
int _OSD_Utf8ToUcs2(const uint8_t *text, size_t avail, uint16_t *ucs);
int _OSD_UcsToGb2312(uint16_t ucs);
int _OSD_TextToGb2312(const char *text, int *count, uint8_t *buffer, size_t size);
