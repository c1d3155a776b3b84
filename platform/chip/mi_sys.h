// SYS operations of the chip media SDK.
#pragma once

#include "chip/mi_common.h"

// Reads the chip's 64-bit unique id.
MI_S32 MI_SYS_ReadUuid(MI_U64 *uuid);
