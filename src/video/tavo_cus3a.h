// The autofocus algorithm registered with the chip's custom 3A framework. Focus is decided on the gimbal
// side: at start the algorithm sets the AF window and filters, and on every run (on the framework's thread
// "3A_Proc") it hands the statistics of window group 0 to the gimbal side and asks no focus change of the
// framework. It also moves the AF window to a point the user touched, on request of the control side.
#pragma once

#include "chip/mi_cus3a.h"
#include "chip/mi_isp.h"

#include <cstdint>

enum { AFWIN_GRID_MAX = 1023 };

// Starts the framework (once) and registers the algorithm for ISP channel 0; 0 (SDK results ignored).
int cus3a_af_register(void);

// The gimbal side's sender of a 432-byte statistics record; af_run returns its result. Until one is set
// the records are dropped and af_run returns 0.
typedef int (*cus3a_af_stats_sink)(const MI_CUS3A_AfWinStats *record);
void cus3a_set_af_stats_sink(cus3a_af_stats_sink sink);

// The algorithm's callbacks.
int af_init(void *pdata, MI_CUS3A_AfInitParam *param);
int af_run(void *pdata, const MI_CUS3A_AfInfo *info, MI_CUS3A_AfResult *result);
void af_release(void *pdata);

// 50 ms work: with a touch request pending in camera_state, moves AF window 0 to the touch point (main
// stream pixels mapped onto the 0..1023 grid) and clears the request. A main-stream size that cannot be
// read (width or height 1 or less) drops the request with an error line.
void update_afwin_index(void);
// A window of the current size (set to 256 first) centred on grid point (x, y), cut at the grid's edges;
// the window's index is left as it is.
void calc_afwin(MI_ISP_AFWin *win, uint16_t x, uint16_t y);

// The AF window size in grid units (initially 256).
uint16_t get_afwin_size(void);
void set_afwin_size(uint16_t size);
void set_afwin_size_192(void);
void set_afwin_size_256(void);
void set_afwin_size_320(void);
void set_afwin_size_384(void);
void set_afwin_size_448(void);
// Switches the size between 256 and 384 when its inputs have asked for the other size for 3 s.
void afwin_size_ontick(void);
