// Basic types and result words of the chip media SDK, as the system uses them.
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
