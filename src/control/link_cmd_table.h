// The command tables of the links and their lookups, with the handlers that belong to no action module: the
// test commands and the table adapters.
//
// A lookup searches its table front to back. On a hit it records the link as the last one used, before
// the handler runs, so the handler and what it queues see the new values:
//   UDP (link 1) and TCP (link 2): last_prot_type 1, last_sdk_link, activity stamp;
//   UART SDK (link 0, matched by command id alone): the same with link 0;
//   camera-SDK (long protocol): last_prot_type 0 only;
//   gimbal: nothing.
// Without a hit it returns no handler and changes nothing.
#pragma once

#include "control/link_entity.h"

#include <cstdint>

enum {
    SDK_CMD_HEARTBEAT = 0x00,
    SDK_CMD_TEST = 0x03,
    UART_SDK_CMD_TEST = 0xFF,
};

link_cmd_handler get_udp_ex_sdk_cmd_func(uint8_t cmd_set, uint8_t cmdid);
link_cmd_handler get_tcp_ex_sdk_cmd_func(uint8_t cmd_set, uint8_t cmdid);
link_cmd_handler get_uart_ex_sdk_cmd_func(uint8_t cmd_set, uint8_t cmdid);
link_cmd_handler get_tcp_camera_cmd_func(uint8_t cmd_set, uint8_t cmdid);
link_cmd_handler get_gimbal_cmd_func(uint8_t cmd_set, uint8_t cmdid);

// Test command 0x03 (UDP, TCP) and 0xFF (UART SDK): logs the need-ack flag and data length (a line a second
// at most for each link, with the count) and answers the command with no data on its link, to the peer that
// asked, whatever the need-ack flag.
int udp_ex_sdk_for_test_action(link_pack_info *pack);
int tcp_ex_sdk_for_test_action(link_pack_info *pack);
int uart_ex_sdk_for_test_action(link_pack_info *pack);
// Camera-SDK command 0x91: camera_sdk_get_utc_time_info_action with link 0.
int tcp_camera_sdk_get_utc_time_info_action(link_pack_info *pack);
// TCP command 0x00: camera_sdk_heartbeat_action with link 2.
int tcp_ex_sdk_heartbeat_action(link_pack_info *pack);

// Table adapters: the shared action with the link index of their table (UDP 1, TCP 2, UART SDK and
// camera-SDK 0); the clock action takes none.
int udp_ex_sdk_auto_focus_action(link_pack_info *pack);
int udp_ex_sdk_zoom_action(link_pack_info *pack);
int udp_ex_sdk_manual_focus_action(link_pack_info *pack);
int udp_ex_sdk_gimbal_turn_action(link_pack_info *pack);
int udp_ex_sdk_gimbal_one_key_action(link_pack_info *pack);
int udp_ex_sdk_gimbal_camera_mode_action(link_pack_info *pack);
int udp_ex_sdk_get_gimbal_info_action(link_pack_info *pack);
int udp_ex_sdk_mix_func_action(link_pack_info *pack);
int udp_ex_sdk_absolute_zoom_action(link_pack_info *pack);
int udp_ex_sdk_get_encode_param_action(link_pack_info *pack);
int udp_ex_sdk_set_encode_param_action(link_pack_info *pack);
int udp_ex_sdk_get_utc_time_action(link_pack_info *pack);
int udp_ex_sdk_format_sd_action(link_pack_info *pack);
int udp_ex_sdk_get_ai_action(link_pack_info *pack);
int udp_ex_sdk_get_ai_stream_action(link_pack_info *pack);
int udp_ex_sdk_set_ai_stream_action(link_pack_info *pack);

int tcp_ex_sdk_auto_focus_action(link_pack_info *pack);
int tcp_ex_sdk_zoom_action(link_pack_info *pack);
int tcp_ex_sdk_manual_focus_action(link_pack_info *pack);
int tcp_ex_sdk_gimbal_turn_action(link_pack_info *pack);
int tcp_ex_sdk_gimbal_one_key_action(link_pack_info *pack);
int tcp_ex_sdk_gimbal_camera_mode_action(link_pack_info *pack);
int tcp_ex_sdk_get_gimbal_info_action(link_pack_info *pack);
int tcp_ex_sdk_mix_func_action(link_pack_info *pack);
int tcp_ex_sdk_absolute_zoom_action(link_pack_info *pack);
int tcp_ex_sdk_get_encode_param_action(link_pack_info *pack);
int tcp_ex_sdk_set_encode_param_action(link_pack_info *pack);
int tcp_ex_sdk_get_utc_time_action(link_pack_info *pack);
int tcp_ex_sdk_format_sd_action(link_pack_info *pack);
int tcp_ex_sdk_get_ai_action(link_pack_info *pack);
int tcp_ex_sdk_get_ai_stream_action(link_pack_info *pack);
int tcp_ex_sdk_set_ai_stream_action(link_pack_info *pack);

int uart_ex_sdk_get_encode_param_action(link_pack_info *pack);
int uart_ex_sdk_set_encode_param_action(link_pack_info *pack);
int uart_ex_sdk_get_utc_time_action(link_pack_info *pack);
int uart_ex_sdk_format_sd_action(link_pack_info *pack);
int uart_ex_sdk_get_ai_action(link_pack_info *pack);
int uart_ex_sdk_get_ai_stream_action(link_pack_info *pack);
int uart_ex_sdk_set_ai_stream_action(link_pack_info *pack);

int tcp_camera_sdk_stream_req_action(link_pack_info *pack);
int tcp_camera_sdk_stream_switch_action(link_pack_info *pack);
int tcp_camera_sdk_get_record_status_action(link_pack_info *pack);
int tcp_camera_sdk_set_sd_record_action(link_pack_info *pack);
int tcp_camera_sdk_format_sd_action(link_pack_info *pack);
int tcp_camera_sdk_get_encode_param_action(link_pack_info *pack);
int tcp_camera_sdk_set_encode_param_action(link_pack_info *pack);
int tcp_camera_sdk_get_ver_action(link_pack_info *pack);
int tcp_camera_sdk_empty_action(link_pack_info *pack);
int tcp_camera_sdk_get_func_info_action(link_pack_info *pack);
int tcp_camera_sdk_set_func_info_action(link_pack_info *pack);
int tcp_camera_sdk_get_ai_action(link_pack_info *pack);
int tcp_camera_sdk_set_ai_action(link_pack_info *pack);
int tcp_camera_sdk_ai_stream_data_action(link_pack_info *pack);
int tcp_camera_sdk_gimbal_query_action(link_pack_info *pack);
int tcp_camera_sdk_take_photo_action(link_pack_info *pack);
int tcp_camera_sdk_auto_focus_action(link_pack_info *pack);
int tcp_camera_sdk_zoom_action(link_pack_info *pack);
int tcp_camera_sdk_manual_focus_action(link_pack_info *pack);
int tcp_camera_sdk_gimbal_turn_action(link_pack_info *pack);
int tcp_camera_sdk_gimbal_one_key_action(link_pack_info *pack);
int tcp_camera_sdk_gimbal_camera_mode_action(link_pack_info *pack);
int tcp_camera_sdk_get_gimbal_info_action(link_pack_info *pack);
int tcp_camera_sdk_mix_func_action(link_pack_info *pack);
int tcp_camera_sdk_get_gimbal_ver_action(link_pack_info *pack);
int tcp_camera_sdk_set_app_log_action(link_pack_info *pack);
int tcp_camera_sdk_get_gimbal_mode_action(link_pack_info *pack);
int tcp_camera_sdk_set_gimbal_mode_action(link_pack_info *pack);
int tcp_camera_sdk_relay_c2_action(link_pack_info *pack);
int tcp_camera_sdk_relay_c3_action(link_pack_info *pack);

// The value with its bytes in reverse order.
uint16_t sdk_swap16(uint16_t value);
uint32_t sdk_swap32(uint32_t value);

// The housekeeping thread's second: writes what the test commands' bounded lines counted in a period that
// ended.
void link_cmd_log_ontick(void);
