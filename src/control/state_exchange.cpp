/*
 * Carries out the housekeeping thread's exchange between the camera state and the gimbal board and
 * SDK clients. Other modules raise one-shot flags and fill data in camera_state_t. Each tick
 * consumes its flags, so each request or report goes out once. Requests reach the board through
 * gimbal_send_cmd. Answers go to the clients through sdk_send_reply or tcp_camera_send_ack. The
 * zoom ratio comes from the board's zoom level and the main stream's ISP zoom index, and
 * g_exchange keeps the little state that must persist between passes.
 */
#include "control/state_exchange.h"

#include "control/answer_wait.h"
#include "control/camera_action.h"
#include "control/camera_state.h"
#include "control/gimbal_action.h"
#include "control/link_send.h"
#include "control/sdk_stream.h"
#include "control/zoom_gimbal_action.h"
#include "record/record_write.h"
#include "video/tavo_codec_settings.h"
#include "video/zoom.h"

enum {
    ISP_PORT_MAIN = 1,
    RECORD_STATUS_FLOWING = 3,
    UNREPORTED = 0xFF,
    LAST_RATIO_NONE = 0xFFFF,
    QUERY_WAIT = 0,
    QUERY_DUE = 1,
    MOTION_QUERY_ANSWERED = 2,
};

static state_exchange_state g_exchange;

state_exchange_state *get_state_exchange_state(void)
{
    return &g_exchange;
}

uint16_t isp_digital_ratio(uint32_t idx)
{
    // Linear from 10 at entry 0 to 30 at the last entry; when the last entry is 38, entry 19 gives
    // 30 - 20 * 19 / 38 = 20.
    return uint16_t(30 - 20 * (ISP_ZOOM_LAST_ENTRY - int32_t(idx)) / ISP_ZOOM_LAST_ENTRY);
}

uint16_t optical_ratio(uint8_t level)
{
    // Level 10 gives 1000 - 738000 / 820 = 100, shown as 10 after the division; level 51 gives
    // 1000 - 369000 / 820 = 550, so 55.
    const int32_t x100 = 1000 - (828000 - 9000 * int32_t(level)) / 820;
    return uint16_t(uint16_t(x100) / 10);
}

void camera_state_block(uint8_t out[CAMERA_STATE_BLOCK_LEN])
{
    camera_state_t *cs = get_camera_state();
    out[0] = cs->camera_mode.load(std::memory_order_relaxed);
    out[1] = uint8_t(CODEC_GetHDRMode());
    out[2] = cs->app_log.load(std::memory_order_relaxed);
    out[3] = record_get_status();
    out[4] = cs->motion_mode.load(std::memory_order_relaxed);
    out[5] = cs->mounting_dir.load(std::memory_order_relaxed);
    // Each block consumes the board's complete set of answers, so the next block waits for a fresh
    // one.
    cs->answers_complete.store(0, std::memory_order_relaxed);
}

// A report in answer form to the first small-protocol link active within the report window.
static void report_small(uint8_t cmdid, const uint8_t *data, uint32_t length)
{
    link_pack_info reply{};
    if (!link_get_active_link(&reply, REPORT_WINDOW_MS)) return;
    reply.cmdid = cmdid;
    sdk_send_reply(&reply, data, length);
}

static bool camera_sdk_connected(void)
{
    return get_camera_sdk_state()->client_connected.load(std::memory_order_relaxed) != 0;
}

static bool take(std::atomic<uint8_t> &pending)
{
    // The flag is cleared whatever it held; a value other than 1 is dropped without a send.
    return pending.exchange(0, std::memory_order_acquire) == 1;
}

static void send_request(uint8_t cmdid, const uint8_t *data, uint32_t length)
{
    gimbal_send_cmd(GIMBAL_CMD_SET, cmdid, data, length, 1);
}

void gimbal_pending_cmd_ontick(void)
{
    camera_state_t *cs = get_camera_state();
    if (take(cs->af_pending)) send_request(0x03, cs->af_data, sizeof(cs->af_data));
    if (take(cs->zoom_pending)) {
        // Only the low byte of the zoom data is sent.
        const uint8_t zoom = uint8_t(cs->zoom_data.load(std::memory_order_relaxed));
        send_request(0x04, &zoom, 1);
    }
    if (take(cs->focus_pending)) {
        const uint8_t focus = cs->focus_data.load(std::memory_order_relaxed);
        send_request(0x05, &focus, 1);
    }
    if (take(cs->turn_pending)) {
        const uint8_t turn[2] = {uint8_t(cs->turn_yaw.load(std::memory_order_relaxed)),
                                 uint8_t(cs->turn_pitch.load(std::memory_order_relaxed))};
        send_request(0x06, turn, sizeof(turn));
    }
    if (take(cs->center_pending)) {
        const uint8_t center = cs->center_data.load(std::memory_order_relaxed);
        send_request(0x07, &center, 1);
    }
    if (take(cs->camera_mode_pending)) {
        const uint8_t mode = cs->camera_mode_data.load(std::memory_order_relaxed);
        send_request(0x08, &mode, 1);
    }
}

void zoom_limit_notify_ontick(void)
{
    camera_state_t *cs = get_camera_state();
    // Waits until the absolute zoom is not yet answered, the lens is at the optical end, and the
    // main stream's ISP index has reached the target.
    if (cs->abs_zoom_reached.load(std::memory_order_acquire) != 0 ||
        cs->zoom_level.load(std::memory_order_relaxed) != ZOOM_OPTICAL_END ||
        CarDV_IspZoomGetIndex(ISP_PORT_MAIN) != cs->abs_zoom_target.load(std::memory_order_relaxed))
        return;
    // Marked reached before the link check, so a request from link 0 or an unknown link is settled
    // without an answer.
    cs->abs_zoom_reached.store(1, std::memory_order_relaxed);
    const uint8_t link = cs->abs_zoom_answer_link.load(std::memory_order_relaxed);
    if (link != 1 && link != 2) return;
    link_pack_info reply{};
    reply.prot_type = LINK_PROT_SMALL;
    reply.link_id = link;
    reply.cmdid = SDK_CMD_ABSOLUTE_ZOOM;
    reply.peer = cs->abs_zoom_answer_peer.load(std::memory_order_relaxed);
    const uint8_t done = 1;
    sdk_send_reply(&reply, &done, sizeof(done));
}

// Step 5 of the ratio below the optical end: after an absolute zoom into the digital range, zooming the lens
// back out also takes the main stream's digital zoom back, once.
static void isp_zoom_return(camera_state_t *cs, uint32_t idx)
{
    // Acts only after an absolute zoom finished. Seeing ISP index 0 arms it, and a later non-zero
    // index calls CarDV_IspZoomStart once and disarms.
    if (cs->abs_zoom_reached.load(std::memory_order_relaxed) != 1) return;
    if (idx != 0 && cs->isp_return_armed.load(std::memory_order_relaxed) == 1) {
        CarDV_IspZoomStart(0, ISP_PORT_MAIN, 0);
        cs->isp_return_armed.store(0, std::memory_order_relaxed);
    }
    if (idx == 0 && cs->isp_return_armed.load(std::memory_order_relaxed) == 0)
        cs->isp_return_armed.store(1, std::memory_order_relaxed);
}

// The ratio at the optical end: its first pass only steps the arming, the second switches the hybrid
// report on for the rest of the run.
static void hybrid_arming(camera_state_t *cs)
{
    // With hybrid_step at 1, a pass only sets it to 0. With it at 0, the pass activates the hybrid
    // report and clears hybrid_arm. It also sets the step to 1, which the second test puts back to
    // 0.
    if (cs->hybrid_arm.load(std::memory_order_relaxed) != 1 || g_exchange.hybrid_active) return;
    if (cs->hybrid_step.load(std::memory_order_relaxed) == 0) {
        g_exchange.hybrid_active = 1;
        cs->hybrid_arm.store(0, std::memory_order_relaxed);
        cs->hybrid_step.store(1, std::memory_order_relaxed);
    }
    if (cs->hybrid_step.load(std::memory_order_relaxed) == 1)
        cs->hybrid_step.store(0, std::memory_order_relaxed);
}

static uint16_t overall_ratio(camera_state_t *cs, uint8_t level, uint32_t idx)
{
    const uint16_t o10 = optical_ratio(level);
    if (level < ZOOM_OPTICAL_END) {
        isp_zoom_return(cs, idx);
        return o10;
    }
    // A level beyond the optical end reports a ratio of 0.
    if (level > ZOOM_OPTICAL_END) return 0;
    if (!g_exchange.hybrid_active) {
        hybrid_arming(cs);
        return o10;
    }
    // Once hybrid is active the optical ratio is scaled by the digital one: an optical 100 with a
    // digital 20 gives 100 * 20 / 10 = 200.
    return uint16_t(uint32_t(o10) * isp_digital_ratio(idx) / 10);
}

void zoom_ratio_ontick(void)
{
    if (get_custom_misc_func_state()->seconds.load(std::memory_order_relaxed) < ZOOM_REPORT_FIRST_SECOND)
        return;
    camera_state_t *cs = get_camera_state();
    const uint32_t idx = CarDV_IspZoomGetIndex(ISP_PORT_MAIN);
    // The digital ratio is stored before the level test, so gimbal_config_request has a current
    // value even while the board has not reported a level.
    const uint8_t digital = uint8_t(isp_digital_ratio(idx));
    cs->digital_ratio.store(digital, std::memory_order_relaxed);
    const uint8_t level = cs->zoom_level.load(std::memory_order_relaxed);
    if (level == 0) return;
    const uint16_t ratio = overall_ratio(cs, level, idx);
    cs->zoom_ratio.store(ratio, std::memory_order_relaxed);
    // The first ratio only sets the baseline, so it is reported only if a zoom command is also
    // pending.
    if (cs->last_zoom_ratio.load(std::memory_order_relaxed) == LAST_RATIO_NONE)
        cs->last_zoom_ratio.store(ratio, std::memory_order_relaxed);
    const bool zoom_cmd = cs->zoom_cmd_seen.load(std::memory_order_relaxed) == 1;
    if (ratio != cs->last_zoom_ratio.load(std::memory_order_relaxed) || zoom_cmd) {
        cs->last_zoom_ratio.store(ratio, std::memory_order_relaxed);
        // Low byte first: a ratio of 200 goes out as {0xC8, 0x00}.
        const uint8_t data[2] = {uint8_t(ratio), uint8_t(ratio >> 8)};
        report_small(SDK_CMD_ZOOM, data, sizeof(data));
        if (camera_sdk_connected()) tcp_camera_send_ack(0, CAMERA_SDK_CMD_ZOOM, data, sizeof(data));
        if (zoom_cmd || cs->last_prot_type.load(std::memory_order_relaxed) == LINK_PROT_AA_V2)
            gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_ZOOM_RATIO, data, sizeof(data), 0);
        cs->zoom_cmd_seen.store(0, std::memory_order_relaxed);
    }
    // digital_ratio_sent starts at 0 in static storage, so the first pass that reaches this point
    // sends the digital ratio.
    if (digital != g_exchange.digital_ratio_sent) {
        g_exchange.digital_ratio_sent = digital;
        gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_ZOOM_LEVEL, &digital, 1, 0);
    }
}

void camera_state_notify_ontick(void)
{
    camera_state_t *cs = get_camera_state();
    if (!take(cs->notify_pending)) return;
    const uint8_t code = uint8_t(cs->notify_code.load(std::memory_order_relaxed));
    report_small(SDK_CMD_NOTIFY, &code, 1);
    gimbal_action_state *g = get_gimbal_action_state();
    if (cs->last_prot_type.load(std::memory_order_relaxed) == LINK_PROT_AA_V2 || g->remote_notify) {
        gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_NOTIFY, &code, 1, 0);
        // The remote flag is cleared only when the notification actually went to the board.
        g->remote_notify = 0;
    }
}

// Each asker waiting gets the block once, on its own link and protocol.
static void answer_gimbal_info(camera_state_t *cs)
{
    // With nobody waiting, a stale request flag is dropped.
    if (!answer_wait_pending(ANSWER_GIMBAL_INFO)) {
        cs->sdk_info_request.store(0, std::memory_order_relaxed);
        return;
    }
    if (cs->answers_complete.load(std::memory_order_relaxed) != 1) return;
    cs->sdk_info_request.store(0, std::memory_order_relaxed);
    uint8_t block[CAMERA_STATE_BLOCK_LEN];
    camera_state_block(block);
    answer_asker askers[ANSWER_WAIT_MAX];
    const uint32_t n = answer_wait_take(answer_wait_get(ANSWER_GIMBAL_INFO), askers);
    for (uint32_t i = 0; i < n; i++) {
        link_pack_info reply{};
        reply.prot_type = askers[i].prot_type;
        reply.link_id = askers[i].link_id;
        reply.peer = askers[i].peer;
        // Long-protocol askers get the camera-SDK command id, and all others get the
        // small-protocol id.
        reply.cmdid = reply.prot_type == LINK_PROT_LONG ? CAMERA_SDK_CMD_GIMBAL_INFO : SDK_CMD_GIMBAL_INFO;
        sdk_send_reply(&reply, block, sizeof(block));
    }
}

void gimbal_info_ontick(void)
{
    camera_state_t *cs = get_camera_state();
    // Runs first, so when an SDK asker takes the complete answers, the board's own request waits
    // for the next complete set.
    answer_gimbal_info(cs);
    if (cs->gimbal_info_request.load(std::memory_order_relaxed) == 1 &&
        cs->answers_complete.load(std::memory_order_relaxed) == 1) {
        cs->gimbal_info_request.store(0, std::memory_order_relaxed);
        uint8_t block[CAMERA_STATE_BLOCK_LEN];
        camera_state_block(block);
        gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_CAMERA_STATE, block, sizeof(block), 0);
    }
    if (cs->motion_mode_query.load(std::memory_order_relaxed) == MOTION_QUERY_ANSWERED) {
        cs->motion_mode_query.store(0, std::memory_order_relaxed);
        const uint8_t mode = cs->motion_mode.load(std::memory_order_relaxed);
        answer_asker askers[ANSWER_WAIT_MAX];
        answer_wait_pending(ANSWER_MOTION_MODE);
        const uint32_t n = answer_wait_take(answer_wait_get(ANSWER_MOTION_MODE), askers);
        // Only long-protocol askers hear the mode; the others still leave the wait here.
        for (uint32_t i = 0; i < n; i++)
            if (askers[i].prot_type == LINK_PROT_LONG)
                tcp_camera_send_ack(askers[i].link_id, CAMERA_SDK_CMD_GET_GIMBAL_MODE, &mode, 1);
    }
}

void gimbal_query_ontick(void)
{
    camera_state_t *cs = get_camera_state();
    // A due query is sent on its own pass and ends the pass, so the arming below is not checked
    // again until the next tick.
    if (cs->query_state.load(std::memory_order_relaxed) == QUERY_DUE) {
        send_request(GIMBAL_CMD_QUERY, nullptr, 0);
        cs->query_state.store(QUERY_WAIT, std::memory_order_relaxed);
        return;
    }
    if (!camera_sdk_connected()) {
        // query_armed starts at 0, so a client already connected before any pass without one does
        // not trigger a query.
        g_exchange.query_armed = 1;
    } else if (g_exchange.query_armed) {
        g_exchange.query_armed = 0;
        cs->query_state.store(QUERY_DUE, std::memory_order_relaxed);
    }
}

void gimbal_config_request(void)
{
    camera_state_t *cs = get_camera_state();
    // A level of 0 means the board has not reported one yet.
    if (cs->zoom_level.load(std::memory_order_relaxed) == 0) {
        const uint8_t digital = cs->digital_ratio.load(std::memory_order_relaxed);
        send_request(GIMBAL_CMD_ZOOM_LEVEL, &digital, 1);
    }
    if (cs->app_log.load(std::memory_order_relaxed) == UNREPORTED)
        send_request(GIMBAL_CMD_APP_LOG, nullptr, 0);
    if (cs->motion_mode.load(std::memory_order_relaxed) == UNREPORTED)
        send_request(GIMBAL_CMD_MOTION_MODE, nullptr, 0);
    if (cs->mounting_dir.load(std::memory_order_relaxed) == UNREPORTED)
        send_request(GIMBAL_CMD_MOUNTING_DIR, nullptr, 0);
}

void camera_sdk_relay_b5_ontick(void)
{
    gimbal_action_state *g = get_gimbal_action_state();
    if (!g->relay_1e_waiting) return;
    // Cleared before the send, so a byte relayed meanwhile waits for the next second.
    g->relay_1e_waiting = 0;
    tcp_camera_send_ack(0, CAMERA_SDK_CMD_RELAY_B5, &g->relay_1e_byte, 1);
}

void gimbal_client_state_notify(void)
{
    const uint8_t connected = camera_sdk_connected() ? 1 : 0;
    gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_CLIENT_STATE, &connected, 1, 0);
}

void gimbal_record_state_notify(void)
{
    if (record_get_status() != RECORD_STATUS_FLOWING) return;
    camera_state_t *cs = get_camera_state();
    // Built here rather than by camera_state_block, so answers_complete stays set; the last byte
    // is 0, not the mounting direction.
    const uint8_t block[CAMERA_STATE_BLOCK_LEN] = {
        cs->camera_mode.load(std::memory_order_relaxed), uint8_t(CODEC_GetHDRMode()),
        cs->app_log.load(std::memory_order_relaxed),     RECORD_STATUS_FLOWING,
        cs->motion_mode.load(std::memory_order_relaxed), 0};
    gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_CAMERA_STATE, block, sizeof(block), 0);
}
