// Video processor (VPE, with the image signal processor) of the chip media SDK: a channel takes the VIF's
// pictures, its output ports scale them and can walk a table of crop windows (digital zoom).
#pragma once

#include "chip/mi_common.h"

typedef MI_U32 MI_VPE_CHANNEL;
typedef MI_U32 MI_VPE_PORT;

struct MI_VPE_ChannelAttr {
    MI_U16 u16MaxW;
    MI_U16 u16MaxH;
    MI_U32 ePixFmt;
    MI_U32 eHDRType;
    MI_U32 eRunningMode;
    MI_U32 eSensorBindId;
    MI_BOOL bNrEn;
    MI_BOOL bEdgeEn;
    MI_BOOL bEsEn;
    MI_BOOL bContrastEn;
    MI_BOOL bUvInvert;
    MI_BOOL bRotation;
    MI_U32 u32ChnPortMode;
    MI_BOOL bEnLdc;
};

struct MI_VPE_ChannelParam {
    MI_U32 eHDRType;
    MI_U32 u32ChnOption;
    MI_BOOL bEnLdc;
};

struct MI_VPE_PortMode {
    MI_U16 u16Width;
    MI_U16 u16Height;
    MI_U32 ePixelFormat;
    MI_U32 eCompressMode;
};

// Zoom: a table of crop windows loaded into a port and a walk between two of its entries.
struct MI_VPE_ZoomEntry {
    MI_SYS_WindowRect stCropWin;
    MI_U8 u8ZoomSensorId;
};
static_assert(sizeof(MI_VPE_ZoomEntry) == 10, "zoom entry is 10 bytes");

struct MI_VPE_ZoomTable {
    MI_U32 u32EntryNum;
    MI_VPE_ZoomEntry *pVirTableAddr;
};

// Start of a walk; as the answer of MI_VPE_GetPortCurZoomAttr the third word carries the current entry in
// its low byte.
struct MI_VPE_ZoomStart {
    MI_U32 u32FromEntryIndex;
    MI_U32 u32ToEntryIndex;
    MI_U32 u32CurEntryIndex;
};
typedef MI_VPE_ZoomStart MI_VPE_ZoomAttr;

MI_S32 MI_VPE_CreateChannel(MI_VPE_CHANNEL chn, const MI_VPE_ChannelAttr *attr);
MI_S32 MI_VPE_DestroyChannel(MI_VPE_CHANNEL chn);
MI_S32 MI_VPE_SetChannelParam(MI_VPE_CHANNEL chn, const MI_VPE_ChannelParam *param);
MI_S32 MI_VPE_GetChannelParam(MI_VPE_CHANNEL chn, MI_VPE_ChannelParam *param);
MI_S32 MI_VPE_StartChannel(MI_VPE_CHANNEL chn);
MI_S32 MI_VPE_StopChannel(MI_VPE_CHANNEL chn);
// Rotation 0 to 3 (none, 90, 180, 270 degrees).
MI_S32 MI_VPE_SetChannelRotation(MI_VPE_CHANNEL chn, MI_U32 rotation);

MI_S32 MI_VPE_GetPortMode(MI_VPE_CHANNEL chn, MI_VPE_PORT port, MI_VPE_PortMode *mode);
MI_S32 MI_VPE_SetPortMode(MI_VPE_CHANNEL chn, MI_VPE_PORT port, const MI_VPE_PortMode *mode);
MI_S32 MI_VPE_EnablePort(MI_VPE_CHANNEL chn, MI_VPE_PORT port);
MI_S32 MI_VPE_DisablePort(MI_VPE_CHANNEL chn, MI_VPE_PORT port);
MI_S32 MI_VPE_SetPortCrop(MI_VPE_CHANNEL chn, MI_VPE_PORT port, const MI_SYS_WindowRect *crop);

MI_S32 MI_VPE_LoadPortZoomTable(MI_VPE_CHANNEL chn, MI_VPE_PORT port, const MI_VPE_ZoomTable *table);
MI_S32 MI_VPE_StartPortZoom(MI_VPE_CHANNEL chn, MI_VPE_PORT port, const MI_VPE_ZoomStart *start);
MI_S32 MI_VPE_StopPortZoom(MI_VPE_CHANNEL chn, MI_VPE_PORT port);
MI_S32 MI_VPE_GetPortCurZoomAttr(MI_VPE_CHANNEL chn, MI_VPE_PORT port, MI_VPE_ZoomAttr *attr);
