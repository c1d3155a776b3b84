// Video detection (VDF) of the chip media SDK: motion and occlusion results of a detection channel.
#pragma once

#include "chip/mi_common.h"

typedef MI_U32 MI_VDF_CHANNEL;

struct MI_VDF_Result {
    MI_U32 enWorkMode; // 0 motion, otherwise occlusion
    MI_U64 u64Pts;
    MI_U8 u8MdReady;
    MI_U8 u8OdReady;
    const MI_U8 *pu8MdMap; // one byte a cell, valid until MI_VDF_PutResult
    MI_U32 u32MdMapSize;
};

// Answers an error word ("not ready") while no result waits.
MI_S32 MI_VDF_GetResult(MI_VDF_CHANNEL chn, MI_VDF_Result *result, MI_S32 timeout_ms);
MI_S32 MI_VDF_PutResult(MI_VDF_CHANNEL chn, MI_VDF_Result *result);
