// Build-time font generator: writes the eight OSD font files (ASCII in code page 437 order and the
// GB2312 grid) from unifont.hex, the renderer's built-in 8 x 16 font from Terminus, and the
// Unicode-to-GB2312 character table, as sources for the camera library.
//
// osd_fontgen UNIFONT_HEX TERMINUS_PCF FONT_DIR SOURCE_DIR
#include "core/program_usage.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

const int kGrid = 94; // cells a GB2312 row and rows of the grid
const unsigned kGb2312Chars = 7445;

// One glyph of unifont: 16 rows of 1 or 2 bytes.
struct hex_glyph {
    int width; // 8 or 16
    std::vector<uint8_t> rows;
};

int read_unifont(const char *path, std::map<uint32_t, hex_glyph> *out)
{
    std::ifstream in(path);
    if (!in) return -1;
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string hex = line.substr(colon + 1);
        if (hex.size() != 32 && hex.size() != 64) continue;
        hex_glyph g{hex.size() == 32 ? 8 : 16, {}};
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            g.rows.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
        (*out)[uint32_t(std::stoul(line.substr(0, colon), nullptr, 16))] = g;
    }
    return out->empty() ? -1 : 0;
}

// The code point of a byte sequence in the given glibc character set; 0 when it has none.
uint32_t to_unicode(iconv_t cd, const uint8_t *bytes, size_t len)
{
    char *in = reinterpret_cast<char *>(const_cast<uint8_t *>(bytes));
    uint32_t u = 0;
    char *out = reinterpret_cast<char *>(&u);
    size_t in_left = len, out_left = sizeof(u);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in, &in_left, &out, &out_left) == size_t(-1) || in_left || out_left) return 0;
    return u;
}

// The code point drawn for byte c of an ASCII font: printable ASCII, code page 437 above 0x7F,
// controls and DEL blank.
uint32_t ascii_code(iconv_t cp437, int c)
{
    if (c >= 0x20 && c <= 0x7E) return uint32_t(c);
    if (c < 0x80) return 0;
    const uint8_t b = uint8_t(c);
    return to_unicode(cp437, &b, 1);
}

// Pixel replication of a 1-bit glyph by k in both directions.
std::vector<uint8_t> scale(const std::vector<uint8_t> &g, int w, int h, int k)
{
    const int sw = w * k, sstride = (sw + 7) / 8, stride = (w + 7) / 8;
    std::vector<uint8_t> out(size_t(sstride) * h * k, 0);
    for (int y = 0; y < h * k; y++)
        for (int x = 0; x < sw; x++) {
            const int sx = x / k, sy = y / k;
            if (g[sy * stride + sx / 8] & (0x80 >> (sx % 8))) out[y * sstride + x / 8] |= 0x80 >> (x % 8);
        }
    return out;
}

int write_set(const std::string &dir, const char *prefix, int w, int h, const std::vector<uint8_t> &glyphs)
{
    const size_t glyph_bytes = size_t((w + 7) / 8) * h, count = glyphs.size() / glyph_bytes;
    for (int k = 1; k <= 4; k++) {
        std::ostringstream name;
        name << dir << "/" << prefix << "_" << w * k << "x" << h * k;
        std::ofstream out(name.str(), std::ios::binary | std::ios::trunc);
        for (size_t i = 0; i < count; i++) {
            const std::vector<uint8_t> g(glyphs.begin() + long(i * glyph_bytes),
                                         glyphs.begin() + long((i + 1) * glyph_bytes));
            const std::vector<uint8_t> s = scale(g, w, h, k);
            out.write(reinterpret_cast<const char *>(s.data()), long(s.size()));
        }
        if (!out) {
            fprintf(stderr, "osd_fontgen: cannot write %s\n", name.str().c_str());
            return -1;
        }
    }
    return 0;
}

// 256 glyphs of 8 x 16 from unifont; wide glyphs have no place in an 8-pixel cell and stay blank.
std::vector<uint8_t> ascii_glyphs(const std::map<uint32_t, hex_glyph> &font, iconv_t cp437)
{
    std::vector<uint8_t> out(256 * 16, 0);
    for (int c = 0; c < 256; c++) {
        auto it = font.find(ascii_code(cp437, c));
        if (ascii_code(cp437, c) && it != font.end() && it->second.width == 8)
            memcpy(&out[size_t(c) * 16], it->second.rows.data(), 16);
    }
    return out;
}

// The 94 x 94 grid of 16 x 16 glyphs from A1A1; 8-wide glyphs centred, cells without a character empty.
// Fills the character table entries of the grid as it goes.
std::vector<uint8_t> hanzi_glyphs(const std::map<uint32_t, hex_glyph> &font, iconv_t gb,
                                  std::vector<std::pair<uint32_t, uint32_t>> *table)
{
    std::vector<uint8_t> out(size_t(kGrid) * kGrid * 32, 0);
    for (int r = 0; r < kGrid; r++)
        for (int c = 0; c < kGrid; c++) {
            const uint8_t pair[2] = {uint8_t(0xA1 + r), uint8_t(0xA1 + c)};
            const uint32_t u = to_unicode(gb, pair, 2);
            if (!u) continue;
            table->push_back({u, uint32_t(pair[0] | pair[1] << 8)});
            auto it = font.find(u);
            if (it == font.end()) continue;
            uint8_t *g = &out[(size_t(r) * kGrid + c) * 32];
            for (int y = 0; y < 16; y++) {
                if (it->second.width == 16) {
                    g[y * 2] = it->second.rows[y * 2];
                    g[y * 2 + 1] = it->second.rows[y * 2 + 1];
                } else {
                    const unsigned row = unsigned(it->second.rows[y]) << 4;
                    g[y * 2] = uint8_t(row >> 8);
                    g[y * 2 + 1] = uint8_t(row);
                }
            }
        }
    return out;
}

// 256 glyphs of 8 x 16 from a Terminus bitmap font (FreeType reads the compressed PCF).
int terminus_glyphs(const char *path, iconv_t cp437, std::vector<uint8_t> *out)
{
    FT_Library lib;
    if (FT_Init_FreeType(&lib)) return -1;
    FT_Face face;
    int rc = -1;
    if (!FT_New_Face(lib, path, 0, &face)) {
        if (face->num_fixed_sizes > 0 && !FT_Select_Size(face, 0)) {
            const int ascent = int(face->size->metrics.ascender >> 6);
            out->assign(256 * 16, 0);
            rc = 0;
            for (int c = 0; c < 256 && rc == 0; c++) {
                const uint32_t u = ascii_code(cp437, c);
                if (!u || FT_Load_Char(face, u, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO)) continue;
                const FT_Bitmap &bm = face->glyph->bitmap;
                for (unsigned y = 0; y < bm.rows; y++) {
                    const int row = ascent - face->glyph->bitmap_top + int(y);
                    if (row < 0 || row >= 16) continue;
                    for (unsigned x = 0; x < bm.width; x++) {
                        const int col = face->glyph->bitmap_left + int(x);
                        if (col < 0 || col >= 8) continue;
                        if (bm.buffer[y * bm.pitch + x / 8] & (0x80 >> (x % 8)))
                            (*out)[size_t(c) * 16 + row] |= uint8_t(0x80 >> col);
                    }
                }
            }
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return rc;
}

int write_sources(const std::string &dir, const std::vector<uint8_t> &builtin,
                  const std::vector<std::pair<uint32_t, uint32_t>> &table)
{
    std::ofstream out(dir + "/osd_font_tables.cpp", std::ios::trunc);
    out << "// Generated by osd_fontgen at build time; do not edit.\n#include \"video/osd_font_tables.h\"\n\n"
           "const uint8_t DMF_BuiltinFont8x16[4096] = {";
    for (size_t i = 0; i < builtin.size(); i++)
        out << (i % 16 ? " " : "\n    ") << "0x" << std::hex << unsigned(builtin[i]) << ",";
    out << "\n};\n\nconst OSD_CharEntry OSD_CharTable[OSD_CHAR_TABLE_SIZE] = {";
    for (size_t i = 0; i < table.size(); i++)
        out << (i % 6 ? " " : "\n    ") << "{0x" << table[i].first << ", 0x" << table[i].second << "},";
    out << "\n};\n";
    return out ? 0 : -1;
}

} // namespace

int main(int argc, char **argv)
{
    const char usage[] = "usage: osd_fontgen UNIFONT_HEX TERMINUS_PCF FONT_DIR SOURCE_DIR\n";
    if (argc == 2 && program_usage(argc, argv, usage)) return 0;
    if (argc != 5) return program_refuse(usage, argc > 1 ? argv[argc - 1] : "(none)");
    for (int i = 1; i < 5; i++)
        if (argv[i][0] == '-') return program_refuse(usage, argv[i]);
    std::map<uint32_t, hex_glyph> font;
    if (read_unifont(argv[1], &font) < 0) {
        fprintf(stderr, "osd_fontgen: cannot read %s\n", argv[1]);
        return 1;
    }
    iconv_t cp437 = iconv_open("UTF-32LE", "IBM437"), gb = iconv_open("UTF-32LE", "GB2312");
    if (cp437 == iconv_t(-1) || gb == iconv_t(-1)) {
        fprintf(stderr, "osd_fontgen: iconv has no IBM437 or GB2312\n");
        return 1;
    }
    std::vector<std::pair<uint32_t, uint32_t>> table;
    for (uint32_t c = 0; c < 128; c++)
        table.push_back({c, c});
    const std::vector<uint8_t> ascii = ascii_glyphs(font, cp437);
    const std::vector<uint8_t> hanzi = hanzi_glyphs(font, gb, &table);
    std::vector<uint8_t> builtin;
    int rc = 0;
    if (table.size() != 128 + kGb2312Chars) {
        fprintf(stderr, "osd_fontgen: GB2312 gives %zu characters, not %u\n", table.size() - 128,
                kGb2312Chars);
        rc = 1;
    } else if (terminus_glyphs(argv[2], cp437, &builtin) < 0) {
        fprintf(stderr, "osd_fontgen: cannot read %s\n", argv[2]);
        rc = 1;
    } else if (write_set(argv[3], "ascii", 8, 16, ascii) < 0 ||
               write_set(argv[3], "hanzi", 16, 16, hanzi) < 0 || write_sources(argv[4], builtin, table) < 0) {
        rc = 1;
    }
    iconv_close(cp437);
    iconv_close(gb);
    return rc;
}
