// SYS module of the chip media SDK: start and end, version, time stamps, binding of channel ports, port
// queue depths, raw frames of an output port and the chip's unique id.
#pragma once

#include "chip/mi_common.h"

struct MI_SYS_Version {
    char u8Version[128]; // NUL-terminated text
};

MI_S32 MI_SYS_Init(void);
MI_S32 MI_SYS_Exit(void);
MI_S32 MI_SYS_GetVersion(MI_SYS_Version *version);

// Time stamps in microseconds: pack time stamps run from the value given to MI_SYS_SyncPts.
MI_S32 MI_SYS_GetCurPts(MI_U64 *pts);
MI_S32 MI_SYS_InitPtsBase(MI_U64 pts_base);
MI_S32 MI_SYS_SyncPts(MI_U64 pts);

// Both ends must exist; a destination port takes one source.
MI_S32 MI_SYS_BindChnPortWithType(const MI_SYS_ChnPort *src, const MI_SYS_ChnPort *dst, MI_U32 src_fps,
                                  MI_U32 dst_fps, MI_U32 bind_type, MI_U32 bind_param);
MI_S32 MI_SYS_UnBindChnPort(const MI_SYS_ChnPort *src, const MI_SYS_ChnPort *dst);
MI_S32 MI_SYS_SetChnOutputPortDepth(const MI_SYS_ChnPort *port, MI_U32 user_depth, MI_U32 queue_depth);

// Raw frames of an output port: a descriptor readable while a frame waits, the frame's buffer, its return.
struct MI_SYS_FrameData {
    MI_U32 ePixelFormat;
    MI_U16 u16Width;
    MI_U16 u16Height;
    MI_U8 *pVirAddr[3]; // plane addresses
    MI_U32 u32Stride[3];
    MI_U32 u32BufSize;
};
struct MI_SYS_BufInfo {
    MI_U64 u64Pts;
    MI_SYS_FrameData stFrameData;
};
typedef void *MI_SYS_BUF_HANDLE;

MI_S32 MI_SYS_GetFd(const MI_SYS_ChnPort *port, MI_S32 *fd);
MI_S32 MI_SYS_CloseFd(MI_S32 fd);
MI_S32 MI_SYS_ChnOutputPortGetBuf(const MI_SYS_ChnPort *port, MI_SYS_BufInfo *info,
                                  MI_SYS_BUF_HANDLE *handle);
MI_S32 MI_SYS_ChnOutputPortPutBuf(MI_SYS_BUF_HANDLE handle);

// Reads the chip's 64-bit unique id.
MI_S32 MI_SYS_ReadUuid(MI_U64 *uuid);
