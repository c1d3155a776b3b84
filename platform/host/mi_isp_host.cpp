// Host emulation of the ISP calls: tuning files under the root folder checked against the configured key,
// the autofocus windows and filters, a fixed exposure state, the IQ server (never opened on a PC) and the
// video detection results that tests inject.
#include "host/emu_config.h"
#include "host/emu_core.h"
#include "chip/mi_iqserver.h"
#include "chip/mi_vdf.h"

#include "core/log.h"
#include "root_path.h"

#include <unistd.h>

// Emulates the ISP, IQ server and video detection calls against the shared emulator state. Each
// call first passes emu_enter. Null pointers are then rejected and the ISP calls accept only
// channel 0. Reads and writes then happen under emu_lock. Exposure queries return injected values
// when ae_set is true and fixed defaults otherwise. Detection maps injected into vdf_maps move to
// vdf_held on GetResult and stay there until PutResult.
#define ISP_ERR(code) MI_DEF_ERR(E_MI_MODULE_ID_ISP, code)
#define VDF_ERR(code) MI_DEF_ERR(E_MI_MODULE_ID_VDF, code)

MI_S32 MI_ISP_API_CmdLoadBinFile(MI_U32 channel, const char *path, MI_U32 user_key)
{
    if (MI_S32 e =
            emu_enter("MI_ISP_API_CmdLoadBinFile", "%u, %s, 0x%x", channel, path ? path : "(null)", user_key))
        return e;
    if (!path) return ISP_ERR(E_MI_ERR_NULL_PTR);
    char full[512];
    // A negative return from root_path counts as an illegal path, the same as a nonzero channel.
    if (channel != 0 || root_path(path, full, sizeof(full)) < 0) return ISP_ERR(E_MI_ERR_ILLEGAL_PARAM);
    // The file's existence is checked before the key, so a missing file reports UNEXIST even when
    // the key is wrong.
    if (access(full, R_OK) != 0) return ISP_ERR(E_MI_ERR_UNEXIST);
    if (user_key != emu_get_config()->tuning_key) return ISP_ERR(E_MI_ERR_NOT_PERM);
    std::lock_guard<std::mutex> guard(emu_lock());
    // The path is stored as the caller gave it, not the resolved full path.
    emu().tuning_file = path;
    return MI_SUCCESS;
}

static bool valid_window(const MI_ISP_AFWin &w)
{
    // Each corner must lie within 0..1023 and the start must not pass the end. A window from 0,0
    // to 1023,1023 passes, while a StartX of 500 with an EndX of 400 fails. The index check keeps
    // the af_win write in range.
    return w.u32Index < MI_ISP_AF_WINDOWS && w.u32EndX <= 1023 && w.u32EndY <= 1023 &&
           w.u32StartX <= w.u32EndX && w.u32StartY <= w.u32EndY;
}

MI_S32 MI_ISP_CUS3A_SetAFWindow(MI_U32 channel, const MI_ISP_AFWin *window)
{
    if (MI_S32 e = emu_enter("MI_ISP_CUS3A_SetAFWindow", "%u, %u: %u,%u - %u,%u", channel,
                             window ? window->u32Index : 0, window ? window->u32StartX : 0,
                             window ? window->u32StartY : 0, window ? window->u32EndX : 0,
                             window ? window->u32EndY : 0))
        return e;
    if (!window) return ISP_ERR(E_MI_ERR_NULL_PTR);
    if (channel != 0 || !valid_window(*window)) return ISP_ERR(E_MI_ERR_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> guard(emu_lock());
    // The window replaces the slot chosen by its own index; the other slots keep their values.
    emu().af_win[window->u32Index] = *window;
    return MI_SUCCESS;
}

MI_S32 MI_ISP_CUS3A_GetAFWindow(MI_U32 channel, MI_ISP_AFWin windows[MI_ISP_AF_WINDOWS])
{
    if (MI_S32 e = emu_enter("MI_ISP_CUS3A_GetAFWindow", "%u", channel)) return e;
    if (!windows) return ISP_ERR(E_MI_ERR_NULL_PTR);
    if (channel != 0) return ISP_ERR(E_MI_ERR_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> guard(emu_lock());
    // Every slot is copied, including slots never set.
    for (int i = 0; i < MI_ISP_AF_WINDOWS; i++)
        windows[i] = emu().af_win[i];
    return MI_SUCCESS;
}

MI_S32 MI_ISP_CUS3A_SetAFFilter(MI_U32 channel, const MI_ISP_AFFilter *filter)
{
    if (MI_S32 e = emu_enter("MI_ISP_CUS3A_SetAFFilter", "%u", channel)) return e;
    if (!filter) return ISP_ERR(E_MI_ERR_NULL_PTR);
    if (channel != 0) return ISP_ERR(E_MI_ERR_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu().af_filter = *filter;
    return MI_SUCCESS;
}

MI_S32 MI_ISP_CUS3A_SetAFFilterSq(MI_U32 channel, const MI_ISP_AFFilterSq *filter_sq)
{
    if (MI_S32 e = emu_enter("MI_ISP_CUS3A_SetAFFilterSq", "%u", channel)) return e;
    if (!filter_sq) return ISP_ERR(E_MI_ERR_NULL_PTR);
    if (channel != 0) return ISP_ERR(E_MI_ERR_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu().af_filter_sq = *filter_sq;
    return MI_SUCCESS;
}

// f/2.8, gains 1x (ISO 100), 1/30 s.
MI_S32 MI_ISP_AE_QueryExposureInfo(MI_U32 channel, MI_ISP_AE_ExpoInfo *info)
{
    if (MI_S32 e = emu_enter("MI_ISP_AE_QueryExposureInfo", "%u", channel)) return e;
    if (!info) return ISP_ERR(E_MI_ERR_NULL_PTR);
    if (channel != 0) return ISP_ERR(E_MI_ERR_ILLEGAL_PARAM);
    *info = MI_ISP_AE_ExpoInfo{};
    std::lock_guard<std::mutex> guard(emu_lock());
    if (emu().ae_set) {
        *info = emu().ae_info;
        return MI_SUCCESS;
    }
    // The units are thousandths for the aperture and 1/1024 for the gains. So 2800 is f/2.8, 1024
    // is gain 1x, and 33333 us is about 1/30 s.
    info->u32ApertureX1000 = 2800;
    info->u32SensorGainX1024 = 1024;
    info->u32IspGainX1024 = 1024;
    info->u32ShutterUs = 33333;
    return MI_SUCCESS;
}

MI_S32 MI_ISP_AE_GetEVComp(MI_U32 channel, MI_ISP_AE_EvComp *ev)
{
    if (MI_S32 e = emu_enter("MI_ISP_AE_GetEVComp", "%u", channel)) return e;
    if (!ev) return ISP_ERR(E_MI_ERR_NULL_PTR);
    if (channel != 0) return ISP_ERR(E_MI_ERR_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> guard(emu_lock());
    *ev = emu().ae_set ? emu().ae_ev : MI_ISP_AE_EvComp{0, 10};
    return MI_SUCCESS;
}

// The tuning server is an unauthenticated network service: on a PC it is never opened.
MI_S32 MI_IQSERVER_Open(MI_U16 width, MI_U16 height, MI_S32 vpe_channel)
{
    if (MI_S32 e = emu_enter("MI_IQSERVER_Open", "%u, %u, %d", width, height, vpe_channel)) return e;
    // Only a log line and the iq_open flag result; nothing listens.
    LOG_INFO("emulation: IQ tuning server for %ux%u, VPE channel %d not opened on the host\n", width, height,
             vpe_channel);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu().iq_open = true;
    return MI_SUCCESS;
}

MI_S32 MI_IQSERVER_Close(void)
{
    if (MI_S32 e = emu_enter("MI_IQSERVER_Close", "%s", "")) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu().iq_open = false;
    return MI_SUCCESS;
}

MI_S32 MI_VDF_GetResult(MI_VDF_CHANNEL chn, MI_VDF_Result *result, MI_S32 timeout_ms)
{
    if (MI_S32 e = emu_enter("MI_VDF_GetResult", "%u, %d", chn, timeout_ms)) return e;
    if (!result) return VDF_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_state &s = emu();
    auto it = s.vdf_maps.find(chn);
    // Nothing injected gives BUF_EMPTY at once; timeout_ms is not waited on.
    if (it == s.vdf_maps.end()) return VDF_ERR(E_MI_ERR_BUF_EMPTY);
    // The swap moves the injected bytes into the held buffer and the previously held bytes into
    // the map entry, which is erased with it.
    std::vector<uint8_t> &held = s.vdf_held[chn];
    held.swap(it->second);
    s.vdf_maps.erase(it);
    result->u64Pts = MI_U64(emu_now_us() + s.pts_offset_us);
    // enWorkMode is read from the caller's struct, not set here: 0 marks the motion map ready and
    // any other value marks the other flag.
    result->u8MdReady = result->enWorkMode == 0;
    result->u8OdReady = result->enWorkMode != 0;
    // This pointer stays backed by vdf_held until PutResult or the next GetResult for this
    // channel.
    result->pu8MdMap = held.data();
    result->u32MdMapSize = MI_U32(held.size());
    return MI_SUCCESS;
}

MI_S32 MI_VDF_PutResult(MI_VDF_CHANNEL chn, MI_VDF_Result *result)
{
    if (MI_S32 e = emu_enter("MI_VDF_PutResult", "%u", chn)) return e;
    if (!result) return VDF_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    // erase returns the number removed, so a put with nothing held for the channel is illegal.
    if (!emu().vdf_held.erase(chn)) return VDF_ERR(E_MI_ERR_ILLEGAL_PARAM);
    result->pu8MdMap = nullptr;
    return MI_SUCCESS;
}
