/*
 * Implements the autofocus algorithm handed to the chip's custom 3A framework, and moves the AF
 * window for touches. cus3a_af_register gives the framework af_init, af_release and af_run.
 * af_init programs the starting window and filters, and af_run forwards the first statistics
 * record to the sink stored by cus3a_set_af_stats_sink. A pending touch in camera_state reaches
 * the ISP through update_afwin_index, which maps it onto the 0..1023 grid and lets calc_afwin
 * build the window. The window size is shared atomic state written by calc_afwin,
 * afwin_size_ontick and the fixed-size setters.
 */
#include "video/tavo_cus3a.h"

#include "control/camera_state.h"
#include "core/log.h"
#include "video/tavo_codec_settings.h"

#include <atomic>
#include <cstdio>
#include <cstring>

enum {
    ISP_CHANNEL = 0,
    MAIN_VENC_CHANNEL = 1,
    AFWIN_SIZE_DEFAULT = 256,
    AFWIN_SIZE_LARGE = 384,
    // Compared with '>', so a size switch needs the other size to have gone unasked for at least
    // 3000 ms.
    AFWIN_SWITCH_MS = 2999,
};

static const MI_ISP_AFWin g_afwin_initial = {0, 0, 0, AFWIN_GRID_MAX, AFWIN_GRID_MAX};
static const MI_ISP_AFFilter g_af_filter = {
    {63, 1150, 63, 237, 48, 0, 320, 0, 1023},
    {63, 1150, 63, 65, 55, 0, 320, 0, 1023},
    {},
};
static const MI_ISP_AFFilterSq g_af_filter_sq = {{
    0x00, 0x00, 0xff, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x06, 0x07, 0x07, 0x06, 0x06, 0x06, 0x07, 0x06, 0x06, 0x07, 0x06, 0x06,
    0x00, 0x00, 0x01, 0x00, 0x35, 0x00, 0xf9, 0x00, 0xaf, 0x01, 0xad, 0x02, 0xff,
    0x03, 0xcf, 0x07, 0x65, 0x0a, 0x7f, 0x0d, 0x6f, 0x15, 0x5d, 0x1a, 0xff, 0x1f,
}};

static std::atomic<uint16_t> g_afwin_size{AFWIN_SIZE_DEFAULT};
// Stored with release and loaded with acquire in af_run on the framework's thread, so a sink set
// from another thread is seen whole; null drops the records.
static std::atomic<cus3a_af_stats_sink> g_af_stats_sink{nullptr};

// afwin_size_ontick (housekeeping thread only): its two inputs, which nothing sets, its state (0 small,
// 1 large) and the times each size was last asked for.
static uint32_t g_afwin_input_a, g_afwin_input_b;
static uint8_t g_afwin_large;
static uint32_t g_afwin_small_ms, g_afwin_large_ms;

int cus3a_af_register(void)
{
    // Static, so the pointer handed to the framework stays valid after this function returns.
    static const MI_CUS3A_AlgoInterface iface = {nullptr, af_init, af_release, af_run, nullptr};
    CUS3A_Init();
    CUS3A_RegAfInterface(ISP_CHANNEL, &iface);
    return 0;
}

void cus3a_set_af_stats_sink(cus3a_af_stats_sink sink)
{
    g_af_stats_sink.store(sink, std::memory_order_release);
}

int af_init(void *, MI_CUS3A_AfInitParam *)
{
    printf("************ af_init *************\n");
    // The windows are read back only to print window 0; a failed read skips the line, and no SDK
    // result changes the return value.
    MI_ISP_CUS3A_SetAFWindow(ISP_CHANNEL, &g_afwin_initial);
    MI_ISP_AFWin windows[MI_ISP_AF_WINDOWS] = {};
    if (MI_ISP_CUS3A_GetAFWindow(ISP_CHANNEL, windows) == MI_SUCCESS)
        printf("i = %d u32StartX = %d u32StartY = %d u32EndX = %d u32EndY = %d\n", 0,
               int(windows[0].u32StartX), int(windows[0].u32StartY), int(windows[0].u32EndX),
               int(windows[0].u32EndY));
    MI_ISP_CUS3A_SetAFFilter(ISP_CHANNEL, &g_af_filter);
    // A writable copy is passed, so the constant table stays unchanged whatever the call does with
    // its argument.
    MI_ISP_AFFilterSq filter_sq = g_af_filter_sq;
    MI_ISP_CUS3A_SetAFFilterSq(ISP_CHANNEL, &filter_sq);
    return 0;
}

int af_run(void *, const MI_CUS3A_AfInfo *info, MI_CUS3A_AfResult *)
{
    if (!info || !info->pAfStats) return -1;
    const cus3a_af_stats_sink sink = g_af_stats_sink.load(std::memory_order_acquire);
    // The result record stays as the framework zeroed it: the lens belongs to the gimbal.
    return sink ? sink(&info->pAfStats[0]) : 0;
}

void af_release(void *)
{
    printf("************ af_release **********\n");
}

// One touch coordinate on the 0..1023 grid; a touch beyond the picture lands on the grid's edge.
static uint16_t touch_to_grid(int size, int touch)
{
    // Counting down from the far edge rounds towards the larger grid value: width 1920, touch 960
    // gives 1023 - 959 x 1023 / 1919 = 1023 - 511 = 512, where 960 x 1023 / 1919 would give 511.
    // size must exceed 1, as update_afwin_index checks, or the division is by zero.
    int v = AFWIN_GRID_MAX - (size - 1 - touch) * AFWIN_GRID_MAX / (size - 1);
    if (v < 0) v = 0;
    if (v > AFWIN_GRID_MAX) v = AFWIN_GRID_MAX;
    return uint16_t(v);
}

void update_afwin_index(void)
{
    camera_state_t *cs = get_camera_state();
    if (!cs->af_point_pending.load(std::memory_order_acquire)) return;
    uint32_t res[2] = {0, 0}; // height, width
    CODEC_GetResolution(res, MAIN_VENC_CHANNEL);
    const int height = int(res[0]), width = int(res[1]);
    if (width <= 1 || height <= 1) {
        LOG_ERR("%d %d\n", width, height);
    } else {
        MI_ISP_AFWin win = {};
        calc_afwin(&win, touch_to_grid(width, cs->touch_x.load(std::memory_order_relaxed)),
                   touch_to_grid(height, cs->touch_y.load(std::memory_order_relaxed)));
        MI_ISP_CUS3A_SetAFWindow(ISP_CHANNEL, &win);
    }
    // Cleared on both paths, so a request whose size could not be read is dropped, not retried on
    // the next tick.
    cs->af_point_pending.store(0, std::memory_order_relaxed);
}

static uint32_t grid_start(uint16_t c, uint16_t half)
{
    // With half 128, x 100 gives the span 0..228 and x 1000 gives 872..1023; grid_end's sum is an
    // int, so it cannot wrap.
    return c < half ? 0 : c - half;
}

static uint32_t grid_end(uint16_t c, uint16_t half)
{
    return c + half > AFWIN_GRID_MAX ? AFWIN_GRID_MAX : c + half;
}

void calc_afwin(MI_ISP_AFWin *win, uint16_t x, uint16_t y)
{
    // Every call resets the size to 256, so half is always 128 here, whatever afwin_size_ontick or
    // the fixed setters stored.
    set_afwin_size(AFWIN_SIZE_DEFAULT);
    const uint16_t half = get_afwin_size() / 2;
    win->u32StartX = grid_start(x, half);
    win->u32StartY = grid_start(y, half);
    win->u32EndX = grid_end(x, half);
    win->u32EndY = grid_end(y, half);
}

uint16_t get_afwin_size(void)
{
    return g_afwin_size.load(std::memory_order_relaxed);
}

void set_afwin_size(uint16_t size)
{
    g_afwin_size.store(size, std::memory_order_relaxed);
}

void set_afwin_size_192(void)
{
    set_afwin_size(192);
}
void set_afwin_size_256(void)
{
    set_afwin_size(256);
}
void set_afwin_size_320(void)
{
    set_afwin_size(320);
}
void set_afwin_size_384(void)
{
    set_afwin_size(384);
}
void set_afwin_size_448(void)
{
    set_afwin_size(448);
}

void afwin_size_ontick(void)
{
    const uint32_t now = get_system_tick()->ms.load(std::memory_order_relaxed);
    // Each branch stamps the time its own size was last asked for. It switches only when the other
    // size's stamp is over 2999 ms old, so brief flips of the inputs leave the size alone.
    if (g_afwin_input_a > 45 || g_afwin_input_b < 2000) {
        g_afwin_large_ms = now;
        if (g_afwin_large && system_tick_diff(now, g_afwin_small_ms) > AFWIN_SWITCH_MS) {
            g_afwin_large = 0;
            set_afwin_size(AFWIN_SIZE_DEFAULT);
        }
    } else {
        g_afwin_small_ms = now;
        if (!g_afwin_large && system_tick_diff(now, g_afwin_large_ms) > AFWIN_SWITCH_MS) {
            g_afwin_large = 1;
            set_afwin_size(AFWIN_SIZE_LARGE);
        }
    }
}
