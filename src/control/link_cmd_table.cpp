#include "control/link_cmd_table.h"

#include "control/camera_action.h"
#include "control/camera_state.h"
#include "control/gimbal_action.h"
#include "control/link_send.h"
#include "control/sdk_clock.h"
#include "control/small_protocol.h"
#include "control/tcp_sdk_server.h"
#include "core/log.h"

#include <array>
#include <cstddef>

enum { UDP_LINK = 1, TCP_LINK = 2, UART_SDK_LINK = 0 };

int udp_ex_sdk_for_test_action(link_pack_info *pack)
{
    LOG_INFO("neek ack, data_len:%u, %u\n", pack->need_ack, pack->data_len);
    udp_ex_sdk_send_ack(SDK_CMD_TEST, nullptr, 0);
    return 0;
}

int tcp_ex_sdk_for_test_action(link_pack_info *pack)
{
    LOG_INFO("neek ack, data_len:%u, %u\n", pack->need_ack, pack->data_len);
    tcp_ex_sdk_send_ack(SDK_CMD_TEST, nullptr, 0);
    return 0;
}

int uart_ex_sdk_for_test_action(link_pack_info *pack)
{
    LOG_INFO("uart_ex_sdk_for_test_action neek ack, data_len:%u, %u\n", pack->need_ack, pack->data_len);
    uart_ex_sdk_send_ack(UART_SDK_CMD_TEST, nullptr, 0);
    return 0;
}

int tcp_ex_sdk_heartbeat_action(link_pack_info *pack)
{
    camera_sdk_heartbeat_action(pack, TCP_LINK);
    return 0;
}

enum { CAMERA_SDK_LINK = 0 };

int tcp_camera_sdk_stream_switch_action(link_pack_info *pack)
{
    sdk_camera_stream_switch_action(pack, CAMERA_SDK_LINK);
    return 0;
}

int tcp_camera_sdk_get_record_status_action(link_pack_info *pack)
{
    camera_sdk_get_record_status_action(pack, CAMERA_SDK_LINK);
    return 0;
}

int tcp_camera_sdk_get_utc_time_info_action(link_pack_info *pack)
{
    return camera_sdk_get_utc_time_info_action(pack, CAMERA_SDK_LINK);
}

// Rows of the actions that exist; each action module adds its rows here.
static const std::array<link_cmd_item, 1> g_udp_ex_sdk_rows = {{
    {0, SDK_CMD_TEST, udp_ex_sdk_for_test_action},
}};

static const std::array<link_cmd_item, 2> g_tcp_ex_sdk_rows = {{
    {0, SDK_CMD_TEST, tcp_ex_sdk_for_test_action},
    {0, SDK_CMD_HEARTBEAT, tcp_ex_sdk_heartbeat_action},
}};

static const std::array<link_cmd_item, 1> g_uart_ex_sdk_rows = {{
    {0, UART_SDK_CMD_TEST, uart_ex_sdk_for_test_action},
}};

static const std::array<link_cmd_item, 3> g_tcp_camera_rows = {{
    {0, CAMERA_SDK_CMD_STREAM_SWITCH, tcp_camera_sdk_stream_switch_action},
    {0, CAMERA_SDK_CMD_RECORD_STATUS, tcp_camera_sdk_get_record_status_action},
    {0, CAMERA_SDK_CMD_UTC_TIME, tcp_camera_sdk_get_utc_time_info_action},
}};

static const std::array<link_cmd_item, 3> g_gimbal_rows = {{
    {GIMBAL_CMD_SET, 0x01, gimbal_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_SDK_FORWARD, gimbal_sdk_answer_action},
    {GIMBAL_CMD_SET, GIMBAL_CMD_UART_SDK, gimbal_sdk_uart_sdk_data_action},
}};

template <size_t N>
static link_cmd_handler find_row(const std::array<link_cmd_item, N> &rows, uint8_t cmd_set, uint8_t cmdid,
                                 bool match_set)
{
    for (const link_cmd_item &row : rows)
        if (row.cmdid == cmdid && (!match_set || row.cmd_set == cmd_set)) return row.handler;
    return nullptr;
}

// The small-protocol link that found a handler becomes the one later answers and reports go to.
static void mark_small_link(uint8_t link)
{
    camera_state_t *s = get_camera_state();
    s->last_prot_type.store(LINK_PROT_SMALL, std::memory_order_relaxed);
    s->last_sdk_link.store(link, std::memory_order_relaxed);
    link_set_active_time(link);
}

link_cmd_handler get_udp_ex_sdk_cmd_func(uint8_t cmd_set, uint8_t cmdid)
{
    link_cmd_handler h = find_row(g_udp_ex_sdk_rows, cmd_set, cmdid, true);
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
    link_cmd_handler h = find_row(g_uart_ex_sdk_rows, cmd_set, cmdid, false);
    if (h) mark_small_link(UART_SDK_LINK);
    return h;
}

link_cmd_handler get_tcp_camera_cmd_func(uint8_t cmd_set, uint8_t cmdid)
{
    link_cmd_handler h = find_row(g_tcp_camera_rows, cmd_set, cmdid, true);
    if (h) get_camera_state()->last_prot_type.store(LINK_PROT_LONG, std::memory_order_relaxed);
    return h;
}

link_cmd_handler get_gimbal_cmd_func(uint8_t cmd_set, uint8_t cmdid)
{
    return find_row(g_gimbal_rows, cmd_set, cmdid, true);
}
