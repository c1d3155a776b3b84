// Image sensor of the chip media SDK (pad 0 in this system): resolutions, enable, pad and plane
// information, plane (HDR) mode, orientation and frame rate.
#pragma once

#include "chip/mi_common.h"

typedef MI_U32 MI_SNR_PAD_ID_e;

struct MI_SNR_Res {
    MI_SYS_WindowRect stCropRect;
    MI_SYS_WindowSize stOutputSize;
    MI_U32 u32MaxFps;
    MI_U32 u32MinFps;
    char strResDesc[32]; // NUL-terminated
};

// Synchronisation block of a parallel-interface sensor (interface mode 0), handed on to the VIF as is.
struct MI_SNR_SyncAttr {
    MI_U32 eVsyncPolarity;
    MI_U32 eHsyncPolarity;
    MI_U32 ePclkPolarity;
    MI_U32 eVsyncDelay;
    MI_U32 eHsyncMode;
    MI_U32 u32Reserved;
};
static_assert(sizeof(MI_SNR_SyncAttr) == 24, "sync block is 24 bytes");

// Interface modes that the VIF set-up tells apart.
enum {
    E_MI_SNR_INTF_PARALLEL = 0,
    E_MI_SNR_INTF_BT656 = 1,
    E_MI_SNR_INTF_MIPI = 4,
};

struct MI_SNR_PADInfo {
    MI_U32 u32PlaneCount;
    MI_U32 eIntfMode;
    MI_U32 eHDRMode;
    union {
        struct {
            MI_U32 eClkEdge;
            MI_SNR_SyncAttr stSyncAttr;
        } stParallel; // interface mode 0
        struct {
            MI_SNR_SyncAttr stSyncAttr;
        } stBt656; // interface mode 1
        struct {
            MI_U32 u32LaneNum;
            MI_U32 eDataYUVOrder;
        } stMipi; // interface mode 4
    } unIntfAttr;
};

struct MI_SNR_PlaneInfo {
    MI_U32 u32PlaneID;
    char s8SensorName[32];
    MI_SYS_WindowRect stCapRect;
    MI_U32 eBayerId;
    MI_U32 ePixPrecision;
    MI_U32 eHdrSrc;
};

MI_S32 MI_SNR_SetPlaneMode(MI_SNR_PAD_ID_e pad, MI_BOOL enable);
MI_S32 MI_SNR_GetPlaneMode(MI_SNR_PAD_ID_e pad, MI_BOOL *enable);
MI_S32 MI_SNR_QueryResCount(MI_SNR_PAD_ID_e pad, MI_U32 *count);
MI_S32 MI_SNR_GetRes(MI_SNR_PAD_ID_e pad, MI_U32 index, MI_SNR_Res *res);
MI_S32 MI_SNR_SetRes(MI_SNR_PAD_ID_e pad, MI_U32 index);
MI_S32 MI_SNR_GetCurRes(MI_SNR_PAD_ID_e pad, MI_U8 *index, MI_SNR_Res *res);
MI_S32 MI_SNR_Enable(MI_SNR_PAD_ID_e pad);
MI_S32 MI_SNR_Disable(MI_SNR_PAD_ID_e pad);
MI_S32 MI_SNR_GetPadInfo(MI_SNR_PAD_ID_e pad, MI_SNR_PADInfo *info);
MI_S32 MI_SNR_GetPlaneInfo(MI_SNR_PAD_ID_e pad, MI_U32 plane, MI_SNR_PlaneInfo *info);
MI_S32 MI_SNR_SetOrien(MI_SNR_PAD_ID_e pad, MI_BOOL mirror, MI_BOOL flip);
MI_S32 MI_SNR_GetFps(MI_SNR_PAD_ID_e pad, MI_U32 *fps);
MI_S32 MI_SNR_SetFps(MI_SNR_PAD_ID_e pad, MI_U32 fps);
