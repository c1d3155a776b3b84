// The zoom, focus and gimbal actions: the shared handlers behind the command tables that move the lens or
// the gimbal or ask the gimbal board about its state. Each takes the request record and the link index its
// table adapter passes (0 camera-SDK or UART SDK, 1 UDP, 2 TCP).
//
// Most of them only queue a command for the board in camera_state (the pending flag is raised last, with
// release order, so whoever sees it sees its data) and answer at once; the housekeeping thread sends the
// queued commands. Each checks the length of its data first: a request shorter than its record changes
// nothing and, where the command has a status answer, is answered {0}. They run under the control mutex.
#pragma once

#include "chip/mi_cus3a.h"
#include "control/link_entity.h"

#include <cstdint>

enum {
    SDK_CMD_AUTO_FOCUS = 0x04,
    SDK_CMD_ZOOM = 0x05,
    SDK_CMD_MANUAL_FOCUS = 0x06,
    SDK_CMD_GIMBAL_TURN = 0x07,
    SDK_CMD_GIMBAL_ONE_KEY = 0x08,
    SDK_CMD_CAMERA_MODE = 0x09,
    SDK_CMD_GIMBAL_INFO = 0x0A,
    SDK_CMD_MIX_FUNC = 0x0C,
    SDK_CMD_ABSOLUTE_ZOOM = 0x0F,

    CAMERA_SDK_CMD_AUTO_FOCUS = 0x97,
    CAMERA_SDK_CMD_ZOOM = 0x98,
    CAMERA_SDK_CMD_MANUAL_FOCUS = 0x99,
    CAMERA_SDK_CMD_GIMBAL_TURN = 0x9A,
    CAMERA_SDK_CMD_GIMBAL_ONE_KEY = 0x9B,
    CAMERA_SDK_CMD_CAMERA_MODE = 0x9C,
    CAMERA_SDK_CMD_GIMBAL_INFO = 0x9D,
    CAMERA_SDK_CMD_MIX_FUNC = 0x9F,
    CAMERA_SDK_CMD_GIMBAL_VER = 0xA0,
    CAMERA_SDK_CMD_APP_LOG = 0xA1,
    CAMERA_SDK_CMD_RELAY_C2 = 0xC2,
    CAMERA_SDK_CMD_RELAY_C3 = 0xC3,
    CAMERA_SDK_CMD_GET_GIMBAL_MODE = 0xC7,
    CAMERA_SDK_CMD_SET_GIMBAL_MODE = 0xC8,

    GIMBAL_CMD_AF_STATISTICS = 0x02,
    GIMBAL_CMD_APP_LOG = 0x14,
    GIMBAL_CMD_MOTION_MODE = 0x15,
    GIMBAL_CMD_MOUNTING_DIR = 0x17,
    GIMBAL_CMD_TURN_DOWN = 0x1F,
    GIMBAL_CMD_ABSOLUTE_ZOOM = 0x37,
    GIMBAL_CMD_RELAY_43 = 0x43,
    GIMBAL_CMD_RELAY_44 = 0x44,

    CMD_ID_GIMBAL_TRUN_DOWN = 9, // the data byte of gimbal command 0x1F

    AF_STATISTICS_LEN = 27,
    ZOOM_OPTICAL_END = 92, // the board's optical level at its narrowest
    ISP_ZOOM_LAST_ENTRY = 38,
};

// The hybrid zoom's own bookkeeping (the rest lies in camera_state and in the main stream's
// CarDV_ZoomState::zoom_in_use); changed under the control mutex only.
struct zoom_action_state {
    uint8_t zoom_in_count;    // zoom-ins counted at the optical end (0, 1, 2)
    int8_t isp_zoom_dir;      // the ISP walk the zoom action started last: 1 in, -1 out, 0 none
    uint8_t zoom_out_swallow; // zoom-outs held back from the board after the ISP zoom came back (0, 1, 2)
    uint8_t sdk_turn_active;  // 1 while the camera-SDK client holds the gimbal turning
};
zoom_action_state *get_zoom_action_state(void);

// Small 0x04 / long 0x97 {u8 autofocus byte, u16 touch_x, u16 touch_y}. A point inside the main stream
// (x <= width, y <= height) queues gimbal command 0x03 with the 5 bytes and the AF window move, answering
// {1}; a point outside is logged and answered {0}. One byte alone asks for the centre of the main stream;
// 2 to 4 bytes (or none) are answered {0}. Answers only with need-ack.
int camera_sdk_auto_focus_action(link_pack_info *pack, uint8_t link);
// An autofocus request {af_byte, u16 width / 2, u16 height / 2} at the centre of the main stream.
void af_centre_request(uint8_t af_byte, uint8_t out[5]);
// UART SDK 0x04: one data byte becomes the centre of the main stream, anything else goes on unchanged.
int gimbal_uart_ex_sdk_auto_focus_action(link_pack_info *pack);

// Small 0x05 / long 0x98, s8 1 in, -1 out, 0 stop: the board's optical zoom (gimbal 0x04, queued) joined
// with the ISP zoom of both streams beyond the optical end. No answer.
int camera_sdk_zoom_action(link_pack_info *pack, uint8_t link);
// Small 0x06 / long 0x99, u8: queues gimbal 0x05; with need-ack answers {1}.
int camera_sdk_manual_focus_action(link_pack_info *pack, uint8_t link);
// Small 0x07 / long 0x9A, s8 yaw, s8 pitch (-100..100): queues gimbal 0x06; with need-ack answers {1}, or
// {0} for a speed out of range (which also drops a queued turn). While the camera-SDK client turns the
// gimbal (its last speeds not both 0), small-protocol turns re-send the client's speeds.
int camera_sdk_gimbal_turn_action(link_pack_info *pack, uint8_t link);
// Small 0x08 / long 0x9B, u8: queues gimbal 0x07 (centre); with need-ack answers {1}.
int camera_sdk_gimbal_one_key_action(link_pack_info *pack, uint8_t link);
// Small 0x09 / long 0x9C, u8 mode: queues gimbal 0x08 and loads the day tuning file of the mode (0 with
// auto white balance, else without); with need-ack answers {camera_mode}.
int camera_sdk_gimbal_camera_mode_action(link_pack_info *pack, uint8_t link);
// Small 0x0A / long 0x9D: asks the board for its app-log switch, motion mode and mounting direction
// (requests without data); the gimbal information block then follows from the housekeeping thread once the
// answers are in. No answer now.
int camera_sdk_get_gimbal_info_action(link_pack_info *pack, uint8_t link);
// Small 0x0C / long 0x9F, u8 function: 0 photo, 1 HDR switch (no effect), 2 recording toggle, 3 4 5
// motion mode 0 1 2 (gimbal 0x15), 9 gimbal 0x1F {9}; others nothing. No answer.
int camera_sdk_mix_func_action(link_pack_info *pack, uint8_t link);
// Small 0x0F (and gimbal 0x37 through its action), s8 whole ratio, s8 tenths (modulo 10): the board zooms
// optically (gimbal 0x37 with the request's data); up to 9.9x the requesting UDP or TCP link hears 0x0F
// {1} at once, from 10.0x the main stream's ISP zoom walks to the table entry of the ratio (entry 38 from
// 30.0x up) and the answer follows once it is reached. Negative values and short requests are refused
// with 0x0F {0}. A request from the gimbal link is never answered.
int camera_sdk_absolute_zoom_action(link_pack_info *pack, uint8_t link);
// The ISP zoom-table entry for a ratio x10 of 100 or more (the digital part on top of the 10x optical
// end), at most 38.
uint8_t absolute_zoom_entry(uint16_t ratio_x10);

// Long 0xA0: with need-ack answers {u32 gimbal_fw_version, u32 zoom_fw_version}.
int camera_sdk_get_gimbal_ver_action(link_pack_info *pack, uint8_t link);
// Long 0xA1: with need-ack passes the data to the board (gimbal 0x14, plain) and answers 0xA1 without data.
int camera_sdk_set_app_log_action(link_pack_info *pack, uint8_t link);
// Long 0xC7: with need-ack asks the board for its motion mode; the answer 0xC7 follows when it reports.
int camera_sdk_get_gimbal_mode_action(link_pack_info *pack, uint8_t link);
// Long 0xC8, u8 mode: gimbal 0x15 {mode} (plain); with need-ack answers {mode}. No data: nothing.
int camera_sdk_set_gimbal_mode_action(link_pack_info *pack, uint8_t link);
// Long 0xC2 / 0xC3: the data to the board as gimbal request 0x43 / 0x44. Data longer than one gimbal frame
// takes are refused whole with an error line. No answer.
int camera_sdk_relay_c2_action(link_pack_info *pack, uint8_t link);
int camera_sdk_relay_c3_action(link_pack_info *pack, uint8_t link);

// On the 3A thread: the first window's entry of each of the record's six arrays (27 bytes) to the board as
// gimbal 0x02 (plain). The send's result, -1 without a record.
int gimbal_send_af_statistics(const MI_CUS3A_AfWinStats *stats);
