// Video input (VIF) of the chip media SDK: a device takes the sensor's signal, its channel ports hand the
// pictures on.
#pragma once

#include "chip/mi_common.h"
#include "chip/mi_snr.h"

typedef MI_U32 MI_VIF_DEV;
typedef MI_U32 MI_VIF_CHN;
typedef MI_U32 MI_VIF_PORT;

struct MI_VIF_DevAttr {
    MI_U32 eIntfMode;
    MI_U32 eWorkMode;
    MI_U32 eHDRType;
    MI_U32 eClkEdge;
    MI_U32 eDataSeq;
    MI_SNR_SyncAttr stSyncAttr; // interface mode 0 only
    MI_U32 u32Reserved;
};

struct MI_VIF_ChnPortAttr {
    MI_SYS_WindowRect stCapRect;
    MI_SYS_WindowSize stDestSize;
    MI_U32 eCapSel;
    MI_U32 eScanMode;
    MI_U32 ePixFormat;
    MI_U32 eFrameRate;
};

MI_S32 MI_VIF_SetDevAttr(MI_VIF_DEV dev, const MI_VIF_DevAttr *attr);
MI_S32 MI_VIF_EnableDev(MI_VIF_DEV dev);
MI_S32 MI_VIF_DisableDev(MI_VIF_DEV dev);
MI_S32 MI_VIF_SetChnPortAttr(MI_VIF_CHN chn, MI_VIF_PORT port, const MI_VIF_ChnPortAttr *attr);
MI_S32 MI_VIF_GetChnPortAttr(MI_VIF_CHN chn, MI_VIF_PORT port, MI_VIF_ChnPortAttr *attr);
MI_S32 MI_VIF_EnableChnPort(MI_VIF_CHN chn, MI_VIF_PORT port);
MI_S32 MI_VIF_DisableChnPort(MI_VIF_CHN chn, MI_VIF_PORT port);
