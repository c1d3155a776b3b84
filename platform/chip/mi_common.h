// Basic types, result words and shared records of the chip media SDK, as the system uses them.
//
// Every SDK operation answers 0 on success or an error word: 0xA0 in the top byte, then the module byte, the
// level byte and the code byte. Callers compare with 0, log the word in hexadecimal and hand it back.
#pragma once

#include <cstdint>

typedef uint8_t MI_U8;
typedef uint16_t MI_U16;
typedef uint32_t MI_U32;
typedef uint64_t MI_U64;
typedef int8_t MI_S8;
typedef int16_t MI_S16;
typedef int32_t MI_S32;
typedef int64_t MI_S64;
typedef unsigned char MI_BOOL;

#define MI_SUCCESS 0

// Module ids; the byte of an error word and the first word of a channel port.
enum MI_ModuleId {
    E_MI_MODULE_ID_SYS = 0,
    E_MI_MODULE_ID_VENC = 2,
    E_MI_MODULE_ID_RGN = 4,
    E_MI_MODULE_ID_VIF = 6,
    E_MI_MODULE_ID_VPE = 7,
    E_MI_MODULE_ID_DIVP = 12,
    E_MI_MODULE_ID_SNR = 20,
    E_MI_MODULE_ID_ISP = 21,
    E_MI_MODULE_ID_VDF = 22,
};

// Error codes (low byte of an error word).
enum MI_ErrCode {
    E_MI_ERR_INVALID_DEVID = 1,
    E_MI_ERR_INVALID_CHNID = 2,
    E_MI_ERR_ILLEGAL_PARAM = 3,
    E_MI_ERR_EXIST = 4,
    E_MI_ERR_UNEXIST = 5,
    E_MI_ERR_NULL_PTR = 6,
    E_MI_ERR_NOT_CONFIG = 7,
    E_MI_ERR_NOT_SUPPORT = 8,
    E_MI_ERR_NOT_PERM = 9,
    E_MI_ERR_NOMEM = 12,
    E_MI_ERR_BUF_EMPTY = 14,
    E_MI_ERR_SYS_NOTREADY = 16,
    E_MI_ERR_BUSY = 18,
    E_MI_ERR_FAILED = 20,
};

#define MI_ERR_LEVEL_ERROR 2
#define MI_DEF_ERR(module, code)                                                                             \
    ((MI_S32)(0xA0000000u | ((MI_U32)(module) << 16) | ((MI_U32)MI_ERR_LEVEL_ERROR << 8) | (MI_U32)(code)))

// One output or input port of a channel: {module id, device, channel, port}.
struct MI_SYS_ChnPort {
    MI_U32 eModId;
    MI_U32 u32DevId;
    MI_U32 u32ChnId;
    MI_U32 u32PortId;
};

// How a bound pair passes pictures.
enum MI_SYS_BindType {
    E_MI_SYS_BIND_TYPE_FRAME_BASE = 1,
    E_MI_SYS_BIND_TYPE_REALTIME = 4,
    E_MI_SYS_BIND_TYPE_HW_RING = 16,
};

struct MI_SYS_WindowRect {
    MI_U16 u16X;
    MI_U16 u16Y;
    MI_U16 u16Width;
    MI_U16 u16Height;
};

struct MI_SYS_WindowSize {
    MI_U16 u16Width;
    MI_U16 u16Height;
};

// Pixel formats named by the system: 0 YUYV 4:2:2, 11 semi-planar YUV 4:2:0 (NV12); sensor raw formats
// are 20 + 12 x precision + bayer id.
enum MI_SYS_PixelFormat {
    E_MI_SYS_PIXEL_FRAME_YUV422_YUYV = 0,
    E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420 = 11,
    E_MI_SYS_PIXEL_FRAME_RGB_BAYER_BASE = 20,
};

enum MI_SYS_CompressMode {
    E_MI_SYS_COMPRESS_MODE_NONE = 0,
};
