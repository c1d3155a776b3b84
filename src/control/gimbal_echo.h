// The camera's own requests to the gimbal board coming back in answer form. A board that echoes what it
// receives returns the camera's zoom, focus and absolute-zoom commands (0x03, 0x04, 0x05, 0x37) as answers;
// taken as commands they would be sent again and loop. Only such an echo is held back: an answer-form frame
// of those commands with other data, or later than the window, is the board's own and is served.
#pragma once

#include "control/link_entity.h"

#include <cstdint>

enum { GIMBAL_ECHO_WINDOW_MS = 1000, GIMBAL_ECHO_DATA_MAX = 16 };

// Notes a request of command set 0x6B sent to the board (the guarded commands only; others are ignored).
void gimbal_echo_note_sent(uint8_t cmd_set, uint8_t cmdid, const uint8_t *data, uint32_t length);
// 1 (logged) when pack, a frame from the board, is in answer form and its data equal the camera's own last
// request of that command sent within the window; else 0.
int gimbal_echo_is_own(const link_pack_info *pack);
// Forgets every request noted (for tests).
void gimbal_echo_reset(void);
