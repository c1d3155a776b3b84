// The settings byte file /customer/store_data/camera_func_info: byte 0 is auto_start_record (0 off, 1 on).
//
// The file comes with the system image and is never created by the program.
#pragma once

#include <cstdint>

#define CAMERA_FUNC_INFO_PATH "/customer/store_data/camera_func_info"

// Reads up to 4 bytes of the file into buf; returns the count read, or -1 (error line, buf untouched).
int file_get_camera_func_info(uint8_t buf[4]);

// Writes value as byte 0, syncs it and reads it back: 1 when the byte read back equals value, else 0.
int file_set_camera_func_info(uint8_t value);

// Start-up: loads auto_start_record into camera_sdk_state (0 when the file is missing or its byte is
// neither 0 nor 1).
void camera_func_info_init(void);
