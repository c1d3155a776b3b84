// Drawn text read back by real peers: regions dumped to PNG and rendered raw pictures, thresholded with
// ffmpeg and read by tesseract; the font files compared with unifont by an independent script.
#include "osd_fixture.h"

#include "../e2e/process.h"
#include "video/dmf_text.h"

namespace
{

const char kText[] = "GIMBAL CAMERA OSD";

// Black text on white, the picture 48 pixels high (tesseract reads 1-pixel spacings best there); the first
// line tesseract reads.
std::string ocr(const std::string &input_args, const std::string &dir)
{
    const std::string png = dir + "/ocr.png";
    shell_output("ffmpeg -v error -y " + input_args + " -vf \"format=gray,lut=y='if(gt(val,180),0,255)'," +
                 "scale=-2:48:flags=bicubic" + ",pad=iw+40:ih+40:20:20:white\" " + png);
    // One thread: by default tesseract starts one per core for each small picture, which on a busy machine
    // takes it many times longer than reading it alone.
    std::string text = shell_output("OMP_THREAD_LIMIT=1 tesseract " + png + " stdout --psm 7 2>/dev/null");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\f' || text.back() == ' '))
        text.pop_back();
    return text;
}

class OsdPeers : public OsdFixture
{
  protected:
    std::string dir;
    void SetUp() override
    {
        OsdFixture::SetUp();
        map_fonts();
        dir = make_temp_dir("osd-ocr");
    }
    void TearDown() override
    {
        rm_tree(dir);
        _OSD_BitmapFile_Deinit();
        OsdFixture::TearDown();
    }
};

TEST_F(OsdPeers, TesseractReadsDrawnTextAtEverySizeAndFormat)
{
    struct {
        const char *name;
        MI_U32 format;
        uint32_t colour;
    } formats[] = {{"ARGB1555", E_MI_RGN_PIXEL_FORMAT_ARGB1555, 0xFFFF}, {"I4", E_MI_RGN_PIXEL_FORMAT_I4, 7}};
    MI_RGN_HANDLE handle = 1;
    for (const auto &f : formats)
        for (uint32_t size = 0; size <= 2; size++, handle++) {
            make_region(handle, f.format, 18 * 8 * (size + 1) + 40, 16 * (size + 1) + 8);
            ASSERT_EQ(ST_OSD_ClearCanvas(handle), 0);
            ASSERT_EQ(ST_OSD_DrawText(handle, 4, 2, kText, f.colour, size), 0);
            ASSERT_EQ(ST_OSD_UpdateCanvas(handle), 0);
            const std::string png = dir + "/region.png";
            ASSERT_EQ(emu_rgn_dump(handle, png.c_str()), 0);
            EXPECT_EQ(ocr("-i " + png, dir), kText) << f.name << " size " << size;
        }
    EXPECT_EQ(emu_rgn_dump(999, (dir + "/none.png").c_str()), -1);
}

TEST_F(OsdPeers, TesseractReadsTheRendererPictureInBothPixelForms)
{
    const std::string raw = dir + "/text.raw";
    ASSERT_EQ(DMF_TextToFile(kText, raw.c_str()), 0);
    // 17 characters: 136 + 1 + 16 + 1 = 154 -> 156 wide, 16 + 2 = 18 -> 20 high.
    EXPECT_EQ(read_file(raw).size(), 156u * 20 * 2);
    EXPECT_EQ(ocr("-f rawvideo -pix_fmt rgb555le -s 156x20 -i " + raw, dir), kText);
    std::vector<uint16_t> pixels(156 * 20);
    DMF_ImageBuffer buffer = {156, 20, pixels.data()};
    ASSERT_EQ(DMF_TextToBuffer(kText, &buffer), 0);
    write_file(dir + "/buffer.raw",
               std::string(reinterpret_cast<const char *>(pixels.data()), pixels.size() * 2));
    EXPECT_EQ(ocr("-f rawvideo -pix_fmt bgr555le -s 156x20 -i " + dir + "/buffer.raw", dir), kText);
}

TEST(OsdFonts, GeneratedFilesMatchUnifontThroughAnIndependentCodec)
{
    const std::string out =
        shell_output("python3 " CAMERA_SOURCE_DIR "/tests/video/check_osd_fonts.py " OSD_FONT_DIR " 2>&1");
    EXPECT_NE(out.find("font check: 0 failures"), std::string::npos) << out;
}

} // namespace
