/*
 * Builds the 39-entry crop table at compile time and drives each VPE port's zoom through it. Each
 * public call checks the port, takes g_zoom_lock and combines the helpers. load_table puts the
 * table into a port once. stop_walk and start_walk stop and start the SDK's walk and keep the
 * port's running flag in step. current_entry asks the SDK where the walk is. zoom_in and zoom_out
 * keep a per-port target, so presses made while a walk is under way do not stack.
 * generate_ZoomTable only prints a table for the live capture size.
 */
#include "video/zoom.h"

#include "chip/mi_vif.h"
#include "video/st_common.h"
#include "video/tavo_codec.h"

#include <algorithm>
#include <array>
#include <mutex>

enum {
    ZOOM_VPE_CHANNEL = 0,
    SENSOR_W = 2560,
    SENSOR_H = 1440,
    ZOOM_STEP_W = 32,
    ZOOM_RATIO = 177, // 1280 x 100 / 720: the crops keep the 16:9 shape
    ZOOM_WALK = 3,    // entries per zoom_in / zoom_out
    MIN_CROP_W = 330,
    MIN_CROP_H = 266,
};
// The error word for a port without zoom; port_ok has already logged the port.
#define ZOOM_ERR_BAD_PORT MI_DEF_ERR(E_MI_MODULE_ID_VPE, E_MI_ERR_ILLEGAL_PARAM)
// The wrappers' error line, under the name of the public zoom function that failed.
#define ZOOM_FAIL(func, err)                                                                                 \
    log_printf("\033[1;31m[%s][%s][%d][ERROR][%s %d]exec function failed, error:%x\n\033[m", LOG_FILE_NAME,  \
               func, __LINE__, func, __LINE__, (unsigned)(err))

static constexpr MI_VPE_ZoomEntry zoom_entry(int i)
{
    const int w = SENSOR_W - ZOOM_STEP_W * i;
    // 2560 x 100 / 177 is a little over 1440: the widest crop is cut to the picture.
    const int h = std::min((w * 100 / ZOOM_RATIO + 1) & ~1, int(SENSOR_H));
    // Offsets centre the crop, rounded down to even by /4*2. Entry 1 is w 2528, h 252800/177 =
    // 1428, at x 16, y 6. Entry 38 is 1344 x 760 (759 rounded up to even) at 608, 340. The last
    // field is the sensor id, 0.
    return {{MI_U16((SENSOR_W - w) / 4 * 2), MI_U16((SENSOR_H - h) / 4 * 2), MI_U16(w), MI_U16(h)}, 0};
}

static constexpr std::array<MI_VPE_ZoomEntry, CARDV_ZOOM_ENTRIES> make_table()
{
    std::array<MI_VPE_ZoomEntry, CARDV_ZOOM_ENTRIES> t = {};
    for (int i = 0; i < CARDV_ZOOM_ENTRIES; i++)
        t[i] = zoom_entry(i);
    return t;
}

// Built by constexpr, so the static_assert below checks the narrowest entry when compiling and a
// change of the constants that moves it fails the build.
static constexpr std::array<MI_VPE_ZoomEntry, CARDV_ZOOM_ENTRIES> g_zoom_table = make_table();
static_assert(g_zoom_table[38].stCropWin.u16Width == 1344 && g_zoom_table[38].stCropWin.u16Height == 760,
              "the narrowest crop is 1344 x 760");

static std::mutex g_zoom_lock; // the records and the last answered entries
static CarDV_ZoomState g_zoom_state[CARDV_ZOOM_PORTS];
static MI_U32 g_last_entry[CARDV_ZOOM_PORTS];

const MI_VPE_ZoomEntry *CarDV_IspZoomTable(void)
{
    return g_zoom_table.data();
}

CarDV_ZoomState *CarDV_IspZoomGetState(void)
{
    return g_zoom_state;
}

static bool port_ok(const char *func, MI_U32 port)
{
    // Ports are unsigned, so this one test refuses every bad value before any lock or SDK call.
    if (port < CARDV_ZOOM_PORTS) return true;
    ST_ERR("%s: VPE port %u has no zoom\n", func, port);
    return false;
}

// The helpers below run with g_zoom_lock held; each logs a failure under the public function's name.

static MI_U32 current_entry(MI_U32 port)
{
    if (!CODEC_IsPipeLineStarted()) return 0;
    MI_VPE_ZoomAttr attr = {};
    const MI_S32 ret = MI_VPE_GetPortCurZoomAttr(ZOOM_VPE_CHANNEL, port, &attr);
    if (ret != MI_SUCCESS) {
        ST_ERR("MI_VPE_GetPortCurZoomAttr port %u failed, error:%x\n", port, unsigned(ret));
        return g_last_entry[port];
    }
    // Only the low byte of the SDK's index is kept and cached for a later failed query.
    g_last_entry[port] = attr.u32CurEntryIndex & 0xFF;
    return g_last_entry[port];
}

static MI_S32 load_table(const char *func, MI_U32 channel, MI_U32 port)
{
    CarDV_ZoomState &st = g_zoom_state[port];
    // The flag is kept per port, not per channel: once a port is loaded, a call with any channel
    // argument returns 0.
    if (st.loaded) return 0;
    if (st.running) {
        const MI_S32 ret = MI_VPE_StopPortZoom(channel, port);
        if (ret != MI_SUCCESS) {
            ZOOM_FAIL(func, ret);
            return ret;
        }
        st.running = 0;
    }
    // Set before the load, so it reads 39 even after a failed load; loaded stays 0 and the next
    // call tries again.
    st.entry_count = CARDV_ZOOM_ENTRIES;
    std::array<MI_VPE_ZoomEntry, CARDV_ZOOM_ENTRIES> table = g_zoom_table; // the SDK takes a writable table
    const MI_VPE_ZoomTable zt = {st.entry_count, table.data()};
    const MI_S32 ret = MI_VPE_LoadPortZoomTable(channel, port, &zt);
    if (ret != MI_SUCCESS) {
        ZOOM_FAIL(func, ret);
        return ret;
    }
    st.loaded = 1;
    return 0;
}

static MI_S32 stop_walk(const char *func, MI_U32 port)
{
    CarDV_ZoomState &st = g_zoom_state[port];
    if (!st.running) return 0;
    const MI_S32 ret = MI_VPE_StopPortZoom(ZOOM_VPE_CHANNEL, port);
    if (ret != MI_SUCCESS) {
        ZOOM_FAIL(func, ret);
        return ret;
    }
    st.running = 0;
    return 0;
}

static MI_S32 start_walk(const char *func, MI_U32 port, MI_U32 from, MI_U32 to)
{
    const MI_VPE_ZoomStart start = {from, to, 0};
    const MI_S32 ret = MI_VPE_StartPortZoom(ZOOM_VPE_CHANNEL, port, &start);
    if (ret != MI_SUCCESS) {
        ZOOM_FAIL(func, ret);
        return ret;
    }
    // Set only after a successful start, and cleared only by stop_walk, so it stays 1 after the
    // walk ends and the next walk stops it first.
    g_zoom_state[port].running = 1;
    return 0;
}

// Stops a running walk, logs the new one and starts it.
static MI_S32 walk_to(const char *func, MI_U32 port, MI_U32 from, MI_U32 to)
{
    if (MI_S32 ret = stop_walk(func, port)) return ret;
    LOG_INFO("u32FromEntryIndex:%u, u32ToEntryIndex:%u\n", from, to);
    return start_walk(func, port, from, to);
}

MI_S32 CarDV_IspLoadZoomTable(int, MI_U32 vpe_channel, MI_U32 port)
{
    if (!port_ok(__func__, port)) return ZOOM_ERR_BAD_PORT;
    std::lock_guard<std::mutex> guard(g_zoom_lock);
    return load_table(__func__, vpe_channel, port);
}

MI_S32 CarDV_IspZoomStart(int, MI_U32 port, int direction)
{
    if (!port_ok(__func__, port)) return ZOOM_ERR_BAD_PORT;
    std::lock_guard<std::mutex> guard(g_zoom_lock);
    if (MI_S32 ret = load_table(__func__, ZOOM_VPE_CHANNEL, port)) return ret;
    if (MI_S32 ret = stop_walk(__func__, port)) return ret;
    // Read after the stop, so the new walk begins where the old one halted. For example, entry 10
    // with direction non-zero walks 10 to 38.
    const MI_U32 from = current_entry(port);
    const MI_U32 to = direction ? g_zoom_state[port].entry_count - 1 : 0;
    return start_walk(__func__, port, from, to);
}

MI_S32 CarDV_IspZoomStart_r(int, MI_U32 port, MI_U32 target)
{
    if (!port_ok(__func__, port)) return ZOOM_ERR_BAD_PORT;
    std::lock_guard<std::mutex> guard(g_zoom_lock);
    if (MI_S32 ret = load_table(__func__, ZOOM_VPE_CHANNEL, port)) return ret;
    return walk_to(__func__, port, current_entry(port), target);
}

MI_U32 CarDV_IspZoomGetIndex(MI_U32 port)
{
    if (!port_ok(__func__, port)) return 0;
    std::lock_guard<std::mutex> guard(g_zoom_lock);
    return current_entry(port);
}

MI_S32 CarDV_IspZoomPause(MI_U32 port, int direction)
{
    if (!port_ok(__func__, port)) return ZOOM_ERR_BAD_PORT;
    std::lock_guard<std::mutex> guard(g_zoom_lock);
    const CarDV_ZoomState &st = g_zoom_state[port];
    if (!st.running) return 0;
    // A walk that is not running returns 0 without moving. Entry 5 going out walks 5 to 4. Entry
    // 38 going in walks 38 to 38.
    if (MI_S32 ret = stop_walk("CarDV_IspZoomStop", port)) return ret;
    const MI_U32 cur = current_entry(port);
    MI_U32 to = cur;
    if (direction && cur + 1 < st.entry_count)
        to = cur + 1;
    else if (!direction && cur > 0)
        to = cur - 1;
    LOG_INFO("u32FromEntryIndex:%u, u32ToEntryIndex:%u\n", cur, to);
    return start_walk(__func__, port, cur, to);
}

MI_S32 CarDV_IspZoomStop(MI_U32 port)
{
    if (!port_ok(__func__, port)) return ZOOM_ERR_BAD_PORT;
    std::lock_guard<std::mutex> guard(g_zoom_lock);
    return stop_walk(__func__, port);
}

MI_S32 zoom_in(MI_U32 port)
{
    if (!port_ok(__func__, port)) return ZOOM_ERR_BAD_PORT;
    std::lock_guard<std::mutex> guard(g_zoom_lock);
    if (MI_S32 ret = load_table(__func__, ZOOM_VPE_CHANNEL, port)) return ret;
    CarDV_ZoomState &st = g_zoom_state[port];
    const MI_U32 cur = current_entry(port);
    // While an earlier zoom_in walk is short of its target, a press does nothing. After a walk 6
    // to 9, a press at entry 7 returns 0, and one at entry 9 walks 9 to 12; entry 36 walks to 38.
    // The record starts zeroed, so the first press goes ahead.
    if (cur < st.target) return 0;
    const MI_U32 last = st.entry_count - 1;
    if (cur >= last) {
        LOG_INFO("max index:%u\n", cur);
        return 0;
    }
    st.target = uint8_t(cur + ZOOM_WALK > last ? last : cur + ZOOM_WALK);
    return walk_to(__func__, port, cur, st.target);
}

MI_S32 zoom_out(MI_U32 port)
{
    if (!port_ok(__func__, port)) return ZOOM_ERR_BAD_PORT;
    std::lock_guard<std::mutex> guard(g_zoom_lock);
    if (MI_S32 ret = load_table(__func__, ZOOM_VPE_CHANNEL, port)) return ret;
    CarDV_ZoomState &st = g_zoom_state[port];
    const MI_U32 cur = current_entry(port);
    // Mirrors zoom_in with the same target. After zoom_in set 12, a press at entry 8 walks 8 to 5;
    // entry 2 walks to 0.
    if (cur > st.target) return 0;
    if (cur == 0) {
        LOG_INFO("min index:%u\n", cur);
        return 0;
    }
    st.target = uint8_t(cur < ZOOM_WALK ? 0 : cur - ZOOM_WALK);
    return walk_to(__func__, port, cur, st.target);
}

MI_S32 generate_ZoomTable(void)
{
    MI_VIF_ChnPortAttr attr = {};
    ST_CHECK(MI_VIF_GetChnPortAttr(0, 0, &attr));
    const int w = attr.stCapRect.u16Width, h = attr.stCapRect.u16Height;
    const int half_w = w / 2, half_h = h / 2;
    // The ratio is of the half size: 2560 x 1440 gives 1280 x 100 / 720 = 177, as ZOOM_RATIO. A
    // zero half height gives -1 instead of dividing by zero.
    const int ratio = half_h ? half_w * 100 / half_h : -1;
    // For 2560 wide this is (2560 - 1280) / 32 = 40 lines, one more than the compiled table's 39.
    const int count = (w - half_w) / ZOOM_STEP_W;
    log_printf("Ratio [%d] EntryNum [%d] [%dx%d] -> [%dx%d]\n", ratio, count, w, h, half_w, half_h);
    for (int i = 0; i < count; i++) {
        int cw = ((w + 1) & ~1) - ZOOM_STEP_W * i, cx = (w - cw) / 4 * 2;
        int ch = (cw * 100 / ratio + 1) & ~1, cy = (h - ch) / 4 * 2;
        // The widest entries are clamped to the whole picture: for 1440 high, the first height
        // 1446 becomes 1440 at offset 0, as in zoom_entry.
        if (cw >= w) cw = w, cx = 0;
        if (ch >= h) ch = h, cy = 0;
        if (cw < MIN_CROP_W) cw = MIN_CROP_W;
        if (ch < MIN_CROP_H) ch = MIN_CROP_H;
        printf("{.stCropWin = {%d, %d, %d, %d}, .u8ZoomSensorId = 0},\n", cx, cy, cw, ch);
    }
    return 0;
}
