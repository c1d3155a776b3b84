// Video input wrappers: VIF device and channel ports.
#pragma once

#include "chip/mi_snr.h"
#include "chip/mi_vif.h"

// What a VIF channel port is set up with.
struct ST_VIF_PortInfo_T {
    MI_U32 u32RectX;
    MI_U32 u32RectY;
    MI_U32 u32RectWidth;
    MI_U32 u32RectHeight;
    MI_U32 u32DestWidth;
    MI_U32 u32DestHeight;
    MI_U32 u32IsInterlace; // non-zero: interlaced scan
    MI_U32 s32FrmRate;
    MI_U32 ePixFormat;
};

// Sets the device's attributes from the sensor pad information, then enables it.
MI_S32 ST_Vif_EnableDev(MI_VIF_DEV dev, MI_U32 work_mode, MI_U32 hdr_type, const MI_SNR_PADInfo *pad);
// The same for a device of the mixer set-up: work mode 4 on device 2, else 3; the synchronisation block is
// taken for interface mode 1 (BT.656) instead of the parallel one.
MI_S32 Mixer_Vif_EnableDev(MI_VIF_DEV dev, MI_U32 hdr_type, const MI_SNR_PADInfo *pad);
MI_S32 ST_Vif_DisableDev(MI_VIF_DEV dev);
MI_S32 ST_Vif_CreatePort(MI_VIF_CHN chn, MI_VIF_PORT port, const ST_VIF_PortInfo_T *info);
// Sets the port's queue depth (user 0, queue 6; result only logged), then enables it.
MI_S32 ST_Vif_StartPort(MI_VIF_DEV dev, MI_VIF_CHN chn, MI_VIF_PORT port);
MI_S32 ST_Vif_StopPort(MI_VIF_CHN chn, MI_VIF_PORT port);
