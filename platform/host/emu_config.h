// Settings of the host emulation of the platform, read once from "/emu/emu.conf" under the root folder:
// lines "key=value"; blank lines and lines starting with '#' are skipped. A missing file or key gives the
// default of that setting; a bad value is logged and the default kept.
#pragma once

#include <cstdint>

struct emu_config {
    uint64_t uuid; // "uuid": chip unique id; default: derived from /etc/machine-id, stable per machine
    uint32_t sensor_width; // "sensor_width", "sensor_height": the sensor's one resolution (2560 x 1440)
    uint32_t sensor_height;
    uint32_t sensor_fps;   // "sensor_fps": its maximum frame rate (30)
    uint32_t intf_mode;    // "intf_mode": sensor interface mode (2; 0 parallel, 4 MIPI)
    uint32_t zoom_step_ms; // "zoom_step_ms": time of one zoom-table entry in a walk (33)
    uint32_t tuning_key;   // "tuning_key": the user key stored in the tuning files (0x13572468)
    bool pacing;         // "pacing": 1 frames, zoom and 3A run in real time; 0 only test stepping moves them
    char cache_dir[512]; // "cache_dir": encoded test clips; default "/var/emu-cache" under the root folder
    char udc_speed[32];      // "udc_speed": the USB link speed the UVC gadget reports ("high-speed")
    char udc_controller[16]; // "udc_controller": "dwc3" (USB 3) or "msb250x" (USB 2, default)
    uint32_t mtd_type;       // "mtd_type": flash type of the MTD stand-in, 4 NAND (default) or 3 NOR
    uint32_t mtd_writesize;  // "mtd_writesize": its write unit in bytes (2048)
};

const emu_config *emu_get_config(void);

// Reads the file again; only while no emulation thread runs (the test API's emu_reset).
void emu_config_reload(void);
