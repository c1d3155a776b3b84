// ISP digital zoom on the host emulation: the constant table and its generator, walks started, paused and
// stopped (the emulation's zoom walk stepped by hand), the index after a failed query, ports refused.
#include "codec_fixture.h"

#include "log_capture.h"
#include "video/zoom.h"

#include <algorithm>
#include <sstream>

namespace
{

// One expected crop rectangle and the table index it belongs to.
struct entry_row {
    int index;
    MI_U16 x, y, w, h;
};

// Sampled entries are compared exactly, then every entry is checked for the shape the whole table
// keeps: centred across the 2560 width, no taller than 1440, and an even height.
TEST(ZoomTable, EntriesAreTheSixteenByNineCrops)
{
    // Entry 0 is the full 2560x1440 frame. Each following entry moves x by 16 and narrows the
    // width by 32. For example, entry 38 has x = 38*16 = 608 and width = 2560 - 38*32 = 1344.
    const entry_row rows[] = {
        {0, 0, 0, 2560, 1440},      {1, 16, 6, 2528, 1428},     {2, 32, 14, 2496, 1410},
        {16, 256, 140, 2048, 1158}, {17, 272, 150, 2016, 1138}, {38, 608, 340, 1344, 760},
    };
    const MI_VPE_ZoomEntry *t = CarDV_IspZoomTable();
    for (const entry_row &r : rows) {
        SCOPED_TRACE(r.index);
        const MI_SYS_WindowRect &c = t[r.index].stCropWin;
        EXPECT_EQ(c.u16X, r.x);
        EXPECT_EQ(c.u16Y, r.y);
        EXPECT_EQ(c.u16Width, r.w);
        EXPECT_EQ(c.u16Height, r.h);
        EXPECT_EQ(t[r.index].u8ZoomSensorId, 0);
    }
    for (int i = 0; i < CARDV_ZOOM_ENTRIES; i++) {
        const MI_SYS_WindowRect &c = t[i].stCropWin;
        // Horizontal centring is exact, for example 608*2 + 1344 = 2560 for entry 38. Vertically
        // the rectangle only has to fit: entry 2 gives 14*2 + 1410 = 1438, which is at most 1440.
        EXPECT_EQ(c.u16X * 2 + c.u16Width, 2560) << i << ": centred across";
        EXPECT_LE(c.u16Y * 2 + c.u16Height, 1440) << i;
        EXPECT_EQ(c.u16Height % 2, 0) << i;
    }
}

// Each test starts with the front end built, the zoom state of every port zeroed, the pipeline
// marked as running and the journal emptied, so the journal holds only that test's own calls.
class Zoom : public CodecFixture
{
  protected:
    void SetUp() override
    {
        CodecFixture::SetUp();
        build_front_end();
        // The per-port zoom state outlives a test, so it is reset here; otherwise one test's
        // loaded or running flags would carry into the next.
        std::fill_n(CarDV_IspZoomGetState(), int(CARDV_ZOOM_PORTS), CarDV_ZoomState{});
        // CarDV_IspZoomGetIndex asks the SDK only while the pipeline runs (see
        // IndexBeforeStartAndAfterAFailedQuery), so most tests need this flag set.
        CODEC_GetModuleState()->pipeline_started = 1;
        // Drops the calls that build_front_end made.
        emu_journal_take();
    }
    void TearDown() override
    {
        // Clears the flag so that nothing after this test sees a running pipeline.
        CODEC_GetModuleState()->pipeline_started = 0;
        CodecFixture::TearDown();
    }

    // The zoom calls of the journal since the last take (the current-entry queries left out).
    static std::vector<std::string> walks()
    {
        // Keeps only the zoom calls. The GetPortCurZoomAttr queries are dropped because every
        // CarDV_IspZoomGetIndex issues one.
        std::vector<std::string> out;
        for (const std::string &c : emu_journal_take())
            if (c.find("Zoom") != std::string::npos && c.find("GetPortCurZoomAttr") == std::string::npos)
                out.push_back(c);
        return out;
    }

    // Port 1 walked to `entry` and the walk over.
    static void put_at(MI_U32 entry)
    {
        // The walk starts from `entry` on port 1. Forty steps are enough to finish any walk, since
        // the emulation moves one entry per step and the last entry is 38.
        ASSERT_EQ(CarDV_IspZoomStart_r(0, 1, entry), 0);
        emu_step_zoom(1, 40);
        ASSERT_EQ(CarDV_IspZoomGetIndex(1), entry);
        // Empties the journal, so a caller sees only the calls its own operation makes.
        emu_journal_take();
    }
};

// The generator logs one initializer line per entry. Its first CARDV_ZOOM_ENTRIES lines must spell
// out the constant table, entry by entry.
TEST_F(Zoom, GeneratedTableForTheCaptureSizeBeginsWithTheTable)
{
    log_capture_start();
    EXPECT_EQ(generate_ZoomTable(), 0);
    std::istringstream out(log_capture_take());
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);)
        if (line.rfind("{.stCropWin", 0) == 0) lines.push_back(line);
    ASSERT_EQ(lines.size(), 40u);
    const MI_VPE_ZoomEntry *t = CarDV_IspZoomTable();
    for (int i = 0; i < CARDV_ZOOM_ENTRIES; i++) {
        const MI_SYS_WindowRect &c = t[i].stCropWin;
        EXPECT_EQ(lines[i], "{.stCropWin = {" + std::to_string(c.u16X) + ", " + std::to_string(c.u16Y) +
                                ", " + std::to_string(c.u16Width) + ", " + std::to_string(c.u16Height) +
                                "}, .u8ZoomSensorId = 0},")
            << i;
    }
}

TEST_F(Zoom, StartPauseStopWalk)
{
    // Zooming in loads the 39-entry table, then walks from entry 0 to the last entry, 38.
    ASSERT_EQ(CarDV_IspZoomStart(0, 0, 1), 0);
    EXPECT_EQ(walks(), (std::vector<std::string>{"MI_VPE_LoadPortZoomTable(0, 0, 39 entries)",
                                                 "MI_VPE_StartPortZoom(0, 0, 0 -> 38)"}));
    const CarDV_ZoomState &st = CarDV_IspZoomGetState()[0];
    EXPECT_EQ(st.running, 1);
    EXPECT_EQ(st.loaded, 1u);
    EXPECT_EQ(st.entry_count, 39u);

    // Twenty steps give index 20, which is one entry per step.
    emu_step_zoom(0, 20);
    EXPECT_EQ(CarDV_IspZoomGetIndex(0), 20u);
    // A pause stops the walk and restarts it from the current entry to the next one, so the zoom
    // comes to rest one entry further on (20 -> 21).
    ASSERT_EQ(CarDV_IspZoomPause(0, 1), 0);
    EXPECT_EQ(walks(), (std::vector<std::string>{"MI_VPE_StopPortZoom(0, 0)",
                                                 "MI_VPE_StartPortZoom(0, 0, 20 -> 21)"}));
    EXPECT_EQ(st.running, 1);
    emu_step_zoom(0, 5);
    EXPECT_EQ(CarDV_IspZoomGetIndex(0), 21u) << "the pause walk ends one entry further";

    ASSERT_EQ(CarDV_IspZoomStop(0), 0);
    EXPECT_EQ(st.running, 0);
    // After a stop there is no walk to pause, and the call still succeeds.
    EXPECT_EQ(CarDV_IspZoomPause(0, 1), 0) << "nothing to pause";
    // No second LoadPortZoomTable appears: the table stays loaded, and the outward walk starts at
    // 21, where the last walk ended.
    ASSERT_EQ(CarDV_IspZoomStart(0, 0, 0), 0);
    EXPECT_EQ(walks(),
              (std::vector<std::string>{"MI_VPE_StopPortZoom(0, 0)", "MI_VPE_StartPortZoom(0, 0, 21 -> 0)"}))
        << "the table stays loaded; the walk out starts where the last one stopped";
}

// An empty `walk` means no StartPortZoom call is expected. `target` is compared only for zoom_in
// and zoom_out.
struct edge_row {
    const char *name;
    MI_U32 at;
    MI_S32 (*op)(MI_U32 port);
    const char *walk; // "" for none
    uint8_t target;
};

// The wrappers give the pause calls the one-argument form that edge_row::op takes.
MI_S32 pause_in(MI_U32 port)
{
    return CarDV_IspZoomPause(port, 1);
}
MI_S32 pause_out(MI_U32 port)
{
    return CarDV_IspZoomPause(port, 0);
}

// zoom_in and zoom_out move three entries and stop at the ends: 10 -> 13, 37 -> 38, 2 -> 0. A
// pause at either end restarts a walk of length zero, and zoom_in at 38 starts nothing.
TEST_F(Zoom, WalksAtTheEndsOfTheTable)
{
    const edge_row rows[] = {
        {"pause in at the last entry", 38, pause_in, "MI_VPE_StartPortZoom(0, 1, 38 -> 38)", 0},
        {"pause out at entry 0", 0, pause_out, "MI_VPE_StartPortZoom(0, 1, 0 -> 0)", 0},
        {"zoom_in three entries", 10, zoom_in, "MI_VPE_StartPortZoom(0, 1, 10 -> 13)", 13},
        {"zoom_in at 37 goes to the last entry", 37, zoom_in, "MI_VPE_StartPortZoom(0, 1, 37 -> 38)", 38},
        {"zoom_in at the last entry does nothing", 38, zoom_in, "", 0},
        {"zoom_out three entries", 10, zoom_out, "MI_VPE_StartPortZoom(0, 1, 10 -> 7)", 7},
        {"zoom_out at 2 goes to entry 0", 2, zoom_out, "MI_VPE_StartPortZoom(0, 1, 2 -> 0)", 0},
    };
    for (const edge_row &r : rows) {
        SCOPED_TRACE(r.name);
        put_at(r.at);
        CarDV_ZoomState &st = CarDV_IspZoomGetState()[1];
        // The target is first set to the opposite end, so the comparison below can only pass if op
        // wrote the target itself. For example, zoom_out from 10 must change 38 into 7.
        st.target = r.op == zoom_out ? 38 : 0;
        st.running = 1; // a pause needs a walk that was started
        log_capture_start();
        EXPECT_EQ(r.op(1), 0);
        const std::string out = log_capture_take();
        std::vector<std::string> calls;
        // The StopPortZoom calls that a pause also issues are filtered out here.
        for (const std::string &c : walks())
            if (c.rfind("MI_VPE_StartPortZoom", 0) == 0) calls.push_back(c);
        if (*r.walk) {
            EXPECT_EQ(calls, std::vector<std::string>{r.walk});
            if (r.op != pause_in && r.op != pause_out) {
                EXPECT_EQ(st.target, r.target);
            }
            EXPECT_NE(out.find("u32FromEntryIndex:"), std::string::npos);
        } else {
            EXPECT_TRUE(calls.empty());
            // At the last entry, zoom_in logs the maximum index and starts no walk.
            EXPECT_NE(out.find("max index:38"), std::string::npos) << out;
        }
        // Each row ends with a stop, so the next put_at begins a fresh walk.
        CarDV_IspZoomStop(1);
    }
}

TEST_F(Zoom, ZoomOutAtEntryZeroAndAWalkOnItsWay)
{
    CarDV_ZoomState &st = CarDV_IspZoomGetState()[1];
    log_capture_start();
    // At entry 0, zoom_out logs the minimum index and starts nothing.
    EXPECT_EQ(zoom_out(1), 0);
    EXPECT_NE(log_capture_take().find("min index:0"), std::string::npos);

    // This call starts a walk 0 -> 3. After one step the index is 1, which is still short of the
    // target, so the second zoom_in neither restarts the walk nor moves the target to 6.
    ASSERT_EQ(zoom_in(1), 0);
    emu_step_zoom(1, 1);
    emu_journal_take();
    EXPECT_EQ(zoom_in(1), 0) << "entry 1 is short of the target 3: the walk goes on";
    EXPECT_TRUE(walks().empty());
    EXPECT_EQ(st.target, 3);
}

TEST_F(Zoom, IndexBeforeStartAndAfterAFailedQuery)
{
    put_at(12);
    // Exactly one query fails with BUSY. The index returned is the last one the SDK answered, 12,
    // and the next query succeeds with the same value.
    emu_inject_failure("MI_VPE_GetPortCurZoomAttr", 1, MI_DEF_ERR(E_MI_MODULE_ID_VPE, E_MI_ERR_BUSY));
    EXPECT_EQ(CarDV_IspZoomGetIndex(1), 12u) << "the last entry the SDK answered";
    EXPECT_EQ(CarDV_IspZoomGetIndex(1), 12u);

    // With the pipeline marked as stopped, the index is 0 and the SDK is not asked at all.
    CODEC_GetModuleState()->pipeline_started = 0;
    emu_journal_take();
    EXPECT_EQ(CarDV_IspZoomGetIndex(1), 0u);
    EXPECT_TRUE(emu_journal_take().empty()) << "the SDK is not asked before the pipeline runs";
}

TEST_F(Zoom, FailuresAreReturnedAndKeepTheState)
{
    const MI_S32 busy = MI_DEF_ERR(E_MI_MODULE_ID_VPE, E_MI_ERR_BUSY);
    // A failed table load returns the SDK's error unchanged and sets neither flag, so the next
    // start loads the table again.
    emu_inject_failure("MI_VPE_LoadPortZoomTable", 1, busy);
    EXPECT_EQ(CarDV_IspZoomStart(0, 0, 1), busy);
    EXPECT_EQ(CarDV_IspZoomGetState()[0].loaded, 0u);
    EXPECT_EQ(CarDV_IspZoomGetState()[0].running, 0);

    ASSERT_EQ(CarDV_IspZoomStart(0, 0, 1), 0);
    // A failed stop leaves the port marked as running, so a second stop is still sent and clears
    // the flag.
    emu_inject_failure("MI_VPE_StopPortZoom", 1, busy);
    EXPECT_EQ(CarDV_IspZoomStop(0), busy);
    EXPECT_EQ(CarDV_IspZoomGetState()[0].running, 1) << "a port whose stop failed stays running";
    EXPECT_EQ(CarDV_IspZoomStop(0), 0);
    EXPECT_EQ(CarDV_IspZoomGetState()[0].running, 0);
}

TEST_F(Zoom, PortsWithoutZoomAreRefused)
{
    // Every entry point refuses these ports with a negative result, and the index reads 0. The
    // journal must stay empty, so a refused port never reaches the SDK.
    for (MI_U32 port : {2u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(port);
        EXPECT_LT(CarDV_IspLoadZoomTable(0, 0, port), 0);
        EXPECT_LT(CarDV_IspZoomStart(0, port, 1), 0);
        EXPECT_LT(CarDV_IspZoomStart_r(0, port, 5), 0);
        EXPECT_LT(CarDV_IspZoomPause(port, 1), 0);
        EXPECT_LT(CarDV_IspZoomStop(port), 0);
        EXPECT_LT(zoom_in(port), 0);
        EXPECT_LT(zoom_out(port), 0);
        EXPECT_EQ(CarDV_IspZoomGetIndex(port), 0u);
        EXPECT_TRUE(emu_journal_take().empty());
    }
}

} // namespace
