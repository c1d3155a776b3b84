#include "control/zoom_gimbal_action.h"

#include "control/camera_state.h"
#include "control/link_send.h"

#include <array>

int camera_sdk_get_gimbal_info_action(link_pack_info *, uint8_t)
{
    get_camera_state()->sdk_info_request.store(1, std::memory_order_relaxed);
    static const std::array<uint8_t, 3> queries = {GIMBAL_CMD_APP_LOG, GIMBAL_CMD_MOTION_MODE,
                                                   GIMBAL_CMD_MOUNTING_DIR};
    for (uint8_t cmdid : queries)
        gimbal_send_cmd(GIMBAL_CMD_SET, cmdid, nullptr, 0, 1);
    return 0;
}
