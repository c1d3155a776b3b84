// On-screen-display layer over the chip's RGN module: the table of 1024 OSD handles and the 256-entry
// palette (16 OSD colours) given to the RGN module at start.
#pragma once

#include "chip/mi_rgn.h"

// Once per process: marks every handle free and hands the palette to the RGN module. 0 or the RGN error.
MI_S32 ST_OSD_Init(void);
