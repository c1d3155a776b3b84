// The zoom, focus and gimbal actions: the shared handlers behind the command tables that move the lens or
// the gimbal or ask the gimbal board about its state. Each takes the request record and the link index its
// table adapter passes (0 camera-SDK or UART SDK, 1 UDP, 2 TCP).
#pragma once

#include "control/link_entity.h"

#include <cstdint>

enum { GIMBAL_CMD_APP_LOG = 0x14, GIMBAL_CMD_MOTION_MODE = 0x15, GIMBAL_CMD_MOUNTING_DIR = 0x17 };

// Asks the board for its app-log switch, motion mode and mounting direction (requests without data); the
// gimbal information block then follows from the housekeeping thread once the answers are in. No answer
// now.
int camera_sdk_get_gimbal_info_action(link_pack_info *pack, uint8_t link);
