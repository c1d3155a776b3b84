// Video pipeline module: its settings records and the module state that other modules read, and the
// capture front end (sensor, VIF, VPE channel 0, OSD, IQ tuning server) that every encoder row builds on.
#pragma once

#include "chip/mi_common.h"

#include <atomic>
#include <cstdint>

// Settings of the capture front end: seven u32 in this order. One process-wide instance.
struct CODEC_ModuleArgs_s {
    uint32_t reserved0;
    uint32_t osd_switch; // 1: stopping a row clears the row's OSD box state
    uint32_t reserved2;
    uint32_t hdr_type;
    uint32_t reserved4;
    uint32_t sensor_orien; // 0 none, 1 flip, 2 mirror and flip, 3 mirror
    uint32_t vpe_chn_option;
};
CODEC_ModuleArgs_s *CODEC_GetModuleArgs(void);

// Settings of the chip's tuning services (defaults until the settings file gives others):
// isp_user_key, the user key that every ISP tuning-file load passes (it must match the key stored in the
// tuning files); iqserver_open, 1 to open the IQ tuning server at start-up (an unauthenticated network
// service; the host emulation never opens it).
struct CODEC_TuningArgs_s {
    uint32_t isp_user_key;
    uint32_t iqserver_open;
};
CODEC_TuningArgs_s *CODEC_GetTuningArgs(void);

// Module state read by other modules; the front end writes the sensor's capture size.
struct CODEC_ModuleState_s {
    std::atomic<uint32_t> sensor_width;
    std::atomic<uint32_t> sensor_height;
};
CODEC_ModuleState_s *CODEC_GetModuleState(void);

// Builds the front end once at start-up: SYS, sensor pad 0 (resolution 0, plane mode off), VIF device 0
// channel 0 port 0, the sensor orientation, VPE channel 0 bound to the VIF in realtime mode, the OSD and
// the IQ tuning server. 0, or the error word of the first failing step (nothing built is undone).
MI_S32 CODEC_BaseModuleInit(const CODEC_ModuleArgs_s *args);
// Takes the front end down (the sensor stays enabled). 0, or the first error word.
MI_S32 ST_BaseModuleUnInit(void);
