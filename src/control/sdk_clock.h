// The camera-SDK client's side of the clock: until the clock has been set, the camera asks the connected
// client for the time once a second (long command 0x91 {1}, need-ack); the client answers with command
// 0x91 carrying the 8-byte clock record, which sets the clock.
#pragma once

#include "control/link_entity.h"

#include <cstdint>

enum { CAMERA_SDK_CMD_UTC_TIME = 0x91 };

// Handler of long command 0x91: the record into the clock (utc_time_update_from_data); 0, no answer.
int camera_sdk_get_utc_time_info_action(link_pack_info *pack, uint8_t link);
// The once-a-second time request, while the clock-set flag is 0 and a camera-SDK client is connected.
void utc_time_request_ontick(void);
