// Image signal processor (ISP) of the chip media SDK as the system uses it: tuning files, the custom 3A
// autofocus windows and filters, and the auto-exposure state.
#pragma once

#include "chip/mi_common.h"

// Loads a tuning file into an ISP channel; the user key must match the key stored in the file.
MI_S32 MI_ISP_API_CmdLoadBinFile(MI_U32 channel, const char *path, MI_U32 user_key);

// Autofocus window on a 0 to 1023 grid over the picture (20 bytes).
struct MI_ISP_AFWin {
    MI_U32 u32Index; // 0 to 15
    MI_U32 u32StartX;
    MI_U32 u32StartY;
    MI_U32 u32EndX;
    MI_U32 u32EndY;
};
#define MI_ISP_AF_WINDOWS 16

// Autofocus filter coefficients (84 bytes).
struct MI_ISP_AFFilter {
    MI_U16 au16Group1[9];
    MI_U16 au16Group2[9];
    MI_U8 au8Reserved[48];
};
static_assert(sizeof(MI_ISP_AFFilter) == 84, "AF filter is 84 bytes");

// Filter-square parameters, handed on as bytes.
struct MI_ISP_AFFilterSq {
    MI_U8 au8Data[52];
};

MI_S32 MI_ISP_CUS3A_SetAFWindow(MI_U32 channel, const MI_ISP_AFWin *window);
MI_S32 MI_ISP_CUS3A_GetAFWindow(MI_U32 channel, MI_ISP_AFWin windows[MI_ISP_AF_WINDOWS]);
MI_S32 MI_ISP_CUS3A_SetAFFilter(MI_U32 channel, const MI_ISP_AFFilter *filter);
MI_S32 MI_ISP_CUS3A_SetAFFilterSq(MI_U32 channel, const MI_ISP_AFFilterSq *filter_sq);

// Auto-exposure information (572 bytes); the system reads the words at bytes 8 to 20.
struct MI_ISP_AE_ExpoInfo {
    MI_U32 au32Reserved0[2];
    MI_U32 u32ApertureX1000; // f-number x 1000
    MI_U32 u32SensorGainX1024;
    MI_U32 u32IspGainX1024;
    MI_U32 u32ShutterUs;
    MI_U8 au8Reserved1[548];
};
static_assert(sizeof(MI_ISP_AE_ExpoInfo) == 572, "exposure information is 572 bytes");

struct MI_ISP_AE_EvComp {
    MI_S32 s32Numerator;
    MI_U32 u32Denominator;
};

MI_S32 MI_ISP_AE_QueryExposureInfo(MI_U32 channel, MI_ISP_AE_ExpoInfo *info);
MI_S32 MI_ISP_AE_GetEVComp(MI_U32 channel, MI_ISP_AE_EvComp *ev);
