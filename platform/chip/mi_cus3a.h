// Custom 3A framework of the chip media SDK: its thread "3A_Proc" computes autofocus statistics for 16
// windows a frame and calls an autofocus algorithm that the program registers.
#pragma once

#include "chip/mi_common.h"

// Statistics of one frame for one window set (432 bytes): six arrays of 16 window entries, 5, 5, 4, 5, 5
// and 3 bytes wide, each entry a little-endian number.
struct MI_CUS3A_AfWinStats {
    MI_U8 au8HighIir[16][5];
    MI_U8 au8LowIir[16][5];
    MI_U8 au8Luma[16][4];
    MI_U8 au8HighFir[16][5];
    MI_U8 au8LowFir[16][5];
    MI_U8 au8YSat[16][3];
};
static_assert(sizeof(MI_CUS3A_AfWinStats) == 432, "AF statistics record is 432 bytes");

#define MI_CUS3A_AF_STATS_RECORDS 16

struct MI_CUS3A_AfInfo {
    MI_U32 u32FrameCount;
    MI_CUS3A_AfWinStats *pAfStats; // MI_CUS3A_AF_STATS_RECORDS records
};

// Zeroed before each run and applied after it.
struct MI_CUS3A_AfResult {
    MI_U32 u32Change;
    MI_U32 u32NextPos;
    MI_U32 u32IsStable;
};

struct MI_CUS3A_AfInitParam {
    MI_U32 u32Reserved;
};

// Algorithm interface: private data, init, release, run, control.
struct MI_CUS3A_AlgoInterface {
    void *pdata;
    int (*init)(void *pdata, MI_CUS3A_AfInitParam *param);
    void (*release)(void *pdata);
    int (*run)(void *pdata, const MI_CUS3A_AfInfo *info, MI_CUS3A_AfResult *result);
    int (*ctrl)(void *pdata, MI_U32 cmd, void *param);
};

// Starts the framework's thread on its first call.
int CUS3A_Init(void);
// Registers the autofocus algorithm of an ISP channel (replacing, and releasing, an earlier one).
int CUS3A_RegAfInterface(MI_U32 channel, const MI_CUS3A_AlgoInterface *iface);
