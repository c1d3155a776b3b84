/*
 * Runs the MAVLink camera endpoint. Bytes from the link-hub receive ring go through the parser to
 * the message handlers, and every handler runs under the control mutex. Outgoing messages are
 * encoded under one send lock into the transmit ring, and the send thread drains that ring to the
 * gimbal as 0x3F frames. The send thread also sends the heartbeat and steps the timed capture. The
 * camera ids in g_state and the one-row parameter table are shared by the handlers, the sender and
 * the photo-taken hook.
 */
#include "mavlink/mavlink_app.h"

#include "control/control_lock.h"
#include "control/custom_misc_func.h"
#include "control/camera_state.h"
#include "control/link_hub.h"
#include "control/link_send.h"
#include "control/photo_request.h"
#include "core/log.h"
#include "mavlink/mavlink_camera.h"
#include "mavlink/mavlink_msgs.h"
#include "clock.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/sysinfo.h>
#include <unistd.h>

// Shared by both threads and by the camera handlers through get_mavlink_app_state; its fields are
// atomics, so the threads can read them without a lock.
static mavlink_app_state_t g_state;

mavlink_app_state_t *get_mavlink_app_state(void)
{
    return &g_state;
}

// Reads the current system id, so once a heartbeat has changed sysid, requests aimed at the old id
// no longer match.
bool mavlink_for_camera(uint8_t target_system, uint8_t target_component)
{
    return (target_system == 0 && target_component == 0) ||
           (target_system == g_state.sysid.load(std::memory_order_relaxed) &&
            target_component == MAVLINK_COMP_ID_CAMERA);
}

uint32_t mavlink_link_read(uint8_t *buffer, uint32_t n)
{
    return link_hub_rx_read(LINK_HUB_MAVLINK, buffer, n);
}

uint32_t mavlink_link_write(const uint8_t *bytes, uint32_t n)
{
    uint32_t taken = link_hub_tx_write(LINK_HUB_MAVLINK, bytes, n);
    if (taken < n) LOG_ERR("real_len,len:%u %u\n", taken, n);
    return taken;
}

int mavlink_send_packet(int status, const uint8_t *bytes, uint16_t length)
{
    if (status != 0) return status;
    return int(mavlink_link_write(bytes, length));
}

// The sequence counter and the frame buffer of everything the camera sends.
static std::mutex g_send_lock;
// Wraps from 255 to 0; it only changes under g_send_lock, so each frame takes the next number
// exactly once.
static uint8_t g_send_seq;

int mavlink_send_message(uint32_t msgid, const void *record)
{
    const mavlink_msg_desc *d = mavlink_msg_find(msgid);
    if (!d) return -1;
    // The lock spans numbering, encoding and the ring write, so the frame order in the ring
    // matches the order of the sequence numbers.
    std::lock_guard<std::mutex> lock(g_send_lock);
    uint8_t payload[MAVLINK_MAX_PAYLOAD_LEN] = {};
    uint8_t frame[300] = {};
    mavlink_pack(d, record, payload);
    // The local buffers are zeroed for each call, so no bytes from a previous message can leak
    // into this frame.
    int len = finalize(frame, msgid, payload, d->len, g_state.sysid.load(std::memory_order_relaxed),
                       MAVLINK_COMP_ID_CAMERA, g_send_seq++);
    return mavlink_send_packet(0, frame, uint16_t(len));
}

// Each ring read becomes its own 0x3F frame. For example, 600 waiting bytes go out as frames of
// 255, 255 and 90 bytes, in ring order.
int mavlink_link_tx_to_gimbal(void)
{
    uint8_t buf[MAVLINK_TUNNEL_MAX];
    int sent = 0;
    uint32_t n;
    // Several frames per pass, so an acknowledgement and a camera message never wait for the next pass.
    while ((n = link_hub_tx_read(LINK_HUB_MAVLINK, buf, sizeof buf)) > 0) {
        gimbal_send_ack(GIMBAL_CMD_SET, GIMBAL_CMD_MAVLINK, buf, n);
        sent += int(n);
    }
    return sent;
}

uint32_t mavlink_get_uptime(void)
{
    struct sysinfo info;
    // A failed sysinfo yields 0, which the camera messages then report as a time_boot_ms of 0.
    if (sysinfo(&info) != 0) {
        fprintf(stderr, "Failed to get sysinfo, errno:%u, reason:%s\n", unsigned(errno), strerror(errno));
        return 0;
    }
    return uint32_t(info.uptime);
}

uint32_t mavlink_clock_ms(void)
{
    struct timeval tv;
    clock_gettimeofday(&tv);
    // The modulus keeps the result below 2,100,000,000, which fits 32 bits. When the seconds wrap,
    // the value drops, and the unsigned differences taken in the send thread become large, so a
    // heartbeat and a due capture step follow at once.
    return uint32_t((tv.tv_sec % 2100000) * 1000 + tv.tv_usec / 1000);
}

// Message handlers.

int mavlink_heartbeat_func(const mavlink_message_t *msg)
{
    mavlink_heartbeat_t hb{};
    mavlink_unpack(mavlink_msg_find(MAVLINK_MSG_ID_HEARTBEAT), msg->payload, &hb);
    // Only a heartbeat with this autopilot type and the custom-mode flag moves the system id.
    // Heartbeats from other senders, such as ground stations, leave it as it is, and from then on
    // both outgoing frames and mavlink_for_camera use the adopted id.
    if (hb.autopilot == MAV_AUTOPILOT_PX4 && (hb.base_mode & MAV_MODE_FLAG_CUSTOM_MODE_ENABLED))
        g_state.sysid.store(msg->sysid, std::memory_order_relaxed);
    return 0;
}

int mavlink_command_int_func(const mavlink_message_t *)
{
    LOG_INFO("mavlink_command_int_func\r\n");
    return 0;
}

int mavlink_command_long_func(const mavlink_message_t *msg)
{
    mavlink_command_long_t cmd{};
    mavlink_unpack(mavlink_msg_find(MAVLINK_MSG_ID_COMMAND_LONG), msg->payload, &cmd);
    mavlink_cmd_long_handler h = get_mavlink_cmd_long_func(cmd.command);
    // An unknown command gets no COMMAND_ACK at all; only a warning is logged.
    if (!h) {
        LOG_WARN("mavlink command %u not supported\r\n", cmd.command);
        return -1;
    }
    return h(msg, &cmd);
}

int mavlink_param_request_read_func(const mavlink_message_t *msg)
{
    mavlink_param_request_read_t req{};
    mavlink_unpack(mavlink_msg_find(MAVLINK_MSG_ID_PARAM_REQUEST_READ), msg->payload, &req);
    if (!mavlink_for_camera(req.target_system, req.target_component)) return 0;
    // param_id is 16 characters and may lack a terminator, so the 17th zero byte ends the string
    // for the lookup and the log line.
    char name[17] = {};
    memcpy(name, req.param_id, 16);
    return ack_single_param_value_func(req.param_index, name);
}

int mavlink_param_request_list_func(const mavlink_message_t *msg)
{
    mavlink_param_request_list_t req{};
    mavlink_unpack(mavlink_msg_find(MAVLINK_MSG_ID_PARAM_REQUEST_LIST), msg->payload, &req);
    if (!mavlink_for_camera(req.target_system, req.target_component)) return 0;
    LOG_INFO("PARAM_REQUEST_LIST sysid %u,compid%u\r\n", req.target_system, req.target_component);
    return ack_all_param_value_func();
}

int mavlink_param_set_func(const mavlink_message_t *msg)
{
    mavlink_param_set_t req{};
    mavlink_unpack(mavlink_msg_find(MAVLINK_MSG_ID_PARAM_SET), msg->payload, &req);
    if (!mavlink_for_camera(req.target_system, req.target_component)) return 0;
    char name[17] = {};
    memcpy(name, req.param_id, 16);
    // Index -1 forces the lookup by name.
    return set_mav_param_value(-1, name, req.param_type, req.param_value);
}

// Searched linearly by get_mavlink_msg_func; a message id that is not listed is parsed but
// silently ignored.
static const std::array<mavlink_msg_entry, 6> mavlink_msg_table = {{
    {MAVLINK_MSG_ID_HEARTBEAT, mavlink_heartbeat_func},
    {MAVLINK_MSG_ID_COMMAND_INT, mavlink_command_int_func},
    {MAVLINK_MSG_ID_COMMAND_LONG, mavlink_command_long_func},
    {MAVLINK_MSG_ID_PARAM_REQUEST_READ, mavlink_param_request_read_func},
    {MAVLINK_MSG_ID_PARAM_REQUEST_LIST, mavlink_param_request_list_func},
    {MAVLINK_MSG_ID_PARAM_SET, mavlink_param_set_func},
}};

mavlink_msg_handler get_mavlink_msg_func(uint32_t msgid)
{
    for (const mavlink_msg_entry &e : mavlink_msg_table)
        if (e.msgid == msgid) return e.handler;
    return nullptr;
}

// Parameters.

static uint8_t g_param_sysid = 1;
// A single row that exposes g_param_sysid as a UINT8 parameter; the index field is filled in by
// mav_param_init.
static std::array<mav_param_info, 1> mav_param_table = {{
    {"sysid", MAV_PARAM_TYPE_UINT8, &g_param_sysid, 0.0f, 255.0f, 1.0f, 0},
}};

// Bytes of a value of a parameter type; 0 for a type outside the table's.
static size_t param_width(uint8_t type)
{
    switch (type) {
    case MAV_PARAM_TYPE_UINT8:
    case MAV_PARAM_TYPE_INT8:
        return 1;
    case MAV_PARAM_TYPE_UINT16:
    case MAV_PARAM_TYPE_INT16:
        return 2;
    case MAV_PARAM_TYPE_UINT32:
    case MAV_PARAM_TYPE_INT32:
    case MAV_PARAM_TYPE_REAL32:
        return 4;
    default:
        return 0;
    }
}

// A non-negative index wins and the name is ignored. For example, index 0 finds "sysid" whatever
// name is given, and index 1 finds nothing. The name match compares at most 16 characters.
static mav_param_info *param_find(int index, const char *name)
{
    if (index >= 0) return index < int(mav_param_table.size()) ? &mav_param_table[size_t(index)] : nullptr;
    for (mav_param_info &p : mav_param_table)
        if (strncmp(p.name, name, sizeof p.name) == 0) return &p;
    return nullptr;
}

static int send_param_value(const char *name, uint8_t type, float value, uint16_t index)
{
    mavlink_param_value_t pv{};
    pv.param_value = value;
    pv.param_count = 1;
    pv.param_index = index;
    strncpy(pv.param_id, name, sizeof pv.param_id);
    pv.param_type = type;
    return mavlink_send_message(MAVLINK_MSG_ID_PARAM_VALUE, &pv);
}

static int send_param_row(const mav_param_info *p)
{
    // Integer parameters travel bytewise in the low bytes of the float field.
    float value = 0;
    // For the UINT8 row holding 5, the first byte of the float's storage becomes 5 and the rest
    // stay 0, so the receiver must read the bytes, not the float value. A row of unknown type is
    // still sent, with value 0.
    const size_t width = param_width(p->type);
    if (width)
        memcpy(&value, p->value, width);
    else
        LOG_ERR("unknow param_type\r\n");
    return send_param_value(p->name, p->type, value, p->index);
}

int ack_single_param_value_func(int index, const char *name)
{
    const mav_param_info *p = param_find(index, name);
    if (!p) {
        LOG_WARN("no mavlink parameter %d \"%.16s\"\r\n", index, name);
        return -1;
    }
    return send_param_row(p);
}

int ack_all_param_value_func(void)
{
    for (const mav_param_info &p : mav_param_table)
        send_param_row(&p);
    return 0;
}

int set_mav_param_value(int index, const char *name, uint8_t type, float value)
{
    LOG_INFO("set param %.16s %f\r\n", name, double(value));
    mav_param_info *p = param_find(index, name);
    if (!p) return -1;
    // The request's type is only checked for being a known type; how many bytes are copied into
    // storage comes from the row's own type.
    if (!param_width(type)) {
        LOG_ERR("unknow param_type\r\n");
        return -1;
    }
    // For "sysid", only the first byte of the received float is stored, so a ground station
    // sending 7 bytewise sets the value to 7. The new value is then echoed back through
    // send_param_row.
    memcpy(p->value, &value, param_width(p->type));
    LOG_INFO("set prara %s OK %f %u\r\n", p->name, double(value), *static_cast<uint8_t *>(p->value));
    send_param_row(p);
    return 0;
}

// Converts numerically, unlike the bytewise wire form: a stored 7 returns 7.0f. Only row 0 of type
// UINT8 yields a value.
float get_mav_param_value(int index)
{
    if (index != 0) return 0;
    const mav_param_info &p = mav_param_table[0];
    switch (p.type) {
    case MAV_PARAM_TYPE_UINT8:
        return *static_cast<uint8_t *>(p.value);
    default:
        LOG_ERR("unknow param_type\r\n");
        return 0;
    }
}

uint8_t *get_mav_param_sysid(void)
{
    return &g_param_sysid;
}

void mav_param_init(void)
{
    // Sets each row's index to its position, which is the index PARAM_VALUE reports and param_find
    // selects by.
    for (size_t i = 0; i < mav_param_table.size(); i++)
        mav_param_table[i].index = uint16_t(i);
}

int mavlink_send_test_param(void)
{
    return send_param_value("tavotest", MAV_PARAM_TYPE_REAL32, 114.514f, 0);
}

// The threads.

static mavlink_parser g_parser;
static uint32_t g_last_heartbeat_ms, g_last_capture_ms;
static bool g_heartbeat_sent;
// The timed-capture photo requested and not yet reported: its request number and image index (0: none).
// Control mutex.
static struct {
    uint32_t request, index;
} g_photo;

void mavlink_app_reset(void)
{
    g_parser = mavlink_parser{};
    g_photo = {};
    g_heartbeat_sent = false;
    g_last_heartbeat_ms = g_last_capture_ms = 0;
}

// One result of the parser: a dropped frame is logged, a message goes to its handler. 1 when handled.
static int handle_parsed(int r, const mavlink_message_t *msg)
{
    // Negative results are parser errors and are only logged; only a result of 1 carries a message
    // for a handler.
    if (r < 0)
        LOG_WARN("mavlink frame dropped (%d: %s)\r\n", r,
                 r == MAVLINK_PARSE_BAD_CRC     ? "bad check sum"
                 : r == MAVLINK_PARSE_BAD_FLAGS ? "unknown incompatibility flags"
                                                : "unknown message id");
    if (r != 1) return 0;
    mavlink_msg_handler h = get_mavlink_msg_func(msg->msgid);
    if (!h) return 0;
    // Taking the control mutex here makes handlers, such as a capture start or stop, exclusive
    // with the timed-capture step and the photo-taken hook. The handler's return value is not
    // used, so a message counts as handled even when its handler refused it.
    control_guard control(control_mutex());
    h(msg);
    return 1;
}

int mavlink_app_recv_pass(void)
{
    uint8_t buf[MAVLINK_RX_READ_MAX];
    const uint32_t n = mavlink_link_read(buf, sizeof buf);
    int handled = 0;
    mavlink_message_t msg;
    for (uint32_t i = 0; i < n; i++)
        for (int r = parse_byte(&g_parser, buf[i], &msg); r != 0; r = parse_again(&g_parser, &msg))
            handled += handle_parsed(r, &msg);
    return handled;
}

static void heartbeat_send(void)
{
    // Marks the component active in the shared state each time a heartbeat is sent.
    g_state.system_status.store(MAV_STATE_ACTIVE, std::memory_order_relaxed);
    mavlink_heartbeat_t hb{};
    hb.custom_mode = 0xFFFF;
    hb.type = MAV_TYPE_CAMERA;
    hb.autopilot = MAV_AUTOPILOT_INVALID;
    hb.system_status = MAV_STATE_ACTIVE;
    hb.mavlink_version = 3;
    mavlink_send_message(MAVLINK_MSG_ID_HEARTBEAT, &hb);
}

// One step of the timed capture (under the control mutex, which its start and stop take too).
static void timed_capture_step(uint32_t now_ms)
{
    control_guard control(control_mutex());
    // The next photo waits while a previous one is unreported. For example, with a 2000 ms
    // interval, the last capture at 10000 and now at 11500, the 1500 ms gap returns early.
    if (!g_state.capture_running.load() || g_photo.index != 0 ||
        float(now_ms - g_last_capture_ms) < g_state.capture_interval_ms.load())
        return;
    g_last_capture_ms = now_ms;
    const uint32_t count = g_state.image_count.load();
    uint32_t index = g_state.image_index.load();
    // With count 3 and index 2, the index becomes 3, a photo is requested, and because 3 equals
    // the count, the capture stops. With count 0, the index never equals the count, so the capture
    // only ends through the stop command. An index already at a non-zero count stops without a
    // photo.
    if (index < count || count == 0) {
        g_state.image_index.store(++index);
        g_photo = {photo_request(), index};
        if (index != count) return;
    }
    // The final photo is still pending in g_photo after the stop, so its CAMERA_IMAGE_CAPTURED is
    // still sent when that photo is stored.
    g_state.capture_running.store(0);
}

void mavlink_photo_taken(uint32_t served, int stored)
{
    control_guard control(control_mutex());
    // A photo taken for a request before ours (another link's) does not answer ours.
    if (g_photo.index == 0 || int32_t(served - g_photo.request) < 0) return;
    if (!stored) LOG_WARN("timed capture photo %u not stored\r\n", g_photo.index);
    mavlink_send_image_captured(g_photo.index, stored);
    g_photo = {};
}

void mavlink_app_ontick(uint32_t now_ms)
{
    // Draining comes first, so the heartbeat and anything the capture step writes reach the board
    // on a later pass.
    mavlink_link_tx_to_gimbal();
    // g_heartbeat_sent makes the first pass send a heartbeat even when now_ms is under 1000 ms
    // past the initial time of 0.
    if (!g_heartbeat_sent || now_ms - g_last_heartbeat_ms >= MAVLINK_HEARTBEAT_MS) {
        g_heartbeat_sent = true;
        g_last_heartbeat_ms = now_ms;
        heartbeat_send();
    }
    timed_capture_step(now_ms);
}

void mavlink_app_wake_sender(void)
{
    wake_signal_raise(link_hub_tx_signal(LINK_HUB_MAVLINK));
}

// The receive thread sleeps until the gimbal link stores bytes in the endpoint's receive ring.
void *thread_mavlink_app_recv(void *)
{
    while (get_custom_misc_func_state()->mavlink_rx_run.load()) {
        mavlink_app_recv_pass();
        // It sleeps only when the ring is empty, so bytes beyond one 1024-byte read are handled on
        // the next pass without waiting.
        if (link_hub_rx_used(LINK_HUB_MAVLINK) == 0)
            wake_signal_wait_idle(link_hub_rx_signal(LINK_HUB_MAVLINK));
    }
    return nullptr;
}

// The send thread looks every 10 ms while a timed capture runs; else it sleeps until the next heartbeat is
// due, unless a frame to send or a capture start wakes it sooner.
void *thread_mavlink_app_send(void *)
{
    while (get_custom_misc_func_state()->mavlink_tx_run.load()) {
        const uint32_t now_ms = mavlink_clock_ms();
        mavlink_app_ontick(now_ms);
        // For example, with the heartbeat sent at 5000 and now at 5300, the wait is 700000 µs, or
        // 10000 µs while a capture runs. A gap of 1000 ms or more gives a wait of 0.
        const uint32_t since = now_ms - g_last_heartbeat_ms;
        uint32_t wait_us = since < MAVLINK_HEARTBEAT_MS ? (MAVLINK_HEARTBEAT_MS - since) * 1000 : 0;
        if (g_state.capture_running.load() && wait_us > MAVLINK_POLL_US) wait_us = MAVLINK_POLL_US;
        wake_signal_wait(link_hub_tx_signal(LINK_HUB_MAVLINK), wait_us);
    }
    return nullptr;
}
