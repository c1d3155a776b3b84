#include "control/camera_action.h"

#include "control/camera_state.h"
#include "control/sdk_stream.h"
#include "control/server.h"
#include "record/record.h"
#include "record/record_write.h"

int sdk_camera_stream_switch_action(link_pack_info *pack, uint8_t)
{
    if (!pack->need_ack) return 0;
    uint8_t on = 0;
    link_pack_copy_data(pack, &on, sizeof(on));
    camera_sdk_state_t *sdk = get_camera_sdk_state();
    if (on == 1) {
        // The answer flag first: the reader that sees the stream on must see it too.
        sdk->ack_next_frame.store(1, std::memory_order_relaxed);
        sdk->sdk_stream_on.store(1, std::memory_order_release);
        return 0;
    }
    sdk->sdk_stream_on.store(0, std::memory_order_release);
    const uint8_t done = 1;
    tcp_camera_send_ack(pack->link_id, CAMERA_SDK_CMD_STREAM_SWITCH, &done, sizeof(done));
    return 0;
}

int camera_sdk_get_record_status_action(link_pack_info *pack, uint8_t)
{
    tcp_camera_client_alive();
    if (!pack->need_ack) return 0;
    uint32_t seconds = MP4_GetRecordTime();
    const uint8_t answer[5] = {record_get_status(), uint8_t(seconds), uint8_t(seconds >> 8),
                               uint8_t(seconds >> 16), uint8_t(seconds >> 24)};
    tcp_camera_send_ack(pack->link_id, CAMERA_SDK_CMD_RECORD_STATUS, answer, sizeof(answer));
    return 0;
}
