// Text renderer: picture sizes, the two pixel forms, the hanzi font record and the caller's buffer.
#include "../e2e/process.h"
#include "video/dmf_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// The glyph test reads this same file to work out the pixels it expects.
const std::string kHanziFont = OSD_FONT_DIR "/hanzi_16x16";

// Joins byte pairs little-endian: bytes 0x84, 0x00 give 0x0084. A trailing odd byte is dropped.
std::vector<uint16_t> pixels_of(const std::string &bytes)
{
    std::vector<uint16_t> v(bytes.size() / 2);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = uint16_t(uint8_t(bytes[i * 2]) | uint8_t(bytes[i * 2 + 1]) << 8);
    return v;
}

class DmfText : public ::testing::Test
{
  protected:
    std::string dir;
    void SetUp() override
    {
        // The loaded font and the text layout belong to the whole renderer, so both are reset
        // before each test.
        dir = make_temp_dir("dmf");
        DMF_UnloadBitMapFile();
        DMF_SetTextLayout(&OSD_DefaultTextLayout);
    }
    void TearDown() override
    {
        DMF_UnloadBitMapFile();
        rm_tree(dir);
    }
};

TEST_F(DmfText, PictureSizeAndPixelForms)
{
    struct {
        const char *name;
        std::string text;
        size_t bytes; // raw file
        size_t white; // text pixels
    } cases[] = {
        {"AB: 19 x 18 rounded to 20 x 20", "AB", 800, 0},
        {"UTF-8 without a mark renders no character", "\xE5\x95\x8A", 32, 0},
        {"empty", "", 32, 0},
    };
    for (const auto &c : cases) {
        const std::string path = dir + "/out.raw";
        ASSERT_EQ(DMF_TextToFile(c.text.c_str(), path.c_str()), 0) << c.name;
        const std::vector<uint16_t> raw = pixels_of(read_file(path));
        // 800 bytes are 20 x 20 pixels of 2 bytes. Even empty text gives 32 bytes, which is 16
        // pixels.
        EXPECT_EQ(raw.size() * 2, c.bytes) << c.name;
        ASSERT_FALSE(raw.empty());
        EXPECT_EQ(raw[0], 0x0084) << c.name << ": background 0x2323";
        // The 64 x 64 buffer is larger than any case; DMF_TextToBuffer writes the rendered size
        // back into out.
        std::vector<uint16_t> buf(64 * 64);
        DMF_ImageBuffer out = {64, 64, buf.data()};
        ASSERT_EQ(DMF_TextToBuffer(c.text.c_str(), &out), 0) << c.name;
        EXPECT_EQ(size_t(out.width * out.height * 2), c.bytes) << c.name;
        EXPECT_EQ(buf[0], 0x9080) << c.name;
        size_t white_raw = 0, white_buf = 0, other = 0;
        // buf is read over the same pixel count as the file, so the buffer form is packed at the
        // rendered width and not at 64.
        for (size_t i = 0; i < raw.size(); i++) {
            white_raw += raw[i] == 0x7FFF;
            white_buf += buf[i] == 0xFFFF;
            // The file form holds only its two values: 0x0084 for background and 0x7FFF for text.
            other += raw[i] != 0x7FFF && raw[i] != 0x0084;
        }
        EXPECT_EQ(white_raw, white_buf) << c.name;
        EXPECT_EQ(other, 0u) << c.name;
        if (c.text == "AB") {
            EXPECT_GT(white_raw, 20u);
        }
    }
}

TEST_F(DmfText, HanziGlyphsComeFromTheLoadedFontOnly)
{
    const std::string text = "\xEF\xBB\xBF\xE5\x95\x8A"; // the mark (missing) and U+554A (B0A1)
    std::vector<uint16_t> buf(64 * 64);
    DMF_ImageBuffer out = {64, 64, buf.data()};
    // No font is loaded yet, so a hanzi renders as background only.
    ASSERT_EQ(DMF_TextToBuffer(text.c_str(), &out), 0);
    for (int i = 0; i < out.width * out.height; i++)
        ASSERT_EQ(buf[size_t(i)], 0x9080) << "no font: background only";
    ASSERT_EQ(DMF_LoadBitMapFile(16, 16, kHanziFont.c_str()), 0);
    // A second load, even with a path that does not exist, returns 0 and keeps the first font.
    EXPECT_EQ(DMF_LoadBitMapFile(16, 16, "/nonexistent"), 0) << "a font is loaded: kept";
    out = {64, 64, buf.data()};
    ASSERT_EQ(DMF_TextToBuffer(text.c_str(), &out), 0);
    // The glyph sits after the missing mark: x = left margin + line spacing x 1, y = top margin.
    const std::string font = read_file(kHanziFont);
    // Each glyph row is 2 bytes with the left pixel in the high bit. Pixel (x, y) is bit 0x80 >>
    // (x % 8) of byte off + 2y + x / 8; for x = 9, y = 3 that is byte off + 7, mask 0x40.
    const long off = DMF_HanziGlyphOffset(0xA1B0, 16);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            const bool set = uint8_t(font[size_t(off + y * 2 + x / 8)]) & (0x80 >> (x % 8));
            // In the buffer the glyph sits at column 2 + x and row 1 + y, with rows out.width
            // pixels apart.
            ASSERT_EQ(buf[size_t((1 + y) * out.width + 2 + x)], set ? 0xFFFF : 0x9080) << x << "," << y;
        }
}

TEST_F(DmfText, FontRecordRefusesWhatItCannotIndex)
{
    const std::string short_font = dir + "/short";
    // Every bit of this short font is set, so any read from it would draw white pixels; an
    // all-background result proves nothing was read.
    write_file(short_font, std::string(4096, '\xFF'));
    write_file(dir + "/empty", "");
    struct {
        const char *name;
        int w, h;
        std::string path;
        int rc;
    } cases[] = {
        {"null path", 16, 16, "", -1},
        {"not square", 16, 32, kHanziFont, -1},
        {"not whole bytes", 12, 12, kHanziFont, -1},
        {"missing", 16, 16, dir + "/none", -1},
        {"empty", 16, 16, dir + "/empty", -1},
        {"one page", 16, 16, short_font, 0},
    };
    // An empty path in the table stands for a null pointer.
    for (const auto &c : cases)
        EXPECT_EQ(DMF_LoadBitMapFile(c.w, c.h, c.path.empty() ? nullptr : c.path.c_str()), c.rc) << c.name;
    // U+9F44 is F7FE, the last cell, far past the page: nothing is read there.
    std::vector<uint16_t> buf(64 * 64);
    DMF_ImageBuffer out = {64, 64, buf.data()};
    ASSERT_EQ(DMF_TextToBuffer("\xEF\xBB\xBF\xE9\xBD\x84", &out), 0);
    for (int i = 0; i < out.width * out.height; i++)
        ASSERT_EQ(buf[size_t(i)], 0x9080);
}

TEST_F(DmfText, CallersGetErrorsNotOverflows)
{
    std::vector<uint16_t> buf(16 * 16);
    DMF_ImageBuffer small = {16, 16, buf.data()};
    // A call that fails still writes the size it needed, 20 x 20, back into small.
    EXPECT_EQ(DMF_TextToBuffer("AB", &small), -1) << "20 x 20 does not fit 16 x 16";
    EXPECT_EQ(small.width, 20);
    EXPECT_EQ(small.height, 20);
    EXPECT_EQ(DMF_TextToBuffer(nullptr, &small), -1);
    EXPECT_EQ(DMF_TextToBuffer("AB", nullptr), -1);
    EXPECT_EQ(DMF_TextToFile("AB", nullptr), -1);
    EXPECT_EQ(DMF_TextToFile("AB", (dir + "/no/such/folder").c_str()), -1);
    EXPECT_EQ(DMF_SetTextLayout(nullptr), -1);
    // Long texts: 5000 bytes behind a mark converts what fits and renders 16 lines at most.
    std::string text = "\xEF\xBB\xBF";
    // 1666 three-byte characters make 4998 bytes after the 3-byte mark; only success is checked.
    for (int i = 0; i < 1666; i++)
        text += "\xE5\x95\x8A";
    EXPECT_EQ(DMF_TextToFile(text.c_str(), (dir + "/long.raw").c_str()), 0);

    DMF_Image *image = DMF_CreateImage(5, 3, 1, 2);
    ASSERT_NE(image, nullptr);
    // Width 5 and height 3 come back as 8 and 4, as AB's 19 x 18 became 20 x 20: up to the next
    // multiple of 4 here.
    EXPECT_EQ(image->width, 8);
    EXPECT_EQ(image->height, 4);
    // x = 8 (equal to the width) and x = -1 are ignored; (7, 3), the last of the 32 pixels, is
    // set.
    DMF_SetPixel(image, 8, 0, 9);
    DMF_SetPixel(image, -1, 0, 9);
    DMF_SetPixel(image, 7, 3, 9);
    int nines = 0;
    for (int i = 0; i < 32; i++)
        nines += image->pixels[i] == 9;
    EXPECT_EQ(nines, 1) << "x = width changes nothing";
    DMF_DestroyImage(image);
    // A zero or negative size gives no image.
    EXPECT_EQ(DMF_CreateImage(0, 4, 0, 0), nullptr);
    EXPECT_EQ(DMF_CreateImage(4, -4, 0, 0), nullptr);
}

} // namespace
