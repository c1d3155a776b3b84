// The periodic state exchange: tick functions of the housekeeping thread that send the gimbal commands the
// actions queued, report the zoom ratio, notifications, the camera state block and absolute-zoom
// completion to the board and the SDK clients, and ask the board for values it has not reported yet.
//
// Reports to a small-protocol client go in answer form to the first link active within the last 2000 ms;
// reports to the camera-SDK client are long-protocol answers on link 0. Each runs under the control mutex.
#pragma once

#include <cstdint>

enum {
    SDK_CMD_NOTIFY = 0x0B,
    GIMBAL_CMD_NOTIFY = 0x12,
    GIMBAL_CMD_ZOOM_RATIO = 0x10,
    GIMBAL_CMD_CLIENT_STATE = 0x47,
    CAMERA_STATE_BLOCK_LEN = 6,
    REPORT_WINDOW_MS = 2000,
    ZOOM_REPORT_FIRST_SECOND = 6, // the zoom ratio is reported from this housekeeping second on
};

// The ticks' own state; changed under the control mutex only.
struct state_exchange_state {
    uint8_t hybrid_active;       // 1 once the ratio at the optical end includes the digital zoom (for good)
    uint16_t digital_ratio_sent; // the digital ratio x10 last sent to the board as 0x0D
    uint8_t query_armed;         // 1 while no camera-SDK client is connected: the next connection queries
};
state_exchange_state *get_state_exchange_state(void);

// The digital ratio x10 of ISP zoom-table entry idx (10 at entry 0 .. 30 at entry 38).
uint16_t isp_digital_ratio(uint32_t idx);
// The optical ratio x10 of the board's zoom level (10 at level 10 .. 100 at level 92).
uint16_t optical_ratio(uint8_t level);
// Fills the 6-byte camera state block {camera mode, HDR mode, app log, record status, motion mode,
// mounting direction}; clears answers_complete.
void camera_state_block(uint8_t out[CAMERA_STATE_BLOCK_LEN]);

// Every pass: each queued gimbal command (autofocus 0x03, zoom 0x04, focus 0x05, turn 0x06, centring 0x07,
// camera mode 0x08) goes out once as a request, with the data present now.
void gimbal_pending_cmd_ontick(void);
// 50 ms: once the main stream's ISP zoom reached the absolute zoom's entry at the optical end, the UDP or
// TCP client that asked hears 0x0F {1}.
void zoom_limit_notify_ontick(void);
// 50 ms: the overall zoom ratio x10 (optical, and digital at the optical end); a change or a zoom command
// is reported to the active small-protocol link (0x05), the camera-SDK client (0x98) and, after a zoom
// command or a board command, the board (0x10); a new digital ratio goes to the board as 0x0D.
void zoom_ratio_ontick(void);
// 50 ms: a queued notification code to the active small-protocol link (0x0B) and, after a board command
// or a remote control, to the board (0x12).
void camera_state_notify_ontick(void);
// 50 ms: the camera state block, once the board's three answers are in, to the SDK client or the board
// that asked; the motion mode to the camera-SDK client that asked.
void gimbal_info_ontick(void);
// 50 ms: one gimbal query 0x2E after each camera-SDK client connection.
void gimbal_query_ontick(void);
// 1 s: asks the board for the zoom level, app log, motion mode and mounting direction it has not reported.
void gimbal_config_request(void);
// 1 s: a byte relayed by gimbal 0x1E to the camera-SDK client as long 0xB5.
void camera_sdk_relay_b5_ontick(void);
// 1 s: gimbal 0x47 {1 while a camera-SDK client is connected, else 0}.
void gimbal_client_state_notify(void);
// 3 s: while recording with data flowing, the camera state block to the board as 0x11.
void gimbal_record_state_notify(void);
