// ISP digital zoom: each VPE output port of channel 0 walks a table of 39 crop windows on the 2560 x 1440
// sensor picture (entry 0 the whole picture, entry 38 the narrowest crop); the SDK moves the crop from one
// entry to another by itself. The control side's zoom actions start, pause and stop walks on ports 0 and 1
// and read the current entry to report the zoom ratio.
//
// Every function returns 0 or the SDK's error word (logged with the function's name); a port outside
// 0..CARDV_ZOOM_PORTS-1 is refused with an error word of its own and makes no SDK call. One mutex guards
// the zoom state inside each call.
#pragma once

#include "chip/mi_vpe.h"

#include <cstdint>

enum {
    CARDV_ZOOM_PORTS = 2, // VPE port 0 (recording stream) and 1 (main stream)
    CARDV_ZOOM_ENTRIES = 39,
};

// Zoom state of one VPE port.
struct CarDV_ZoomState {
    uint8_t running;      // 1 while a walk started here may be in progress
    uint32_t entry_count; // 39 once the table is loaded
    uint32_t loaded;      // 1 once the table is loaded into the port
    uint8_t zoom_in_use;  // owned by the control side's zoom actions; not read here
    uint8_t target;       // where the last zoom_in or zoom_out walk goes
};

// The constant zoom table.
const MI_VPE_ZoomEntry *CarDV_IspZoomTable(void);

// The CARDV_ZOOM_PORTS records, indexed by VPE port.
CarDV_ZoomState *CarDV_IspZoomGetState(void);

// Loads the table into the port once (a running walk is stopped first).
MI_S32 CarDV_IspLoadZoomTable(int unused, MI_U32 vpe_channel, MI_U32 port);
// Walks from the current entry to the last one (direction non-zero: zoom in) or to entry 0.
MI_S32 CarDV_IspZoomStart(int unused, MI_U32 port, int direction);
// Walks from the current entry to the given one.
MI_S32 CarDV_IspZoomStart_r(int unused, MI_U32 port, MI_U32 target);
// The current entry of the port (0 to 38); 0 before the pipeline has started or for a bad port. When the
// SDK cannot be asked, the last entry it answered.
MI_U32 CarDV_IspZoomGetIndex(MI_U32 port);
// Stops a running walk and moves one entry further in the direction (none past either end).
MI_S32 CarDV_IspZoomPause(MI_U32 port, int direction);
// Stops a running walk; a port whose stop fails stays running.
MI_S32 CarDV_IspZoomStop(MI_U32 port);
// Walk three entries in or out (up to the last entry or entry 0); nothing while an earlier walk the same
// way is still on its way.
MI_S32 zoom_in(MI_U32 port);
MI_S32 zoom_out(MI_U32 port);
// Prints a zoom table for the current capture size of VIF channel 0, port 0, one entry a line.
MI_S32 generate_ZoomTable(void);
