// Tables made at build time by tools/osd_fontgen: the renderer's built-in 8 x 16 font and the
// Unicode-to-GB2312 character table shared by the OSD and the renderer.
#pragma once

#include <cstdint>

enum { OSD_CHAR_TABLE_SIZE = 7573 };

// One character: its Unicode code point and its GB2312 code, lead byte in the low byte (written out low
// byte first, the two GB2312 bytes in text order). The first 128 entries map ASCII onto itself.
struct OSD_CharEntry {
    uint16_t unicode;
    uint16_t gb2312;
};

// 256 glyphs of 8 x 16 pixels in code page 437 order, one byte a row, most significant bit leftmost.
extern const uint8_t DMF_BuiltinFont8x16[4096];
extern const OSD_CharEntry OSD_CharTable[OSD_CHAR_TABLE_SIZE];
