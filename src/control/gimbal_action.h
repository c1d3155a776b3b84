// Handlers of the gimbal command table: what the camera does with a command the board sends on the gimbal
// link. They run on the gimbal-link thread; the record's data lie in the link's receive buffer and are valid
// only during the call.
#pragma once

#include "control/link_entity.h"

// 0x01: logged only.
int gimbal_action(link_pack_info *pack);
// 0x16: the board's answer to a forwarded SDK frame, passed unchanged to the UDP or TCP link that was used
// last; dropped after a UART SDK command.
int gimbal_sdk_answer_action(link_pack_info *pack);
// 0x35: small-protocol frames of the UART SDK link; each gimbal frame carries whole frames, so the link's
// parser starts afresh for each.
int gimbal_sdk_uart_sdk_data_action(link_pack_info *pack);
