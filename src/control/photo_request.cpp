#include "control/photo_request.h"

#include "control/link_send.h"
#include "core/log.h"

photo_request_state_t *get_photo_request_state(void)
{
    static photo_request_state_t state;
    return &state;
}

int gimbal_request_gps_information(void)
{
    static const uint8_t ask = 0;
    int sent = gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_GPS_INFO, &ask, sizeof(ask), 1);
    if (sent < 0) LOG_ERR("gps request not sent\n");
    return sent;
}

void photo_request(void)
{
    // The flag first: the GPS record may answer before the send returns.
    get_photo_request_state()->requested.store(1, std::memory_order_release);
    gimbal_request_gps_information();
}
