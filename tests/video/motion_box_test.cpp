// Motion boxes: blocks of a motion map to boxes, their drawing into a row's region, the VDF loop, the row
// stops that reset the box state, and the DIVP dump with the boxes burned into real frames.
#include "codec_fixture.h"

#include "../e2e/process.h"
#include "chip/mi_divp.h"
#include "video/st_common.h"
#include "video/st_rgn.h"
#include "video/st_vpe.h"
#include "video/tavo_codec_md.h"

#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A map of w x h cells with `hits` cells of 21 at the start of the block at (row, column).
std::vector<uint8_t> motion_map(unsigned w, unsigned h, unsigned row = 0, unsigned column = 0,
                                unsigned hits = 5)
{
    std::vector<uint8_t> m(size_t(w) * h, 20);
    for (unsigned i = 0; i < hits; i++)
        m[size_t(row + i / 4) * w + column + i % 4] = 21;
    return m;
}

TEST(MotionBoxes, BlocksOfMoreThanFourHitsBecomeEvenBoxes)
{
    struct {
        const char *name;
        std::vector<uint8_t> map;
        unsigned w, h, pic_w, pic_h;
        std::vector<CODEC_MdBox> boxes;
    } cases[] = {
        {"five hits top left", motion_map(16, 8), 16, 8, 1920, 1080, {{0, 0, 480, 270}}},
        {"four hits", motion_map(16, 8, 0, 0, 4), 16, 8, 1920, 1080, {}},
        {"odd sizes made even", motion_map(16, 8, 2, 4), 16, 8, 100, 30, {{24, 6, 24, 6}}},
        {"no cells", {}, 0, 0, 1920, 1080, {}},
        // 15 x 7: the last block column holds three cells, the last block row one; only cells inside count.
        {"partial blocks", motion_map(15, 7, 5, 12, 3), 15, 7, 1920, 1080, {}},
        {"partial blocks with hits", motion_map(15, 7, 4, 12, 7), 15, 7, 1920, 1080, {{1536, 616, 512, 308}}},
    };
    for (const auto &c : cases) {
        std::vector<CODEC_MdBox> out(CODEC_MD_MAX_BOXES);
        const int n =
            CODEC_MdGetBoxes(c.map.empty() ? nullptr : c.map.data(), c.w, c.h, c.pic_w, c.pic_h, out.data());
        ASSERT_EQ(n, int(c.boxes.size())) << c.name;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(out[i].x, c.boxes[i].x) << c.name;
            EXPECT_EQ(out[i].y, c.boxes[i].y) << c.name;
            EXPECT_EQ(out[i].width, c.boxes[i].width) << c.name;
            EXPECT_EQ(out[i].height, c.boxes[i].height) << c.name;
        }
    }
    const std::vector<uint8_t> edge = motion_map(15, 7, 6, 12, 3);
    EXPECT_EQ(CODEC_MdCountHits(edge.data(), 6, 12, 15, 7, 4, 2), 3);
}

class MotionDraw : public CodecFixture
{
  protected:
    MI_RGN_CanvasInfo *canvas = nullptr;

    void SetUp() override
    {
        CodecFixture::SetUp();
        CODEC_DefaultArgs();
        ST_OSD_Deinit();
        ASSERT_EQ(ST_OSD_Init(), 0);
        const MI_RGN_Attr attr = {0, E_MI_RGN_PIXEL_FORMAT_I4, 64, 32};
        ASSERT_EQ(ST_OSD_Create(10, &attr), 0);
        for (MI_U32 row = 0; row < CODEC_CHANNEL_ROWS; row++)
            ASSERT_EQ(CODEC_MdGetRowOsd(row), unsigned(CODEC_MD_NO_OSD));
        CODEC_MdSetRowOsd(1, 10);
    }
    void TearDown() override
    {
        CODEC_MdResetOsd();
        for (MI_U32 row = 0; row < CODEC_CHANNEL_ROWS; row++)
            CODEC_MdClearRow(row);
        ST_OSD_Deinit();
        CodecFixture::TearDown();
    }
    // The region's pixels as '2' (box colour), '.' (none) or the index.
    std::string picture()
    {
        EXPECT_EQ(ST_OSD_GetCanvas(10, &canvas), 0);
        std::string s;
        for (unsigned y = 0; y < canvas->u32Height; y++) {
            for (unsigned x = 0; x < canvas->u32Width; x++) {
                const uint8_t b = canvas->virtAddr[y * canvas->u32Stride + x / 2];
                const unsigned v = (x & 1) ? b >> 4 : b & 0xF;
                s += v ? char('0' + v) : '.';
            }
            s += '\n';
        }
        EXPECT_EQ(ST_OSD_UpdateCanvas(10), 0);
        return s;
    }
};

TEST_F(MotionDraw, BoxesFollowTheMapAndUnmovedOnesAreLeftAlone)
{
    // 16 x 8 cells on a 64 x 32 canvas: a block is 16 x 8 pixels.
    ASSERT_EQ(CODEC_MdDrawBoxes(motion_map(16, 8, 2, 4).data(), 16, 8), 0);
    const std::string one = picture();
    const std::string row_edge = std::string(16, '.') + std::string(16, '2') + std::string(32, '.') + "\n";
    const std::string row_side =
        std::string(16, '.') + "22" + std::string(12, '.') + "22" + std::string(32, '.') + "\n";
    std::string expected = std::string(8 * 65, ' ');
    expected.clear();
    for (int y = 0; y < 32; y++)
        expected += y == 8 || y == 15 ? row_edge : y > 8 && y < 15 ? row_side : std::string(64, '.') + "\n";
    EXPECT_EQ(one, expected);
    CODEC_MdBox stored[1];
    ASSERT_EQ(CODEC_MdGetStoredBoxes(1, stored, 1), 1u);
    EXPECT_EQ(stored[0].x, 16u);
    // Mark an edge pixel: an unchanged box is not redrawn, so the mark stays.
    ASSERT_EQ(ST_OSD_GetCanvas(10, &canvas), 0);
    ASSERT_EQ(ST_OSD_DrawPoint(10, 20, 8, 5), 0);
    ASSERT_EQ(ST_OSD_UpdateCanvas(10), 0);
    ASSERT_EQ(CODEC_MdDrawBoxes(motion_map(16, 8, 2, 4).data(), 16, 8), 0);
    EXPECT_EQ(picture()[8 * 65 + 20], '5');
    // The block moves: the old box is cleared, the new one drawn.
    ASSERT_EQ(CODEC_MdDrawBoxes(motion_map(16, 8, 0, 0).data(), 16, 8), 0);
    const std::string moved = picture();
    EXPECT_EQ(moved.substr(8 * 65, 64), std::string(64, '.'));
    EXPECT_EQ(moved.substr(0, 17), std::string(16, '2') + ".");
    // No motion: everything cleared, and a row stop forgets the region.
    ASSERT_EQ(CODEC_MdDrawBoxes(motion_map(16, 8, 0, 0, 0).data(), 16, 8), 0);
    EXPECT_EQ(picture().find('2'), std::string::npos);
    ASSERT_EQ(ST_StopPipeLine(1), 0);
    EXPECT_EQ(CODEC_MdGetRowOsd(1), unsigned(CODEC_MD_NO_OSD));
}

TEST_F(MotionDraw, VdfLoopDrawsMapsOfTheRecordSizeOnly)
{
    ST_VDF_Detect detect;
    detect.channel = 0;
    detect.run = 1;
    detect.mode = 0;
    detect.width = 128; // 16 x 8 cells
    detect.height = 64;
    fflush(stdout);
    testing::internal::CaptureStdout();
    std::thread loop([&] { ST_VDFGetResult(&detect); });
    emu_vdf_inject(0, motion_map(240, 135)); // disagrees with the record: skipped
    EXPECT_TRUE(wait_for([] { return emu_journal_take().size() > 0; }));
    emu_vdf_inject(0, motion_map(16, 8));
    EXPECT_TRUE(wait_for([] { return CODEC_MdGetStoredBoxes(1, nullptr, 0) == 1; }));
    detect.run = 0;
    loop.join();
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Get md result, chn:0"), std::string::npos) << out;
    EXPECT_NE(picture().find('2'), std::string::npos);
}

TEST_F(MotionDraw, SyStopCleansTheOsdAndAlwaysStopsTheRow)
{
    build_front_end();
    ST_OSD_Deinit();
    ASSERT_EQ(ST_OSD_Init(), 0);
    const MI_RGN_Attr attr = {0, E_MI_RGN_PIXEL_FORMAT_I4, 64, 32};
    ASSERT_EQ(ST_OSD_Create(10, &attr), 0);
    CODEC_MdSetRowOsd(1, 10);
    ASSERT_EQ(CODEC_StartRow(1), 0);
    // The row's regions 3 and 4 and region 0 were never created: no failure.
    EXPECT_EQ(ST_SY_StopPipeLine(1), 0);
    EXPECT_EQ(CODEC_MdGetRowOsd(1), unsigned(CODEC_MD_NO_OSD));
    EXPECT_EQ(ST_OSD_DrawPoint(10, 0, 0, 1), 1) << "the motion region is destroyed";
    EXPECT_EQ(CODEC_StartRow(1), 0) << "the row was stopped";
    // A failing destroy is reported, and the row still stops.
    const MI_S32 word = MI_DEF_ERR(E_MI_MODULE_ID_RGN, E_MI_ERR_BUSY);
    emu_inject_failure("MI_RGN_Destroy", 1, word);
    EXPECT_EQ(ST_SY_StopPipeLine(1), word);
    EXPECT_EQ(CODEC_StartRow(1), 0) << "the row was stopped";
    EXPECT_EQ(ST_SY_StopPipeLine(5), 1);
}

TEST_F(MotionDraw, DivpDumpCarriesTheBoxesBurnedIntoRealFrames)
{
    build_front_end();
    ST_OSD_Deinit();
    ASSERT_EQ(ST_OSD_Init(), 0);
    const MI_RGN_Attr attr = {0, E_MI_RGN_PIXEL_FORMAT_I4, 64, 32};
    ASSERT_EQ(ST_OSD_Create(10, &attr), 0);
    CODEC_MdSetRowOsd(1, 10);
    // DIVP channel 2 behind VPE port 3, 64 x 32 NV12.
    const ST_VPE_PortInfo_T port = {0, 64, 32, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420, 0};
    ASSERT_EQ(ST_Vpe_StartPort(3, &port), 0);
    MI_DIVP_ChnAttr dattr = {};
    dattr.u32MaxWidth = 64;
    dattr.u32MaxHeight = 32;
    ASSERT_EQ(MI_DIVP_CreateChn(2, &dattr), 0);
    ASSERT_EQ(MI_DIVP_StartChn(2), 0);
    const MI_DIVP_OutputPortAttr out = {64, 32, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420, 0};
    ASSERT_EQ(MI_DIVP_SetOutputPortAttr(2, &out), 0);
    const ST_Sys_BindInfo_T bind = {
        {E_MI_MODULE_ID_VPE, 0, 0, 3}, {E_MI_MODULE_ID_DIVP, 0, 2, 0}, 30, 30, 1, 0};
    ASSERT_EQ(ST_Sys_Bind(&bind), 0);
    ASSERT_EQ(emu_rgn_attach(10, {E_MI_MODULE_ID_DIVP, 0, 2, 0}), 0);
    ASSERT_EQ(CODEC_MdDrawBoxes(motion_map(16, 8, 2, 4).data(), 16, 8), 0);

    const std::string dir = make_temp_dir("divp");
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::atomic<uint8_t> stop{0};
    fflush(stdout);
    testing::internal::CaptureStdout();
    std::thread dump([&] { ST_DIVPGetResult(&stop); });
    const std::string es = dir + "/divp2.es";
    struct stat st = {};
    EXPECT_TRUE(wait_for([&] { return stat(es.c_str(), &st) == 0 && st.st_size >= 3 * 64 * 32 * 3 / 2; }));
    stop = 1;
    dump.join();
    fflush(stdout);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_NE(log.find("start to record divp2.es"), std::string::npos) << log;
    EXPECT_NE(log.find("channelId[2] u32GetFramesCount[1]"), std::string::npos) << log;
    ASSERT_EQ(read_file(es).size() % (64 * 32 * 3 / 2), 0u) << "whole frames";

    // ffmpeg decodes the first frame; the box edge is palette colour 2 (green), the inside the test picture.
    const std::string rgb = dir + "/frame.rgb";
    shell_output("ffmpeg -v error -y -f rawvideo -pix_fmt nv12 -s 64x32 -i " + es +
                 " -frames:v 1 -f rawvideo -pix_fmt rgb24 " + rgb);
    const std::string px = read_file(rgb);
    ASSERT_EQ(px.size(), 64u * 32 * 3);
    auto at = [&](int x, int y, int c) { return int(uint8_t(px[size_t((y * 64 + x) * 3 + c)])); };
    auto green = [&](int x, int y) { return at(x, y, 1) > 200 && at(x, y, 0) < 60 && at(x, y, 2) < 60; };
    for (int x = 16; x < 32; x++) {
        EXPECT_TRUE(green(x, 8)) << "top edge at " << x;
        EXPECT_TRUE(green(x, 15)) << "bottom edge at " << x;
    }
    EXPECT_TRUE(green(16, 11) && green(17, 11) && green(30, 11) && green(31, 11)) << "sides";
    // Inside and outside the box the frame is the picture itself: the same frame without the region.
    ASSERT_EQ(ST_OSD_Destroy(10), 0);
    MI_SYS_BufInfo info = {};
    MI_SYS_BUF_HANDLE handle = nullptr;
    const MI_SYS_ChnPort divp = {E_MI_MODULE_ID_DIVP, 0, 2, 0};
    ASSERT_EQ(MI_SYS_ChnOutputPortGetBuf(&divp, &info, &handle), 0);
    const std::string dumped = read_file(es);
    auto luma_same = [&](int x, int y) {
        return uint8_t(dumped[size_t(y * 64 + x)]) == info.stFrameData.pVirAddr[0][y * 64 + x];
    };
    EXPECT_TRUE(luma_same(24, 11)) << "inside";
    EXPECT_TRUE(luma_same(40, 20)) << "outside";
    EXPECT_TRUE(luma_same(18, 10)) << "inside next to the side";
    MI_SYS_ChnOutputPortPutBuf(handle);

    // Read through its descriptor, the port delivers at the frame rate of its bind, not as fast as asked.
    MI_S32 fd = -1;
    ASSERT_EQ(MI_SYS_GetFd(&divp, &fd), 0);
    EXPECT_EQ(MI_SYS_ChnOutputPortGetBuf(&divp, &info, &handle),
              MI_DEF_ERR(E_MI_MODULE_ID_SYS, E_MI_ERR_BUF_EMPTY));
    EXPECT_TRUE(wait_for([&] { return MI_SYS_ChnOutputPortGetBuf(&divp, &info, &handle) == MI_SUCCESS; }));
    MI_SYS_ChnOutputPortPutBuf(handle);
    EXPECT_EQ(MI_SYS_ChnOutputPortGetBuf(&divp, &info, &handle),
              MI_DEF_ERR(E_MI_MODULE_ID_SYS, E_MI_ERR_BUF_EMPTY));
    EXPECT_EQ(MI_SYS_CloseFd(fd), 0);
    rm_tree(dir);
}

} // namespace
