// Video pipeline module: the channel table of the encoder rows, the start of the whole pipeline on its own
// thread, the start and stop of single rows, its settings records and the module state that other modules
// read, and the capture front end (sensor, VIF, VPE channel 0, OSD, IQ tuning server) that every encoder
// row builds on.
#pragma once

#include "chip/mi_common.h"
#include "chip/mi_snr.h"

#include <atomic>
#include <cstdint>

// Settings of the capture front end: seven u32 in this order. One process-wide instance.
struct CODEC_ModuleArgs_s {
    uint32_t reserved0;
    uint32_t osd_switch; // 1: stopping a row clears the row's OSD box state
    uint32_t reserved2;
    uint32_t hdr_type;
    uint32_t reserved4;
    uint32_t sensor_orien; // 0 none, 1 flip, 2 mirror and flip, 3 mirror
    uint32_t vpe_chn_option;
};
CODEC_ModuleArgs_s *CODEC_GetModuleArgs(void);
// Sets the first six words of the module settings to 0 (the VPE channel option stays).
void CODEC_ClearArgs(void);

// Settings of the chip's tuning services (defaults until the settings file gives others):
// isp_user_key, the user key that every ISP tuning-file load passes (it must match the key stored in the
// tuning files); iqserver_open, 1 to open the IQ tuning server at start-up (an unauthenticated network
// service; the host emulation never opens it).
struct CODEC_TuningArgs_s {
    uint32_t isp_user_key;
    uint32_t iqserver_open;
};
CODEC_TuningArgs_s *CODEC_GetTuningArgs(void);

// Module state read by other modules; the front end writes the sensor's capture size.
struct CODEC_ModuleState_s {
    std::atomic<uint32_t> sensor_width;
    std::atomic<uint32_t> sensor_height;
    std::atomic<uint8_t> codec_running;       // set while the pipeline lives; the reader runs while it is 1
    std::atomic<uint8_t> pipeline_started;    // the start-up build of the rows has run
    std::atomic<uint8_t> hdr;                 // 1: the HDR tuning file is the one to load, else the day file
    std::atomic<uint8_t> main_thread_started; // set by the main-stream reader; the tuning-file load clears it
};
CODEC_ModuleState_s *CODEC_GetModuleState(void);

// Pipeline kinds of a row: VPE port -> VENC, or VPE port -> DIVP -> VENC; rows of other kinds are skipped.
enum { CODEC_PIPE_VENC = 0, CODEC_PIPE_DIVP = 1 };
enum { CODEC_CHANNEL_ROWS = 3 };

// One row of the channel table: which VPE output port feeds which encoder, and how.
struct CODEC_ChannelInfo_s {
    uint8_t enable; // started by CODEC_StartPipeLines, stopped by CODEC_StopPipeLines
    uint32_t pipe_kind;
    uint32_t vpe_chn;
    uint32_t vpe_port;
    uint32_t venc_chn;
    uint32_t codec; // MI_VENC_ModType: 2 H.264, 3 H.265, 4 JPEG
    float bitrate;  // in units of 1024 x 1024 bit/s
    uint32_t width; // encoded picture size, also the VPE port's output size
    uint32_t height;
    uint32_t crop_x; // VPE port crop, applied when crop width and height are both non-zero
    uint32_t crop_y;
    uint32_t crop_width;
    uint32_t crop_height;
    uint32_t reserved0;
    const char *name;
    uint32_t bind_type;  // MI_SYS_BindType of the VPE -> VENC bind of a direct row
    uint32_t bind_param; // stored only: binding works the parameter out from the height
    uint32_t osd_handle[2];
    uint32_t reserved1[2];
};
// CODEC_ChannelTable, the three rows: 0 "sub_stream0" (recording, VENC 0), 1 "main_stream" (live,
// VENC 1), 2 "sub_stream1" (off). The table is read and written without a lock; the encoder setters
// change rows under their mutex.
CODEC_ChannelInfo_s *CODEC_GetChannelTable(void);

// Fills the module settings and the table from /customer/video_config.ini (missing or bad values give the
// defaults) and logs what it read. Runs before any row is started.
void CODEC_DefaultArgs(void);

// Starts the pipeline on a detached thread (front end, every enabled row, then the main-stream reader) and
// returns 0 at once.
int CODEC_Init(void);
// Takes everything down: the reader is joined first, then the rows and the front end. 0 or the first error;
// -1 when the codec is not running.
int CODEC_Uninit(void);

// Start or stop every enabled row by its kind; 0.
int CODEC_StartPipeLines(void);
int CODEC_StopPipeLines(void);

// Build one row (direct, or through DIVP channel row + 3) with the given size and crop and the row's codec,
// bit rate and bind type. 0, or the error of the failing stage after the stages built so far were taken
// down again in reverse order; 1 for a row index of 3 or more; -1 when the row is already started.
MI_S32 ST_StartPipeLine(MI_U32 row, MI_U32 width, MI_U32 height, MI_U32 crop_width, MI_U32 crop_height,
                        MI_U32 crop_x, MI_U32 crop_y);
MI_S32 ST_StartPipeLineWithDip(MI_U32 row, MI_U32 width, MI_U32 height, MI_U32 crop_width, MI_U32 crop_height,
                               MI_U32 crop_x, MI_U32 crop_y);
// The restart variant of ST_StartPipeLine: H.264 or H.265 attributes only (a JPEG row's encoder gets
// zeroed attributes), the codec named on standard output, an H.265 group of pictures of 30,
// and the row index as VENC channel (equal to the row's channel in this table).
MI_S32 SY_ST_StartPipeLine(MI_U32 row, MI_U32 width, MI_U32 height, MI_U32 crop_width, MI_U32 crop_height,
                           MI_U32 crop_x, MI_U32 crop_y);
// Take one row down, every stage in reverse order even after a failing one, so that the row can be built
// again. 0 (also for a row that is not started), the first error, or 1 for a bad index.
MI_S32 ST_StopPipeLine(MI_U32 row);
MI_S32 ST_StopPipeLineWithDip(MI_U32 row);
// ST_StopPipeLine with the row's OSD clean-up first (its two regions, region 0 on its VPE port unless that
// is port 2, and with the OSD switch on its motion-box region); a region that does not exist is no failure.
// The row's stop always runs; the first error of either.
MI_S32 ST_SY_StopPipeLine(MI_U32 row);
// Start or stop a row with the pair of functions its kind calls for, with the row's own size and crop;
// -1 for a row of another kind.
MI_S32 CODEC_StartRow(MI_U32 row);
MI_S32 CODEC_StopRow(MI_U32 row);

uint8_t CODEC_IsPipeLineStarted(void);
// The pipeline lock: held over every start and stop of a row (and by the drawing of motion boxes).
void CODEC_PipeLineLock(void);
void CODEC_PipeLineUnlock(void);

// Builds the front end once at start-up: SYS, sensor pad 0 (resolution 0, plane mode off), VIF device 0
// channel 0 port 0, the sensor orientation, VPE channel 0 bound to the VIF in realtime mode, the OSD and
// the IQ tuning server. 0, or the error word of the first failing step (nothing built is undone).
MI_S32 CODEC_BaseModuleInit(const CODEC_ModuleArgs_s *args);
// The VIF pixel format of the sensor: 0 (YUV) on a parallel interface, else the Bayer format of the plane's
// precision and Bayer order.
MI_U32 CODEC_VifPixelFormat(const MI_SNR_PADInfo *pad, const MI_SNR_PlaneInfo *plane);
// Takes the front end down (the sensor stays enabled). 0, or the first error word.
MI_S32 ST_BaseModuleUnInit(void);
