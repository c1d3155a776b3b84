#include "video/tavo_codec_isp.h"

#include "chip/mi_isp.h"
#include "chip/mi_snr.h"
#include "control/camera_state.h"
#include "core/log.h"
#include "video/tavo_codec.h"

enum {
    ORIEN_DONE = 3,
    ORIEN_UNKNOWN = 0xFF,
    MOUNT_NORMAL = 1,
    MOUNT_UPSIDE_DOWN = 2,
    MOTION_MODE_LOCKED = 2,
};

// Only the housekeeping thread (and tests) call the functions of this module.
static bool g_isp_bin_retry;     // both attempts failed: the load stays due
static bool g_isp_bin_fail_told; // the failure is logged once, not every second
static sensor_orien_state g_orien = {ORIEN_UNKNOWN, MOUNT_NORMAL, 0};

sensor_orien_state *get_sensor_orien_state(void)
{
    return &g_orien;
}

int CODEC_LoadIspBin(void)
{
    CODEC_ModuleState_s *state = CODEC_GetModuleState();
    if (!state->pipeline_started) return 0;
    if (!g_isp_bin_retry && state->main_thread_started != 1) return 0;
    state->main_thread_started = 0;

    const char *path = state->hdr == 1 ? CODEC_ISP_BIN_HDR : CODEC_ISP_BIN_DAY;
    const MI_U32 key = CODEC_GetTuningArgs()->isp_user_key;
    MI_S32 ret = MI_ISP_API_CmdLoadBinFile(0, path, key);
    if (ret != MI_SUCCESS) ret = MI_ISP_API_CmdLoadBinFile(0, path, key);
    // A file that is missing or does not fit leaves the SDK's default tuning in place; the next second
    // tries again, so a file that appears later (or a card that mounts late) still gets loaded.
    g_isp_bin_retry = ret != MI_SUCCESS;
    if (ret != MI_SUCCESS && !g_isp_bin_fail_told) {
        LOG_ERR("load isp bin %s failed, error:%x; retrying every second\n", path, unsigned(ret));
        g_isp_bin_fail_told = true;
    } else if (ret == MI_SUCCESS) {
        LOG_INFO("load isp bin %s\n", path);
        g_isp_bin_fail_told = false;
    }
    return ret;
}

static void set_orien(uint8_t dir)
{
    if (dir == MOUNT_NORMAL) {
        MI_SNR_SetOrien(0, 0, 0);
        LOG_INFO("sensor orien normal\n");
    } else {
        MI_SNR_SetOrien(0, 0, 1);
        LOG_INFO("sensor orien 180\n");
    }
}

void switch_sensor_orien_once(void)
{
    if (g_orien.once_state == ORIEN_DONE) return;
    g_orien.once_state = get_camera_state()->mounting_dir.load(std::memory_order_relaxed);
    LOG_INFO("mounting_dir = %d\n", g_orien.once_state);
    if (g_orien.once_state != MOUNT_NORMAL && g_orien.once_state != MOUNT_UPSIDE_DOWN) {
        // A direction of 3 from the gimbal must not pass for "done".
        g_orien.once_state = ORIEN_UNKNOWN;
        return;
    }
    set_orien(g_orien.once_state);
    g_orien.once_state = ORIEN_DONE;
}

void switch_sensor_orien_ontick(void)
{
    camera_state_t *cs = get_camera_state();
    if (g_orien.applied && cs->motion_mode.load(std::memory_order_relaxed) == MOTION_MODE_LOCKED) return;
    const uint8_t dir = cs->mounting_dir.load(std::memory_order_relaxed);
    if (dir == g_orien.last_dir) return;
    g_orien.last_dir = dir;
    g_orien.applied = 1;
    set_orien(dir);
}
