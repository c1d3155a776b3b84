// On-screen-display regions (RGN) of the chip media SDK: a palette, regions with canvases in memory, and
// their attachment to channel ports.
#pragma once

#include "chip/mi_common.h"

typedef MI_U32 MI_RGN_HANDLE;

#define MI_RGN_MAX_HANDLE 1024

struct MI_RGN_PaletteElement {
    MI_U8 u8Alpha;
    MI_U8 u8Red;
    MI_U8 u8Green;
    MI_U8 u8Blue;
};

struct MI_RGN_PaletteTable {
    MI_RGN_PaletteElement astElement[256];
};

enum MI_RGN_PixelFormat {
    E_MI_RGN_PIXEL_FORMAT_ARGB1555 = 0,
    E_MI_RGN_PIXEL_FORMAT_I4 = 3,
};

// Region attributes (16 bytes): type (0 OSD), pixel format, size in pixels.
struct MI_RGN_Attr {
    MI_U32 eType;
    MI_U32 ePixelFmt;
    MI_U32 u32Width;
    MI_U32 u32Height;
};
static_assert(sizeof(MI_RGN_Attr) == 16, "region attributes are 16 bytes");

struct MI_RGN_CanvasInfo {
    MI_U64 phyAddr;
    MI_U8 *virtAddr; // the canvas in this process
    MI_U32 u32Width;
    MI_U32 u32Height;
    MI_U32 u32Stride; // bytes a row
    MI_U32 ePixelFmt;
    MI_U32 u32Reserved;
};

struct MI_RGN_ChnPort {
    MI_U32 eModId;
    MI_U32 s32DevId;
    MI_U32 s32ChnId;
    MI_U32 s32OutputPortId;
};

MI_S32 MI_RGN_Init(const MI_RGN_PaletteTable *palette);
MI_S32 MI_RGN_DeInit(void);
MI_S32 MI_RGN_Create(MI_RGN_HANDLE handle, const MI_RGN_Attr *attr);
MI_S32 MI_RGN_Destroy(MI_RGN_HANDLE handle);
MI_S32 MI_RGN_GetCanvasInfo(MI_RGN_HANDLE handle, MI_RGN_CanvasInfo *info);
MI_S32 MI_RGN_UpdateCanvas(MI_RGN_HANDLE handle);
MI_S32 MI_RGN_DetachFromChn(MI_RGN_HANDLE handle, const MI_RGN_ChnPort *port);
