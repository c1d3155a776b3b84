/*
 * Asks the connected camera-SDK client for the time on each tick until the clock has been set, and
 * sets the clock from the client's answer.
 */
#include "control/sdk_clock.h"

#include "control/sdk_stream.h"
#include "control/server.h"
#include "core/utc_time.h"

int camera_sdk_get_utc_time_info_action(link_pack_info *pack, uint8_t)
{
    utc_time_update_from_data(pack->data, pack->data_len);
    return 0;
}

void utc_time_request_ontick(void)
{
    if (get_utc_time_set()->load(std::memory_order_relaxed) != 0) return;
    // Without a client nothing is sent, and the next tick checks again.
    if (!Commond_Server_GetState()->conn.client_connected.load(std::memory_order_relaxed)) return;
    static const uint8_t ask = 1;
    tcp_camera_send_cmd(0, CAMERA_SDK_CMD_UTC_TIME, &ask, 1, 1);
}
