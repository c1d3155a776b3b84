// The send functions of the links and the reply routing of the command actions.
//
// Each send function fills a link_pack_info for its link and hands it to the link's protocol: the small
// protocol for the UART SDK (0), UDP (1) and TCP (2) SDK links, the 0xAA driver for the gimbal link. They
// return the protocol's result: the frame length, or -1 when nothing was sent. Any thread may call them.
#pragma once

#include "control/link_entity.h"
#include "control/small_protocol.h"

#include <cstdint>

int udp_ex_sdk_send_cmd(uint8_t cmdid, const uint8_t *data, uint32_t length, uint8_t need_ack);
int udp_ex_sdk_send_ack(uint8_t cmdid, const uint8_t *data, uint32_t length);
int tcp_ex_sdk_send_cmd(uint8_t cmdid, const uint8_t *data, uint32_t length, uint8_t need_ack);
int tcp_ex_sdk_send_ack(uint8_t cmdid, const uint8_t *data, uint32_t length);
// The frame travels to the board inside gimbal command 0x35.
int uart_ex_sdk_send_cmd(uint8_t cmdid, const uint8_t *data, uint32_t length, uint8_t need_ack);
int uart_ex_sdk_send_ack(uint8_t cmdid, const uint8_t *data, uint32_t length);

// A 0xAA version-2 frame from the camera (44) to the board (46), check type 2.
int gimbal_send_cmd(uint8_t cmd_set, uint8_t cmdid, const uint8_t *data, uint32_t length, uint8_t need_ack);
int gimbal_send_ack(uint8_t cmd_set, uint8_t cmdid, const uint8_t *data, uint32_t length);

// gimbal_send_cmd and gimbal_send_ack, for small_protocol_set_gimbal_ops at start-up.
extern const small_protocol_gimbal_ops gimbal_link_ops;

// Answers the request on its own protocol and link, with its command id: small protocol by link_id (0 UART
// SDK, 1 UDP, 2 TCP), to the request's peer on the UDP and TCP links (a record without one: the link's
// current peer). A request from the gimbal link, an unknown link and (until the camera-SDK link has its
// sender) the long protocol get no answer. Returns the send's result, -1 when nothing was sent.
int sdk_send_reply(const link_pack_info *request, const uint8_t *data, uint32_t length);
