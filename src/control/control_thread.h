// The legacy command module: a thread that takes legacy long frames (sdk_long_prot) from its own byte ring
// and answers the camera-SDK commands 0x80 record status, 0x81 record switch, 0x83 encoder settings get
// and 0x84 encoder settings set, in legacy frames (need_ack 0, ack 1) to the camera-SDK client.
//
// Nothing in the camera program starts the thread or writes to its ring. Answers go through the
// camera-SDK server's transmit ring, which takes whole frames only, so they never land inside a video
// frame; without a client nothing is sent. The process-wide control_param belongs to the control thread
// (or to whoever calls the actions while it does not run).
#pragma once

#include "control/sdk_long_prot.h"

#include <cstdint>

enum { CONTROL_RING_LEN = 4096 };

control_param *Control_GetParam(void);

// Empties the ring and starts the thread; 0, or -1 when it runs already or cannot start.
int Control_Init(void);
// Stops and joins the thread; 0.
int Control_Uninit(void);
// The thread: every 1 ms, the ring's bytes through the frame assembler; each whole frame that
// link_entity_sdk_long_prot_unpack accepts into control_param goes to Control_distribute.
void *Control_Thread(void *arg);
// The ring's one writer: stores min(length, free) bytes; the count stored.
uint32_t Control_Ring_Write(const uint8_t *data, uint32_t length);

// 0x2F: -3 without a line. Otherwise logs "cmd_id = %x" and runs the command's action: its result, or -3
// for another command or too little data.
int Control_distribute(const uint8_t *data, uint32_t data_len, uint8_t cmdid);

// Answers 0x80 with the record state byte (0 idle, 1 recording, 2 no SD card, 3 stop pending); 0.
int Control_Record_Status(void);
// data[0] 0 stops, 1 starts recording; answers 0x81 {data[0], 1 done / 0 not}. Without an SD card
// answers {0, 0} and returns 1; otherwise 0.
int Control_Record_Switch(const uint8_t *data);
// Reads the encoder of control_param's media channel into control_param and answers 0x83 with
// Control_Encode_Param_Pack; format 1 H.264, 2 other. A channel outside 0-2 answers only the channel.
int Control_Encode_Param_Get(const uint8_t *data);
// Applies control_param to its media channel (format 0 or 1 H.264, other H.265; size; bitrate; frame
// rate); answers 0x84 {1} when every step succeeded, {0} otherwise or for a channel outside 0-2.
int Control_Encode_Param_Set(const uint8_t *data);
// Writes the 9 bytes channel, format, width, height, bitrate (16-bit, most significant byte first) and
// frame rate of control_param; 9, or -1 when size is below 9.
int Control_Encode_Param_Pack(uint8_t *out, uint32_t size);
