/*
 * Handles camera-SDK and gimbal requests for focus, zoom, gimbal turning and centring, camera and
 * motion modes, version, info and log queries, plus relays to the gimbal board. Several handlers
 * check the request's data, store the value in the shared camera state and then raise its pending
 * flag with a release store, so a reader that acquires the flag also sees the value. Others
 * forward data to the board with gimbal_send_cmd, recording the asker first where the board's
 * answer must reach them. Zoom keeps counters and the ISP zoom direction in g_zoom across calls,
 * holding some zoom steps back while the ISP's digital zoom and the board's zoom hand over.
 */
#include "control/zoom_gimbal_action.h"

#include "chip/mi_isp.h"
#include "control/camera_action.h"
#include "control/answer_wait.h"
#include "control/camera_state.h"
#include "control/link_send.h"
#include "control/photo_request.h"
#include "control/sdk_stream.h"
#include "core/byte_order.h"
#include "core/log.h"
#include "video/tavo_codec.h"
#include "video/tavo_codec_isp.h"
#include "video/tavo_codec_settings.h"
#include "video/zoom.h"

#include <array>
#include <cstring>

// Tuning file of camera mode 1; mode 0 loads the day file with auto white balance.
#define CAMERA_MODE_1_BIN "/customer/day_gc4663-2-aec.bin"

// ABS_ANSWER_* say where an absolute zoom's answer goes, and are kept in the camera state with the
// asker; 0 means no answer.
enum {
    AF_REQUEST_LEN = 5,
    MAIN_STREAM_CHANNEL = 1,
    TURN_SPEED_MAX = 100,
    ZOOM_IN = 1,
    ZOOM_OUT = -1,
    ZOOM_STOP = 0,
    ZOOM_OPTICAL_BELOW_END = 91,
    ISP_PORT_RECORD = 0,
    ISP_PORT_MAIN = 1,
    ABS_ZOOM_UP_STEPS = 10,
    ABS_ZOOM_DOWN_STEPS = 9,
    ABS_ANSWER_NONE = 0,
    ABS_ANSWER_UDP = 1,
    ABS_ANSWER_TCP = 2,
};

static zoom_action_state g_zoom;

zoom_action_state *get_zoom_action_state(void)
{
    return &g_zoom;
}

// Answers a status byte when the client asked for an answer.
static void reply_status(const link_pack_info *pack, uint8_t status)
{
    if (pack->need_ack) sdk_send_reply(pack, &status, sizeof(status));
}

// The first data byte, or false (logged) when the request has none.
static bool first_byte(const link_pack_info *pack, const char *what, uint8_t *out)
{
    if (pack->data_len < 1) {
        LOG_ERR("%s without data\n", what);
        return false;
    }
    *out = pack->data[0];
    return true;
}

// Width and height of the main stream.
static void main_stream_size(uint32_t *width, uint32_t *height)
{
    uint32_t res[2] = {0, 0}; // height, width
    CODEC_GetResolution(res, MAIN_STREAM_CHANNEL);
    *height = res[0];
    *width = res[1];
}

// Example: a 1920x1080 main stream gives the AF byte, then 960 and 540, each as two little-endian
// bytes.
void af_centre_request(uint8_t af_byte, uint8_t out[AF_REQUEST_LEN])
{
    uint32_t width, height;
    main_stream_size(&width, &height);
    out[0] = af_byte;
    put_le16(out + 1, uint16_t(width / 2));
    put_le16(out + 3, uint16_t(height / 2));
}

// A one-byte request focuses at the stream centre, its byte unused. Five or more bytes supply the
// AF byte and point themselves, with any extra bytes ignored. Two to four bytes are refused with
// status 0.
int camera_sdk_auto_focus_action(link_pack_info *pack, uint8_t)
{
    uint8_t req[AF_REQUEST_LEN];
    if (pack->data_len == 1) {
        af_centre_request(1, req);
    } else if (pack->data_len >= AF_REQUEST_LEN) {
        memcpy(req, pack->data, sizeof(req));
    } else {
        LOG_ERR("auto focus data_len:%u, need 1 or %u\n", pack->data_len, unsigned(AF_REQUEST_LEN));
        reply_status(pack, 0);
        return 0;
    }
    const uint16_t x = get_le16(req + 1);
    const uint16_t y = get_le16(req + 3);
    uint32_t width, height;
    main_stream_size(&width, &height);
    // Edges count as inside: on 1920x1080, x 1920 passes and x 1921 is refused.
    if (x > width || y > height) {
        // A refused point leaves a command still queued as it was.
        LOG_ERR("auto focus errortouch_x %u touch_y %u\n", x, y);
        reply_status(pack, 0);
        return 0;
    }
    camera_state_t *cs = get_camera_state();
    // The point is written before the two flags, and the flags use release stores, so a thread
    // that acquires a flag reads the new point.
    memcpy(cs->af_data, req, sizeof(req));
    cs->touch_x.store(x, std::memory_order_relaxed);
    cs->touch_y.store(y, std::memory_order_relaxed);
    cs->af_point_pending.store(1, std::memory_order_release);
    cs->af_pending.store(1, std::memory_order_release);
    reply_status(pack, 1);
    return 0;
}

int gimbal_uart_ex_sdk_auto_focus_action(link_pack_info *pack)
{
    LOG_INFO("gimbal_uart_sdk_auto_focus_action\n");
    // Requests of any other length go straight through. A one-byte request is handed on as a copy
    // whose data points at a centre request on this stack frame, leaving the caller's pack
    // unchanged.
    if (pack->data_len != 1) return camera_sdk_auto_focus_action(pack, 0);
    uint8_t centre[AF_REQUEST_LEN];
    af_centre_request(1, centre);
    link_pack_info copy = *pack;
    copy.data = centre;
    copy.data_len = sizeof(centre);
    return camera_sdk_auto_focus_action(&copy, 0);
}

// The main stream's ISP zoom has been off its first entry since a zoom action; a byte of its zoom state
// that only the zoom action uses.
static uint8_t &isp_zoom_used(void)
{
    return CarDV_IspZoomGetState()[ISP_PORT_MAIN].zoom_in_use;
}

// Zoom in at the optical end: the first two only go to the board, later ones also zoom both ISPs in.
// False when the action ends here.
static bool hybrid_zoom_in(camera_state_t *cs)
{
    // Up to level 91 the action simply goes on. Past it, with the previous level at or below
    // ZOOM_OPTICAL_END, the first zoom-in only sets the count to 1 and the next only sets it to 2.
    // While the count is 2, each later one starts both ISPs zooming in. With count 0 and a
    // previous level beyond ZOOM_OPTICAL_END, the action goes on with no ISP zoom.
    if (cs->zoom_level.load(std::memory_order_relaxed) <= ZOOM_OPTICAL_BELOW_END) return true;
    if (cs->prev_zoom_level.load(std::memory_order_relaxed) <= ZOOM_OPTICAL_END &&
        g_zoom.zoom_in_count == 0) {
        g_zoom.zoom_in_count = 1;
        return false;
    }
    if (g_zoom.zoom_in_count == 1) {
        g_zoom.zoom_in_count = 2;
        return false;
    }
    if (g_zoom.zoom_in_count == 2) {
        CarDV_IspZoomStart(0, ISP_PORT_RECORD, 1);
        CarDV_IspZoomStart(0, ISP_PORT_MAIN, 1);
        g_zoom.isp_zoom_dir = 1;
    }
    return true;
}

// Zoom out: the ISP zooms back first, and the board hears nothing until the main stream is back at its
// first entry; then the first two zoom-outs are still held back. False when the action ends here.
static bool hybrid_zoom_out(camera_state_t *cs)
{
    // Whenever the record ISP is off entry 0 it is sent back. While the main ISP is off entry 0,
    // zoom_pending is cleared and the main ISP zooms out, with direction -1 kept for a later stop.
    if (CarDV_IspZoomGetIndex(ISP_PORT_RECORD) != 0) CarDV_IspZoomStart(0, ISP_PORT_RECORD, 0);
    if (CarDV_IspZoomGetIndex(ISP_PORT_MAIN) != 0) {
        cs->zoom_pending.store(0, std::memory_order_relaxed);
        CarDV_IspZoomStart(0, ISP_PORT_MAIN, 0);
        g_zoom.isp_zoom_dir = -1;
        return true;
    }
    // Once the main ISP is back at entry 0 after an ISP zoom, the first zoom-out sets the swallow
    // count to 1 and ends the action. The second sets it to 2 and goes on; both clear
    // zoom_pending. Any call reaching the end clears the used mark.
    if (isp_zoom_used() == 1 && g_zoom.zoom_out_swallow == 0) {
        g_zoom.zoom_out_swallow = 1;
        cs->zoom_pending.store(0, std::memory_order_relaxed);
        return false;
    }
    if (g_zoom.zoom_out_swallow == 1) {
        g_zoom.zoom_out_swallow = 2;
        cs->zoom_pending.store(0, std::memory_order_relaxed);
    }
    isp_zoom_used() = 0;
    return true;
}

static void hybrid_zoom_stop(void)
{
    // Pauses in the direction the last ISP zoom started. With none under way only the direction is
    // reset, so a repeated stop does nothing.
    if (g_zoom.isp_zoom_dir == 1) {
        CarDV_IspZoomPause(ISP_PORT_RECORD, 1);
        CarDV_IspZoomPause(ISP_PORT_MAIN, 1);
    } else if (g_zoom.isp_zoom_dir == -1) {
        CarDV_IspZoomPause(ISP_PORT_RECORD, 0);
        CarDV_IspZoomPause(ISP_PORT_MAIN, 0);
    }
    g_zoom.isp_zoom_dir = 0;
}

int camera_sdk_zoom_action(link_pack_info *pack, uint8_t)
{
    uint8_t byte;
    if (!first_byte(pack, "zoom", &byte)) return 0;
    // The byte is read as signed, so 0xFF is -1, zoom out. Values other than 1, -1 and 0 are
    // stored and flagged but touch no ISP. No answer is sent.
    const int8_t zoom = int8_t(byte);
    camera_state_t *cs = get_camera_state();
    cs->zoom_data.store(zoom, std::memory_order_relaxed);
    cs->zoom_pending.store(1, std::memory_order_release);
    cs->zoom_cmd_seen.store(1, std::memory_order_relaxed);
    LOG_INFO("zoom:%d---start\n", zoom);
    bool go_on = true;
    if (zoom == ZOOM_IN)
        go_on = hybrid_zoom_in(cs);
    else if (zoom == ZOOM_OUT)
        go_on = hybrid_zoom_out(cs);
    else if (zoom == ZOOM_STOP)
        hybrid_zoom_stop();
    // A held-back step returns before the bookkeeping, so prev_zoom_level keeps the level of the
    // last step that went on.
    if (!go_on) return 0;

    const uint8_t level = cs->zoom_level.load(std::memory_order_relaxed);
    cs->prev_zoom_level.store(level, std::memory_order_relaxed);
    // At or below level 91 the zoom-in count restarts, so the next climb holds two zoom-ins back
    // again. A used-up swallow count restarts once the record ISP is zoomed in again, and a main
    // ISP off entry 0 marks the ISP zoom as used.
    if (level <= ZOOM_OPTICAL_BELOW_END) g_zoom.zoom_in_count = 0;
    if (CarDV_IspZoomGetIndex(ISP_PORT_RECORD) != 0 && g_zoom.zoom_out_swallow > 1)
        g_zoom.zoom_out_swallow = 0;
    if (CarDV_IspZoomGetIndex(ISP_PORT_MAIN) != 0) isp_zoom_used() = 1;
    LOG_INFO("zoom--end\n");
    return 0;
}

int camera_sdk_manual_focus_action(link_pack_info *pack, uint8_t)
{
    uint8_t byte;
    if (!first_byte(pack, "manual focus", &byte)) {
        reply_status(pack, 0);
        return 0;
    }
    camera_state_t *cs = get_camera_state();
    cs->focus_data.store(byte, std::memory_order_relaxed);
    cs->focus_pending.store(1, std::memory_order_release);
    reply_status(pack, 1);
    return 0;
}

int camera_sdk_gimbal_turn_action(link_pack_info *pack, uint8_t)
{
    camera_state_t *cs = get_camera_state();
    if (pack->data_len < 2) {
        LOG_ERR("gimbal turn data_len:%u, need 2\n", pack->data_len);
        reply_status(pack, 0);
        return 0;
    }
    // Both speeds must lie within -100..100: 0x9C (-100) passes, while 0x9B (-101) refuses the
    // whole turn and clears turn_pending. The log line prints the previously stored speeds.
    const int8_t yaw = int8_t(pack->data[0]);
    const int8_t pitch = int8_t(pack->data[1]);
    if (yaw < -TURN_SPEED_MAX || yaw > TURN_SPEED_MAX || pitch < -TURN_SPEED_MAX || pitch > TURN_SPEED_MAX) {
        cs->turn_pending.store(0, std::memory_order_relaxed);
        LOG_ERR("turn_yaw:%d, turn_pitch:%d\n", cs->turn_yaw.load(std::memory_order_relaxed),
                cs->turn_pitch.load(std::memory_order_relaxed));
        reply_status(pack, 0);
        return 0;
    }
    bool store = false;
    // A camera-SDK turn with any nonzero speed keeps the SDK turn active until it sends 0,0. While
    // it is active, SDK_CMD_GIMBAL_TURN speeds are not stored but still flag a turn and are
    // answered 1. Other command ids store nothing.
    if (pack->cmdid == CAMERA_SDK_CMD_GIMBAL_TURN) {
        g_zoom.sdk_turn_active = yaw != 0 || pitch != 0;
        store = true;
    } else if (pack->cmdid == SDK_CMD_GIMBAL_TURN) {
        store = g_zoom.sdk_turn_active == 0;
    }
    if (store) {
        cs->turn_yaw.store(yaw, std::memory_order_relaxed);
        cs->turn_pitch.store(pitch, std::memory_order_relaxed);
    }
    cs->turn_pending.store(1, std::memory_order_release);
    reply_status(pack, 1);
    return 0;
}

int camera_sdk_gimbal_one_key_action(link_pack_info *pack, uint8_t)
{
    uint8_t byte;
    if (!first_byte(pack, "gimbal center", &byte)) {
        reply_status(pack, 0);
        return 0;
    }
    camera_state_t *cs = get_camera_state();
    cs->center_data.store(byte, std::memory_order_relaxed);
    cs->center_pending.store(1, std::memory_order_release);
    LOG_INFO("gimbal center:%u\n", byte);
    reply_status(pack, 1);
    return 0;
}

int camera_sdk_gimbal_camera_mode_action(link_pack_info *pack, uint8_t)
{
    uint8_t mode;
    if (!first_byte(pack, "camera mode", &mode)) return 0;
    camera_state_t *cs = get_camera_state();
    cs->camera_mode_data.store(mode, std::memory_order_relaxed);
    cs->camera_mode_pending.store(1, std::memory_order_release);
    LOG_INFO("camera mode:%u\n", mode);
    // The load's result is not looked at: a file that does not load leaves the tuning as it was.
    const MI_U32 key = CODEC_GetTuningArgs()->isp_user_key;
    // Any nonzero mode selects mode 1: mode 7 stores 1 and is answered 1, while camera_mode_data
    // keeps the 7.
    if (mode != 0) {
        cs->camera_mode.store(1, std::memory_order_relaxed);
        MI_ISP_API_CmdLoadBinFile(0, CAMERA_MODE_1_BIN, key);
    } else {
        MI_ISP_API_CmdLoadBinFile(0, CODEC_ISP_BIN_DAY, key);
        cs->camera_mode.store(0, std::memory_order_relaxed);
    }
    reply_status(pack, cs->camera_mode.load(std::memory_order_relaxed));
    return 0;
}

int camera_sdk_get_gimbal_info_action(link_pack_info *pack, uint8_t)
{
    // The block answers this request's own asker, whatever link speaks meanwhile.
    answer_wait_ask(ANSWER_GIMBAL_INFO, {pack->prot_type, uint8_t(pack->link_id), pack->peer});
    get_camera_state()->sdk_info_request.store(1, std::memory_order_relaxed);
    static const std::array<uint8_t, 3> queries = {GIMBAL_CMD_APP_LOG, GIMBAL_CMD_MOTION_MODE,
                                                   GIMBAL_CMD_MOUNTING_DIR};
    // Each query asks the board for an answer. Nothing is answered from here; the asker was
    // recorded before any query went out.
    for (uint8_t cmdid : queries)
        gimbal_send_cmd(GIMBAL_CMD_SET, cmdid, nullptr, 0, 1);
    return 0;
}

int camera_sdk_mix_func_action(link_pack_info *pack, uint8_t)
{
    uint8_t func;
    if (!first_byte(pack, "camera_sdk_mix_func_action", &func)) return 0;
    LOG_INFO("camera_sdk_mix_func_action:%u\n", func);
    // 0 takes a photo, 1 switches HDR on and 2 cuts the recording. 3 to 5 set motion modes 0 to 2
    // (4 gives 1), and CMD_ID_GIMBAL_TRUN_DOWN turns the gimbal down. Any other value is only
    // logged, and no answer is sent.
    switch (func) {
    case 0:
        photo_request();
        break;
    case 1:
        CODEC_SwitchHDR(1);
        break;
    case 2:
        cut_record();
        break;
    case 3:
    case 4:
    case 5: {
        const uint8_t motion = uint8_t(func - 3);
        gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_MOTION_MODE, &motion, sizeof(motion), 0);
        break;
    }
    case CMD_ID_GIMBAL_TRUN_DOWN: {
        LOG_INFO("CMD_ID_GIMBAL_TRUN_DOWN %d\n", CMD_ID_GIMBAL_TRUN_DOWN);
        const uint8_t down = CMD_ID_GIMBAL_TRUN_DOWN;
        gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_TURN_DOWN, &down, sizeof(down), 0);
        break;
    }
    default:
        break;
    }
    LOG_INFO("camera_sdk_mix_func_action---end\n");
    return 0;
}

// The digital ratio x10 of ISP zoom-table entry i (entry 0 1.0x, entry 38 3.0x), for any i the search
// meets.
static int32_t isp_entry_ratio(int32_t i)
{
    // Integer division truncates: with 38 as the last entry, entry 19 gives 30 - 20*19/38 = 20,
    // that is 2.0x.
    return 30 - 20 * (ISP_ZOOM_LAST_ENTRY - i) / ISP_ZOOM_LAST_ENTRY;
}

uint8_t absolute_zoom_entry(uint16_t ratio_x10)
{
    // t keeps only the whole units of the ratio: 157 (15.7x) gives 15. The search starts where the
    // line formula puts t, tries ten entries up, then nine down, and takes the first entry whose
    // truncated ratio equals t. With no match, the entry is t itself.
    const int32_t t = int32_t(float(ratio_x10) * 10.0f / 100.0f);
    const int32_t first = ISP_ZOOM_LAST_ENTRY - ISP_ZOOM_LAST_ENTRY * (30 - t) / 20;
    int32_t entry = t;
    bool found = false;
    for (int32_t i = first; !found && i < first + ABS_ZOOM_UP_STEPS; i++)
        if (isp_entry_ratio(i) == t) {
            entry = i;
            found = true;
        }
    // With 38 as the last entry, 15.0x gives t 15 and first 38 - 38*15/20 = 10. Entries 10 to 19
    // all give 16 or more, and entry 9 gives 30 - 580/38 = 15, so entry 9 is chosen.
    for (int32_t i = first - 1; !found && i >= first - ABS_ZOOM_DOWN_STEPS; i--)
        if (isp_entry_ratio(i) == t) {
            entry = i;
            found = true;
        }
    // Ratios beyond 30.0x ask for more than the table holds: its narrowest entry is as far as it goes.
    return uint8_t(entry > ISP_ZOOM_LAST_ENTRY ? ISP_ZOOM_LAST_ENTRY : entry);
}

// Small command 0x0F in answer form to the link and peer an absolute zoom came from (none for the gimbal
// link).
static void absolute_zoom_answer(uint8_t answer_link, uint64_t peer, uint8_t result)
{
    // Only the UDP and TCP links get an answer; the request's peer is set on the reply so it
    // reaches the asker.
    if (answer_link != ABS_ANSWER_UDP && answer_link != ABS_ANSWER_TCP) return;
    link_pack_info reply =
        link_pack_make(LINK_PROT_SMALL, answer_link, 0, SDK_CMD_ABSOLUTE_ZOOM, nullptr, 0, 0, 1);
    reply.peer = peer;
    sdk_send_reply(&reply, &result, sizeof(result));
}

int camera_sdk_absolute_zoom_action(link_pack_info *pack, uint8_t link)
{
    // AA_V2 requests get no answer, requests from link 2 are answered over TCP, and all others
    // over UDP.
    const uint8_t answer_link = pack->prot_type == LINK_PROT_AA_V2 ? ABS_ANSWER_NONE
                                : link == 2                        ? ABS_ANSWER_TCP
                                                                   : ABS_ANSWER_UDP;
    // Fewer than two bytes read as -1, and bytes of 128 or more are negative as int8, so both are
    // refused with 0.
    const int8_t whole = pack->data_len >= 2 ? int8_t(pack->data[0]) : -1;
    const int8_t tenths = pack->data_len >= 2 ? int8_t(pack->data[1]) : -1;
    // Negative values have no ratio; tenths of 10 or more count modulo 10, as the board takes them.
    if (whole < 0 || tenths < 0) {
        LOG_ERR("absolute zoom refused: data_len:%u, %d, %d\n", pack->data_len, whole, tenths);
        absolute_zoom_answer(answer_link, pack->peer, 0);
        return 0;
    }
    // Tenths past 9 wrap: whole 12 and tenths 13 give 12*10 + 3 = 123, that is 12.3x.
    const uint16_t ratio = uint16_t(whole * 10 + tenths % 10);
    // The board gets the request's bytes as they came, whatever the ratio. The answer link and
    // peer are then kept in the camera state.
    gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_ABSOLUTE_ZOOM, pack->data, pack->data_len, 0);
    camera_state_t *cs = get_camera_state();
    cs->abs_zoom_answer_link.store(answer_link, std::memory_order_relaxed);
    cs->abs_zoom_answer_peer.store(pack->peer, std::memory_order_relaxed);
    // Below 10.0x, the answer 1 goes at once. From 10.0x on, nothing is answered here: the target
    // entry is stored, abs_zoom_reached is cleared with a release store, and the main ISP starts
    // towards the entry.
    if (ratio < 100) {
        absolute_zoom_answer(answer_link, pack->peer, 1);
        return 0;
    }
    const uint8_t entry = absolute_zoom_entry(ratio);
    LOG_INFO("absolute zoom %u.%u: isp entry %u\n", unsigned(whole), unsigned(tenths % 10), entry);
    cs->abs_zoom_target.store(entry, std::memory_order_relaxed);
    cs->abs_zoom_reached.store(0, std::memory_order_release);
    CarDV_IspZoomStart_r(0, ISP_PORT_MAIN, entry);
    return 0;
}

int camera_sdk_get_gimbal_ver_action(link_pack_info *pack, uint8_t)
{
    LOG_INFO("camera_sdk_get_gimbal_ver_action,need_ack:%u\n", pack->need_ack);
    if (!pack->need_ack) return 0;
    camera_state_t *cs = get_camera_state();
    const uint32_t ver[2] = {cs->gimbal_fw_version.load(std::memory_order_relaxed),
                             cs->zoom_fw_version.load(std::memory_order_relaxed)};
    LOG_INFO("ver:%x, %x\n", ver[0], ver[1]);
    // Each version goes low byte first. Gimbal firmware 0x01020304 fills bytes 0 to 3 with 04 03
    // 02 01, and the zoom firmware fills bytes 4 to 7 the same way.
    uint8_t answer[8];
    for (int i = 0; i < 8; i++)
        answer[i] = uint8_t(ver[i / 4] >> (8 * (i % 4)));
    tcp_camera_send_ack(pack->link_id, CAMERA_SDK_CMD_GIMBAL_VER, answer, sizeof(answer));
    return 0;
}

// The request's data to the board whole: a gimbal frame carries at most 255 bytes, and a record cut to
// that would mean something else to the board.
static void relay_to_gimbal(const link_pack_info *pack, uint8_t gimbal_cmd, uint8_t need_ack)
{
    // A failed send is only logged; no caller's answer depends on it.
    if (gimbal_send_cmd(GIMBAL_CMD_SET, gimbal_cmd, pack->data, pack->data_len, need_ack) < 0)
        LOG_ERR("0x%02x of %u bytes not sent to the gimbal as 0x%02x\n", pack->cmdid, pack->data_len,
                gimbal_cmd);
}

int camera_sdk_set_app_log_action(link_pack_info *pack, uint8_t)
{
    LOG_INFO("camera_sdk_set_app_log_action,need_ack:%u\n", pack->need_ack);
    // Without an answer asked for, nothing goes to the board either. With one, the relay goes
    // first and the empty acknowledgement after.
    if (!pack->need_ack) return 0;
    relay_to_gimbal(pack, GIMBAL_CMD_APP_LOG, 0);
    tcp_camera_send_ack(pack->link_id, CAMERA_SDK_CMD_APP_LOG, nullptr, 0);
    return 0;
}

int camera_sdk_get_gimbal_mode_action(link_pack_info *pack, uint8_t)
{
    if (!pack->need_ack) return 0;
    answer_wait_ask(ANSWER_MOTION_MODE, {pack->prot_type, uint8_t(pack->link_id), pack->peer});
    get_camera_state()->motion_mode_query.store(1, std::memory_order_relaxed);
    gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_MOTION_MODE, nullptr, 0, 1);
    return 0;
}

int camera_sdk_set_gimbal_mode_action(link_pack_info *pack, uint8_t)
{
    if (pack->data_len < 1) return 0;
    const uint8_t mode = pack->data[0];
    gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_MOTION_MODE, &mode, sizeof(mode), 0);
    // The acknowledgement echoes the mode byte sent to the board.
    if (pack->need_ack) tcp_camera_send_ack(pack->link_id, pack->cmdid, &mode, sizeof(mode));
    return 0;
}

int camera_sdk_relay_c2_action(link_pack_info *pack, uint8_t)
{
    // Both relays ask the board for an answer; the handlers answer nothing themselves.
    relay_to_gimbal(pack, GIMBAL_CMD_RELAY_43, 1);
    return 0;
}

int camera_sdk_relay_c3_action(link_pack_info *pack, uint8_t)
{
    relay_to_gimbal(pack, GIMBAL_CMD_RELAY_44, 1);
    return 0;
}

int gimbal_send_af_statistics(const MI_CUS3A_AfWinStats *stats)
{
    // A null pointer sends nothing and returns -1. Otherwise the first window's six statistic rows
    // go out back to back, high IIR first, and gimbal_send_cmd's result is returned.
    if (!stats) return -1;
    uint8_t out[AF_STATISTICS_LEN];
    uint8_t *p = out;
    const auto take = [&p](const MI_U8 *entry, size_t width) {
        memcpy(p, entry, width);
        p += width;
    };
    take(stats->au8HighIir[0], sizeof(stats->au8HighIir[0]));
    take(stats->au8LowIir[0], sizeof(stats->au8LowIir[0]));
    take(stats->au8Luma[0], sizeof(stats->au8Luma[0]));
    take(stats->au8HighFir[0], sizeof(stats->au8HighFir[0]));
    take(stats->au8LowFir[0], sizeof(stats->au8LowFir[0]));
    take(stats->au8YSat[0], sizeof(stats->au8YSat[0]));
    return gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_AF_STATISTICS, out, sizeof(out), 0);
}
