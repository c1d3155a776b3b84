// The MAVLink common-set messages the camera component receives and sends: one record per message, and a
// descriptor that lists its fields in wire order (base fields by type size, extensions after), from which
// mavlink_pack and mavlink_unpack serialise any of them little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    MAVLINK_MSG_ID_HEARTBEAT = 0,
    MAVLINK_MSG_ID_PARAM_REQUEST_READ = 20,
    MAVLINK_MSG_ID_PARAM_REQUEST_LIST = 21,
    MAVLINK_MSG_ID_PARAM_VALUE = 22,
    MAVLINK_MSG_ID_PARAM_SET = 23,
    MAVLINK_MSG_ID_COMMAND_INT = 75,
    MAVLINK_MSG_ID_COMMAND_LONG = 76,
    MAVLINK_MSG_ID_COMMAND_ACK = 77,
    MAVLINK_MSG_ID_CAMERA_INFORMATION = 259,
    MAVLINK_MSG_ID_CAMERA_SETTINGS = 260,
    MAVLINK_MSG_ID_STORAGE_INFORMATION = 261,
    MAVLINK_MSG_ID_CAMERA_CAPTURE_STATUS = 262,
    MAVLINK_MSG_ID_CAMERA_IMAGE_CAPTURED = 263,
    MAVLINK_MSG_ID_VIDEO_STREAM_INFORMATION = 269,
    MAVLINK_MSG_ID_VIDEO_STREAM_STATUS = 270,
};

struct mavlink_heartbeat_t {
    uint32_t custom_mode;
    uint8_t type, autopilot, base_mode, system_status, mavlink_version;
};
struct mavlink_param_request_read_t {
    int16_t param_index;
    uint8_t target_system, target_component;
    char param_id[16];
};
struct mavlink_param_request_list_t {
    uint8_t target_system, target_component;
};
struct mavlink_param_value_t {
    float param_value;
    uint16_t param_count, param_index;
    char param_id[16];
    uint8_t param_type;
};
struct mavlink_param_set_t {
    float param_value;
    uint8_t target_system, target_component;
    char param_id[16];
    uint8_t param_type;
};
struct mavlink_command_int_t {
    float param1, param2, param3, param4;
    int32_t x, y;
    float z;
    uint16_t command;
    uint8_t target_system, target_component, frame, current, autocontinue;
};
struct mavlink_command_long_t {
    float param1, param2, param3, param4, param5, param6, param7;
    uint16_t command;
    uint8_t target_system, target_component, confirmation;
};
struct mavlink_command_ack_t {
    uint16_t command;
    uint8_t result, progress;
    int32_t result_param2;
    uint8_t target_system, target_component;
};
struct mavlink_camera_information_t {
    uint32_t time_boot_ms, firmware_version;
    float focal_length, sensor_size_h, sensor_size_v;
    uint32_t flags;
    uint16_t resolution_h, resolution_v, cam_definition_version;
    char vendor_name[32], model_name[32];
    uint8_t lens_id;
    char cam_definition_uri[140];
    uint8_t gimbal_device_id, camera_device_id;
};
struct mavlink_camera_settings_t {
    uint32_t time_boot_ms;
    uint8_t mode_id;
    float zoomLevel, focusLevel;
    uint8_t camera_device_id;
};
struct mavlink_storage_information_t {
    uint32_t time_boot_ms;
    float total_capacity, used_capacity, available_capacity, read_speed, write_speed;
    uint8_t storage_id, storage_count, status, type;
    char name[32];
    uint8_t storage_usage;
};
struct mavlink_camera_capture_status_t {
    uint32_t time_boot_ms;
    float image_interval;
    uint32_t recording_time_ms;
    float available_capacity;
    uint8_t image_status, video_status;
    int32_t image_count;
    uint8_t camera_device_id;
};
struct mavlink_camera_image_captured_t {
    uint64_t time_utc;
    uint32_t time_boot_ms;
    int32_t lat, lon, alt, relative_alt;
    float q[4];
    int32_t image_index;
    uint8_t camera_id;
    int8_t capture_result;
    char file_url[205];
};
struct mavlink_video_stream_information_t {
    float framerate;
    uint32_t bitrate;
    uint16_t flags, resolution_h, resolution_v, rotation, hfov;
    uint8_t stream_id, count, type;
    char name[32], uri[160];
    uint8_t encoding, camera_device_id;
};
struct mavlink_video_stream_status_t {
    float framerate;
    uint32_t bitrate;
    uint16_t flags, resolution_h, resolution_v, rotation, hfov;
    uint8_t stream_id, camera_device_id;
};

enum mavlink_field_kind : uint8_t { MF_U8, MF_I8, MF_U16, MF_I16, MF_U32, MF_I32, MF_U64, MF_F32, MF_CHAR };

// One field: its kind, how many in a row (array width), and where it lies in the record.
struct mavlink_field {
    mavlink_field_kind kind;
    uint8_t count;
    uint16_t offset;
};

struct mavlink_msg_desc {
    uint32_t msgid;
    const char *name;
    uint8_t crc_extra;
    uint8_t len;                 // payload with extensions
    uint8_t base_len;            // payload without extensions (a MAVLink 1 frame's length)
    const mavlink_field *fields; // wire order
    uint8_t field_count;
};

// The descriptor of a known message, or none.
const mavlink_msg_desc *mavlink_msg_find(uint32_t msgid);

// Serialises a record into payload (at least desc->len bytes, all written); returns desc->len.
int mavlink_pack(const mavlink_msg_desc *desc, const void *record, uint8_t *payload);
// Fills a record from a payload of desc->len bytes (a received message's zero-filled payload).
void mavlink_unpack(const mavlink_msg_desc *desc, const uint8_t *payload, void *record);
