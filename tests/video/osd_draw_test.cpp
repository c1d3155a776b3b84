// OSD layer against the host emulation: handles, the drawing primitives on real canvases, text layout and
// conversion, and the font files.
#include "osd_fixture.h"

#include "../e2e/process.h"
#include "video/dmf_text.h"

#include <fstream>
#include <functional>

namespace
{

const MI_U32 kI4 = E_MI_RGN_PIXEL_FORMAT_I4, kArgb = E_MI_RGN_PIXEL_FORMAT_ARGB1555;

class OsdDraw : public OsdFixture
{
};

// Each call must return 1 and leave the RGN journal empty. The handles cover three kinds: outside
// the table (1024 and -1), entries never created (1023 and 7), and region 3, which exists but
// whose canvas UpdateCanvas has given back.
TEST_F(OsdDraw, HandlesOutsideTheTableFreeEntriesAndReleasedCanvasesAreRefused)
{
    make_region(3, kI4, 16, 8);
    ASSERT_EQ(ST_OSD_UpdateCanvas(3), 0); // canvas released until the next get
    // A valid 16 x 8 I4 attribute, so the two create cases can only be refused because of their
    // handle.
    const MI_RGN_Attr attr = {0, kI4, 16, 8};
    const OSD_Rect r = {0, 0, 8, 4};
    // Each case pairs a name with a call, so one loop checks every return and names the failing
    // case in its message.
    struct {
        const char *name;
        std::function<MI_S32()> call;
    } cases[] = {
        {"create 1024", [&] { return ST_OSD_Create(1024, &attr); }},
        {"create -1", [&] { return ST_OSD_Create(MI_RGN_HANDLE(-1), &attr); }},
        {"destroy 1024", [] { return ST_OSD_Destroy(1024); }},
        {"point on a free entry", [] { return ST_OSD_DrawPoint(1023, 0, 0, 1); }},
        {"text on -1", [] { return ST_OSD_DrawText(MI_RGN_HANDLE(-1), 0, 0, "A", 1, 0); }},
        {"line on 1024", [] { return ST_OSD_DrawLine(1024, 0, 0, 4, 0, 1, 1); }},
        {"clear rect on a free entry", [&] { return ST_OSD_ClearRect(7, r); }},
        {"clear rect between update and get", [&] { return ST_OSD_ClearRect(3, r); }},
        {"I4 rect between update and get", [&] { return ST_OSD_DrawRectI4(3, r, 1, 2); }},
        {"point between update and get", [] { return ST_OSD_DrawPoint(3, 0, 0, 1); }},
    };
    // Drains the entries left by make_region and UpdateCanvas, so the emptiness check afterwards
    // sees only what the refused calls did.
    emu_journal_take();
    for (const auto &c : cases)
        EXPECT_EQ(c.call(), 1) << c.name;
    EXPECT_TRUE(emu_journal_take().empty()) << "nothing reached the RGN module";
}

// Init is idempotent, an injected RGN error word comes back from UpdateCanvas unchanged, and
// Deinit is idempotent. After Deinit, handle 1 is refused. The test ends with the layer
// initialised again.
TEST_F(OsdDraw, InitDeinitAndUpdateAnswerTheRgnModule)
{
    EXPECT_EQ(ST_OSD_Init(), 0) << "second init does nothing";
    make_region(1, kArgb, 8, 8);
    // MI_DEF_ERR packs the module and the error into one word. UpdateCanvas must return that word
    // as it is, not a translated code.
    const MI_S32 word = MI_DEF_ERR(E_MI_MODULE_ID_RGN, E_MI_ERR_BUSY);
    // Makes the emulated MI_RGN_UpdateCanvas answer with word instead of success.
    emu_inject_failure("MI_RGN_UpdateCanvas", 1, word);
    EXPECT_EQ(ST_OSD_UpdateCanvas(1), word);
    EXPECT_EQ(ST_OSD_Deinit(), 0);
    EXPECT_EQ(ST_OSD_Deinit(), 0) << "deinit when not initialised does nothing";
    EXPECT_EQ(ST_OSD_DrawPoint(1, 0, 0, 1), 1) << "deinit frees every entry";
    EXPECT_EQ(ST_OSD_Init(), 0);
}

// On an 8 x 8 I4 canvas each byte holds two pixels. Pixel x lives in byte x / 2, so x 4 and x 5
// share byte 2.
TEST_F(OsdDraw, PointsAndLines)
{
    make_region(1, kI4, 8, 8);
    EXPECT_EQ(ST_OSD_DrawPoint(1, 4, 0, 0x13), 0);
    EXPECT_EQ(ST_OSD_DrawPoint(1, 5, 0, 0x7), 0);
    EXPECT_EQ(canvas->virtAddr[2], 0x73) << "x 4 low nibble, x 5 high nibble, low four bits of the colour";
    // On an 8 x 8 canvas, 8 is the first coordinate past either edge, so these points are refused
    // with 1.
    EXPECT_EQ(ST_OSD_DrawPoint(1, 8, 0, 1), 1);
    EXPECT_EQ(ST_OSD_DrawPoint(1, 0, 8, 1), 1);
    // (10, 5) to (3, 5): the 10 is limited to 8, the end column is not drawn.
    EXPECT_EQ(ST_OSD_DrawLine(1, 10, 5, 3, 5, 1, 2), 0);
    // Row 0 keeps the two points at columns 4 and 5. Row 5 has the clipped line over columns 3 to
    // 7, five pixels.
    EXPECT_EQ(picture(kI4),
              "....##..\n........\n........\n........\n........\n...#####\n........\n........\n");
    // Clears the canvas so the second picture holds only the diagonal.
    ASSERT_EQ(ST_OSD_ClearCanvas(1), 0);
    // A diagonal whose ends run in opposite directions is drawn between its ends.
    EXPECT_EQ(ST_OSD_DrawLine(1, 0, 4, 4, 0, 1, 1), 0);
    // Worked trace from (0, 4) to (4, 0): pixels land at (0, 4), (1, 3), (2, 2) and (3, 1). Row 0
    // stays empty, so the (4, 0) end is not drawn.
    EXPECT_EQ(picture(kI4),
              "........\n...#....\n..#.....\n.#......\n#.......\n........\n........\n........\n");
}

// Worked counts for FillRect on 16 x 8. "Inside" gives 4 x 3 = 12. Starting at x 12, only 16 - 12
// = 4 columns fit over 2 rows, so 8. A width of 65535 on row 7 covers all 16 columns. A rect
// starting at the width, at the height or near 2^32 sets nothing, so x + width must not wrap back
// onto the canvas.
TEST_F(OsdDraw, RectanglesAreClippedAndNeverStartOffTheCanvas)
{
    struct {
        const char *name;
        OSD_Rect rect;
        unsigned set; // pixels set by FillRect on a 16 x 8 ARGB1555 canvas
    } cases[] = {
        {"inside", {2, 1, 4, 3}, 12},          {"reaching past the right edge", {12, 0, 10, 2}, 8},
        {"width 65535", {0, 7, 65535, 1}, 16}, {"x at the width", {16, 0, 4, 4}, 0},
        {"y at the height", {0, 8, 4, 4}, 0},  {"x far past the width", {0xFFFFFFF0u, 0, 65535, 65535}, 0},
    };
    // Both regions hold a canvas at once. pixel() reads through the fixture's single canvas
    // pointer, so both pointers are kept and canvas is switched before reading either.
    make_region(1, kArgb, 16, 8);
    make_region(2, kI4, 16, 8);
    MI_RGN_CanvasInfo *argb = nullptr, *i4 = nullptr;
    ASSERT_EQ(ST_OSD_GetCanvas(1, &argb), 0);
    ASSERT_EQ(ST_OSD_GetCanvas(2, &i4), 0);
    for (const auto &c : cases) {
        // make_region left canvas on the I4 region and the loop moves it, so it is set back to
        // ARGB before clearing and counting.
        canvas = argb;
        ASSERT_EQ(ST_OSD_ClearCanvas(1), 0);
        EXPECT_EQ(ST_OSD_FillRect(1, c.rect, 0x8001), 0) << c.name;
        // Counts exact 0x8001 values rather than nonzero ones, so only FillRect's pixels are
        // counted.
        unsigned n = 0;
        for (unsigned y = 0; y < 8; y++)
            for (unsigned x = 0; x < 16; x++)
                n += pixel(kArgb, x, y) == 0x8001;
        EXPECT_EQ(n, c.set) << c.name;
        // The outline and I4 calls are checked only for returning 0 on every rectangle, including
        // those lying wholly off the canvas.
        EXPECT_EQ(ST_OSD_DrawRect(1, c.rect, 255, 0x8001), 0) << c.name;
        canvas = i4;
        EXPECT_EQ(ST_OSD_DrawRectI4(2, c.rect, 255, 3), 0) << c.name;
        EXPECT_EQ(ST_OSD_ClearRect(2, c.rect), 0) << c.name;
    }
}

// In I4 a border side of thickness t covers t bytes, i.e. 2t pixels across, while the top and
// bottom take t rows. Case 1, {2, 1, 12, 5} at thickness 1, gives single rows 1 and 5 with "##"
// sides. A rect of height 3 cannot hold two borders of 2 rows, so it is filled. Thickness 0 draws
// nothing.
TEST_F(OsdDraw, I4BordersShowTheirSidesAndLowRectanglesAreFilled)
{
    struct {
        const char *name;
        OSD_Rect rect;
        uint8_t thickness;
        const char *picture;
    } cases[] = {
        {"border of 1: one byte a side",
         {2, 1, 12, 5},
         1,
         "................\n..############..\n..##........##..\n..##........##..\n..##........##..\n"
         "..############..\n................\n................\n"},
        {"border of 3: three rows, one byte a side",
         {0, 0, 16, 7},
         3,
         "################\n################\n################\n##............##\n################\n"
         "################\n################\n................\n"},
        {"lower than two borders: filled",
         {4, 2, 4, 3},
         2,
         "................\n................\n....####........\n....####........\n....####........\n"
         "................\n................\n................\n"},
        {"thickness 0 draws nothing", {0, 0, 16, 8}, 0, nullptr},
    };
    make_region(1, kI4, 16, 8);
    for (const auto &c : cases) {
        ASSERT_EQ(ST_OSD_ClearCanvas(1), 0);
        EXPECT_EQ(ST_OSD_DrawRectI4(1, c.rect, c.thickness, 2), 0) << c.name;
        // A null picture means the drawing must leave every pixel at 0.
        if (c.picture)
            EXPECT_EQ(picture(kI4), c.picture) << c.name;
        else
            EXPECT_EQ(set_pixels(kI4), 0u) << c.name;
        // ClearRect over the same rectangle must wipe everything DrawRectI4 set, which also shows
        // the border stayed inside the rectangle.
        EXPECT_EQ(ST_OSD_ClearRect(1, c.rect), 0);
        EXPECT_EQ(set_pixels(kI4), 0u) << c.name << ": cleared again";
    }
}

// Each call must return 0 even when points fall off the canvas, and only the on-canvas points are
// counted. Start 90 after end 0 draws nothing. -720 to 720 draws the same ring of 28 as a full
// turn would need. A sector centred at (1, 1) from 180 to 270 lies at negative coordinates and
// sets nothing.
TEST_F(OsdDraw, ArcsAndSectorsSkipPointsOffTheCanvas)
{
    make_region(1, kI4, 16, 16);
    struct {
        const char *name;
        std::function<MI_S32()> call;
        unsigned set;
    } cases[] = {
        // Only the first quadrant of a circle around the corner lies on the canvas.
        {"circle around the corner", [] { return ST_OSD_DrawCircle(1, 0, 0, 6, 0, 360, 1, 1); }, 13},
        {"thickness moves up and left", [] { return ST_OSD_DrawCircle(1, 0, 0, 6, 0, 90, 3, 1); }, 29},
        {"start after end", [] { return ST_OSD_DrawCircle(1, 8, 8, 4, 90, 0, 1, 1); }, 0},
        {"angles beyond a turn", [] { return ST_OSD_DrawCircle(1, 8, 8, 4, -720, 720, 1, 1); }, 28},
        {"sector with every rim off the canvas", [] { return ST_OSD_DrawSector(1, 1, 1, 8, 180, 270, 1); },
         0},
        {"sector inside", [] { return ST_OSD_DrawSector(1, 8, 8, 4, 0, 0, 1); }, 4},
    };
    // Each case starts from a cleared canvas, and a failure prints its picture.
    for (const auto &c : cases) {
        ASSERT_EQ(ST_OSD_ClearCanvas(1), 0);
        EXPECT_EQ(c.call(), 0) << c.name;
        EXPECT_EQ(set_pixels(kI4), c.set) << c.name << "\n" << picture(kI4);
    }
}

// Prefixes the UTF-8 byte order mark. Only text behind it is decoded as UTF-8; other text passes
// as ASCII or GB2312 bytes.
std::string bom(const std::string &s)
{
    return "\xEF\xBB\xBF" + s;
}

// For each text: the return code, the leading bytes written, and the character count. Worked case:
// mark plus E5 95 8A gives FF FF for the mark (no GB2312 code) and B0 A1 for U+554A, 2 characters.
// C0 80 decodes to a 0 byte, so mark, NUL and A give 4 bytes and 3 characters.
TEST_F(OsdDraw, TextConversionByClass)
{
    struct {
        const char *name;
        std::string text;
        int rc;
        std::string bytes;
        int count;
    } cases[] = {
        {"ASCII byte for byte", "AB", 0, "AB", 2},
        {"UTF-8 without a mark is taken as GB2312", "\xE5\x95\x8A", 0, "\xE5\x95\x8A", 3},
        {"behind a mark: the mark is missing, U+554A is B0A1", bom("\xE5\x95\x8A"), 0, "\xFF\xFF\xB0\xA1", 2},
        {"bare mark", bom(""), 0, "\xFF\xFF", 1},
        {"four-byte character fails", bom("A\xF0\x9F\x98\x80"), -1, "", 0},
        {"four-byte character without a mark fails", "\xF0\x9F\x98\x80", -1, "", 0},
        {"overlong NUL decodes to 0",
         bom("\xC0\x80"
             "A"),
         0,
         std::string("\xFF\xFF\x00"
                     "A",
                     4),
         3},
        {"surrogate is missing", bom("\xED\xA0\x80"), 0, "\xFF\xFF\xFF\xFF", 2},
        {"lone lead byte at the end fails", bom("A\xE5"), -1, "", 0},
        {"control bytes pass", "\x01\x1F", 0, "\x01\x1F", 2},
        {"empty", "", 0, "", 0},
    };
    for (const auto &c : cases) {
        // Zeroed so that untouched bytes read as 0.
        uint8_t buf[DMF_TEXT_BUF_SIZE] = {};
        int count = 0;
        EXPECT_EQ(_OSD_TextToGb2312(c.text.c_str(), &count, buf, sizeof(buf)), c.rc) << c.name;
        // After a failure neither the count nor the buffer is checked.
        if (c.rc < 0) continue;
        EXPECT_EQ(count, c.count) << c.name;
        // Only the expected prefix is compared. The explicit length keeps an embedded NUL from
        // ending the string early.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), c.bytes.size()), c.bytes) << c.name;
    }
    // A null text with no buffer fails, while a null text with a buffer succeeds and resets count
    // from 5 to 0.
    int count = 5;
    EXPECT_EQ(_OSD_TextToGb2312(nullptr, &count, nullptr, 0), -1);
    uint8_t buf[4];
    EXPECT_EQ(_OSD_TextToGb2312(nullptr, &count, buf, sizeof(buf)), 0);
    EXPECT_EQ(count, 0) << "no text: count 0";
}

// The buffer is DMF_TEXT_BUF_SIZE plus 16 guard bytes, all 0xEE, but only DMF_TEXT_BUF_SIZE is
// passed. The guard byte just past that size must survive, and ASCII input is cut at 2047
// characters however long it is.
TEST_F(OsdDraw, LongTextsStopAtTheLastWholeCharacterThatFits)
{
    struct {
        const char *name;
        std::string text;
        int count;
        size_t bytes;
    } cases[] = {
        {"2047 ASCII bytes", std::string(2047, 'a'), 2047, 2047},
        {"2048 ASCII bytes", std::string(2048, 'a'), 2047, 2047},
        {"5000 ASCII bytes", std::string(5000, 'a'), 2047, 2047},
        // 1 + 1022 hanzi of two bytes each fill 2046 bytes: the next one no longer fits with the NUL.
        {"hanzi behind a mark", bom([] {
             // 1666 copies of the 3-byte U+554A make 4998 bytes, far more than fit once converted.
             std::string s;
             for (int i = 0; i < 1666; i++)
                 s += "\xE5\x95\x8A";
             return s;
         }()),
         1 + 1022, 2046},
    };
    for (const auto &c : cases) {
        uint8_t buf[DMF_TEXT_BUF_SIZE + 16];
        memset(buf, 0xEE, sizeof(buf));
        int count = 0;
        EXPECT_EQ(_OSD_TextToGb2312(c.text.c_str(), &count, buf, DMF_TEXT_BUF_SIZE), 0) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
        EXPECT_EQ(buf[DMF_TEXT_BUF_SIZE], 0xEE) << c.name << ": nothing written past the buffer";
        EXPECT_EQ(buf[c.bytes], 0xEE == buf[c.bytes] ? 0xEE : 0) << c.name;
    }
    // Raw GB2312: at most 2046 bytes copied, and only those counted.
    uint8_t buf[DMF_TEXT_BUF_SIZE];
    int count = 0;
    // 5000 bytes of 0xB0 taken as raw GB2312. Count equals the bytes copied (2046), and a NUL
    // follows them at index 2046.
    const std::string gb(5000, '\xB0');
    EXPECT_EQ(_OSD_TextToGb2312(gb.c_str(), &count, buf, sizeof(buf)), 0);
    EXPECT_EQ(count, 2046);
    EXPECT_EQ(buf[2046], 0);
}

// Maps the font files after the fixture restarts the OSD layer, and unmaps them before the fixture
// deinitialises it.
class OsdText : public OsdFixture
{
  protected:
    void SetUp() override
    {
        OsdFixture::SetUp();
        map_fonts();
    }
    void TearDown() override
    {
        _OSD_BitmapFile_Deinit();
        OsdFixture::TearDown();
    }
    // Set pixels of the canvas inside a window.
    unsigned set_in(MI_U32 format, unsigned x0, unsigned y0, unsigned w, unsigned h) const
    {
        unsigned n = 0;
        for (unsigned y = y0; y < y0 + h && y < canvas->u32Height; y++)
            for (unsigned x = x0; x < x0 + w && x < canvas->u32Width; x++)
                n += pixel(format, x, y) != 0;
        return n;
    }
    // Rows are padded to whole bytes: (width + 7) / 8 bytes per row, times height. An 8 x 16 glyph
    // takes 16 bytes, hence offsets like 'H' * 16. A 16 x 32 glyph takes 64, hence 'A' * 64. The
    // font file must be mapped, since f is used unchecked.
    static unsigned glyph_bits(int set, int size, long offset)
    {
        const OSD_BitmapFile *f = _OSD_GetBitmapFile(set, size);
        const long bytes = long((f->glyph_width + 7) / 8) * f->glyph_height;
        unsigned n = 0;
        for (long i = 0; i < bytes; i++)
            n += unsigned(__builtin_popcount(f->map[offset + i]));
        return n;
    }
};

TEST_F(OsdText, GlyphsLandAtTheirLayoutPositions)
{
    make_region(1, kArgb, 640, 300);
    // Set 0 size 0 must be mapped, while set 2 and size 4 lie outside what is served.
    ASSERT_NE(_OSD_GetBitmapFile(0, 0)->map, nullptr);
    EXPECT_EQ(_OSD_GetBitmapFile(2, 0), nullptr);
    EXPECT_EQ(_OSD_GetBitmapFile(0, 4), nullptr);
    // 40 characters: 32 on the first line, 8 on the second (line height 16 + spacing 1).
    EXPECT_EQ(ST_OSD_DrawText(1, 10, 20, std::string(40, 'H').c_str(), 0xFFFF, 0), 0);
    const unsigned h = glyph_bits(0, 0, 'H' * 16);
    EXPECT_EQ(set_in(kArgb, 10 + 1, 20 + 1, 8, 16), h);
    EXPECT_EQ(set_in(kArgb, 10 + 1 + 31 * 9, 20 + 1, 8, 16), h) << "last of line 1";
    EXPECT_EQ(set_in(kArgb, 10 + 1 + 7 * 9, 20 + 18, 8, 16), h) << "last of line 2";
    EXPECT_EQ(set_pixels(kArgb), 40 * h);
    ASSERT_EQ(ST_OSD_ClearCanvas(1), 0);
    // ClearCanvas on ARGB1555 fills with 0x2323, not 0.
    EXPECT_EQ(pixel(kArgb, 0, 0), 0x2323u);
    // Size 1: glyphs of 16 x 32, a hanzi of 32 x 32 behind a mark.
    ASSERT_EQ(ST_OSD_DrawText(1, 0, 0, bom("A\xE5\x95\x8A").c_str(), 0x8000, 1), 0);
    // Because the cleared background is nonzero, only the exact text colour 0x8000 is counted.
    unsigned n = 0;
    for (unsigned y = 0; y < 300; y++)
        for (unsigned x = 0; x < 640; x++)
            n += pixel(kArgb, x, y) == 0x8000;
    // A 16 x 32 ASCII glyph takes 64 bytes. The hanzi offset is looked up with the B0 A1 bytes
    // given as 0xA1B0 and a size of 32.
    EXPECT_EQ(n, glyph_bits(0, 1, 'A' * 64) + glyph_bits(1, 1, DMF_HanziGlyphOffset(0xA1B0, 32)));
}

TEST_F(OsdText, LinesStopAtSixteenAndMissingCharactersKeepTheLine)
{
    // 320 wide fits 32 glyphs per line, and 300 high fits 16 lines of 17 pixels (272).
    make_region(1, kI4, 320, 300);
    // 600 characters: 16 lines of 32 (512).
    ASSERT_EQ(ST_OSD_DrawText(1, 0, 0, std::string(600, 'H').c_str(), 1, 0), 0);
    // 600 characters yield exactly 16 full lines, 16 * 32 = 512 glyphs; the remaining 88 are
    // dropped.
    EXPECT_EQ(set_pixels(kI4), 512 * glyph_bits(0, 0, 'H' * 16));
    ASSERT_EQ(ST_OSD_ClearCanvas(1), 0);
    // The mark and U+0E01 are missing (FF FF each): one character each, and the line's 32nd still draws.
    ASSERT_EQ(ST_OSD_DrawText(1, 0, 0, bom("\xE0\xB8\x81" + std::string(29, 'A') + "Z").c_str(), 1, 0), 0);
    EXPECT_EQ(set_in(kI4, 1 + 29 * 8 + 31, 1, 8, 16), glyph_bits(0, 0, 'Z' * 16));
    // The mark and U+0E01 took two of the line's 32 places, so Z is the 32nd and nothing wraps
    // onto a second line.
    EXPECT_EQ(set_in(kI4, 0, 17, 320, 40), 0u) << "no second line";
}

// DrawText returns 0 for every case, and draws tells whether anything at all reaches the 64 x 64
// canvas. A GB2312 lead at the end still lets the A before it draw, and size 3 draws where size 4
// does not.
TEST_F(OsdText, BadTextsDrawNothingOrOnlyWhatTheyHold)
{
    struct {
        const char *name;
        std::string text;
        uint32_t size;
        bool draws;
    } cases[] = {
        {"empty", "", 0, false},
        {"four-byte character", bom("AB\xF0\x9F\x98\x80"), 0, false},
        {"font size 4", "AB", 4, false},
        {"GB2312 lead with trail 0x20", "\xB0\x20", 0, false},
        {"GB2312 lead at the end", "A\xB0", 0, true},
        {"lone continuation bytes", "\x80\x80", 0, false},
        {"control bytes", "\x01\x02\x7F", 0, false},
        {"bare mark", bom(""), 0, false},
        {"5000 bytes of hanzi behind a mark", bom([] {
             std::string s;
             for (int i = 0; i < 1666; i++)
                 s += "\xE5\x95\x8A";
             return s;
         }()),
         3, true},
        {"2048 bytes of ASCII at size 3", std::string(2048, 'W'), 3, true},
    };
    make_region(1, kI4, 64, 64);
    for (const auto &c : cases) {
        ASSERT_EQ(ST_OSD_ClearCanvas(1), 0);
        EXPECT_EQ(ST_OSD_DrawText(1, 0, 0, c.text.c_str(), 1, c.size), 0) << c.name;
        EXPECT_EQ(set_pixels(kI4) > 0, c.draws) << c.name;
    }
    // A null text and a far off-canvas origin both return 0.
    EXPECT_EQ(ST_OSD_DrawText(1, 0, 0, nullptr, 1, 0), 0);
    EXPECT_EQ(ST_OSD_DrawText(1, 0xFFFFFFFFu, 0xFFFFFFFFu, "AB", 1, 0), 0) << "far off the canvas";
}

TEST_F(OsdText, FontFilesMissingEmptyOrShortDrawNothingOfWhatTheyLack)
{
    // Drops the fixture's real fonts so that only the files made here are opened.
    _OSD_BitmapFile_Deinit();
    const std::string dir = make_temp_dir("osd-fonts");
    // ascii_8x16 empty, hanzi_16x16 one page only; the rest missing.
    write_file(dir + "/ascii_8x16", "");
    // 4096 bytes of 0xFF: one page of the 16 x 16 hanzi font with every bit set.
    write_file(dir + "/hanzi_16x16", std::string(4096, '\xFF'));
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    // Fonts are opened relative to the working directory, so init runs inside the temporary
    // directory.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Flushing first keeps earlier buffered output out of the capture, and flushing afterwards
    // makes sure init's own lines reach it.
    fflush(stdout);
    testing::internal::CaptureStdout();
    _OSD_BitmapFile_Init();
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // Restores the working directory before any check that could end the test early.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_NE(out.find("open ./ascii_16x32 fail"), std::string::npos) << out;
    EXPECT_NE(out.find("./hanzi_16x16 pBitMapAddr:"), std::string::npos) << out;
    EXPECT_EQ(out.find("./ascii_8x16 pBitMapAddr:"), std::string::npos) << "an empty file is not mapped";
    make_region(1, kI4, 64, 32);
    // A1A1 lies in the page, FEFE far past it: only the first draws.
    ASSERT_EQ(ST_OSD_DrawText(1, 0, 0,
                              "\xFE\xFE"
                              "AB",
                              1, 0),
              0);
    // FE FE lies past the single page, and A and B have no glyphs since ascii_8x16 is empty, so
    // nothing is set.
    EXPECT_EQ(set_pixels(kI4), 0u);
    ASSERT_EQ(ST_OSD_DrawText(1, 0, 0, "\xA1\xA1", 1, 0), 0);
    // A1A1 reads from the all-ones page: 16 x 16 = 256 pixels.
    EXPECT_EQ(set_pixels(kI4), 256u);
    _OSD_BitmapFile_Deinit();
    rm_tree(dir);
}

} // namespace
