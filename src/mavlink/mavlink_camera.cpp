/*
 * Builds the camera's outgoing MAVLink messages, such as camera and storage information, capture
 * status, image captured and the video stream fields, and handles COMMAND_LONG commands. The app's
 * COMMAND_LONG handler finds the command handlers through get_mavlink_cmd_long_func. Most handlers
 * first check that the command targets this camera, then send COMMAND_ACK, and then act or send
 * the requested message, all through mavlink_send_message. Capture commands only change the shared
 * mavlink_app_state_t fields and wake the send thread, which then takes the photos. Zoom commands
 * go to the camera or the gimbal.
 */
#include "mavlink/mavlink_camera.h"

#include "control/camera_action.h"
#include "control/camera_state.h"
#include "control/link_send.h"
#include "control/photo_request.h"
#include "control/zoom_gimbal_action.h"
#include "core/log.h"
#include "core/module_storage.h"
#include "mavlink/mavlink_app.h"
#include "root_path.h"
#include "storage.h"
#include "record/record.h"
#include "rtsp/rtsp_module.h"
#include "video/tavo_codec_settings.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

// The camera's address in the stream URI when eth0 has none.
#ifndef MAVLINK_DEFAULT_IPV4
#define MAVLINK_DEFAULT_IPV4 "192.168.1.25"
#endif

enum {
    MAIN_STREAM_CHN = 1,
    RTSP_DEFAULT_PORT = 8554,
    ZOOM_LONG_CMD = 0x98,
    CAMERA_CAP_FLAGS = 463,
    MOUNTING_DIR_INVERTED = 2,
};

// The acknowledgement is sent with this camera's own ids; the target fields name the system and
// component it answers.
int mavlink_command_ack(uint16_t command, uint8_t result, int32_t result_param2, uint8_t target_system,
                        uint8_t target_component)
{
    mavlink_command_ack_t ack{};
    ack.command = command;
    ack.result = result;
    ack.result_param2 = result_param2;
    ack.target_system = target_system;
    ack.target_component = target_component;
    return mavlink_send_message(MAVLINK_MSG_ID_COMMAND_ACK, &ack);
}

// The acknowledgement of a command to its sender.
static int ack(const mavlink_message_t *msg, const mavlink_command_long_t *cmd, uint8_t result)
{
    // The answer goes back to the system and component that sent the command, not to the command's
    // target fields.
    return mavlink_command_ack(cmd->command, result, 0, msg->sysid, msg->compid);
}

static uint32_t time_boot_ms(void)
{
    // Built from whole seconds of uptime, so the value moves in steps of 1000.
    return mavlink_get_uptime() * 1000;
}

// Main-stream width and height.
static void main_stream_size(uint16_t *w, uint16_t *h)
{
    uint32_t res[2] = {};
    CODEC_GetResolution(res, MAIN_STREAM_CHN);
    *h = uint16_t(res[0]);
    *w = uint16_t(res[1]);
}

int mavlink_camera_information_ack(void)
{
    mavlink_camera_information_t m{};
    m.time_boot_ms = time_boot_ms();
    m.firmware_version = CAMERA_FW_VERSION;
    m.focal_length = 5.2f;
    m.sensor_size_h = 5.37f;
    m.sensor_size_v = 4.04f;
    m.flags = CAMERA_CAP_FLAGS;
    // The width goes into resolution_h and the height into resolution_v.
    main_stream_size(&m.resolution_h, &m.resolution_v);
    m.cam_definition_version = 177;
    strcpy(m.vendor_name, "TAVO_MERO");
    strcpy(m.model_name, "TAVO_MERO");
    m.lens_id = 1;
    return mavlink_send_message(MAVLINK_MSG_ID_CAMERA_INFORMATION, &m);
}

int mavlink_camera_settings_ack(void)
{
    mavlink_camera_settings_t m{};
    m.time_boot_ms = time_boot_ms();
    m.mode_id = 1;
    // zoomLevel is a percentage of the range; zoom_ratio is ratio x10 and 30x is 100 %.
    m.zoomLevel = float(get_camera_state()->zoom_ratio.load(std::memory_order_relaxed)) / 3.0f;
    return mavlink_send_message(MAVLINK_MSG_ID_CAMERA_SETTINGS, &m);
}

int mavlink_storage_information_ack(void)
{
    mavlink_storage_information_t m{};
    m.time_boot_ms = time_boot_ms();
    const uint8_t mounted = StorageIsMounted();
    char mnt[256];
    struct statfs st {
    };
    // When the card is not mounted, or the path or statfs fails, all three capacities stay 0.
    if (mounted && root_path("/mnt", mnt, sizeof mnt) > 0 && storage_get_ops()->statfs(mnt, &st) == 0) {
        const uint64_t bs = uint64_t(st.f_bsize);
        // Capacities are in MiB, rounded down before the float conversion: 1,000,000 blocks of
        // 4096 bytes give 3906.
        m.total_capacity = float(uint64_t(st.f_blocks) * bs / 1048576);
        m.used_capacity = float(uint64_t(st.f_blocks - st.f_bfree) * bs / 1048576);
        m.available_capacity = float(uint64_t(st.f_bavail) * bs / 1048576);
    }
    m.read_speed = 1.0f;
    m.write_speed = 1.0f;
    m.storage_id = 1;
    m.storage_count = 1;
    // Mounted reports status 2 even when statfs failed and the capacities are 0.
    m.status = mounted ? 2 : 0;
    m.type = 3;
    strcpy(m.name, "PK47");
    return mavlink_send_message(MAVLINK_MSG_ID_STORAGE_INFORMATION, &m);
}

int mavlink_camera_capture_status_ack(void)
{
    const mavlink_app_state_t *s = get_mavlink_app_state();
    mavlink_camera_capture_status_t m{};
    m.time_boot_ms = time_boot_ms();
    // The interval is stored in milliseconds and sent in seconds: 2000 becomes 2.0.
    m.image_interval = s->capture_interval_ms.load() / 1000.0f;
    m.image_status = s->capture_running.load();
    m.video_status = s->video_capture.load();
    // Reports the number of photos the timed capture has requested so far, not the number stored.
    m.image_count = int32_t(s->image_index.load());
    return mavlink_send_message(MAVLINK_MSG_ID_CAMERA_CAPTURE_STATUS, &m);
}

int mavlink_send_image_captured(uint32_t image_index, int stored)
{
    mavlink_camera_image_captured_t m{};
    m.time_boot_ms = time_boot_ms();
    m.image_index = int32_t(image_index);
    m.camera_id = 1;
    m.capture_result = stored ? 1 : 0;
    strcpy(m.file_url, "sd://captrue/A/");
    return mavlink_send_message(MAVLINK_MSG_ID_CAMERA_IMAGE_CAPTURED, &m);
}

// The fields that VIDEO_STREAM_INFORMATION and VIDEO_STREAM_STATUS share.
struct stream_figures {
    float framerate;
    uint32_t bitrate;
    uint16_t w, h, rotation;
};

static stream_figures main_stream_figures(void)
{
    stream_figures f{};
    f.framerate = float(CODEC_GetFrameRate(MAIN_STREAM_CHN));
    // The codec rate is cut to 16 bits and then scaled by 1000: for example, 4096 becomes
    // 4,096,000.
    f.bitrate = uint32_t(uint16_t(CODEC_GetRate(MAIN_STREAM_CHN))) * 1000;
    main_stream_size(&f.w, &f.h);
    // Only the mounting direction 2 reports a rotation of 180; every other direction reports 0.
    f.rotation =
        get_camera_state()->mounting_dir.load(std::memory_order_relaxed) == MOUNTING_DIR_INVERTED ? 180 : 0;
    return f;
}

// The fields the stream information and the stream status share.
template <class M> static void fill_stream_fields(M *m)
{
    // Works for both message structs because they share these field names; the stream figures are
    // read fresh from the codec on each call.
    const stream_figures f = main_stream_figures();
    m->framerate = f.framerate;
    m->bitrate = f.bitrate;
    m->flags = 1;
    m->resolution_h = f.w;
    m->resolution_v = f.h;
    m->rotation = f.rotation;
    m->hfov = 120;
    m->stream_id = 1;
}

int mavlink_video_stream_information_ack(void)
{
    LOG_INFO("mavlink_video_stream_information_ack\r\n");
    mavlink_video_stream_information_t m{};
    fill_stream_fields(&m);
    m.count = 1;
    m.type = 0;
    strcpy(m.name, "main_stream");
    char ip[64] = MAVLINK_DEFAULT_IPV4;
    // The address starts as the default and is replaced by RTSP_GetNetIp when it supplies one.
    RTSP_GetNetIp(ip);
    const int port = RTSP_GetPort();
    // A port of 0 or less falls back to 8554, so the URI then ends in ":8554/main.264".
    snprintf(m.uri, sizeof m.uri, "rtsp://%s:%d/main.264", ip, port > 0 ? port : int(RTSP_DEFAULT_PORT));
    int len = mavlink_send_message(MAVLINK_MSG_ID_VIDEO_STREAM_INFORMATION, &m);
    LOG_INFO("stream info buflen = %u\r\n", unsigned(len > 0 ? len : 0));
    LOG_INFO("mavlink_video_stream_information_ack end\r\n");
    return len;
}

int mavlink_video_stream_status_ack(void)
{
    mavlink_video_stream_status_t m{};
    fill_stream_fields(&m);
    return mavlink_send_message(MAVLINK_MSG_ID_VIDEO_STREAM_STATUS, &m);
}

// Commands.

static bool addressed(const mavlink_command_long_t *cmd)
{
    // Commands for other targets are logged and return 0, with no acknowledgement sent.
    if (mavlink_for_camera(cmd->target_system, cmd->target_component)) return true;
    LOG_INFO("ignore cmd sys %u comp %u\r\n", cmd->target_system, cmd->target_component);
    return false;
}

// A request answered by ACK and one message when param1 is 1 and the command is for the camera.
static int ack_and_send(const mavlink_message_t *msg, const mavlink_command_long_t *cmd, int (*send)(void))
{
    // The acknowledgement goes out before the data message. The result returned is the data
    // message's send result; the acknowledgement's result is not kept.
    ack(msg, cmd, MAV_RESULT_ACCEPTED);
    return send();
}

int mav_cmd_request_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd)
{
    LOG_INFO("mav_cmd_request_action %f\r\n", double(cmd->param1));
    // CAMERA_INFORMATION is how a ground station finds cameras: it answers whatever the target.
    if (cmd->param1 == MAVLINK_MSG_ID_CAMERA_INFORMATION)
        return ack_and_send(msg, cmd, mavlink_camera_information_ack);
    LOG_INFO("target camera sysid %u,compid %u\r\n", cmd->target_system, cmd->target_component);
    if (!addressed(cmd)) return 0;
    static const struct {
        uint32_t msgid;
        int (*send)(void);
    } answers[] = {
        {MAVLINK_MSG_ID_CAMERA_SETTINGS, mavlink_camera_settings_ack},
        {MAVLINK_MSG_ID_STORAGE_INFORMATION, mavlink_storage_information_ack},
        {MAVLINK_MSG_ID_CAMERA_CAPTURE_STATUS, mavlink_camera_capture_status_ack},
        {MAVLINK_MSG_ID_VIDEO_STREAM_INFORMATION, mavlink_video_stream_information_ack},
        {MAVLINK_MSG_ID_VIDEO_STREAM_STATUS, mavlink_video_stream_status_ack},
    };
    // The float param1 is compared with each message id; small integer ids are exact in float, so
    // an equal value matches.
    for (const auto &a : answers)
        if (cmd->param1 == float(a.msgid)) return ack_and_send(msg, cmd, a.send);
    // An unknown message id gets no acknowledgement.
    LOG_INFO("Not supported cmd %f\r\n", double(cmd->param1));
    return -1;
}

// The request commands whose param1 1 asks for one message.
static int request_if_param1(const mavlink_message_t *msg, const mavlink_command_long_t *cmd,
                             int (*send)(void))
{
    // A param1 other than 1 returns 0 with no acknowledgement.
    if (!addressed(cmd) || cmd->param1 != 1.0f) return 0;
    return ack_and_send(msg, cmd, send);
}

int mav_cmd_request_camera_information_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd)
{
    return request_if_param1(msg, cmd, mavlink_camera_information_ack);
}

int mav_cmd_request_camera_setting_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd)
{
    return request_if_param1(msg, cmd, mavlink_camera_settings_ack);
}

int mav_cmd_request_storage_information_action(const mavlink_message_t *msg,
                                               const mavlink_command_long_t *cmd)
{
    // Answered only when param2 is 1 and param1 is 0 or 1; any other request is dropped without an
    // acknowledgement.
    if (!addressed(cmd) || cmd->param2 != 1.0f || (cmd->param1 != 0.0f && cmd->param1 != 1.0f)) return 0;
    return ack_and_send(msg, cmd, mavlink_storage_information_ack);
}

int mav_cmd_request_camera_capture_status_action(const mavlink_message_t *msg,
                                                 const mavlink_command_long_t *cmd)
{
    return request_if_param1(msg, cmd, mavlink_camera_capture_status_ack);
}

// Commands that are only acknowledged.
static int ack_only(const mavlink_message_t *msg, const mavlink_command_long_t *cmd)
{
    // Acknowledges without any effect on the camera.
    if (!addressed(cmd)) return 0;
    return ack(msg, cmd, MAV_RESULT_ACCEPTED);
}

int mav_cmd_set_camera_mode_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd)
{
    return ack_only(msg, cmd); // the camera stays in video mode
}

// 1 at start: a stop is passed on only after a movement.
static uint8_t g_zoom_stopped = 1;

static void zoom_continuous(float value)
{
    uint8_t data;
    // 1 zooms in, -1 sends 0xFF, and 0 stops only while a movement runs; every other value is
    // ignored. For example, the sequence 1, 0, 0 forwards 1 and then 0, and drops the second 0.
    if (value == 1.0f)
        data = 1;
    else if (value == -1.0f)
        data = 0xFF;
    else if (value == 0.0f && !g_zoom_stopped)
        data = 0;
    else
        return;
    // Records whether this request was a stop, so the next 0 is forwarded only after a movement.
    g_zoom_stopped = data == 0;
    link_pack_info req{};
    req.link_id = 0;
    req.cmdid = ZOOM_LONG_CMD;
    req.prot_type = LINK_PROT_LONG;
    req.data = &data;
    req.data_len = 1;
    camera_sdk_zoom_action(&req, 0);
}

static void zoom_range(float value)
{
    // Values outside 0..100, including NaN, are ignored.
    if (!(value >= 0.0f && value <= 100.0f)) return;
    const float r = float(double(value) * 0.3);
    const uint32_t whole = uint32_t(r);
    // The percentage maps to a ratio of up to 30, split into a whole part and truncated tenths: 25
    // becomes 7.5, so the data is {7, 5}.
    const uint32_t tenths = uint32_t((r - float(whole)) * 10.0f);
    LOG_NOTE("!!!!!Zoom_data%d Zoom_data_float%d", int(whole), int(tenths));
    const uint8_t data[2] = {uint8_t(whole), uint8_t(tenths)};
    gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_ABSOLUTE_ZOOM, data, 2, 1);
}

int mav_cmd_set_camera_zoom_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd)
{
    if (!addressed(cmd)) return 0;
    // The command is acknowledged before the zoom is handled; a param1 other than 1 or 2 is
    // acknowledged but changes nothing. CAMERA_SETTINGS is sent in every case.
    ack(msg, cmd, MAV_RESULT_ACCEPTED);
    if (cmd->param1 == 1.0f)
        zoom_continuous(cmd->param2);
    else if (cmd->param1 == 2.0f)
        zoom_range(cmd->param2);
    return mavlink_camera_settings_ack();
}

int mav_cmd_image_start_capture_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd)
{
    if (!addressed(cmd)) return 0;
    // A param1 other than 0 or 100 is acknowledged as accepted but starts no capture.
    if (cmd->param1 != 0.0f && cmd->param1 != 100.0f) return ack(msg, cmd, MAV_RESULT_ACCEPTED);
    // The count is int32 on the wire; a non-finite or negative interval would photograph every pass.
    if (!std::isfinite(cmd->param2) || cmd->param2 < 0.0f || !std::isfinite(cmd->param3) ||
        cmd->param3 < 0.0f || cmd->param3 > 2147483647.0f) {
        LOG_WARN("image capture refused: interval %f count %f\r\n", double(cmd->param2), double(cmd->param3));
        return ack(msg, cmd, MAV_RESULT_DENIED);
    }
    ack(msg, cmd, MAV_RESULT_ACCEPTED);
    const uint32_t count = uint32_t(cmd->param3);
    float interval = cmd->param2 * 1000.0f;
    // A single shot keeps any interval. Otherwise the interval is raised to the minimum: for
    // example, 0.01 s with count 10 gives 10 ms, which is then raised to
    // MAVLINK_CAPTURE_MIN_INTERVAL_MS.
    if (count != 1 && interval < float(MAVLINK_CAPTURE_MIN_INTERVAL_MS))
        interval = MAVLINK_CAPTURE_MIN_INTERVAL_MS;
    mavlink_app_state_t *s = get_mavlink_app_state();
    s->capture_interval_ms.store(interval);
    s->image_count.store(count);
    s->image_index.store(0);
    // The handler runs under the control mutex, so the capture step sees all four fields change
    // together. The wake ends the send thread's heartbeat-length sleep, so 10 ms polling begins at
    // once.
    s->capture_running.store(1);
    mavlink_app_wake_sender();
    LOG_INFO("cap_in %f cap_count %u\r\n", double(interval), count);
    return 0;
}

int mav_cmd_image_stop_capture_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd)
{
    if (!addressed(cmd)) return 0;
    ack(msg, cmd, MAV_RESULT_ACCEPTED);
    mavlink_app_state_t *s = get_mavlink_app_state();
    // A photo already requested stays in g_photo and is still reported when stored.
    s->capture_interval_ms.store(0);
    s->image_count.store(0);
    s->capture_running.store(0);
    return 0;
}

int mav_cmd_video_start_capture_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd)
{
    if (!addressed(cmd)) return 0;
    // Try first: the acknowledgement tells whether recording runs.
    int state = MP4_GetRecordState();
    // Recording already running counts as success; state 0 succeeds only if MP4_Init returns 0,
    // and any other state fails.
    if (state == 0 && MP4_Init() == 0) state = 1;
    if (state != 1) {
        LOG_WARN("video capture cannot start (record state %d)\r\n", MP4_GetRecordState());
        return ack(msg, cmd, MAV_RESULT_FAILED);
    }
    get_mavlink_app_state()->video_capture.store(1);
    return ack(msg, cmd, MAV_RESULT_ACCEPTED);
}

int mav_cmd_video_stop_capture_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd)
{
    if (!addressed(cmd)) return 0;
    ack(msg, cmd, MAV_RESULT_ACCEPTED);
    // Uninit is called only when recording runs, so a stop while idle only clears the flag.
    if (MP4_GetRecordState() == 1) MP4_Uninit();
    get_mavlink_app_state()->video_capture.store(0);
    return 0;
}

int mav_cmd_video_start_stream_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd)
{
    return ack_only(msg, cmd); // the RTSP stream always runs
}

int mav_cmd_video_stop_stream_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd)
{
    return ack_only(msg, cmd);
}

int mav_cmd_video_stream_information_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd)
{
    if (!addressed(cmd)) return 0;
    return ack_and_send(msg, cmd, mavlink_video_stream_information_ack);
}

int mav_cmd_video_stream_status_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd)
{
    if (!addressed(cmd)) return 0;
    return ack_and_send(msg, cmd, mavlink_video_stream_status_ack);
}

int mav_cmd_do_digican_control_action(const mavlink_message_t *msg, const mavlink_command_long_t *cmd)
{
    // Accepted whatever the target. The zoom and focus fields are only logged; param5 of 1
    // requests one photo, outside the timed capture's bookkeeping.
    ack(msg, cmd, MAV_RESULT_ACCEPTED);
    LOG_INFO("Zoom_Absolute = %f\r\n", double(cmd->param2));
    LOG_INFO("Zoom_Relative = %f\r\n", double(cmd->param3));
    LOG_INFO("Auto_Focus = %f\r\n", double(cmd->param4));
    if (cmd->param5 == 1.0f) photo_request();
    return 0;
}

int mav_cmd_set_message_interval_action(const mavlink_message_t *, const mavlink_command_long_t *cmd)
{
    // Only logged; no acknowledgement is sent.
    LOG_INFO("mav_cmd_set_message_interval_action %f %f\r\n", double(cmd->param1), double(cmd->param2));
    return 0;
}

// Keyed by MAVLink command id and searched in order, so only the first entry for an id would be
// used.
static const std::array<mavlink_cmd_long_entry, 17> mavlink_cmd_long_table = {{
    {512, mav_cmd_request_action},
    {521, mav_cmd_request_camera_information_action},
    {522, mav_cmd_request_camera_setting_action},
    {525, mav_cmd_request_storage_information_action},
    {527, mav_cmd_request_camera_capture_status_action},
    {530, mav_cmd_set_camera_mode_action},
    {531, mav_cmd_set_camera_zoom_action},
    {2000, mav_cmd_image_start_capture_action},
    {2001, mav_cmd_image_stop_capture_action},
    {2500, mav_cmd_video_start_capture_action},
    {2501, mav_cmd_video_stop_capture_action},
    {2502, mav_cmd_video_start_stream_action},
    {2503, mav_cmd_video_stop_stream_action},
    {2504, mav_cmd_video_stream_information_action},
    {2505, mav_cmd_video_stream_status_action},
    {203, mav_cmd_do_digican_control_action},
    {511, mav_cmd_set_message_interval_action},
}};

// Returns the handler for the first matching id, or nullptr, and logs each hit.
mavlink_cmd_long_handler get_mavlink_cmd_long_func(uint16_t command)
{
    for (const mavlink_cmd_long_entry &e : mavlink_cmd_long_table) {
        if (e.command != command) continue;
        LOG_INFO("get long %u %u\r\n", command, e.command);
        return e.handler;
    }
    return nullptr;
}

struct mavlink_cmd_int_entry {
    uint16_t command;
    mavlink_cmd_int_handler handler;
};
// Room for COMMAND_INT commands; none is handled.
static const std::array<mavlink_cmd_int_entry, 1> mavlink_cmd_int_table = {{{0, nullptr}}};

// The only entry has no handler, so the handler check makes every lookup return nullptr.
mavlink_cmd_int_handler get_mavlink_cmd_int_func(uint16_t command)
{
    for (const mavlink_cmd_int_entry &e : mavlink_cmd_int_table)
        if (e.handler && e.command == command) return e.handler;
    return nullptr;
}

int mav_cmd_video_stream_information_test(void)
{
    // Fakes a request from system 1, component 10, targeted at the current system id and component
    // 100, so addressed() passes and both the acknowledgement and VIDEO_STREAM_INFORMATION are
    // sent.
    mavlink_message_t msg{};
    msg.sysid = 1;
    msg.compid = 10;
    msg.msgid = MAVLINK_MSG_ID_COMMAND_LONG;
    mavlink_command_long_t cmd{};
    cmd.command = 2504;
    cmd.target_system = get_mavlink_app_state()->sysid.load();
    cmd.target_component = MAVLINK_COMP_ID_CAMERA;
    return mav_cmd_video_stream_information_action(&msg, &cmd);
}
