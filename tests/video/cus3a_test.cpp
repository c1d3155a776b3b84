// The autofocus algorithm on the host emulation's custom 3A framework: init and runs on "3A_Proc" with the
// first statistics record handed on unchanged, the record's layout, the touch window of the 50 ms work
// (sizes that cannot be read included) and the window size setters.
#include "codec_fixture.h"

#include "chip/mi_venc.h"
#include "control/camera_state.h"
#include "log_capture.h"
#include "video/tavo_cus3a.h"

#include <cstddef>
#include <sys/prctl.h>

namespace
{

// Shared between the sink, which the framework calls on its own thread, and the test thread that
// reads what it saw; the mutex guards both vectors.
struct stats_seen {
    std::mutex lock;
    std::vector<std::string> threads;
    std::vector<const MI_CUS3A_AfWinStats *> records;
};
// A single global, so every test that installs record_stats appends to the same vectors; each test
// clears what it reads before relying on the counts.
stats_seen g_seen;

int record_stats(const MI_CUS3A_AfWinStats *record)
{
    char name[16] = {};
    // PR_GET_NAME writes at most 16 bytes, terminator included, so the zeroed 16-byte buffer
    // always holds a terminated name.
    prctl(PR_GET_NAME, name, 0, 0, 0);
    std::lock_guard<std::mutex> guard(g_seen.lock);
    g_seen.threads.push_back(name);
    g_seen.records.push_back(record);
    return 7;
}

TEST(AfStatistics, RecordLayoutHandedToTheGimbalSide)
{
    // The fields are packed with no padding: 80 + 80 + 64 + 80 + 80 bytes bring YSat to 384, and
    // the 432-byte total leaves it 48 bytes.
    EXPECT_EQ(sizeof(MI_CUS3A_AfWinStats), 432u);
    EXPECT_EQ(offsetof(MI_CUS3A_AfWinStats, au8HighIir), 0u);
    EXPECT_EQ(offsetof(MI_CUS3A_AfWinStats, au8LowIir), 80u);
    EXPECT_EQ(offsetof(MI_CUS3A_AfWinStats, au8Luma), 160u);
    EXPECT_EQ(offsetof(MI_CUS3A_AfWinStats, au8HighFir), 224u);
    EXPECT_EQ(offsetof(MI_CUS3A_AfWinStats, au8LowFir), 304u);
    EXPECT_EQ(offsetof(MI_CUS3A_AfWinStats, au8YSat), 384u);
}

TEST(AfStatistics, RunHandsOnTheFirstRecordAndLeavesTheResult)
{
    // Static, so the array stays off the stack and starts zeroed, and the pointers the sink keeps
    // stay valid after af_run returns.
    static MI_CUS3A_AfWinStats stats[MI_CUS3A_AF_STATS_RECORDS];
    MI_CUS3A_AfInfo info = {1, stats};
    MI_CUS3A_AfResult result = {};
    // With no sink installed, af_run drops the statistics and returns 0.
    EXPECT_EQ(af_run(nullptr, &info, &result), 0) << "no sender yet: dropped";
    cus3a_set_af_stats_sink(record_stats);
    g_seen.records.clear();
    EXPECT_EQ(af_run(nullptr, &info, &result), 7) << "the sender's result";
    // Only the address of the first record is handed on, once per run; the record itself is not
    // copied.
    EXPECT_EQ(g_seen.records, std::vector<const MI_CUS3A_AfWinStats *>{&stats[0]});
    // The result is left as zeroed above, so af_run never asks the lens to move.
    EXPECT_EQ(result.u32Change, 0u);
    EXPECT_EQ(result.u32NextPos, 0u);
    // A null record pointer makes af_run fail with a negative value before it reaches the sink, so
    // the count stays at 1.
    MI_CUS3A_AfInfo empty = {2, nullptr};
    EXPECT_LT(af_run(nullptr, &empty, &result), 0);
    EXPECT_EQ(g_seen.records.size(), 1u);
    // Removes the sink so tests that run later start with none.
    cus3a_set_af_stats_sink(nullptr);
}

class Cus3a : public CodecFixture
{
  protected:
    // Undoes everything the tests may have set: a pending touch, the sink and channel 1 from
    // main_channel, all before the base teardown.
    void TearDown() override
    {
        get_camera_state()->af_point_pending = 0;
        cus3a_set_af_stats_sink(nullptr);
        MI_VENC_DestroyChn(1);
        CodecFixture::TearDown();
    }

    // The main stream's encoder channel with a picture size of width x height (nothing is encoded).
    static void main_channel(MI_U32 width, MI_U32 height)
    {
        MI_VENC_ChnAttr attr = {};
        attr.stVeAttr.eType = E_MI_VENC_MODTYPE_JPEGE; // the only type that builds no clip
        attr.stVeAttr.stAttrJpeg.u32MaxPicWidth = width;
        attr.stVeAttr.stAttrJpeg.u32MaxPicHeight = height;
        attr.stVeAttr.stAttrJpeg.u32PicWidth = width;
        attr.stVeAttr.stAttrJpeg.u32PicHeight = height;
        ASSERT_EQ(MI_VENC_CreateChn(1, &attr), 0);
    }

    // The coordinates are written before the pending flag, which update_afwin_index consumes.
    static void touch(uint16_t x, uint16_t y)
    {
        get_camera_state()->touch_x = x;
        get_camera_state()->touch_y = y;
        get_camera_state()->af_point_pending = 1;
    }

    // Takes the whole journal, which empties it, and keeps only the window calls; any other call
    // in it is lost to later reads.
    static std::vector<std::string> window_calls()
    {
        std::vector<std::string> out;
        for (const std::string &c : emu_journal_take())
            if (c.rfind("MI_ISP_CUS3A_SetAFWindow", 0) == 0) out.push_back(c);
        return out;
    }
};

TEST_F(Cus3a, CallbacksRunOnTheFrameworkThread)
{
    build_front_end();
    cus3a_set_af_stats_sink(record_stats);
    {
        std::lock_guard<std::mutex> guard(g_seen.lock);
        g_seen.threads.clear();
    }
    log_capture_start();
    EXPECT_EQ(cus3a_af_register(), 0);
    // Each poll advances the emulation by one frame, until the sink has been called at least three
    // times.
    ASSERT_TRUE(wait_for([] {
        emu_step_frames(1);
        std::lock_guard<std::mutex> guard(g_seen.lock);
        return g_seen.threads.size() >= 3;
    }));
    {
        std::lock_guard<std::mutex> guard(g_seen.lock);
        for (const std::string &t : g_seen.threads)
            EXPECT_EQ(t, "3A_Proc");
    }
    // The default window spans 0..1023 on both axes; touches are mapped into this 1024 space
    // whatever the picture size.
    const MI_ISP_AFWin w = emu_af_window(0);
    EXPECT_EQ(w.u32StartX, 0u);
    EXPECT_EQ(w.u32StartY, 0u);
    EXPECT_EQ(w.u32EndX, 1023u);
    EXPECT_EQ(w.u32EndY, 1023u);

    // A second registration replaces the algorithm: the framework releases the first and starts the new.
    EXPECT_EQ(cus3a_af_register(), 0);
    // Each journal take empties the journal, so the static count adds up filter calls across
    // polls; the two expected are the two setups from the two registrations.
    ASSERT_TRUE(wait_for([] {
        size_t filters = 0;
        for (const std::string &c : emu_journal_take())
            filters += c.rfind("MI_ISP_CUS3A_SetAFFilterSq", 0) == 0;
        static size_t seen;
        seen += filters;
        return seen >= 2;
    }));
    const std::string out = log_capture_take();
    EXPECT_NE(out.find("************ af_init *************"), std::string::npos);
    EXPECT_NE(out.find("i = 0 u32StartX = 0 u32StartY = 0 u32EndX = 1023 u32EndY = 1023"), std::string::npos);
    EXPECT_NE(out.find("************ af_release **********"), std::string::npos);
}

TEST_F(Cus3a, TouchPointMovesWindowZero)
{
    // The window is centred on the touch mapped into 0..1023 and is cut at the edges, not moved.
    // On 1280 x 720, x = 640 maps to 512, which gives 384..640 for the 256 size. The top left ends
    // at 128, and the far corner starts at 895 = 1023 - 128. Touches beyond the picture land on
    // the far corner.
    struct row {
        const char *name;
        uint16_t x, y;
        MI_ISP_AFWin want;
    } rows[] = {
        {"centre", 640, 360, {0, 384, 385, 640, 641}},
        {"top left corner", 0, 0, {0, 0, 0, 128, 128}},
        {"far corner", 1279, 719, {0, 895, 895, 1023, 1023}},
        {"beyond the picture", 5000, 65535, {0, 895, 895, 1023, 1023}},
        {"near the left edge", 10, 700, {0, 0, 868, 136, 1023}},
    };
    main_channel(1280, 720);
    emu_journal_take();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The size is set to 448 before each touch, yet each touch leaves 256, so a touch resets
        // the size.
        set_afwin_size_448();
        touch(r.x, r.y);
        update_afwin_index();
        // Exactly one window call is made per touch, and the request is consumed.
        EXPECT_EQ(window_calls().size(), 1u);
        const MI_ISP_AFWin w = emu_af_window(0);
        EXPECT_EQ(w.u32StartX, r.want.u32StartX);
        EXPECT_EQ(w.u32StartY, r.want.u32StartY);
        EXPECT_EQ(w.u32EndX, r.want.u32EndX);
        EXPECT_EQ(w.u32EndY, r.want.u32EndY);
        EXPECT_EQ(get_camera_state()->af_point_pending, 0);
        EXPECT_EQ(get_afwin_size(), 256u) << "every touch window has the default size";
    }
}

TEST_F(Cus3a, NoRequestOrNoSizeMakesNoWindow)
{
    // With no pending request, update_afwin_index makes no SDK call at all.
    update_afwin_index();
    EXPECT_TRUE(emu_journal_take().empty()) << "no request: no SDK call";

    // No main-stream channel: the size reads 0 x 0.
    touch(640, 360);
    log_capture_start();
    update_afwin_index();
    const std::string out = log_capture_take();
    EXPECT_TRUE(window_calls().empty());
    // The unreadable 0 x 0 size is logged, and no window is set.
    EXPECT_NE(out.find("0 0"), std::string::npos) << out;
    EXPECT_EQ(get_camera_state()->af_point_pending, 0) << "the request is dropped, not retried every 50 ms";
}

TEST(AfWindowSize, SettersAndTheUnfedSizeSwitch)
{
    struct row {
        void (*set)(void);
        uint16_t size;
    } rows[] = {{set_afwin_size_192, 192},
                {set_afwin_size_256, 256},
                {set_afwin_size_320, 320},
                {set_afwin_size_384, 384},
                {set_afwin_size_448, 448}};
    // Each fixed setter sets exactly its own size.
    for (const row &r : rows) {
        r.set();
        EXPECT_EQ(get_afwin_size(), r.size);
    }
    set_afwin_size(256);
    // The tick runs five times, so a switch that needs repeated ticks would show here too.
    for (int i = 0; i < 5; i++)
        afwin_size_ontick();
    EXPECT_EQ(get_afwin_size(), 256u) << "its inputs stay 0: the small size stays";
}

} // namespace
