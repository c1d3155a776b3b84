// The RTSP module: publishes the live main stream (VENC channel 1, H.265 or H.264 as the encoder is set) as
// the one session "main.264" of a media server on the first free port from 8554, without authentication,
// client sessions reclaimed after 65 s of silence.
//
// The session's shared frame source pulls encoder packs through the three callbacks below, which read the
// RTSP main-stream queue through CODEC_GetMainStreamFrame. They run on the source's pump thread (open and
// close on the server's loop thread), so a waiting read never holds up the server. A read waits for the
// queue's writer, which wakes it after each pack (at most 10 ms between looks at the queue).
//
// RTSP_Init registers RTSP_Deinit then RTSP_Init as the encoder's stream restart, so a codec change
// re-creates the server with the matching subsession. Init and Deinit may be called from any thread, one at
// a time; neither touches the process's SIGPIPE disposition (ignored by the start-up).
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/time.h>

// One opened stream. The first four fields are the handle's record; then the part of a queue entry that did
// not fit the caller's buffer, kept for the next read, and the sub-stream frame last read.
struct RtspStreamHandle {
    uint32_t channel; // 0 "main.264...": the RTSP main-stream queue; 1 any other name: the sub-stream cache
    uint32_t codec_type; // encoder type of the stream: 2 H.264, 3 H.265 (logged only)
    char stream_name[200];
    std::atomic<uint8_t> open; // 1 from open until close
    uint8_t *pending;          // a whole entry (RTSP_MAIN_STREAM_BUF_LEN bytes), allocated when first needed
    uint32_t pending_length;
    uint32_t pending_offset; // bytes of it already delivered
    uint32_t sequence;       // of CODEC_GetSubStreamFrame
};

// 0 when the server runs; -1 when the sensor's resolution cannot be read or the server object not made;
// -2 when no port up to 65535 could be bound. A server that runs already is left as it is (0).
int RTSP_Init(void);
// Stops the loop thread, closes every client and stream (every pump joined, its handle closed), frees the
// port and the server; 0, also when nothing was set up.
int RTSP_Deinit(void);
// The port that the running server bound (8554 unless that was taken); 0 when no server runs.
int RTSP_GetPort(void);
// The IPv4 address of the interface whose name begins "eth0" into buf (at least 20 bytes; left as it was
// without such an interface); 0, or -1 when no socket can be made.
int RTSP_GetNetIp(char *buf);

// Callbacks of the frame source (the user data is not used).
// A new handle for the stream name, with an IDR frame asked of the main stream and the queue emptied; null
// when it cannot be allocated.
void *RTSP_OpenStream(const char *stream_name, void *user_data);
// One queue entry (one encoder pack) into buf, or as much of it as fits: the rest comes with the next
// calls before any further entry. 0 when the handle is null, closed, or nothing came within about 100 ms.
int RTSP_ReadStream(void *handle, uint8_t *buf, int size, struct timeval *pts, void *user_data);
// Frees the handle; 0, or -1 with "handle is null".
int RTSP_CloseStream(void *handle, void *user_data);
