// The camera side of the MAVLink endpoint: the COMMAND_LONG commands the camera obeys, their
// acknowledgements, and the camera messages with their field values. Handlers run on the MAVLink receive
// thread under the control mutex; every answer goes out through mavlink_send_message.
#pragma once

#include "mavlink/mavlink_codec.h"
#include "mavlink/mavlink_msgs.h"

#include <cstdint>

enum {
    MAV_RESULT_ACCEPTED = 0,
    MAV_RESULT_DENIED = 2,
    MAV_RESULT_FAILED = 4,
    MAVLINK_CAPTURE_MIN_INTERVAL_MS = 300, // shortest interval of a timed capture of more than one photo
};

typedef int (*mavlink_cmd_long_handler)(const mavlink_message_t *msg, const mavlink_command_long_t *cmd);
struct mavlink_cmd_long_entry {
    uint16_t command;
    mavlink_cmd_long_handler handler;
};
typedef int (*mavlink_cmd_int_handler)(const mavlink_message_t *msg, const mavlink_command_int_t *cmd);

// The handler of a COMMAND_LONG command number (logs "get long %u %u" on a match), or none.
mavlink_cmd_long_handler get_mavlink_cmd_long_func(uint16_t command);
// The COMMAND_INT table has no rows: always none.
mavlink_cmd_int_handler get_mavlink_cmd_int_func(uint16_t command);

// COMMAND_ACK {command, result, progress 0, result_param2, target}.
int mavlink_command_ack(uint16_t command, uint8_t result, int32_t result_param2, uint8_t target_system,
                        uint8_t target_component);
int mavlink_camera_information_ack(void);
int mavlink_camera_settings_ack(void);
int mavlink_storage_information_ack(void);
int mavlink_camera_capture_status_ack(void);
int mavlink_video_stream_information_ack(void);
int mavlink_video_stream_status_ack(void);
// CAMERA_IMAGE_CAPTURED for the photo with this 1-based index of the timed capture; capture_result is
// stored (1: the file is on the card; 0: no card, or the capture failed).
int mavlink_send_image_captured(uint32_t image_index, int stored);
// Runs the handler of a COMMAND_LONG 2504 to the camera as if system 1, component 10 had sent it.
int mav_cmd_video_stream_information_test(void);

int mav_cmd_request_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd);
int mav_cmd_request_camera_information_action(const mavlink_message_t *msg,
                                              const mavlink_command_long_t *cmd);
int mav_cmd_request_camera_setting_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd);
int mav_cmd_request_storage_information_action(const mavlink_message_t *msg,
                                               const mavlink_command_long_t *cmd);
int mav_cmd_request_camera_capture_status_action(const mavlink_message_t *msg,
                                                 const mavlink_command_long_t *cmd);
int mav_cmd_set_camera_mode_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd);
int mav_cmd_set_camera_zoom_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd);
int mav_cmd_image_start_capture_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd);
int mav_cmd_image_stop_capture_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd);
int mav_cmd_video_start_capture_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd);
int mav_cmd_video_stop_capture_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd);
int mav_cmd_video_start_stream_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd);
int mav_cmd_video_stop_stream_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd);
int mav_cmd_video_stream_information_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd);
int mav_cmd_video_stream_status_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd);
int mav_cmd_do_digican_control_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd);
int mav_cmd_set_message_interval_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd);
