// Video processor wrappers: VPE channel and output ports.
#pragma once

#include "chip/mi_vpe.h"

// What a VPE channel is created with.
struct ST_VPE_ChannelInfo_T {
    MI_U16 u16VpeMaxW;
    MI_U16 u16VpeMaxH;
    MI_U32 ePixFmt;
    MI_U32 eRunningMode;
    MI_U32 eHDRType;
    MI_U32 eChnOption; // goes into the channel parameters only
    MI_BOOL bRotation;
    MI_U32 eSensorBindId;
    MI_U32 u32ChnPortMode;
    MI_BOOL bEnLdc;
};

// What a VPE output port is started with.
struct ST_VPE_PortInfo_T {
    MI_U32 DepVpeChannel;
    MI_U16 u16OutputWidth;
    MI_U16 u16OutputHeight;
    MI_U32 ePixelFormat;
    MI_U32 eCompressMode; // not read: ports run uncompressed
};

// Creates the channel, then sets its parameters (that result is only logged).
MI_S32 ST_Vpe_CreateChannel(MI_VPE_CHANNEL chn, const ST_VPE_ChannelInfo_T *info);
MI_S32 ST_Vpe_StartChannel(MI_VPE_CHANNEL chn);
MI_S32 ST_Vpe_StopChannel(MI_VPE_CHANNEL chn);
MI_S32 ST_Vpe_DestroyChannel(MI_VPE_CHANNEL chn);
// Sets the port's size and pixel format, its queue depth (user 0, queue 5) and enables it.
MI_S32 ST_Vpe_StartPort(MI_VPE_PORT port, const ST_VPE_PortInfo_T *info);
MI_S32 ST_Vpe_StopPort(MI_VPE_CHANNEL chn, MI_VPE_PORT port);
// Answers 24; nothing calls it.
MI_U32 ST_Vpe_GetFixedMode(void);
