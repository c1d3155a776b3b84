// Adjustments made once the video flows, from the housekeeping thread's 1 s work: the ISP tuning file for
// the sensor mode, and the sensor readout turned to how the camera is mounted (which the gimbal reports).
#pragma once

#include <cstdint>

// Tuning files: the HDR one when the pipeline's HDR flag is 1, else the day file.
#define CODEC_ISP_BIN_HDR "/customer/337DE+GC4663HDR-YC-30.bin"
#define CODEC_ISP_BIN_DAY "/customer/day_gc4663-2-aec-AWB.bin"

// Loads the tuning file once the main-stream reader and the pipeline rows have started (ISP channel 0,
// CODEC_GetTuningArgs()->isp_user_key), trying twice in the same second. When both attempts fail the load
// stays due and is tried again on the next call, until it succeeds. 0 when the first attempt loaded the
// file or when nothing was due, else the second attempt's SDK result.
int CODEC_LoadIspBin(void);

// Orientation state: once_state 0xFF until switch_sensor_orien_once has applied a direction (then 3);
// last_dir and applied for switch_sensor_orien_ontick (last direction applied, initially 1; set once).
struct sensor_orien_state {
    uint8_t once_state;
    uint8_t last_dir;
    uint8_t applied;
};
sensor_orien_state *get_sensor_orien_state(void);

// Applies mounting_dir of camera_state once: 1 normal (mirror off, flip off), 2 upside down (flip on);
// 0xFF (not reported yet) or another value leaves it for the next call.
void switch_sensor_orien_once(void);
// Applies mounting_dir whenever it changes (2 and any other value than 1: flip on), except once applied
// while the gimbal is in motion mode 2.
void switch_sensor_orien_ontick(void);
