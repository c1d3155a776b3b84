/*
 * Maps incoming frames to their handlers through five fixed command tables: the small SDK protocol
 * over UDP, TCP and the SDK serial link, the long camera protocol over TCP, and the gimbal link.
 * Each get_*_cmd_func scans its table for the first row that matches the command id, and the
 * command set too on every table except the serial SDK one. On a hit it records in the shared
 * camera state which protocol, and for the small protocol which link, spoke last. Most rows point
 * at adapters, made by macros, that bind a shared camera action to a link index. The test command
 * instead feeds a per-link log line that is limited to one line per period. The two swap helpers
 * reverse the byte order of 16-bit and 32-bit values.
 */
#include "control/link_cmd_table.h"

#include "control/camera_action.h"
#include "control/camera_state.h"
#include "control/gimbal_action.h"
#include "control/link_send.h"
#include "control/photo_request.h"
#include "control/sdk_clock.h"
#include "control/small_protocol.h"
#include "control/tcp_sdk_server.h"
#include "control/zoom_gimbal_action.h"
#include "core/log.h"
#include "core/log_window.h"

#include <array>
#include <cstddef>
#include <mutex>

// These values index g_test_lines and are passed to the shared actions as the link index: the
// serial SDK link is 0, UDP is 1 and TCP is 2.
enum { UDP_LINK = 1, TCP_LINK = 2, UART_SDK_LINK = 0, TEST_LOG_PERIOD_MS = 1000 };

// A client may send the test command as fast as it likes: its line is written once a period for each link,
// the latest request's flag and length with the count. The parse threads count, the housekeeping thread
// writes what a period left.
struct test_line {
    // Counts the test requests of one link across its period.
    log_window window;
    // need_ack of the latest test request on this link, printed with the count.
    uint8_t need_ack;
    // data_len of the latest test request on this link.
    uint32_t data_len;
};
// Guards g_test_lines for both the parse threads and the housekeeping tick.
static std::mutex g_test_lock;
// One entry for each link value in the enum above (0 to 2), each with a window of
// TEST_LOG_PERIOD_MS.
static test_line g_test_lines[3] = {
    {log_window_make(TEST_LOG_PERIOD_MS), 0, 0},
    {log_window_make(TEST_LOG_PERIOD_MS), 0, 0},
    {log_window_make(TEST_LOG_PERIOD_MS), 0, 0},
};

static void write_test_line(uint8_t link, const test_line &l, uint64_t count)
{
    // Only the serial SDK link gets a prefix; the UDP and TCP lines start bare.
    const char *who = link == UART_SDK_LINK ? "uart_ex_sdk_for_test_action " : "";
    // A count of 1 prints without the "(n times)" suffix.
    if (count == 1)
        LOG_INFO("%sneek ack, data_len:%u, %u\n", who, l.need_ack, l.data_len);
    else
        LOG_INFO("%sneek ack, data_len:%u, %u (%llu times)\n", who, l.need_ack, l.data_len,
                 static_cast<unsigned long long>(count));
}

// Called by each link's test action with that link's index, which must be 0, 1 or 2.
static void log_test_command(uint8_t link, const link_pack_info *pack)
{
    std::lock_guard<std::mutex> lock(g_test_lock);
    // Both fields are overwritten before the count, so the line shows the latest request's values.
    test_line &l = g_test_lines[link];
    l.need_ack = pack->need_ack;
    l.data_len = pack->data_len;
    // Counts this request; a nonzero result means the line is written now with that count, and
    // otherwise the request is left for link_cmd_log_ontick to report.
    if (uint64_t count = log_window_count(&l.window, int64_t(link_get_ms()), 1))
        write_test_line(link, l, count);
}

// Run by the housekeeping thread: writes the count that a finished period left behind, for each
// link that has one.
void link_cmd_log_ontick(void)
{
    std::lock_guard<std::mutex> lock(g_test_lock);
    // Walks all three entries of g_test_lines, links 0 to 2.
    for (uint8_t link = 0; link < 3; link++)
        if (uint64_t count = log_window_due(&g_test_lines[link].window, int64_t(link_get_ms())))
            write_test_line(link, g_test_lines[link], count);
}

// The answer goes to the peer that asked: sdk_send_reply keeps it.
int udp_ex_sdk_for_test_action(link_pack_info *pack)
{
    log_test_command(UDP_LINK, pack);
    sdk_send_reply(pack, nullptr, 0);
    return 0;
}

int tcp_ex_sdk_for_test_action(link_pack_info *pack)
{
    log_test_command(TCP_LINK, pack);
    sdk_send_reply(pack, nullptr, 0);
    return 0;
}

// The serial SDK link answers through its own ack sender with UART_SDK_CMD_TEST, unlike the UDP
// and TCP variants, which reply through sdk_send_reply.
int uart_ex_sdk_for_test_action(link_pack_info *pack)
{
    log_test_command(UART_SDK_LINK, pack);
    uart_ex_sdk_send_ack(UART_SDK_CMD_TEST, nullptr, 0);
    return 0;
}

int tcp_ex_sdk_heartbeat_action(link_pack_info *pack)
{
    // The heartbeat row exists only in the TCP table, so only TCP passes its link index here.
    camera_sdk_heartbeat_action(pack, TCP_LINK);
    return 0;
}

// The link index passed by every long-protocol camera adapter below.
enum { CAMERA_SDK_LINK = 0 };

// A table adapter: the shared action with the link index of the adapter's table.
#define LINK_ADAPTER(adapter, action, link)                                                                  \
    int adapter(link_pack_info *pack)                                                                        \
    {                                                                                                        \
        action(pack, link);                                                                                  \
        return 0;                                                                                            \
    }

// The clock action takes no link index: it answers on the request's own link.
#define LINK_ADAPTER_NO_INDEX(adapter, action)                                                               \
    int adapter(link_pack_info *pack)                                                                        \
    {                                                                                                        \
        action(pack);                                                                                        \
        return 0;                                                                                            \
    }

// Each line defines an adapter named by the first argument. The adapter calls the shared action
// with the given link index and always returns 0, dropping any result the action gives. UTC time
// uses the adapter without an index.
LINK_ADAPTER(udp_ex_sdk_auto_focus_action, camera_sdk_auto_focus_action, UDP_LINK)
LINK_ADAPTER(udp_ex_sdk_zoom_action, camera_sdk_zoom_action, UDP_LINK)
LINK_ADAPTER(udp_ex_sdk_manual_focus_action, camera_sdk_manual_focus_action, UDP_LINK)
LINK_ADAPTER(udp_ex_sdk_gimbal_turn_action, camera_sdk_gimbal_turn_action, UDP_LINK)
LINK_ADAPTER(udp_ex_sdk_gimbal_one_key_action, camera_sdk_gimbal_one_key_action, UDP_LINK)
LINK_ADAPTER(udp_ex_sdk_gimbal_camera_mode_action, camera_sdk_gimbal_camera_mode_action, UDP_LINK)
LINK_ADAPTER(udp_ex_sdk_get_gimbal_info_action, camera_sdk_get_gimbal_info_action, UDP_LINK)
LINK_ADAPTER(udp_ex_sdk_mix_func_action, camera_sdk_mix_func_action, UDP_LINK)
LINK_ADAPTER(udp_ex_sdk_absolute_zoom_action, camera_sdk_absolute_zoom_action, UDP_LINK)
LINK_ADAPTER(udp_ex_sdk_get_encode_param_action, camera_sdk_get_encode_param_action, UDP_LINK)
LINK_ADAPTER(udp_ex_sdk_set_encode_param_action, camera_sdk_set_encode_param_action, UDP_LINK)
LINK_ADAPTER_NO_INDEX(udp_ex_sdk_get_utc_time_action, camera_sdk_get_utc_time_action)
LINK_ADAPTER(udp_ex_sdk_format_sd_action, camera_sdk_format_sd_action, UDP_LINK)
LINK_ADAPTER(udp_ex_sdk_get_ai_action, camera_sdk_get_ai_action, UDP_LINK)
LINK_ADAPTER(udp_ex_sdk_get_ai_stream_action, camera_sdk_get_ai_stream_action, UDP_LINK)
LINK_ADAPTER(udp_ex_sdk_set_ai_stream_action, camera_sdk_set_ai_stream_action, UDP_LINK)

LINK_ADAPTER(tcp_ex_sdk_auto_focus_action, camera_sdk_auto_focus_action, TCP_LINK)
LINK_ADAPTER(tcp_ex_sdk_zoom_action, camera_sdk_zoom_action, TCP_LINK)
LINK_ADAPTER(tcp_ex_sdk_manual_focus_action, camera_sdk_manual_focus_action, TCP_LINK)
LINK_ADAPTER(tcp_ex_sdk_gimbal_turn_action, camera_sdk_gimbal_turn_action, TCP_LINK)
LINK_ADAPTER(tcp_ex_sdk_gimbal_one_key_action, camera_sdk_gimbal_one_key_action, TCP_LINK)
LINK_ADAPTER(tcp_ex_sdk_gimbal_camera_mode_action, camera_sdk_gimbal_camera_mode_action, TCP_LINK)
LINK_ADAPTER(tcp_ex_sdk_get_gimbal_info_action, camera_sdk_get_gimbal_info_action, TCP_LINK)
LINK_ADAPTER(tcp_ex_sdk_mix_func_action, camera_sdk_mix_func_action, TCP_LINK)
LINK_ADAPTER(tcp_ex_sdk_absolute_zoom_action, camera_sdk_absolute_zoom_action, TCP_LINK)
LINK_ADAPTER(tcp_ex_sdk_get_encode_param_action, camera_sdk_get_encode_param_action, TCP_LINK)
LINK_ADAPTER(tcp_ex_sdk_set_encode_param_action, camera_sdk_set_encode_param_action, TCP_LINK)
LINK_ADAPTER_NO_INDEX(tcp_ex_sdk_get_utc_time_action, camera_sdk_get_utc_time_action)
LINK_ADAPTER(tcp_ex_sdk_format_sd_action, camera_sdk_format_sd_action, TCP_LINK)
LINK_ADAPTER(tcp_ex_sdk_get_ai_action, camera_sdk_get_ai_action, TCP_LINK)
LINK_ADAPTER(tcp_ex_sdk_get_ai_stream_action, camera_sdk_get_ai_stream_action, TCP_LINK)
LINK_ADAPTER(tcp_ex_sdk_set_ai_stream_action, camera_sdk_set_ai_stream_action, TCP_LINK)

LINK_ADAPTER(uart_ex_sdk_get_encode_param_action, camera_sdk_get_encode_param_action, UART_SDK_LINK)
LINK_ADAPTER(uart_ex_sdk_set_encode_param_action, camera_sdk_set_encode_param_action, UART_SDK_LINK)
LINK_ADAPTER_NO_INDEX(uart_ex_sdk_get_utc_time_action, camera_sdk_get_utc_time_action)
LINK_ADAPTER(uart_ex_sdk_format_sd_action, camera_sdk_format_sd_action, UART_SDK_LINK)
LINK_ADAPTER(uart_ex_sdk_get_ai_action, camera_sdk_get_ai_action, UART_SDK_LINK)
LINK_ADAPTER(uart_ex_sdk_get_ai_stream_action, camera_sdk_get_ai_stream_action, UART_SDK_LINK)
LINK_ADAPTER(uart_ex_sdk_set_ai_stream_action, camera_sdk_set_ai_stream_action, UART_SDK_LINK)

LINK_ADAPTER(tcp_camera_sdk_stream_req_action, sdk_camera_stream_req_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_stream_switch_action, sdk_camera_stream_switch_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_get_record_status_action, camera_sdk_get_record_status_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_set_sd_record_action, camera_sdk_set_sd_record_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_format_sd_action, camera_sdk_format_sd_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_get_encode_param_action, camera_sdk_get_encode_param_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_set_encode_param_action, camera_sdk_set_encode_param_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_get_ver_action, camera_sdk_get_ver_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_empty_action, camera_sdk_empty_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_get_func_info_action, camera_sdk_get_func_info_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_set_func_info_action, camera_sdk_set_func_info_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_get_ai_action, camera_sdk_get_ai_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_set_ai_action, camera_sdk_set_ai_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_ai_stream_data_action, camera_sdk_ai_stream_data_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_gimbal_query_action, camera_sdk_gimbal_query_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_take_photo_action, camera_sdk_take_photo_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_auto_focus_action, camera_sdk_auto_focus_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_zoom_action, camera_sdk_zoom_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_manual_focus_action, camera_sdk_manual_focus_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_gimbal_turn_action, camera_sdk_gimbal_turn_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_gimbal_one_key_action, camera_sdk_gimbal_one_key_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_gimbal_camera_mode_action, camera_sdk_gimbal_camera_mode_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_get_gimbal_info_action, camera_sdk_get_gimbal_info_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_mix_func_action, camera_sdk_mix_func_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_get_gimbal_ver_action, camera_sdk_get_gimbal_ver_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_set_app_log_action, camera_sdk_set_app_log_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_get_gimbal_mode_action, camera_sdk_get_gimbal_mode_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_set_gimbal_mode_action, camera_sdk_set_gimbal_mode_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_relay_c2_action, camera_sdk_relay_c2_action, CAMERA_SDK_LINK)
LINK_ADAPTER(tcp_camera_sdk_relay_c3_action, camera_sdk_relay_c3_action, CAMERA_SDK_LINK)

int tcp_camera_sdk_get_utc_time_info_action(link_pack_info *pack)
{
    // Unlike the macro adapters, this returns the action's own result to the dispatcher.
    return camera_sdk_get_utc_time_info_action(pack, CAMERA_SDK_LINK);
}

// Rows are {command set, command id, handler}. With a set of 0 and set matching on, only frames of
// command set 0 find these rows. The count in the type must cover the rows listed: more rows than
// that will not compile.
static const std::array<link_cmd_item, 17> g_udp_ex_sdk_rows = {{
    {0, SDK_CMD_TEST, udp_ex_sdk_for_test_action},
    {0, SDK_CMD_AUTO_FOCUS, udp_ex_sdk_auto_focus_action},
    {0, SDK_CMD_ZOOM, udp_ex_sdk_zoom_action},
    {0, SDK_CMD_MANUAL_FOCUS, udp_ex_sdk_manual_focus_action},
    {0, SDK_CMD_GIMBAL_TURN, udp_ex_sdk_gimbal_turn_action},
    {0, SDK_CMD_GIMBAL_ONE_KEY, udp_ex_sdk_gimbal_one_key_action},
    {0, SDK_CMD_CAMERA_MODE, udp_ex_sdk_gimbal_camera_mode_action},
    {0, SDK_CMD_GIMBAL_INFO, udp_ex_sdk_get_gimbal_info_action},
    {0, SDK_CMD_MIX_FUNC, udp_ex_sdk_mix_func_action},
    {0, SDK_CMD_ABSOLUTE_ZOOM, udp_ex_sdk_absolute_zoom_action},
    {0, SDK_CMD_GET_ENCODE, udp_ex_sdk_get_encode_param_action},
    {0, SDK_CMD_SET_ENCODE, udp_ex_sdk_set_encode_param_action},
    {0, SDK_CMD_UTC_TIME, udp_ex_sdk_get_utc_time_action},
    {0, SDK_CMD_FORMAT_SD, udp_ex_sdk_format_sd_action},
    {0, SDK_CMD_GET_AI, udp_ex_sdk_get_ai_action},
    {0, SDK_CMD_GET_AI_STREAM, udp_ex_sdk_get_ai_stream_action},
    {0, SDK_CMD_SET_AI_STREAM, udp_ex_sdk_set_ai_stream_action},
}};

// Same as the UDP table plus the heartbeat row, which is why it holds 18 rows against 17.
static const std::array<link_cmd_item, 18> g_tcp_ex_sdk_rows = {{
    {0, SDK_CMD_TEST, tcp_ex_sdk_for_test_action},
    {0, SDK_CMD_AUTO_FOCUS, tcp_ex_sdk_auto_focus_action},
    {0, SDK_CMD_ZOOM, tcp_ex_sdk_zoom_action},
    {0, SDK_CMD_MANUAL_FOCUS, tcp_ex_sdk_manual_focus_action},
    {0, SDK_CMD_GIMBAL_TURN, tcp_ex_sdk_gimbal_turn_action},
    {0, SDK_CMD_GIMBAL_ONE_KEY, tcp_ex_sdk_gimbal_one_key_action},
    {0, SDK_CMD_CAMERA_MODE, tcp_ex_sdk_gimbal_camera_mode_action},
    {0, SDK_CMD_GIMBAL_INFO, tcp_ex_sdk_get_gimbal_info_action},
    {0, SDK_CMD_MIX_FUNC, tcp_ex_sdk_mix_func_action},
    {0, SDK_CMD_HEARTBEAT, tcp_ex_sdk_heartbeat_action},
    {0, SDK_CMD_ABSOLUTE_ZOOM, tcp_ex_sdk_absolute_zoom_action},
    {0, SDK_CMD_GET_ENCODE, tcp_ex_sdk_get_encode_param_action},
    {0, SDK_CMD_SET_ENCODE, tcp_ex_sdk_set_encode_param_action},
    {0, SDK_CMD_UTC_TIME, tcp_ex_sdk_get_utc_time_action},
    {0, SDK_CMD_FORMAT_SD, tcp_ex_sdk_format_sd_action},
    {0, SDK_CMD_GET_AI, tcp_ex_sdk_get_ai_action},
    {0, SDK_CMD_GET_AI_STREAM, tcp_ex_sdk_get_ai_stream_action},
    {0, SDK_CMD_SET_AI_STREAM, tcp_ex_sdk_set_ai_stream_action},
}};

// This table is searched without set matching, so the 0 in each row's set is never compared. The
// auto-focus row calls its handler directly, not through a link adapter.
static const std::array<link_cmd_item, 9> g_uart_ex_sdk_rows = {{
    {0, UART_SDK_CMD_TEST, uart_ex_sdk_for_test_action},
    {0, SDK_CMD_GET_ENCODE, uart_ex_sdk_get_encode_param_action},
    {0, SDK_CMD_SET_ENCODE, uart_ex_sdk_set_encode_param_action},
    {0, SDK_CMD_AUTO_FOCUS, gimbal_uart_ex_sdk_auto_focus_action},
    {0, SDK_CMD_UTC_TIME, uart_ex_sdk_get_utc_time_action},
    {0, SDK_CMD_FORMAT_SD, uart_ex_sdk_format_sd_action},
    {0, SDK_CMD_GET_AI, uart_ex_sdk_get_ai_action},
    {0, SDK_CMD_GET_AI_STREAM, uart_ex_sdk_get_ai_stream_action},
    {0, SDK_CMD_SET_AI_STREAM, uart_ex_sdk_set_ai_stream_action},
}};

// The long-protocol camera table. A hit here marks the protocol as long and does not mark a link.
static const std::array<link_cmd_item, 31> g_tcp_camera_rows = {{
    {0, CAMERA_SDK_CMD_STREAM_REQ, tcp_camera_sdk_stream_req_action},
    {0, CAMERA_SDK_CMD_STREAM_SWITCH, tcp_camera_sdk_stream_switch_action},
    {0, CAMERA_SDK_CMD_RECORD_STATUS, tcp_camera_sdk_get_record_status_action},
    {0, CAMERA_SDK_CMD_SET_SD_RECORD, tcp_camera_sdk_set_sd_record_action},
    {0, CAMERA_SDK_CMD_FORMAT_SD, tcp_camera_sdk_format_sd_action},
    {0, CAMERA_SDK_CMD_GET_ENCODE, tcp_camera_sdk_get_encode_param_action},
    {0, CAMERA_SDK_CMD_SET_ENCODE, tcp_camera_sdk_set_encode_param_action},
    {0, CAMERA_SDK_CMD_GET_VER, tcp_camera_sdk_get_ver_action},
    {0, CAMERA_SDK_CMD_EMPTY, tcp_camera_sdk_empty_action},
    {0, CAMERA_SDK_CMD_GET_FUNC_INFO, tcp_camera_sdk_get_func_info_action},
    {0, CAMERA_SDK_CMD_SET_FUNC_INFO, tcp_camera_sdk_set_func_info_action},
    {0, CAMERA_SDK_CMD_UTC_TIME, tcp_camera_sdk_get_utc_time_info_action},
    {0, CAMERA_SDK_CMD_GET_AI, tcp_camera_sdk_get_ai_action},
    {0, CAMERA_SDK_CMD_SET_AI, tcp_camera_sdk_set_ai_action},
    {0, CAMERA_SDK_CMD_AI_STREAM_DATA, tcp_camera_sdk_ai_stream_data_action},
    {0, CAMERA_SDK_CMD_GIMBAL_QUERY, tcp_camera_sdk_gimbal_query_action},
    {0, CAMERA_SDK_CMD_TAKE_PHOTO, tcp_camera_sdk_take_photo_action},
    {0, CAMERA_SDK_CMD_AUTO_FOCUS, tcp_camera_sdk_auto_focus_action},
    {0, CAMERA_SDK_CMD_ZOOM, tcp_camera_sdk_zoom_action},
    {0, CAMERA_SDK_CMD_MANUAL_FOCUS, tcp_camera_sdk_manual_focus_action},
    {0, CAMERA_SDK_CMD_GIMBAL_TURN, tcp_camera_sdk_gimbal_turn_action},
    {0, CAMERA_SDK_CMD_GIMBAL_ONE_KEY, tcp_camera_sdk_gimbal_one_key_action},
    {0, CAMERA_SDK_CMD_CAMERA_MODE, tcp_camera_sdk_gimbal_camera_mode_action},
    {0, CAMERA_SDK_CMD_GIMBAL_INFO, tcp_camera_sdk_get_gimbal_info_action},
    {0, CAMERA_SDK_CMD_MIX_FUNC, tcp_camera_sdk_mix_func_action},
    {0, CAMERA_SDK_CMD_GIMBAL_VER, tcp_camera_sdk_get_gimbal_ver_action},
    {0, CAMERA_SDK_CMD_APP_LOG, tcp_camera_sdk_set_app_log_action},
    {0, CAMERA_SDK_CMD_GET_GIMBAL_MODE, tcp_camera_sdk_get_gimbal_mode_action},
    {0, CAMERA_SDK_CMD_SET_GIMBAL_MODE, tcp_camera_sdk_set_gimbal_mode_action},
    {0, CAMERA_SDK_CMD_RELAY_C2, tcp_camera_sdk_relay_c2_action},
    {0, CAMERA_SDK_CMD_RELAY_C3, tcp_camera_sdk_relay_c3_action},
}};

// Every row carries GIMBAL_CMD_SET, so frames of any other set find nothing. Four rows use literal
// command ids in place of named constants.
static const std::array<link_cmd_item, 29> g_gimbal_rows = {{
    {GIMBAL_CMD_SET, 0x01, gimbal_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_GET_CONFIG, gimbal_get_config_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_REMOTE_CONTROL, gimbal_remote_control_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_GET_CAMERA_CONFIG, gimbal_get_camera_config_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_SET_CAMERA_CONFIG, gimbal_set_camera_config_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_GET_CAMERA_FUNCTION, gimbal_get_camera_function_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_SET_CAMERA_FUNCTION, gimbal_set_camera_function_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_ZOOM_LEVEL, gimbal_zoom_level_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_GET_IP, gimbal_get_ip_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_SET_IP, gimbal_set_ip_action},
    {GIMBAL_CMD_SET, 0x04, gimbal_digital_zoom_action},
    {GIMBAL_CMD_SET, 0x05, gimbal_uart_sdk_manual_focus_action},
    {GIMBAL_CMD_SET, 0x03, gimbal_auto_focus_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_CAMERA_STATE, gimbal_get_camera_state_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_FW_VERSION, gimbal_get_fw_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_APP_LOG, gimbal_app_log_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_MOTION_MODE, gimbal_motion_mode_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_SDK_FORWARD, gimbal_sdk_answer_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_MOUNTING_DIR, gimbal_mounting_dir_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_REBOOT, gimbal_reboot_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_RELAY_1E, gimbal_relay_1e_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_GPS_INFO, gimbal_gps_information_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_QUERY, gimbal_query_answer_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_ABSOLUTE_ZOOM, gimbal_absolute_zoom_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_UART_SDK, gimbal_sdk_uart_sdk_data_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_UTC_TIME, gimbal_sdk_get_utc_time_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_RELAY_43, gimbal_relay_43_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_RELAY_44, gimbal_relay_44_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_MAVLINK, gimbal_sdk_mavlink_v2_sdk_data_action},
}};

// A linear scan in which the first matching row wins, so if two rows share a set and an id, the
// earlier one is used. Returns nullptr when no row matches.
template <size_t N>
static link_cmd_handler find_row(const std::array<link_cmd_item, N> &rows, uint8_t cmd_set, uint8_t cmdid,
                                 bool match_set)
{
    // When match_set is false only the id counts: for example a frame of set 5 with id
    // SDK_CMD_GET_ENCODE still finds that row in the serial SDK table.
    for (const link_cmd_item &row : rows)
        if (row.cmdid == cmdid && (!match_set || row.cmd_set == cmd_set)) return row.handler;
    return nullptr;
}

// The small-protocol link that found a handler becomes the one later answers and reports go to.
static void mark_small_link(uint8_t link)
{
    camera_state_t *s = get_camera_state();
    // Relaxed stores: the two fields are written one at a time, so a reader on another thread may
    // see the new protocol type before it sees the new link.
    s->last_prot_type.store(LINK_PROT_SMALL, std::memory_order_relaxed);
    s->last_sdk_link.store(link, std::memory_order_relaxed);
    // Also stamps the link's activity time, so each command that finds a handler counts as traffic
    // on that link.
    link_set_active_time(link);
}

link_cmd_handler get_udp_ex_sdk_cmd_func(uint8_t cmd_set, uint8_t cmdid)
{
    link_cmd_handler h = find_row(g_udp_ex_sdk_rows, cmd_set, cmdid, true);
    // Only a hit marks the link; an unknown command leaves the last protocol and link unchanged.
    if (h) mark_small_link(UDP_LINK);
    return h;
}

link_cmd_handler get_tcp_ex_sdk_cmd_func(uint8_t cmd_set, uint8_t cmdid)
{
    link_cmd_handler h = find_row(g_tcp_ex_sdk_rows, cmd_set, cmdid, true);
    if (h) mark_small_link(TCP_LINK);
    return h;
}

link_cmd_handler get_uart_ex_sdk_cmd_func(uint8_t cmd_set, uint8_t cmdid)
{
    // Set matching is off for this table, so the frame's cmd_set is ignored.
    link_cmd_handler h = find_row(g_uart_ex_sdk_rows, cmd_set, cmdid, false);
    if (h) mark_small_link(UART_SDK_LINK);
    return h;
}

link_cmd_handler get_tcp_camera_cmd_func(uint8_t cmd_set, uint8_t cmdid)
{
    link_cmd_handler h = find_row(g_tcp_camera_rows, cmd_set, cmdid, true);
    // The long protocol updates only the protocol type; last_sdk_link and the link activity time
    // are left as they were.
    if (h) get_camera_state()->last_prot_type.store(LINK_PROT_LONG, std::memory_order_relaxed);
    return h;
}

link_cmd_handler get_gimbal_cmd_func(uint8_t cmd_set, uint8_t cmdid)
{
    // Gimbal lookups mark no protocol or link in the camera state.
    return find_row(g_gimbal_rows, cmd_set, cmdid, true);
}

uint16_t sdk_swap16(uint16_t value)
{
    // Swaps the two bytes, for example 0x1234 becomes 0x3412. The cast drops the high bits that
    // value << 8 leaves after integer promotion.
    return uint16_t((value >> 8) | (value << 8));
}

uint32_t sdk_swap32(uint32_t value)
{
    // Reverses all four bytes: for example 0x11223344 becomes 0x44332211, with each middle byte
    // masked into its new place.
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}
