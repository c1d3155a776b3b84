// The camera actions: the shared handlers behind the command tables that concern the camera itself (video
// stream, photo request, recording, SD card format, encoder parameters, clock, version, function settings,
// AI mode). Each takes the request record and the link index its table adapter passes (0 camera-SDK or
// UART SDK, 1 UDP, 2 TCP) and answers, if at all, on the request's protocol and link with its command id;
// multi-byte numbers little-endian.
//
// Each action checks the length of its data first: a request shorter than its record changes nothing and,
// where the command has a status answer, is answered as refused. Payloads that a link cannot carry are
// refused by the send and logged, never cut.
//
// The actions run under the control mutex (held by every dispatch point); the recording functions take it
// themselves as well, because the MAVLink and housekeeping threads call them too.
#pragma once

#include "control/link_entity.h"

#include <cstdint>

// The camera's firmware version, as every link reports it.
enum : uint32_t { CAMERA_FW_VERSION = 0x6E000309 };

enum {
    CAMERA_SDK_CMD_STREAM_REQ = 0x03,
    CAMERA_SDK_CMD_RECORD_STATUS = 0x80,
    CAMERA_SDK_CMD_SET_SD_RECORD = 0x81,
    CAMERA_SDK_CMD_FORMAT_SD = 0x82,
    CAMERA_SDK_CMD_GET_ENCODE = 0x83,
    CAMERA_SDK_CMD_SET_ENCODE = 0x84,
    CAMERA_SDK_CMD_GET_FUNC_INFO = 0x85,
    CAMERA_SDK_CMD_SET_FUNC_INFO = 0x86,
    CAMERA_SDK_CMD_STREAM_SWITCH = 0x90,
    CAMERA_SDK_CMD_GET_VER = 0x94,
    CAMERA_SDK_CMD_EMPTY = 0x96,
    CAMERA_SDK_CMD_GET_AI = 0xA2,
    CAMERA_SDK_CMD_SET_AI = 0xA3,
    CAMERA_SDK_CMD_AI_STREAM_DATA = 0xAB,
    CAMERA_SDK_CMD_GIMBAL_QUERY = 0xB4,
    CAMERA_SDK_CMD_TAKE_PHOTO = 0xC6,

    SDK_CMD_GET_ENCODE = 0x20,
    SDK_CMD_SET_ENCODE = 0x21,
    SDK_CMD_UTC_TIME = 0x30,
    SDK_CMD_FORMAT_SD = 0x48,
    SDK_CMD_GET_AI = 0x4D,
    SDK_CMD_GET_AI_STREAM = 0x4E,
    SDK_CMD_AI_STREAM = 0x50,
    SDK_CMD_SET_AI_STREAM = 0x51,

    GIMBAL_CMD_QUERY = 0x2E,
    GIMBAL_CMD_AI_DATA = 0x36,

    SET_ENCODE_PARAM_LEN = 9,
    NOTIFY_RECORD_NO_SD = 4,
    NOTIFY_RECORD_STARTED = 5,
    NOTIFY_RECORD_STOPPED = 6,
};

// Sets the notify code with its flag for the housekeeping thread to report; under the control mutex.
void queue_notify(uint32_t code);

// Camera-SDK 0x03: logs the need-ack flag; with need-ack answers {1}.
int sdk_camera_stream_req_action(link_pack_info *pack, uint8_t link);
// Camera-SDK 0x90, u8 switch, acts only with need-ack: 1 switches the video stream on and the first video
// pack then goes out as the answer; any other value (or none) switches it off and answers 0x90 {1}.
int sdk_camera_stream_switch_action(link_pack_info *pack, uint8_t link);
// Camera-SDK 0xC6, u8: 1 requests a photo (reported later by the photo thread). No answer here.
int camera_sdk_take_photo_action(link_pack_info *pack, uint8_t link);
// Camera-SDK 0x80, the client's keep-alive: it is alive as of now. With need-ack answers 5 bytes {u8
// record status, u32 seconds recorded into the current file}.
int camera_sdk_get_record_status_action(link_pack_info *pack, uint8_t link);
// Camera-SDK 0x81, u8 0 stop / 1 start, only with need-ack. Answers {byte, 1 done / 0 refused}: refused
// without an SD card, when the recorder did not start, for another byte; no byte answers {0, 0}.
int camera_sdk_set_sd_record_action(link_pack_info *pack, uint8_t link);
// Camera-SDK 0x94: with need-ack answers the u32 firmware version.
int camera_sdk_get_ver_action(link_pack_info *pack, uint8_t link);
// Camera-SDK 0x96: nothing.
int camera_sdk_empty_action(link_pack_info *pack, uint8_t link);
// Camera-SDK 0x85: with need-ack answers {auto_start_record in use} (start-up's reading of the function
// settings file, or what was set since).
int camera_sdk_get_func_info_action(link_pack_info *pack, uint8_t link);
// Camera-SDK 0x86, u8 auto_start_record, only with need-ack: 0 or 1 goes into the file and the state.
// Answers {1 when the file read back equal, else 0}; another value or none answers {0} and changes nothing.
int camera_sdk_set_func_info_action(link_pack_info *pack, uint8_t link);
// Camera-SDK 0xB4: with need-ack queries the board (gimbal 0x2E); its answer comes back as 0xB4.
int camera_sdk_gimbal_query_action(link_pack_info *pack, uint8_t link);

// Small 0x20 / long 0x83, u8 stream (0 recording, else main stream), only with need-ack. Answers 9 bytes
// {stream byte, codec 1 H.264 / 2 other, u16 width, u16 height, u16 kbit/s, u8 frame rate}.
int camera_sdk_get_encode_param_action(link_pack_info *pack, uint8_t link);
// Small 0x21 / long 0x84: {u8 stream_type, u8 video_type, u16 width, u16 height, u16 video_bitrate, u8
// frame_rate}. Stores the settings in the video settings file and applies size, frame rate and bit rate to
// the running encoder (the codec takes effect at the next start); frame rate and bit rate are taken from
// UDP only. With need-ack answers {1, 1 accepted / 0 refused}.
int camera_sdk_set_encode_param_action(link_pack_info *pack, uint8_t link);
// Small 0x30: u64 sdk_utc_time, microseconds since 1970 UTC, sets the clock; answers {1 set / 0 not}. Fewer
// than 8 bytes: logged, nothing else.
int camera_sdk_get_utc_time_action(link_pack_info *pack);

// Small 0x4D / long 0xA2: answers {ai_mode} whatever the need-ack flag.
int camera_sdk_get_ai_action(link_pack_info *pack, uint8_t link);
// Long 0xA3 with one byte: 1 switches AI mode on (gimbal motion mode 3, the mode before it kept), another
// byte switches it off (the kept mode back, 1 for a kept 3); answers {ai_mode}. Then, whatever the data,
// asks the board for the gimbal information block.
int camera_sdk_set_ai_action(link_pack_info *pack, uint8_t link);
// Small 0x4E: with AI mode on answers the request link's AI stream flag, else {2}.
int camera_sdk_get_ai_stream_action(link_pack_info *pack, uint8_t link);
// Small 0x51, u8 0 or 1: the request link's AI stream flag, answered {byte}; anything else: nothing.
int camera_sdk_set_ai_stream_action(link_pack_info *pack, uint8_t link);
// Long 0xAB: without AI mode answers {2} on link. Otherwise relays the data to the board (gimbal 0x36) and
// as small command 0x50 (answer form) to each small-protocol link whose AI stream flag is set (UART SDK,
// UDP, TCP).
int camera_sdk_ai_stream_data_action(link_pack_info *pack, uint8_t link);

// Small 0x48 / long 0x82: stops a running recording (and nothing else); else without an SD card answers
// {0}, as it does once the camera's stop has begun; else asks the SD format task to format the card, which
// answers with the result.
int camera_sdk_format_sd_action(link_pack_info *pack, uint8_t link);

// The auto-start's start: starts recording unless the record state is other than idle (then logs it). 0
// when a recording started, else negative.
int start_record(void);
// The start/stop toggle: without an SD card queues notification 4; idle starts (notification 5 when
// started), recording stops (notification 6 when stopped).
void cut_record(void);
// Every second: with auto_start_record 1 and the SD card present, starts recording when it is not running;
// after a refused start it waits 1, 2, 4 ... up to 64 seconds before the next try.
void auto_start_record_ontick(void);
