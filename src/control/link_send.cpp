/*
 * Each sender builds a link_pack_info and hands it either to small_protocol_send for the SDK links
 * (link_id 0 UART, 1 UDP, 2 TCP) or to protocol_send as a 0xAA frame for the gimbal. Commands and
 * acks differ only in their flag pair: a command passes need_ack as asked with ack 0, and an ack
 * passes need_ack 0 with ack 1. sdk_send_reply picks the sender from the request's protocol and
 * link_id.
 */
#include "control/link_send.h"
#include "control/sdk_stream.h"

#include "control/aa_protocol.h"
#include "control/gimbal_echo.h"
#include "core/log.h"

// Check type given to the frames of both builders below.
enum { SDK_CHECK_TYPE = 2 };

static int small_link_send(uint8_t link_id, uint8_t cmdid, const uint8_t *data, uint32_t length,
                           uint8_t need_ack, uint8_t ack, uint64_t peer = 0)
{
    link_pack_info pack =
        link_pack_make(LINK_PROT_SMALL, link_id, SDK_CHECK_TYPE, cmdid, data, length, need_ack, ack);
    // Only sdk_send_reply passes a peer; the plain senders leave 0, none in particular.
    pack.peer = peer;
    return small_protocol_send(&pack);
}

int udp_ex_sdk_send_cmd(uint8_t cmdid, const uint8_t *data, uint32_t length, uint8_t need_ack)
{
    return small_link_send(1, cmdid, data, length, need_ack, 0);
}

int udp_ex_sdk_send_ack(uint8_t cmdid, const uint8_t *data, uint32_t length)
{
    return small_link_send(1, cmdid, data, length, 0, 1);
}

int tcp_ex_sdk_send_cmd(uint8_t cmdid, const uint8_t *data, uint32_t length, uint8_t need_ack)
{
    return small_link_send(2, cmdid, data, length, need_ack, 0);
}

int tcp_ex_sdk_send_ack(uint8_t cmdid, const uint8_t *data, uint32_t length)
{
    return small_link_send(2, cmdid, data, length, 0, 1);
}

int uart_ex_sdk_send_cmd(uint8_t cmdid, const uint8_t *data, uint32_t length, uint8_t need_ack)
{
    return small_link_send(0, cmdid, data, length, need_ack, 0);
}

int uart_ex_sdk_send_ack(uint8_t cmdid, const uint8_t *data, uint32_t length)
{
    return small_link_send(0, cmdid, data, length, 0, 1);
}

static int gimbal_send(uint8_t cmd_set, uint8_t cmdid, const uint8_t *data, uint32_t length, uint8_t need_ack,
                       uint8_t ack)
{
    link_pack_info pack =
        link_pack_make(LINK_PROT_AA_V2, 0, SDK_CHECK_TYPE, cmdid, data, length, need_ack, ack);
    pack.src_addr = AA_CAMERA_ADDR;
    pack.dst_addr = AA_GIMBAL_ADDR;
    pack.cmd_set = cmd_set;
    return protocol_send(&pack);
}

int gimbal_send_cmd(uint8_t cmd_set, uint8_t cmdid, const uint8_t *data, uint32_t length, uint8_t need_ack)
{
    // Noted before it goes out: an echo may come back before the send returns.
    gimbal_echo_note_sent(cmd_set, cmdid, data, length);
    return gimbal_send(cmd_set, cmdid, data, length, need_ack, 0);
}

int gimbal_send_ack(uint8_t cmd_set, uint8_t cmdid, const uint8_t *data, uint32_t length)
{
    return gimbal_send(cmd_set, cmdid, data, length, 0, 1);
}

const small_protocol_gimbal_ops gimbal_link_ops = {gimbal_send_cmd, gimbal_send_ack};

int sdk_send_reply(const link_pack_info *request, const uint8_t *data, uint32_t length)
{
    // To the peer that asked, on the links with several.
    if (request->prot_type == LINK_PROT_SMALL) {
        switch (request->link_id) {
        case 0:
            return uart_ex_sdk_send_ack(request->cmdid, data, length);
        case 1:
        case 2:
            // Not udp_ex_sdk_send_ack or tcp_ex_sdk_send_ack, which carry no peer: a request on
            // link 1 from peer p is answered as an ack on link 1 to p.
            return small_link_send(request->link_id, request->cmdid, data, length, 0, 1, request->peer);
        default:
            return -1;
        }
    }
    // Long-protocol requests are answered on camera-SDK link 0 whatever their link_id; every other
    // protocol gets -1.
    if (request->prot_type == LINK_PROT_LONG) return tcp_camera_send_ack(0, request->cmdid, data, length);
    return -1;
}
