// The MP4 recorder: writes the recording stream (VENC channel 0, H.265) into files Rec_NNNN.mp4 in
// "/mnt/DCIM/100TAVO_VID" on the SD card (its half of dcim_media_layout; photos in capture.h), one file per
// 1800 seconds of frames, on one recorder thread.
//
// Starts and stops come from many threads (SDK links, MAVLink, the housekeeping checks); one mutex
// serialises MP4_Init and MP4_Uninit, so one recorder thread at most runs and each is joined once. The
// recorder thread never takes that mutex, so a stop can wait for it. The getters read atomics.
//
// A file ends early when the stream restarts or changes (the next file follows at once), and the
// recording ends by itself when a file cannot be created or written (full card, I/O error): the state
// then reads idle again and a new start is accepted. No file is ever reused or truncated. A file deleted
// while it is written (its name gone from the card) is closed, and the recording goes on in a new file.
#pragma once

#include "video/tavo_codec_reader.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#define MP4_VIDEO_DIR "/mnt/DCIM/100TAVO_VID"

// The recorder record (one process-wide instance). The file itself belongs to the muxer.
struct MP4_Info_s {
    std::atomic<int32_t> bIsRunning{
        0};                   // 1 while recording is wanted; the thread clears it when it ends itself
    char file_path[128] = {}; // fixed path of the current file (recorder thread)
    pthread_t thread{};
    ST_VIDEO_FRAME frame = {};        // the recording frame request (recorder thread)
    std::atomic<uint32_t> seconds{0}; // seconds of the current file: frames / 30
};
extern MP4_Info_s g_stMp4Info;

// Starts recording: asks row 0 for an IDR frame and creates the first file (the media folder made again
// when it went), then starts the recorder thread. 0 only once that file exists; -3 without a mounted card
// ("sd card is not mount") or when the video folder cannot be made, -4 with less than a second's room on
// the card or when no file can be created (each logged as "record start refused: " and the cause), -1
// while recording already ("The device is recording now") or when the thread cannot be started or the
// camera's stop has begun ("record start refused: the camera is stopping").
int MP4_Init(void);
// MP4_Init for the auto-start, which tries again every so often: a cause of refusal is logged once, until
// a start succeeds.
int MP4_AutoStart(void);
// Stops recording and waits until the current file is closed; sets stop_pending of the record writer
// state. 0.
int MP4_Uninit(void);
// 2 without an SD card, 1 recording, 3 stop pending, else 0.
int MP4_GetRecordState(void);
int MP4_IsRunning(void);
// Seconds recorded into the current file.
uint32_t MP4_GetRecordTime(void);

// Creates the video folder when missing; 0, or -1.
int MP4_GetFilePath(void);
// The fixed path of the next file ("/mnt/DCIM/100TAVO_VID/Rec_%04d.mp4") into path (size bytes). 0, or -1
// when the folder cannot be read or the path does not fit.
int MP4_GetNextFileName(char *path, size_t size);
// The larger of max and the number of a recording's file name; max when the name is not one
// (Rec_ + at least four characters before the first ".mp4", read by their leading digits).
int MP4_ParseFileIndex(const char *name, int max);
// Reads recording frames into the muxer until one was written or a stop; the first non-zero frame-read
// result, 0 after a stop.
int MP4_ReadFrames(void);

// Date-named file "/mnt/DCIM/100TAVO_VID/Y_MM_DD/Y_MM_DD-hh_mm_ss.mp4" (local time) into path, creating
// the day folder. 0, or -1. Nothing in the system calls it.
int Record_GetFileName(char *path, size_t size);
// H.264 key frame: copies the SPS and PPS (without start codes) into the destinations of the given
// capacities and stores their sizes. 0, or -1 for bad arguments, a frame that is not a key frame or a unit
// that does not fit. Nothing in the system calls it.
int RECORD_FindSpsPps(const uint8_t *frame, int length, uint8_t *sps, size_t sps_capacity, size_t *sps_size,
                      uint8_t *pps, size_t pps_capacity, size_t *pps_size);
// Index of the first start code whose NAL unit is not an H.264 SPS or PPS; length - 5 when there is none.
int RECORD_SkipSpsPps(const uint8_t *buffer, int length);
