// Handlers of the gimbal command table: what the camera does with a command the board sends on the gimbal
// link. They run on the gimbal-link thread under the control mutex; the record's data lie in the link's
// receive buffer and are valid only during the call.
//
// Each checks the length of its data first: a frame shorter than the record it carries is logged and
// changes nothing. A request from the gimbal link has no small or long protocol, so the SDK actions reused
// here answer nowhere unless a handler names the protocol itself. Direct answers to the board go out as
// gimbal frames in answer form (0x0B, 0x0C, 0x0E, 0x1B, 0x1C, 0x3E) or plain (0x13).
#pragma once

#include "control/link_entity.h"

#include <cstdint>

enum {
    GIMBAL_CMD_GET_CONFIG = 0x09,
    GIMBAL_CMD_REMOTE_CONTROL = 0x0A,
    GIMBAL_CMD_GET_CAMERA_CONFIG = 0x0B,
    GIMBAL_CMD_SET_CAMERA_CONFIG = 0x0C,
    GIMBAL_CMD_ZOOM_LEVEL = 0x0D,
    GIMBAL_CMD_GET_IP = 0x0E,
    GIMBAL_CMD_SET_IP = 0x0F,
    GIMBAL_CMD_CAMERA_STATE = 0x11,
    GIMBAL_CMD_FW_VERSION = 0x13,
    GIMBAL_CMD_GET_CAMERA_FUNCTION = 0x1B,
    GIMBAL_CMD_SET_CAMERA_FUNCTION = 0x1C,
    GIMBAL_CMD_REBOOT = 0x1D,
    GIMBAL_CMD_RELAY_1E = 0x1E,
    GIMBAL_CMD_UTC_TIME = 0x3E,
    GIMBAL_CMD_MAVLINK = 0x3F,
    CAMERA_SDK_CMD_RELAY_B5 = 0xB5,
    GIMBAL_ADDR_FIELD_LEN = 16,  // an address text with its NUL
    GIMBAL_ADDR_RECORD_LEN = 34, // IP[16], IP length, gateway[16], gateway length
    GIMBAL_FW_VERSION_MIN = 265, // older gimbal firmware (low 24 bits) is flagged in the 0x13 answer
    ZOOM_FW_VERSION_MIN = 261,
};

// State of the gimbal handlers that the housekeeping ticks read; changed under the control mutex only.
struct gimbal_action_state {
    uint8_t relay_1e_byte;    // the byte of gimbal 0x1E waiting for the camera-SDK client
    uint8_t relay_1e_waiting; // 1 while it waits
    uint8_t remote_notify;    // 1: the next notification also goes to the board (set by 0x0A with need-ack)
};
gimbal_action_state *get_gimbal_action_state(void);

// 1 when a firmware version (its low 24 bits) is older than the camera works well with.
int gimbal_fw_version_check(uint32_t version);
int zoom_fw_version_check(uint32_t version);

// 0x01: logged only.
int gimbal_action(link_pack_info *pack);
// 0x09, u8: a 6-byte block {byte, HDR mode, 0, 0, 0, 0} to the client of the last command: the camera-SDK
// client as 0x9D, a small-protocol client as 0x0A on the UART SDK link; nothing after a gimbal command.
int gimbal_get_config_action(link_pack_info *pack);
// 0x0A, u8 function: 0 recording toggle, 1 photo, 2 HDR switch (no effect). With need-ack the next
// notification goes to the board too. No answer.
int gimbal_remote_control_action(link_pack_info *pack);
// 0x0B: with need-ack answers {resolution 0 1280x720 / 1 1920x1080, 0xFF, codec 0 H.264 / 1 H.265} from
// the main-stream section of the video settings; 0xFF for a size or codec that is none of these.
int gimbal_get_camera_config_action(link_pack_info *pack);
// 0x0C, u8 resolution, u8 (not used)[, u8 codec]: writes the main-stream size (and codec with its bit
// rate) into the video settings for the next start; with need-ack answers {1}. Values of 2 or more: nothing.
int gimbal_set_camera_config_action(link_pack_info *pack);
// 0x1B: with need-ack answers {auto_start_record}.
int gimbal_get_camera_function_action(link_pack_info *pack);
// 0x1C, u8 0 / 1: sets auto_start_record in memory; with need-ack answers {auto_start_record}.
int gimbal_set_camera_function_action(link_pack_info *pack);
// 0x0D, u8: the board's optical zoom level.
int gimbal_zoom_level_action(link_pack_info *pack);
// 0x0E: with need-ack answers the 34-byte address record from the network settings (an address that
// cannot be read is an empty field).
int gimbal_get_ip_action(link_pack_info *pack);
// 0x0F, the 34-byte address record: writes IP and GATEWAY into the network settings in one replace, only
// when both fields hold NUL-terminated dotted IPv4 addresses and both keys are in the file. No answer; the
// camera does not apply them itself.
int gimbal_set_ip_action(link_pack_info *pack);
// 0x04, s8 zoom: the hybrid zoom, whose queued 0x04 goes back to the board. An echo of the
// camera's own 0x04 (gimbal_echo.h) is ignored, any other answer form served.
int gimbal_digital_zoom_action(link_pack_info *pack);
// 0x05, u8: manual focus, queued back to the board (an echo of the camera's own 0x05 ignored).
int gimbal_uart_sdk_manual_focus_action(link_pack_info *pack);
// 0x03, {u8, u16 x, u16 y} or u8 alone (the centre of the main stream): autofocus, queued back to the
// board (an echo of the camera's own 0x03 ignored).
int gimbal_auto_focus_action(link_pack_info *pack);
// 0x11: asks the board for app log, motion mode and mounting direction; the camera state block follows as
// 0x11 once the three answers are in.
int gimbal_get_camera_state_action(link_pack_info *pack);
// 0x13, u32 gimbal version, u32 zoom version: stored; with need-ack sends 0x13 {u32 camera version, u8 old
// firmware flag} (plain).
int gimbal_get_fw_action(link_pack_info *pack);
// 0x14: in answer form the app-log switch (counted towards the information block); otherwise text for the
// camera-SDK client, passed on as long command 0xA1.
int gimbal_app_log_action(link_pack_info *pack);
// 0x15, u8: the motion mode (in answer form counted, and answering a waiting camera-SDK query).
int gimbal_motion_mode_action(link_pack_info *pack);
// 0x17, u8: the mounting direction (in answer form counted).
int gimbal_mounting_dir_action(link_pack_info *pack);
// 0x16: the board's answer to a forwarded SDK frame, passed unchanged to the UDP or TCP peer whose forward
// it answers (control/sdk_forward.h); one that answers none is dropped.
int gimbal_sdk_answer_action(link_pack_info *pack);
// 0x1D: restarts the camera through the system-effect seam.
int gimbal_reboot_action(link_pack_info *pack);
// 0x1E, u8: kept for the camera-SDK client (long 0xB5 from the housekeeping thread); a byte arriving while
// one waits is dropped.
int gimbal_relay_1e_action(link_pack_info *pack);
// 0x2E, exactly one byte: the query answer, to the camera-SDK client as long 0xB4.
int gimbal_query_answer_action(link_pack_info *pack);
// 0x37, s8 whole, s8 tenths: the absolute zoom (0x37 goes back to the board; an echo of the camera's own
// 0x37 ignored).
int gimbal_absolute_zoom_action(link_pack_info *pack);
// 0x35: small-protocol frames of the UART SDK link; each gimbal frame carries whole frames, so the link's
// parser starts afresh for each.
int gimbal_sdk_uart_sdk_data_action(link_pack_info *pack);
// 0x3E, u64 microseconds since 1970 UTC: sets the clock; answers {1} when it was set.
int gimbal_sdk_get_utc_time_action(link_pack_info *pack);
// 0x43 / 0x44: the data unchanged to the camera-SDK client as long 0xC2 / 0xC3 (answer form).
int gimbal_relay_43_action(link_pack_info *pack);
int gimbal_relay_44_action(link_pack_info *pack);
// 0x3F: MAVLink bytes into the MAVLink channel's receive ring.
int gimbal_sdk_mavlink_v2_sdk_data_action(link_pack_info *pack);
