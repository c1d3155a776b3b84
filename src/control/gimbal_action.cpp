/*
 * Handles the commands the board sends on the gimbal link. Handlers that read fixed bytes first
 * check the length with has_data. Each then stores values in the shared camera state, passes the
 * frame to a camera-SDK action (zoom, focus), forwards data to the camera-SDK client or to other
 * links, or answers the board through answer_board or gimbal_send_cmd. The answer-form replies to
 * 0x14, 0x15 and 0x17 go through count_answer, which marks the information block complete on every
 * third one while a block request is open. g_gimbal keeps the 0x1E byte and the remote-notify flag
 * for the housekeeping ticks. Every handler returns 0, except those that pass the frame to a
 * camera-SDK action and return its result.
 */
#include "control/gimbal_action.h"

#include "control/camera_action.h"
#include "control/camera_state.h"
#include "control/gimbal_echo.h"
#include "control/link_hub.h"
#include "control/link_send.h"
#include "control/photo_request.h"
#include "control/sdk_forward.h"
#include "control/sdk_stream.h"
#include "control/small_protocol.h"
#include "control/zoom_gimbal_action.h"
#include "core/byte_order.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/utc_time.h"
#include "system_effect.h"
#include "video/tavo_codec_settings.h"

#include <array>
#include <cstring>

// GATEWAY_OFFSET is the 16-byte IP field plus its length byte; the gateway's length sits in the
// last byte, 33. FW_VERSION_MASK keeps the low 24 bits of a version.
enum {
    CONFIG_BLOCK_LEN = 6,
    ANSWERS_PER_BLOCK = 3,
    AF_REQUEST_LEN = 5,
    CAMERA_CONFIG_LEN = 3,
    UNKNOWN_CONFIG = 0xFF,
    FW_VERSION_LEN = 8,
    FW_VERSION_MASK = 0xFFFFFF,
    GATEWAY_OFFSET = 17,
};

// Zero at start: no 0x1E byte waits and no notification goes to the board until a command sets
// these fields.
static gimbal_action_state g_gimbal;

gimbal_action_state *get_gimbal_action_state(void)
{
    return &g_gimbal;
}

int gimbal_fw_version_check(uint32_t version)
{
    // For example, 0x01000108 masks to 0x108, which is 264; that is below 265, so the gimbal check
    // gives 1 and the top byte is ignored.
    return (version & FW_VERSION_MASK) < GIMBAL_FW_VERSION_MIN ? 1 : 0;
}

int zoom_fw_version_check(uint32_t version)
{
    return (version & FW_VERSION_MASK) < ZOOM_FW_VERSION_MIN ? 1 : 0;
}

// False (logged) when the frame carries fewer than need bytes: it then changes nothing.
static bool has_data(const link_pack_info *pack, uint32_t need, const char *what)
{
    if (pack->data_len >= need) return true;
    LOG_ERR("%s: data_len:%u, need %u\n", what, pack->data_len, need);
    return false;
}

// The request now counts as the board's: the actions it reaches, and the reports after it, answer the board.
static void mark_from_board(link_pack_info *pack)
{
    pack->prot_type = LINK_PROT_AA_V2;
    get_camera_state()->last_prot_type.store(LINK_PROT_AA_V2, std::memory_order_relaxed);
}

static void answer_board(const link_pack_info *pack, const uint8_t *data, uint32_t length)
{
    // Answers only when the board asked for one, as a GIMBAL_CMD_SET frame with the request's own
    // cmdid.
    if (pack->need_ack) gimbal_send_ack(GIMBAL_CMD_SET, pack->cmdid, data, length);
}

// Three answers of the board to the app-log, motion-mode and mounting queries complete the information
// block that an SDK client or the board asked for.
static void count_answer(void)
{
    // Nothing is counted while neither block request is open. For example, a count of 2 plus this
    // answer gives 3, so the count goes back to 0 and answers_complete is set.
    camera_state_t *cs = get_camera_state();
    if (!cs->sdk_info_request.load(std::memory_order_relaxed) &&
        !cs->gimbal_info_request.load(std::memory_order_relaxed))
        return;
    uint8_t n = uint8_t(cs->answer_count.load(std::memory_order_relaxed) + 1);
    if (n >= ANSWERS_PER_BLOCK) {
        n = 0;
        cs->answers_complete.store(1, std::memory_order_relaxed);
    }
    cs->answer_count.store(n, std::memory_order_relaxed);
}

int gimbal_action(link_pack_info *pack)
{
    // A frame shorter than two bytes shows zeros rather than bytes behind it.
    uint8_t first[2];
    link_pack_copy_data(pack, first, sizeof(first));
    LOG_INFO("len %u:%u %u\n", pack->data_len, first[0], first[1]);
    LOG_INFO("gimbal_action\n");
    return 0;
}

int gimbal_get_config_action(link_pack_info *pack)
{
    LOG_INFO("gimbal_get_config_action\n");
    // Zeroed, so bytes 2 to 5 stay 0; byte 0 is the frame's first byte and byte 1 is the HDR mode.
    uint8_t block[CONFIG_BLOCK_LEN] = {};
    link_pack_copy_data(pack, block, 1);
    block[1] = uint8_t(CODEC_GetHDRMode());
    link_pack_info reply{};
    // The reply follows the protocol of the last command seen, since a gimbal frame has neither a
    // small nor a long protocol.
    reply.prot_type = get_camera_state()->last_prot_type.load(std::memory_order_relaxed);
    reply.link_id = 0;
    reply.cmdid = reply.prot_type == LINK_PROT_LONG ? CAMERA_SDK_CMD_GIMBAL_INFO : SDK_CMD_GIMBAL_INFO;
    sdk_send_reply(&reply, block, sizeof(block));
    return 0;
}

int gimbal_remote_control_action(link_pack_info *pack)
{
    if (!has_data(pack, 1, "gimbal_remote_control_action")) return 0;
    const uint8_t func = pack->data[0];
    LOG_INFO("control_func:%u\n", func);
    // With need_ack, the board becomes the last protocol before the action runs, so the reports
    // that follow answer it.
    if (pack->need_ack) {
        get_camera_state()->last_prot_type.store(LINK_PROT_AA_V2, std::memory_order_relaxed);
        g_gimbal.remote_notify = 1;
    }
    switch (func) {
    case 0:
        cut_record();
        break;
    case 1:
        photo_request();
        break;
    case 2:
        CODEC_SwitchHDR(1);
        break;
    // Any other function value does nothing.
    default:
        break;
    }
    return 0;
}

int gimbal_get_camera_config_action(link_pack_info *pack)
{
    const char *section = video_config_main_section();
    // A missing key reads 0, which matches no size or codec, so it is logged and answered as 0xFF.
    const uint32_t width = ini_read_uint(section, "RES_Width", VIDEO_CONFIG_PATH, 0);
    const uint32_t height = ini_read_uint(section, "RES_Heigh", VIDEO_CONFIG_PATH, 0);
    const uint32_t codec = ini_read_uint(section, "Codec", VIDEO_CONFIG_PATH, 0);
    // Byte 1 is never changed, so it is always answered as 0xFF.
    uint8_t answer[CAMERA_CONFIG_LEN] = {UNKNOWN_CONFIG, UNKNOWN_CONFIG, UNKNOWN_CONFIG};
    if (width == 1280 && height == 720)
        answer[0] = 0;
    else if (width == 1920 && height == 1080)
        answer[0] = 1;
    else
        LOG_ERR("int get:%u, %u\n", width, height);
    if (codec == VIDEO_CODEC_H264)
        answer[2] = 0;
    else if (codec == VIDEO_CODEC_H265)
        answer[2] = 1;
    else
        LOG_ERR("code_format:%u\n", codec);
    answer_board(pack, answer, sizeof(answer));
    return 0;
}

int gimbal_set_camera_config_action(link_pack_info *pack)
{
    LOG_INFO("gimbal_set_camera_config_action\n");
    if (!has_data(pack, 2, "gimbal_set_camera_config_action")) return 0;
    const uint8_t res = pack->data[0];
    // data[1] is never read. Without a third byte, codec is 0, which passes the check, but only
    // the first three values are written.
    const bool has_codec = pack->data_len > 2;
    const uint8_t codec = has_codec ? pack->data[2] : 0;
    LOG_INFO("camera_config:%u, %u\n", res, codec);
    if (res >= 2 || codec >= 2) return 0;
    // Resolution 1 writes its size into the custom section and resolution 0 into the default one;
    // DefaultConfig records which was chosen. Codec 1 writes "3" and codec 0 writes "2", into both
    // sections.
    const char *section = res ? VIDEO_SECTION_CUSTOM : VIDEO_SECTION_DEFAULT;
    const char *codec_text = codec ? "3" : "2";
    // One replace for the whole change: a crash never leaves the width of one size with the height of
    // another.
    const ini_value values[] = {
        {VIDEO_SECTION_DEFAULT, "DefaultConfig", res ? "1" : "0"},
        {section, "RES_Width", res ? "1920" : "1280"},
        {section, "RES_Heigh", res ? "1080" : "720"},
        {VIDEO_SECTION_CUSTOM, "Codec", codec_text},
        {VIDEO_SECTION_DEFAULT, "Codec", codec_text},
        {section, "BitRate", codec ? (res ? "2000" : "1570") : (res ? "3500" : "2500")},
    };
    const uint8_t done = ini_write_values(values, has_codec ? 6 : 3, VIDEO_CONFIG_PATH) == 0 ? 1 : 0;
    if (!done) LOG_ERR("camera config not stored in %s\n", VIDEO_CONFIG_PATH);
    answer_board(pack, &done, sizeof(done));
    return 0;
}

int gimbal_get_camera_function_action(link_pack_info *pack)
{
    LOG_INFO("gimbal_get_camera_config_action\n");
    const uint8_t value = get_camera_sdk_state()->auto_start_record.load(std::memory_order_relaxed);
    answer_board(pack, &value, sizeof(value));
    return 0;
}

int gimbal_set_camera_function_action(link_pack_info *pack)
{
    LOG_INFO("gimbal_set_camera_config_action\n");
    std::atomic<uint8_t> &autostart = get_camera_sdk_state()->auto_start_record;
    // Only 0 or 1 is stored; no data, or any other value, leaves the setting as it is, and the
    // answer reports whatever value now holds.
    if (pack->data_len >= 1 && pack->data[0] <= 1) autostart.store(pack->data[0], std::memory_order_relaxed);
    const uint8_t value = autostart.load(std::memory_order_relaxed);
    answer_board(pack, &value, sizeof(value));
    return 0;
}

int gimbal_zoom_level_action(link_pack_info *pack)
{
    if (!has_data(pack, 1, "gimbal_zoom_level_action")) return 0;
    get_camera_state()->zoom_level.store(pack->data[0], std::memory_order_relaxed);
    return 0;
}

// The text of one address field of the record: its length, or -1 when no NUL ends it inside the field.
static int address_field(const uint8_t *field)
{
    const void *nul = memchr(field, 0, GIMBAL_ADDR_FIELD_LEN);
    return nul ? int(static_cast<const uint8_t *>(nul) - field) : -1;
}

int gimbal_get_ip_action(link_pack_info *pack)
{
    LOG_INFO("gimbal_get_ip_action:\n");
    uint8_t record[GIMBAL_ADDR_RECORD_LEN] = {};
    char *ip = reinterpret_cast<char *>(record);
    // The IP text starts at 0 with its length at byte 16; the gateway text starts at 17 with its
    // length at byte 33.
    char *gateway = reinterpret_cast<char *>(record + GATEWAY_OFFSET);
    // A value of 16 characters or more has no room for its NUL in the field: it reads as an error.
    if (network_config_get("IP", ip, GIMBAL_ADDR_FIELD_LEN) == 0) {
        record[GIMBAL_ADDR_FIELD_LEN] = uint8_t(strlen(ip));
        LOG_INFO("get ip(%u):%s\n", record[GIMBAL_ADDR_FIELD_LEN], ip);
    } else {
        memset(ip, 0, GIMBAL_ADDR_FIELD_LEN);
        LOG_ERR("get ip error\n");
    }
    // Answered either way, an unknown address as an empty field: a board left without an answer waits.
    if (network_config_get("GATEWAY", gateway, GIMBAL_ADDR_FIELD_LEN) == 0) {
        record[GIMBAL_ADDR_RECORD_LEN - 1] = uint8_t(strlen(gateway));
        LOG_INFO("get gateway(%u):%s\n", record[GIMBAL_ADDR_RECORD_LEN - 1], gateway);
    } else {
        memset(gateway, 0, GIMBAL_ADDR_FIELD_LEN);
        LOG_ERR("get gateway error\n");
    }
    answer_board(pack, record, sizeof(record));
    return 0;
}

int gimbal_set_ip_action(link_pack_info *pack)
{
    LOG_INFO("gimbal_set_ip_action:\n");
    if (!has_data(pack, GIMBAL_ADDR_RECORD_LEN, "gimbal_set_ip_action")) return 0;
    const uint8_t *ip = pack->data;
    const uint8_t *gateway = pack->data + GATEWAY_OFFSET;
    const int ip_len = address_field(ip);
    const int gateway_len = address_field(gateway);
    // The lengths logged are the board's own bytes 16 and 33; each text is printed up to the NUL
    // found, and a field without one prints empty.
    LOG_INFO("set ip(%u):%.*s,set gateway(%u):%.*s\n", pack->data[GIMBAL_ADDR_FIELD_LEN],
             ip_len < 0 ? 0 : ip_len, reinterpret_cast<const char *>(ip),
             pack->data[GIMBAL_ADDR_RECORD_LEN - 1], gateway_len < 0 ? 0 : gateway_len,
             reinterpret_cast<const char *>(gateway));
    // Both in one replace, or neither: a new address with the old gateway would reach the board at the
    // next start. Only NUL-terminated dotted IPv4 texts reach the file.
    const char *keys[] = {"IP", "GATEWAY"};
    const char *addrs[] = {reinterpret_cast<const char *>(ip), reinterpret_cast<const char *>(gateway)};
    const bool done = ip_len >= 0 && gateway_len >= 0 && network_config_set(keys, addrs, 2) == 0;
    // Both lines report the same outcome, because the two keys are written in one replace or not
    // at all.
    for (const char *what : {"ip", "gateway"})
        if (done)
            LOG_INFO("%s config success\n", what);
        else
            LOG_ERR("%s config error\n", what);
    return 0;
}

int gimbal_digital_zoom_action(link_pack_info *pack)
{
    LOG_INFO("gimbal_digital_zoom_action\n");
    // The echo check comes first, so the camera's own frames coming back do not run the zoom
    // again.
    if (gimbal_echo_is_own(pack)) return 0;
    return camera_sdk_zoom_action(pack, 0);
}

int gimbal_uart_sdk_manual_focus_action(link_pack_info *pack)
{
    LOG_INFO("gimbal_uart_sdk_manual_focus_action\n");
    if (gimbal_echo_is_own(pack)) return 0;
    mark_from_board(pack);
    return camera_sdk_manual_focus_action(pack, 0);
}

int gimbal_auto_focus_action(link_pack_info *pack)
{
    if (gimbal_echo_is_own(pack)) return 0;
    // Only a request that needs an answer is marked as the board's.
    if (pack->need_ack) mark_from_board(pack);
    // Any length other than 1 is passed on unchanged. A single byte is turned into a 5-byte
    // request in a local buffer, and a copy of the pack points at it, so the caller's pack is not
    // changed.
    if (pack->data_len != 1) return camera_sdk_auto_focus_action(pack, 0);
    uint8_t centre[AF_REQUEST_LEN];
    af_centre_request(pack->data[0], centre);
    link_pack_info copy = *pack;
    copy.data = centre;
    copy.data_len = sizeof(centre);
    return camera_sdk_auto_focus_action(&copy, 0);
}

// Asks the board for the three values of the information block (requests without data).
static void query_block_values(void)
{
    static const std::array<uint8_t, 3> queries = {GIMBAL_CMD_APP_LOG, GIMBAL_CMD_MOTION_MODE,
                                                   GIMBAL_CMD_MOUNTING_DIR};
    for (uint8_t cmdid : queries)
        gimbal_send_cmd(GIMBAL_CMD_SET, cmdid, nullptr, 0, 1);
}

int gimbal_get_camera_state_action(link_pack_info *pack)
{
    mark_from_board(pack);
    // The request flag is set before the queries go out, so their answers are counted.
    get_camera_state()->gimbal_info_request.store(1, std::memory_order_relaxed);
    query_block_values();
    return 0;
}

int gimbal_get_fw_action(link_pack_info *pack)
{
    LOG_INFO("gimbal_get_fw_action\n");
    if (!has_data(pack, FW_VERSION_LEN, "gimbal_get_fw_action")) return 0;
    // Little-endian: bytes 0 to 3 hold the gimbal version and bytes 4 to 7 the zoom version.
    const uint32_t gimbal_ver = get_le32(pack->data);
    const uint32_t zoom_ver = get_le32(pack->data + 4);
    camera_state_t *cs = get_camera_state();
    cs->gimbal_fw_version.store(gimbal_ver, std::memory_order_relaxed);
    cs->zoom_fw_version.store(zoom_ver, std::memory_order_relaxed);
    LOG_INFO("rec ver,gimbal:0x%08x, zoom:0x%08x\n", gimbal_ver, zoom_ver);
    if (!pack->need_ack) return 0;
    uint8_t answer[5];
    put_le32(answer, CAMERA_FW_VERSION);
    // The flag is 1 when either firmware is old: a gimbal version of 264 and a zoom version of 300
    // give 1 | 0 = 1.
    answer[4] = uint8_t(gimbal_fw_version_check(gimbal_ver) | zoom_fw_version_check(zoom_ver));
    gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_FW_VERSION, answer, sizeof(answer), 0);
    return 0;
}

int gimbal_app_log_action(link_pack_info *pack)
{
    // A frame that is not in answer form is forwarded to the camera-SDK client without a length
    // check, so an empty frame is forwarded too.
    if (!pack->ack) {
        tcp_camera_send_cmd(0, CAMERA_SDK_CMD_APP_LOG, pack->data, pack->data_len, 0);
        return 0;
    }
    if (!has_data(pack, 1, "gimbal_app_log_action")) return 0;
    get_camera_state()->app_log.store(pack->data[0], std::memory_order_relaxed);
    count_answer();
    return 0;
}

int gimbal_motion_mode_action(link_pack_info *pack)
{
    if (!has_data(pack, 1, "gimbal_motion_mode_action")) return 0;
    camera_state_t *cs = get_camera_state();
    cs->motion_mode.store(pack->data[0], std::memory_order_relaxed);
    if (!pack->ack) return 0;
    uint8_t asked = 1;
    // The query state moves from 1 to 2 only when a query waits; any other value is left as it is.
    // The motion mode above is stored whether the frame is an answer or not.
    cs->motion_mode_query.compare_exchange_strong(asked, 2, std::memory_order_relaxed);
    count_answer();
    return 0;
}

int gimbal_mounting_dir_action(link_pack_info *pack)
{
    if (!has_data(pack, 1, "gimbal_mounting_dir_action")) return 0;
    get_camera_state()->mounting_dir.store(pack->data[0], std::memory_order_relaxed);
    if (pack->ack) count_answer();
    return 0;
}

int gimbal_sdk_answer_action(link_pack_info *pack)
{
    // To the peer whose forward it answers; one that answers no forward has no client to go to.
    uint8_t link = 0;
    uint64_t peer = 0;
    if (sdk_forward_answer(pack->data, pack->data_len, int64_t(link_get_ms()), &link, &peer) == 0) {
        if (link == 1)
            udp_ex_sdk_link_write_to(pack->data, pack->data_len, peer);
        else if (link == 2)
            tcp_ex_sdk_link_write_to(pack->data, pack->data_len, peer);
    }
    // The answer freed a place, or a late one showed the board is back: what waits for a place goes.
    small_protocol_forward_waiting();
    return 0;
}

int gimbal_reboot_action(link_pack_info *)
{
    LOG_INFO("gimbal_reboot_action\n");
    system_effect_get_ops()->reboot("reboot");
    return 0;
}

int gimbal_relay_1e_action(link_pack_info *pack)
{
    // A byte is taken only while relay_1e_waiting is 0. The flag stays set here, so the first byte
    // is kept and later ones are dropped until the flag is cleared.
    if (!has_data(pack, 1, "gimbal_relay_1e_action") || g_gimbal.relay_1e_waiting) return 0;
    g_gimbal.relay_1e_byte = pack->data[0];
    g_gimbal.relay_1e_waiting = 1;
    return 0;
}

int gimbal_query_answer_action(link_pack_info *pack)
{
    // Any other length is ignored without a trace and gets no ack.
    if (pack->data_len != 1) return 0;
    get_camera_state()->query_answer.store(pack->data[0], std::memory_order_relaxed);
    tcp_camera_send_ack(0, CAMERA_SDK_CMD_GIMBAL_QUERY, pack->data, 1);
    return 0;
}

int gimbal_absolute_zoom_action(link_pack_info *pack)
{
    if (gimbal_echo_is_own(pack)) return 0;
    mark_from_board(pack);
    get_camera_state()->zoom_cmd_seen.store(1, std::memory_order_relaxed);
    return camera_sdk_absolute_zoom_action(pack, 0);
}

int gimbal_sdk_uart_sdk_data_action(link_pack_info *pack)
{
    small_link_entity *l = small_protocol_get_link(0);
    // The parser is reset before the bytes go in, so a partial frame left from an earlier call
    // never joins this one.
    small_protocol_reset_parse(0);
    small_prot_parse_bytes(l, pack->data, pack->data_len);
    return 0;
}

int gimbal_sdk_get_utc_time_action(link_pack_info *pack)
{
    // A nonzero result from setting the clock leaves the board without an answer.
    if (ext_utc_time_update_from_us(pack->data, pack->data_len) != 0) return 0;
    const uint8_t done = 1;
    gimbal_send_ack(GIMBAL_CMD_SET, GIMBAL_CMD_UTC_TIME, &done, sizeof(done));
    return 0;
}

int gimbal_relay_43_action(link_pack_info *pack)
{
    // No length check: the data go on exactly as received, even when empty.
    tcp_camera_send_ack(0, CAMERA_SDK_CMD_RELAY_C2, pack->data, pack->data_len);
    return 0;
}

int gimbal_relay_44_action(link_pack_info *pack)
{
    tcp_camera_send_ack(0, CAMERA_SDK_CMD_RELAY_C3, pack->data, pack->data_len);
    return 0;
}

int gimbal_sdk_mavlink_v2_sdk_data_action(link_pack_info *pack)
{
    // When the ring is short of space, fewer bytes are taken and the rest are lost; the shortfall
    // is only logged.
    const uint32_t taken = link_hub_rx_write(LINK_HUB_MAVLINK, pack->data, pack->data_len);
    if (taken < pack->data_len) LOG_ERR("mavlink rx full:%d, %d\n", int(taken), int(pack->data_len));
    return 0;
}
