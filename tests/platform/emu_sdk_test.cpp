// Host emulation of the chip media SDK: order checks, descriptors, zoom walks, autofocus runs, tuning
// files, exposure, OSD canvases and pacing.
#include "emu_fixture.h"
#include "emu_pipeline.h"

#include "chip/mi_cus3a.h"
#include "chip/mi_isp.h"
#include "chip/mi_rgn.h"
#include "chip/mi_snr.h"
#include "video/tavo_codec.h"

#include <atomic>
#include <sys/prctl.h>
#include <sys/select.h>
#include <unistd.h>

namespace
{

// A 320 x 180 sensor keeps the encoded clips small and quick to build.
class EmuSdk : public EmuFixture
{
  protected:
    // Kept as a member so tests that call configure again can append lines, such as pacing, to the
    // same sensor size.
    const std::string conf = "sensor_width=320\nsensor_height=180\n";
    std::string emu_conf() override { return conf; }
    // Passed unchanged to CODEC_BaseModuleInit by each test.
    CODEC_ModuleArgs_s args = {0, 1, 0, 0, 0, 0, 1};
};

// Polls with a zero timeout: true only when the descriptor is readable right now, and it never
// blocks.
bool readable(int fd)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv = {0, 0};
    return select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
}

TEST_F(EmuSdk, BindsAndDestroysAreCheckedForOrder)
{
    ASSERT_EQ(CODEC_BaseModuleInit(&args), 0);
    MI_VENC_ChnAttr attr = venc_attr(E_MI_VENC_MODTYPE_H265E, 320, 180, 60, 500000);
    MI_SYS_ChnPort vpe1 = {E_MI_MODULE_ID_VPE, 0, 0, 1}, venc1 = {E_MI_MODULE_ID_VENC, 0, 1, 0};
    // Binding into encoder channel 1 before that channel exists is refused.
    EXPECT_NE(MI_SYS_BindChnPortWithType(&vpe1, &venc1, 30, 30, 1, 0), 0); // no encoder yet
    ASSERT_EQ(start_row(1, -1, 1, attr, 320, 180), 0);
    EXPECT_TRUE(emu_is_bound(vpe1, venc1));
    MI_SYS_ChnPort vpe2 = {E_MI_MODULE_ID_VPE, 0, 0, 2};
    EXPECT_NE(MI_SYS_BindChnPortWithType(&vpe2, &venc1, 30, 30, 1, 0), 0); // a second source
    MI_SYS_ChnPort wrong_dev = {E_MI_MODULE_ID_VENC, 8, 1, 0};
    // Device 8 instead of 0 is refused, so an unbind must match the whole port, device included.
    EXPECT_NE(MI_SYS_UnBindChnPort(&vpe1, &wrong_dev), 0);
    EXPECT_NE(MI_VENC_DestroyChn(1), 0); // still receiving and bound
    // The required order is stop receiving, then unbind, then destroy; each destroy before that
    // order is complete fails.
    EXPECT_EQ(MI_VENC_StopRecvPic(1), 0);
    EXPECT_NE(MI_VENC_DestroyChn(1), 0); // still bound
    EXPECT_EQ(MI_SYS_UnBindChnPort(&vpe1, &venc1), 0);
    // The bind is already gone, so a second unbind fails.
    EXPECT_NE(MI_SYS_UnBindChnPort(&vpe1, &venc1), 0);
    EXPECT_EQ(MI_VENC_DestroyChn(1), 0);
    // A null attribute, an odd width (321) and an unknown type (5) are each refused at creation.
    EXPECT_NE(MI_VENC_CreateChn(1, nullptr), 0);
    MI_VENC_ChnAttr odd = venc_attr(E_MI_VENC_MODTYPE_H265E, 321, 180, 60, 500000);
    EXPECT_NE(MI_VENC_CreateChn(1, &odd), 0);
    MI_VENC_ChnAttr bad_type = attr;
    bad_type.stVeAttr.eType = 5;
    EXPECT_NE(MI_VENC_CreateChn(1, &bad_type), 0);
    MI_VPE_PortMode too_big = {640, 360, 11, 0};
    // A 640 x 360 mode, twice the configured sensor size each way, is refused on VPE port 2.
    EXPECT_NE(MI_VPE_SetPortMode(0, 2, &too_big), 0);
    MI_VENC_ChnAttr got = {};
    EXPECT_NE(MI_VENC_GetChnAttr(1, &got), 0); // channel gone, as during a row rebuild
}

TEST_F(EmuSdk, FramesFlowOnlyThroughACompleteChainAndWakeTheDescriptor)
{
    ASSERT_EQ(CODEC_BaseModuleInit(&args), 0);
    MI_VENC_ChnAttr attr = venc_attr(E_MI_VENC_MODTYPE_H265E, 320, 180, 60, 500000);
    ASSERT_EQ(start_row(1, -1, 1, attr, 320, 180), 0);
    // Each encoder channel has its own descriptor, which becomes readable while streams are
    // pending.
    int fd = MI_VENC_GetFd(1);
    ASSERT_GE(fd, 0);
    // No frame has been stepped yet, so nothing is pending.
    EXPECT_FALSE(readable(fd));
    // With pacing off, frames are made only when stepped; one step through the complete chain
    // queues one pack.
    EXPECT_EQ(emu_step_frames(1), 1u);
    EXPECT_TRUE(readable(fd));
    MI_VENC_ChnStat stat = {};
    ASSERT_EQ(MI_VENC_QueryChnStatus(1, &stat), 0);
    EXPECT_EQ(stat.u32CurPacks, 1u);
    read_frame f;
    ASSERT_TRUE(read_stream(1, &f));
    // Readiness follows the queue: once the only stream is taken, the descriptor is quiet again.
    EXPECT_FALSE(readable(fd));
    ASSERT_EQ(MI_VENC_QueryChnStatus(1, &stat), 0);
    EXPECT_EQ(stat.u32CurPacks, 0u);
    // No step happens during the 40 ms wait, so nothing arrives.
    EXPECT_FALSE(read_stream(1, &f, 40)); // times out

    // Taking the VPE port down (a row rebuild) stops the flow.
    ASSERT_EQ(MI_VPE_DisablePort(0, 1), 0);
    EXPECT_FALSE(emu_chain_running(1));
    // With the port down, the chain is incomplete and steps produce nothing, nor do they take
    // sequence numbers.
    EXPECT_EQ(emu_step_frames(2), 0u);
    ASSERT_EQ(MI_VPE_EnablePort(0, 1), 0);
    EXPECT_EQ(emu_step_frames(5), 5u);
    // Only the newest streams wait; sequence numbers go on without gaps in what was made.
    std::vector<MI_U32> seqs;
    while (read_stream(1, &f))
        seqs.push_back(f.seq);
    // The first frame read was 0, so the five new frames are 1 to 5. Only four are kept and the
    // oldest is dropped, leaving 2 to 5.
    EXPECT_EQ(seqs, (std::vector<MI_U32>{2, 3, 4, 5}));
    EXPECT_EQ(MI_VENC_CloseFd(1), 0);
    // Channel 7 has no encoder, so it has no descriptor.
    EXPECT_LT(MI_VENC_GetFd(7), 0);
}

TEST_F(EmuSdk, ZoomWalksOneEntryAStepAndFreezesOnStop)
{
    ASSERT_EQ(CODEC_BaseModuleInit(&args), 0);
    // Walks from entry 0 to entry 38.
    MI_VPE_ZoomStart start = {0, 38, 0};
    EXPECT_NE(MI_VPE_StartPortZoom(0, 1, &start), 0); // no table
    // 39 entries give indices 0 to 38, so the end index 39 below is one past the table.
    std::vector<MI_VPE_ZoomEntry> table(39);
    MI_VPE_ZoomTable t = {39, table.data()};
    ASSERT_EQ(MI_VPE_LoadPortZoomTable(0, 1, &t), 0);
    MI_VPE_ZoomStart beyond = {0, 39, 0};
    EXPECT_NE(MI_VPE_StartPortZoom(0, 1, &beyond), 0);
    ASSERT_EQ(MI_VPE_StartPortZoom(0, 1, &start), 0);
    // Twenty steps move the index from 0 to 20: one entry a step.
    emu_step_zoom(1, 20);
    MI_VPE_ZoomAttr attr = {};
    ASSERT_EQ(MI_VPE_GetPortCurZoomAttr(0, 1, &attr), 0);
    // Only the low byte of u32CurEntryIndex is compared.
    EXPECT_EQ(attr.u32CurEntryIndex & 0xFF, 20u);
    ASSERT_EQ(MI_VPE_StopPortZoom(0, 1), 0);
    // After a stop, further steps leave the index where it was.
    emu_step_zoom(1, 5);
    ASSERT_EQ(MI_VPE_GetPortCurZoomAttr(0, 1, &attr), 0);
    EXPECT_EQ(attr.u32CurEntryIndex & 0xFF, 20u);
    // A walk from 20 to 18 goes backwards. Ten steps stop on 18 and never overshoot it.
    MI_VPE_ZoomStart back = {20, 18, 0};
    ASSERT_EQ(MI_VPE_StartPortZoom(0, 1, &back), 0);
    emu_step_zoom(1, 10);
    ASSERT_EQ(MI_VPE_GetPortCurZoomAttr(0, 1, &attr), 0);
    EXPECT_EQ(attr.u32CurEntryIndex & 0xFF, 18u);
}

// Counters are atomic because the callbacks may run on the framework thread while the test reads
// them. first_luma is touched only inside probe_run.
struct af_probe {
    std::atomic<int> inits{0}, runs{0}, releases{0};
    std::atomic<bool> on_3a_thread{false};
    std::atomic<uint32_t> window0_luma{0};
    std::atomic<bool> stats_vary{false};
    uint32_t first_luma = 0;
};

// The comma expression counts the init, then returns 0 for success.
int probe_init(void *p, MI_CUS3A_AfInitParam *)
{
    return ++static_cast<af_probe *>(p)->inits, 0;
}
void probe_release(void *p)
{
    ++static_cast<af_probe *>(p)->releases;
}
// Records whether it runs on the thread named 3A_Proc. It reads the first four luma bytes of
// window 0 as a little-endian word and notes whether any later run sees a value different from the
// first run's. It also checks that each result arrives with u32Change cleared.
int probe_run(void *p, const MI_CUS3A_AfInfo *info, MI_CUS3A_AfResult *result)
{
    af_probe *probe = static_cast<af_probe *>(p);
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    if (std::string(name) == "3A_Proc") probe->on_3a_thread = true;
    const MI_U8 *l = info->pAfStats[0].au8Luma[0];
    uint32_t luma = l[0] | l[1] << 8 | l[2] << 16 | uint32_t(l[3]) << 24;
    if (probe->runs == 0)
        probe->first_luma = luma;
    else if (luma != probe->first_luma)
        probe->stats_vary = true;
    EXPECT_EQ(result->u32Change, 0u);
    ++probe->runs;
    return 0;
}

// Registration is accepted before CUS3A_Init and before any pipeline exists; stepping then runs
// init once and the run callback each step.
TEST_F(EmuSdk, AutofocusAlgorithmIsInitialisedRunAndReleased)
{
    af_probe first, second;
    MI_CUS3A_AlgoInterface iface = {&first, probe_init, probe_release, probe_run, nullptr};
    ASSERT_EQ(CUS3A_RegAfInterface(0, &iface), 0); // before the pipeline and the framework are up
    emu_step_3a(3);
    EXPECT_EQ(first.inits, 1);
    EXPECT_EQ(first.runs, 3);
    EXPECT_TRUE(first.stats_vary);
    MI_CUS3A_AlgoInterface other = {&second, probe_init, probe_release, probe_run, nullptr};
    // Registering a second interface releases the first one once, then initialises the new one
    // before its first run.
    ASSERT_EQ(CUS3A_RegAfInterface(0, &other), 0);
    emu_step_3a(1);
    EXPECT_EQ(first.releases, 1);
    EXPECT_EQ(second.inits, 1);
    EXPECT_EQ(second.runs, 1);
}

TEST_F(EmuSdk, AutofocusRunsOnTheFrameworkThreadWhileTheInputRuns)
{
    // Pacing turns on real-time input, so the framework thread drives the algorithm instead of
    // test steps.
    configure(conf + "pacing=1\n");
    af_probe probe;
    MI_CUS3A_AlgoInterface iface = {&probe, probe_init, probe_release, probe_run, nullptr};
    ASSERT_EQ(CUS3A_Init(), 0);
    ASSERT_EQ(CUS3A_RegAfInterface(0, &iface), 0);
    usleep(100000);
    EXPECT_EQ(probe.runs, 0); // no pictures yet
    ASSERT_EQ(CODEC_BaseModuleInit(&args), 0);
    // Waits up to 200 x 10 ms, two seconds, for three runs.
    for (int i = 0; i < 200 && probe.runs < 3; i++)
        usleep(10000);
    EXPECT_GE(probe.runs, 3);
    EXPECT_TRUE(probe.on_3a_thread);
    // Resets while probe is still alive, because the framework thread reaches probe_run through
    // its pointer and TearDown runs only after probe is destroyed.
    emu_reset();
}

TEST_F(EmuSdk, AfWindowsAreCheckedAndKept)
{
    // Window 0 with start X 384 and end Y 641, as read back below.
    MI_ISP_AFWin win = {0, 384, 385, 640, 641};
    ASSERT_EQ(MI_ISP_CUS3A_SetAFWindow(0, &win), 0);
    MI_ISP_AFWin all[16] = {};
    ASSERT_EQ(MI_ISP_CUS3A_GetAFWindow(0, all), 0);
    EXPECT_EQ(all[0].u32EndY, 641u);
    // Refused in turn: an end X of 1024, a start X of 500 past an end X of 400, and window index
    // 16, one past the 16 windows GetAFWindow fills.
    const MI_ISP_AFWin bad[] = {{0, 0, 0, 1024, 10}, {0, 500, 0, 400, 10}, {16, 0, 0, 10, 10}};
    for (const MI_ISP_AFWin &b : bad)
        EXPECT_NE(MI_ISP_CUS3A_SetAFWindow(0, &b), 0);
    // Refused settings leave the window set first untouched.
    EXPECT_EQ(emu_af_window(0).u32StartX, 384u);
}

TEST_F(EmuSdk, TuningFilesLoadFromTheRootWithTheConfiguredKey)
{
    // The path is resolved under the emulation's root, in the customer folder that SetUp creates.
    const char *path = "/customer/day_gc4663-2-aec-AWB.bin";
    const MI_U32 key = CODEC_GetTuningArgs()->isp_user_key;
    EXPECT_NE(MI_ISP_API_CmdLoadBinFile(0, path, key), 0); // missing
    std::ofstream(root + path) << "tuning";
    // Once the file exists, only the key from the tuning arguments loads it; the loaded path is
    // then recorded.
    EXPECT_NE(MI_ISP_API_CmdLoadBinFile(0, path, key + 1), 0);
    EXPECT_EQ(MI_ISP_API_CmdLoadBinFile(0, path, key), 0);
    EXPECT_EQ(emu_tuning_file(), path);
}

TEST_F(EmuSdk, ExposureAndSensorAnswers)
{
    MI_ISP_AE_ExpoInfo info;
    // Filling with 0xFF shows any byte the query leaves unwritten.
    memset(&info, 0xFF, sizeof(info));
    ASSERT_EQ(MI_ISP_AE_QueryExposureInfo(0, &info), 0);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&info);
    uint32_t words[4];
    // Reads four 32-bit words from byte offset 8 of the raw structure, independent of its member
    // names.
    memcpy(words, bytes + 8, sizeof(words));
    EXPECT_EQ(std::vector<uint32_t>(words, words + 4), (std::vector<uint32_t>{2800, 1024, 1024, 33333}));
    MI_ISP_AE_EvComp ev = {1, 1};
    ASSERT_EQ(MI_ISP_AE_GetEVComp(0, &ev), 0);
    EXPECT_EQ(ev.s32Numerator, 0);
    EXPECT_EQ(ev.u32Denominator, 10u);
    // The index passed in is 9; the answer still reports 30 fps and the configured 320-pixel
    // width.
    MI_U8 index = 9;
    MI_SNR_Res res = {};
    ASSERT_EQ(MI_SNR_GetCurRes(0, &index, &res), 0);
    EXPECT_EQ(res.u32MaxFps, 30u);
    EXPECT_EQ(res.stOutputSize.u16Width, 320);
}

TEST_F(EmuSdk, RegionCanvasesAreRealMemory)
{
    MI_RGN_PaletteTable palette = {};
    ASSERT_EQ(MI_RGN_Init(&palette), 0);
    // An I4 canvas of 64 x 32 packs two pixels a byte, giving the stride of 32 checked below.
    MI_RGN_Attr attr = {0, E_MI_RGN_PIXEL_FORMAT_I4, 64, 32};
    ASSERT_EQ(MI_RGN_Create(5, &attr), 0);
    // A handle already in use cannot be created again.
    EXPECT_NE(MI_RGN_Create(5, &attr), 0);
    MI_RGN_CanvasInfo canvas = {};
    ASSERT_EQ(MI_RGN_GetCanvasInfo(5, &canvas), 0);
    EXPECT_EQ(canvas.u32Stride, 32u);
    // The whole canvas, 32 x 32 = 1024 bytes, is writable memory.
    memset(canvas.virtAddr, 0x22, size_t(canvas.u32Stride) * canvas.u32Height);
    EXPECT_EQ(MI_RGN_UpdateCanvas(5), 0);
    EXPECT_EQ(MI_RGN_Destroy(5), 0);
    // After destroy, the handle no longer has a canvas.
    EXPECT_NE(MI_RGN_GetCanvasInfo(5, &canvas), 0);
}

TEST_F(EmuSdk, PacedReplayFollowsTheFrameRate)
{
    // Pacing on: frames come at the encoder's frame rate in real time instead of per step.
    configure(conf + "pacing=1\n");
    ASSERT_EQ(CODEC_BaseModuleInit(&args), 0);
    MI_VENC_ChnAttr attr = venc_attr(E_MI_VENC_MODTYPE_H265E, 320, 180, 60, 500000);
    ASSERT_EQ(start_row(1, -1, 1, attr, 320, 180), 0);
    read_frame f;
    ASSERT_TRUE(read_stream(1, &f, 60000)); // the clip may be built first
    MI_U64 first = f.pts;
    unsigned n = 0;
    // Each read waits up to one second; all ten must come.
    while (n < 10 && read_stream(1, &f, 1000))
        n++;
    ASSERT_EQ(n, 10u);
    // 30 frames a second: ten frames span about a third of a second (loose bounds for busy machines).
    EXPECT_GT(f.pts - first, 250000u);
    // A new frame rate changes the pace at once.
    attr.stRcAttr.stAttrH265Cbr.u32SrcFrmRateNum = 5;
    // Only the source frame rate numerator changes, to 5/1; reading the attribute back gives the
    // same bytes.
    ASSERT_EQ(MI_VENC_SetChnAttr(1, &attr), 0);
    MI_VENC_ChnAttr back = {};
    ASSERT_EQ(MI_VENC_GetChnAttr(1, &back), 0);
    EXPECT_EQ(memcmp(&back, &attr, sizeof(attr)), 0);
    // Drops the streams made at the old rate before timing the new one.
    while (read_stream(1, &f)) {
    }
    ASSERT_TRUE(read_stream(1, &f, 60000)); // the clip at the new rate may be built first
    first = f.pts;
    // Five frames span 0.8 s; over several a frame that a busy machine held up, and the one that then comes
    // sooner, weigh little.
    for (n = 0; n < 4 && read_stream(1, &f, 1000);)
        n++;
    ASSERT_EQ(n, 4u);
    // Four intervals of 200 ms each make 800000 µs, checked against a floor of 600000.
    EXPECT_GT(f.pts - first, 600000u);
    emu_reset();
}

} // namespace
