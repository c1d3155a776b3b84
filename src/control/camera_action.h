// The camera actions: the shared handlers behind the command tables that concern the camera itself. Each
// takes the request record and the link index its table adapter passes (0 camera-SDK or UART SDK, 1 UDP,
// 2 TCP) and answers, if at all, on the request's protocol and link; multi-byte numbers little-endian.
#pragma once

#include "control/link_entity.h"

#include <cstdint>

enum { CAMERA_SDK_CMD_RECORD_STATUS = 0x80, CAMERA_SDK_CMD_STREAM_SWITCH = 0x90 };

// Camera-SDK 0x90, u8 switch, acts only with need-ack: 1 switches the video stream on and the first video
// pack then goes out as the answer; any other value (or none) switches it off and answers 0x90 {1}.
int sdk_camera_stream_switch_action(link_pack_info *pack, uint8_t link);
// Camera-SDK 0x80, the client's keep-alive: it is alive as of now. With need-ack answers 5 bytes {u8
// record status, u32 seconds recorded into the current file}.
int camera_sdk_get_record_status_action(link_pack_info *pack, uint8_t link);
