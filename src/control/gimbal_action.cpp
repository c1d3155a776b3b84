#include "control/gimbal_action.h"

#include "control/camera_state.h"
#include "control/small_protocol.h"
#include "core/log.h"

int gimbal_action(link_pack_info *pack)
{
    // A frame shorter than two bytes shows zeros rather than bytes behind it.
    uint8_t first[2];
    link_pack_copy_data(pack, first, sizeof(first));
    LOG_INFO("len %u:%u %u\n", pack->data_len, first[0], first[1]);
    LOG_INFO("gimbal_action\n");
    return 0;
}

int gimbal_sdk_answer_action(link_pack_info *pack)
{
    // Only the UDP and TCP links forward; after a UART SDK command the answer has no client to go to.
    switch (get_camera_state()->last_sdk_link.load(std::memory_order_relaxed)) {
    case 1:
        udp_ex_sdk_link_write(pack->data, pack->data_len);
        break;
    case 2:
        tcp_ex_sdk_link_write(pack->data, pack->data_len);
        break;
    default:
        break;
    }
    return 0;
}

int gimbal_sdk_uart_sdk_data_action(link_pack_info *pack)
{
    small_link_entity *l = small_protocol_get_link(0);
    small_protocol_reset_parse(0);
    for (uint32_t i = 0; i < pack->data_len; i++)
        small_prot_parse_char(l, pack->data[i]);
    return 0;
}
