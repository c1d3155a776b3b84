// Host emulation of the image sensor on pad 0: one resolution of the configured size, the configured
// interface mode, orientation kept for inspection.
#include "host/emu_config.h"
#include "host/emu_core.h"

#include <cstdio>
#include <cstring>

// Emulates a single sensor on pad 0. Each call passes emu_enter, then check_pad, then null checks.
// The one resolution, the fps limit, the interface mode and the capture size come from
// emu_get_config. Plane mode, enable state, resolution index, orientation and the chosen fps are
// kept in emu() under emu_lock. Plane mode can change only while the sensor is disabled, and
// enabling or disabling calls emu_replay_kick.
#define SNR_ERR(code) MI_DEF_ERR(E_MI_MODULE_ID_SNR, code)

static MI_S32 check_pad(MI_SNR_PAD_ID_e pad)
{
    // Every pad other than 0 gives INVALID_DEVID.
    return pad == 0 ? MI_SUCCESS : SNR_ERR(E_MI_ERR_INVALID_DEVID);
}

MI_S32 MI_SNR_SetPlaneMode(MI_SNR_PAD_ID_e pad, MI_BOOL enable)
{
    if (MI_S32 e = emu_enter("MI_SNR_SetPlaneMode", "%u, %u", pad, enable)) return e;
    if (MI_S32 e = check_pad(pad)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    if (emu().snr_enabled)
        return SNR_ERR(E_MI_ERR_NOT_PERM); // the plane mode changes only while the sensor is off
    emu().snr_plane_mode = enable;
    return MI_SUCCESS;
}

MI_S32 MI_SNR_GetPlaneMode(MI_SNR_PAD_ID_e pad, MI_BOOL *enable)
{
    if (MI_S32 e = emu_enter("MI_SNR_GetPlaneMode", "%u", pad)) return e;
    if (MI_S32 e = check_pad(pad)) return e;
    if (!enable) return SNR_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    *enable = emu().snr_plane_mode;
    return MI_SUCCESS;
}

MI_S32 MI_SNR_QueryResCount(MI_SNR_PAD_ID_e pad, MI_U32 *count)
{
    if (MI_S32 e = emu_enter("MI_SNR_QueryResCount", "%u", pad)) return e;
    if (MI_S32 e = check_pad(pad)) return e;
    if (!count) return SNR_ERR(E_MI_ERR_NULL_PTR);
    *count = 1;
    return MI_SUCCESS;
}

static void fill_res(MI_SNR_Res *res)
{
    const emu_config *cfg = emu_get_config();
    *res = MI_SNR_Res{};
    // The crop covers the whole configured frame from the origin, and the output is the same size,
    // so no scaling is described.
    res->stCropRect = {0, 0, MI_U16(cfg->sensor_width), MI_U16(cfg->sensor_height)};
    res->stOutputSize = {MI_U16(cfg->sensor_width), MI_U16(cfg->sensor_height)};
    res->u32MaxFps = cfg->sensor_fps;
    // The minimum frame rate is fixed at 3 whatever the configuration says.
    res->u32MinFps = 3;
    // For a 1920x1080 sensor at 30 fps the text reads 1920x1080@30fps; snprintf truncates it to
    // the field.
    snprintf(res->strResDesc, sizeof(res->strResDesc), "%ux%u@%ufps", cfg->sensor_width, cfg->sensor_height,
             cfg->sensor_fps);
}

MI_S32 MI_SNR_GetRes(MI_SNR_PAD_ID_e pad, MI_U32 index, MI_SNR_Res *res)
{
    if (MI_S32 e = emu_enter("MI_SNR_GetRes", "%u, %u", pad, index)) return e;
    if (MI_S32 e = check_pad(pad)) return e;
    if (!res) return SNR_ERR(E_MI_ERR_NULL_PTR);
    if (index != 0) return SNR_ERR(E_MI_ERR_ILLEGAL_PARAM);
    // fill_res reads only configuration, so no emulator lock is taken here.
    fill_res(res);
    return MI_SUCCESS;
}

MI_S32 MI_SNR_SetRes(MI_SNR_PAD_ID_e pad, MI_U32 index)
{
    if (MI_S32 e = emu_enter("MI_SNR_SetRes", "%u, %u", pad, index)) return e;
    if (MI_S32 e = check_pad(pad)) return e;
    if (index != 0) return SNR_ERR(E_MI_ERR_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> guard(emu_lock());
    // Only index 0 gets past the check above, so this always stores 0.
    emu().snr_res = index;
    return MI_SUCCESS;
}

MI_S32 MI_SNR_GetCurRes(MI_SNR_PAD_ID_e pad, MI_U8 *index, MI_SNR_Res *res)
{
    if (MI_S32 e = emu_enter("MI_SNR_GetCurRes", "%u", pad)) return e;
    if (MI_S32 e = check_pad(pad)) return e;
    if (!index || !res) return SNR_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    *index = MI_U8(emu().snr_res);
    fill_res(res);
    return MI_SUCCESS;
}

static MI_S32 set_enabled(const char *op, MI_SNR_PAD_ID_e pad, bool on)
{
    if (MI_S32 e = emu_enter(op, "%u", pad)) return e;
    if (MI_S32 e = check_pad(pad)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    // Enabling an enabled sensor or disabling a disabled one still succeeds and still kicks the
    // replay.
    emu().snr_enabled = on;
    emu_replay_kick();
    return MI_SUCCESS;
}

MI_S32 MI_SNR_Enable(MI_SNR_PAD_ID_e pad)
{
    return set_enabled("MI_SNR_Enable", pad, true);
}
MI_S32 MI_SNR_Disable(MI_SNR_PAD_ID_e pad)
{
    return set_enabled("MI_SNR_Disable", pad, false);
}

MI_S32 MI_SNR_GetPadInfo(MI_SNR_PAD_ID_e pad, MI_SNR_PADInfo *info)
{
    if (MI_S32 e = emu_enter("MI_SNR_GetPadInfo", "%u", pad)) return e;
    if (MI_S32 e = check_pad(pad)) return e;
    if (!info) return SNR_ERR(E_MI_ERR_NULL_PTR);
    *info = MI_SNR_PADInfo{};
    info->u32PlaneCount = 1;
    info->eIntfMode = emu_get_config()->intf_mode;
    // Every mode other than parallel gets the MIPI part of the union filled. The numbers are fixed
    // and do not follow the configuration.
    if (info->eIntfMode == E_MI_SNR_INTF_PARALLEL) {
        info->unIntfAttr.stParallel.eClkEdge = 1;
        info->unIntfAttr.stParallel.stSyncAttr = {1, 1, 0, 1, 0, 0};
    } else {
        info->unIntfAttr.stMipi.u32LaneNum = 2;
        info->unIntfAttr.stMipi.eDataYUVOrder = 1;
    }
    return MI_SUCCESS;
}

MI_S32 MI_SNR_GetPlaneInfo(MI_SNR_PAD_ID_e pad, MI_U32 plane, MI_SNR_PlaneInfo *info)
{
    if (MI_S32 e = emu_enter("MI_SNR_GetPlaneInfo", "%u, %u", pad, plane)) return e;
    if (MI_S32 e = check_pad(pad)) return e;
    if (!info) return SNR_ERR(E_MI_ERR_NULL_PTR);
    if (plane != 0) return SNR_ERR(E_MI_ERR_ILLEGAL_PARAM);
    const emu_config *cfg = emu_get_config();
    *info = MI_SNR_PlaneInfo{};
    // The sensor name is fixed text, truncated to the field by snprintf.
    snprintf(info->s8SensorName, sizeof(info->s8SensorName), "host test picture");
    info->stCapRect = {0, 0, MI_U16(cfg->sensor_width), MI_U16(cfg->sensor_height)};
    info->eBayerId = 1;
    info->ePixPrecision = 1;
    return MI_SUCCESS;
}

MI_S32 MI_SNR_SetOrien(MI_SNR_PAD_ID_e pad, MI_BOOL mirror, MI_BOOL flip)
{
    if (MI_S32 e = emu_enter("MI_SNR_SetOrien", "%u, %u, %u", pad, mirror, flip)) return e;
    if (MI_S32 e = check_pad(pad)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu().snr_mirror = mirror;
    emu().snr_flip = flip;
    return MI_SUCCESS;
}

MI_S32 MI_SNR_GetFps(MI_SNR_PAD_ID_e pad, MI_U32 *fps)
{
    if (MI_S32 e = emu_enter("MI_SNR_GetFps", "%u", pad)) return e;
    if (MI_S32 e = check_pad(pad)) return e;
    if (!fps) return SNR_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    *fps = emu().snr_fps ? emu().snr_fps : emu_get_config()->sensor_fps;
    return MI_SUCCESS;
}

MI_S32 MI_SNR_SetFps(MI_SNR_PAD_ID_e pad, MI_U32 fps)
{
    if (MI_S32 e = emu_enter("MI_SNR_SetFps", "%u, %u", pad, fps)) return e;
    if (MI_S32 e = check_pad(pad)) return e;
    // With a configured 30 fps, 15 is accepted, while 0 and 31 are rejected.
    if (fps == 0 || fps > emu_get_config()->sensor_fps) return SNR_ERR(E_MI_ERR_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu().snr_fps = fps;
    return MI_SUCCESS;
}
