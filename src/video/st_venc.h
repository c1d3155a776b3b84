// Encoder wrappers: create (with the system's JPEG quality and live-stream rate-control rules), start,
// stop and destroy a VENC channel.
#pragma once

#include "chip/mi_venc.h"

// Creates the channel; a JPEG channel always gets quality factor 90, an H.265 channel 1 the live stream's
// rate-control words. -1 without attributes.
MI_S32 ST_Venc_CreateChannel(MI_VENC_CHN chn, const MI_VENC_ChnAttr *attr);
// Stops the channel receiving, then destroys it.
MI_S32 ST_Venc_DestoryChannel(MI_VENC_CHN chn);
MI_S32 ST_Venc_StartChannel(MI_VENC_CHN chn);
MI_S32 ST_Venc_StopChannel(MI_VENC_CHN chn);
// The frame interval in milliseconds of a frame rate: 1000 / fps, all ones for a rate of 0.
MI_U64 ST_Venc_FrameIntervalMs(MI_U32 fps);
