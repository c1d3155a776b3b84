// Scaler (DIVP) of the chip media SDK: a channel takes one picture source and scales it to its output size.
#pragma once

#include "chip/mi_common.h"

typedef MI_U32 MI_DIVP_CHN;

struct MI_DIVP_ChnAttr {
    MI_U32 u32MaxWidth;
    MI_U32 u32MaxHeight;
    MI_U32 eTnrLevel;
    MI_U32 eDiType;
    MI_U32 eRotateType;
    MI_SYS_WindowRect stCropRect;
    MI_BOOL bHorMirror;
    MI_BOOL bVerMirror;
};

struct MI_DIVP_OutputPortAttr {
    MI_U32 u32Width;
    MI_U32 u32Height;
    MI_U32 ePixelFormat;
    MI_U32 eCompMode;
};

MI_S32 MI_DIVP_CreateChn(MI_DIVP_CHN chn, const MI_DIVP_ChnAttr *attr);
MI_S32 MI_DIVP_DestroyChn(MI_DIVP_CHN chn);
MI_S32 MI_DIVP_StartChn(MI_DIVP_CHN chn);
MI_S32 MI_DIVP_StopChn(MI_DIVP_CHN chn);
MI_S32 MI_DIVP_SetOutputPortAttr(MI_DIVP_CHN chn, const MI_DIVP_OutputPortAttr *attr);
