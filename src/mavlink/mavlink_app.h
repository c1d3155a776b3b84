// The MAVLink camera component behind the gimbal link: MAVLink bytes from the autopilot arrive tunnelled in
// gimbal command 0x3F and land in link-hub channel 2's receive ring; the receive thread parses them and runs
// the message handlers; everything the camera sends goes through channel 2's transmit ring, which the send
// thread drains into 0x3F frames to the board. The send thread also sends a HEARTBEAT every second and runs
// the timed photo capture. The camera commands and messages are mavlink_camera.h.
//
// Component id 100 always; the system id is 1 until a PX4 autopilot's heartbeat gives its own. One send
// lock numbers, encodes and writes each frame, so the two threads never share a sequence number or
// interleave frames in the ring. Handlers run under the control mutex.
#pragma once

#include "mavlink/mavlink_codec.h"

#include <atomic>
#include <cstdint>

enum {
    MAVLINK_COMP_ID_CAMERA = 100,
    MAV_TYPE_CAMERA = 30,
    MAV_AUTOPILOT_PX4 = 12,
    MAV_AUTOPILOT_INVALID = 8,
    MAV_MODE_FLAG_CUSTOM_MODE_ENABLED = 1,
    MAV_STATE_ACTIVE = 4,
    MAVLINK_POLL_US = 10000,
    MAVLINK_RX_READ_MAX = 1024,
    MAVLINK_TUNNEL_MAX = 255, // data bytes of one gimbal-link frame
    MAVLINK_HEARTBEAT_MS = 1000,
    GIMBAL_CMD_MAVLINK = 0x3F,
};

// MAVLink parameter types of the parameter table.
enum {
    MAV_PARAM_TYPE_UINT8 = 1,
    MAV_PARAM_TYPE_INT8 = 2,
    MAV_PARAM_TYPE_UINT16 = 3,
    MAV_PARAM_TYPE_INT16 = 4,
    MAV_PARAM_TYPE_UINT32 = 5,
    MAV_PARAM_TYPE_INT32 = 6,
    MAV_PARAM_TYPE_REAL32 = 9,
};

// Written by the receive thread's handlers and the send thread. The timed-capture fields change together
// under the control mutex; image index and count are 32-bit (as on the wire), so "until stopped" never
// wraps.
struct mavlink_app_state_t {
    std::atomic<uint8_t> sysid{1};
    std::atomic<uint8_t> system_status{0};
    std::atomic<uint32_t> image_index{0};
    std::atomic<uint32_t> image_count{0}; // 0: until stopped
    std::atomic<float> capture_interval_ms{0};
    std::atomic<uint8_t> capture_running{0};
    std::atomic<uint8_t> video_capture{0};
};

mavlink_app_state_t *get_mavlink_app_state(void);

// Whether a request with these target ids is for this camera: 0/0, or the own system id with component 100.
bool mavlink_for_camera(uint8_t target_system, uint8_t target_component);

// Channel 2's rings. The write takes all n bytes or none (then logs "real_len,len:%u %u").
uint32_t mavlink_link_read(uint8_t *buffer, uint32_t n);
uint32_t mavlink_link_write(const uint8_t *bytes, uint32_t n);
// status unchanged when not 0, else the count mavlink_link_write took.
int mavlink_send_packet(int status, const uint8_t *bytes, uint16_t length);
// Encodes a record of a known message with the own system id and component 100, numbers it and writes the
// frame whole into the transmit ring; the count written (0 when the ring had no room), -1 for an unknown id.
int mavlink_send_message(uint32_t msgid, const void *record);
// Drains the transmit ring into 0x3F answer frames to the board, at most 255 bytes each, in order; the
// count of bytes sent.
int mavlink_link_tx_to_gimbal(void);
// Seconds since boot; 0 (with an error line) when they cannot be read.
uint32_t mavlink_get_uptime(void);

// The millisecond clock of the endpoint: (seconds of the time of day mod 2100000) x 1000 + ms.
uint32_t mavlink_clock_ms(void);
// One pass of the receive thread: reads what waits in the receive ring and handles every whole message.
// The count of messages handled.
int mavlink_app_recv_pass(void);
// One pass of the send thread at now_ms: tunnel drain, heartbeat when due, timed capture when due (the
// next photo is requested only once the previous one is reported, so a slow card delays the capture
// instead of merging two requests into one photo).
void mavlink_app_ontick(uint32_t now_ms);
// Wakes the send thread for work that no frame to send announces (a timed capture that starts).
void mavlink_app_wake_sender(void);
void *thread_mavlink_app_recv(void *);
void *thread_mavlink_app_send(void *);
// The photo path's taken hook (photo_set_taken_hook): the CAMERA_IMAGE_CAPTURED of the timed-capture photo
// that request number served answers, with capture_result stored; nothing for other photos.
void mavlink_photo_taken(uint32_t served, int stored);
// Forgets the heartbeat and capture times, the photo waiting to be stored and the parser's partial frame
// (tests).
void mavlink_app_reset(void);

typedef int (*mavlink_msg_handler)(const mavlink_message_t *msg);
struct mavlink_msg_entry {
    uint32_t msgid;
    mavlink_msg_handler handler;
};
// The handler of a received message id (all 24 bits compared), or none.
mavlink_msg_handler get_mavlink_msg_func(uint32_t msgid);
int mavlink_heartbeat_func(const mavlink_message_t *msg);
int mavlink_command_int_func(const mavlink_message_t *msg);
int mavlink_command_long_func(const mavlink_message_t *msg);
int mavlink_param_request_read_func(const mavlink_message_t *msg);
int mavlink_param_request_list_func(const mavlink_message_t *msg);
int mavlink_param_set_func(const mavlink_message_t *msg);

// One parameter: its id, MAVLink type, storage; min, max and step are informative only.
struct mav_param_info {
    char name[16];
    uint8_t type;
    void *value;
    float min, max, step;
    uint16_t index;
};
// Sends PARAM_VALUE of the row at index, or (index -1) of the row named name; -1 when there is none.
int ack_single_param_value_func(int index, const char *name);
// PARAM_VALUE of every row.
int ack_all_param_value_func(void);
// Stores value bytewise into the row (index, or by name with index -1) with the row's width and answers
// its PARAM_VALUE; -1 for no such row or a type outside 1..6 and 9.
int set_mav_param_value(int index, const char *name, uint8_t type, float value);
// The row's value converted to a float; 0 for an unknown index or type.
float get_mav_param_value(int index);
// The storage of "sysid".
uint8_t *get_mav_param_sysid(void);
// Numbers the rows by their position.
void mav_param_init(void);
// Sends PARAM_VALUE "tavotest" (REAL32 114.514, count 1, index 0).
int mavlink_send_test_param(void);
