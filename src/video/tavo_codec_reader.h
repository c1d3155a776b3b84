// Encoded-frame readers of the video pipeline: the main-stream reader thread on VENC channel 1, the
// recording frame fetch on VENC channel 0, the frame caches, the frame getters of the RTSP module and the
// IDR request.
//
// The readers do not know their consumers: the live stream's consumers register a sink that gets every
// pack of every frame in order (CODEC_SetMainStreamSink) and the queue that CODEC_GetMainStreamFrame reads
// (CODEC_SetMainStreamSource); the recorder registers the writer that takes each recording frame
// (CODEC_SetRecordWriter).
#pragma once

#include "chip/mi_venc.h"

#include <cstdint>
#include <mutex>
#include <pthread.h>

// One pack of an encoded frame as the readers hand it on: the payload (the pack's data + offset, length -
// offset bytes), its place in the frame and the frame's sequence number and time stamp.
struct CODEC_StreamPack {
    const uint8_t *data;
    uint32_t length;
    uint32_t seq;
    uint32_t index;
    uint32_t count;
    uint64_t pts;
};

// Called on the reader thread for every pack of the main stream that carries data, in order.
typedef void (*CODEC_StreamSink)(const CODEC_StreamPack *pack);
// Takes one whole recording frame (its packs that carry data, in order). Negative when the frame could not
// be stored (full card, I/O error, a stream that needs a new file): the fetch hands that on.
typedef int (*CODEC_RecordWriter)(const CODEC_StreamPack *packs, uint32_t count);
// Copies the oldest queued entry into dest (room for the capacity given at registration) and drops it; its
// length, 0 when the queue is empty.
typedef uint32_t (*CODEC_StreamSource)(uint8_t *dest);

// Null disconnects. Safe to call while the readers run.
void CODEC_SetMainStreamSink(CODEC_StreamSink sink);
void CODEC_SetRecordWriter(CODEC_RecordWriter writer);
void CODEC_SetMainStreamSource(CODEC_StreamSource take, uint32_t capacity);

// The frame cache of a reader thread.
struct CODEC_FREAM_Cache_s {
    pthread_t thread;
    std::mutex lock;
    uint32_t frame_count; // streams read
    uint8_t *buffer;
    uint32_t size;
    uint32_t length; // bytes of the last stream
    uint32_t reserved;
    uint64_t pts; // of the last stream's first pack
};

// The frame request of the getters.
struct ST_VIDEO_FRAME {
    uint8_t *buffer;
    uint32_t size;
    uint32_t length;   // out
    uint32_t sequence; // frame count of the last frame copied
    uint32_t reserved[2];
    uint64_t pts; // out
};

// Sets up the main cache and starts the main-stream reader (once; -1 when it runs already). The reader
// runs while the codec-running flag is set and waits out errors (a row rebuild) with a short pause.
int CODEC_CreateMainThread(void);
// Joins the reader (after the codec-running flag was cleared), frees the caches and the IDR handle.
void CODEC_ReaderUninit(void);

// Waits up to 1 s for a stream of the channel and hands each of its packs to the main-stream sink. The
// stream's bytes cut to the cache's size, 0 when nothing was read, or a negative error word when the
// channel cannot be reached (it is being rebuilt, or was never built).
MI_S32 ST_GetDataDirect(MI_VENC_CHN chn, CODEC_FREAM_Cache_s *cache);
// ST_GetDataDirect that copies the packs one after another into the request's buffer while they fit, in
// place of the sink: stores the first pack's time stamp and the copied length, raises the sequence by one.
// The copied length, 0 when nothing was read, or the negative error word.
MI_S32 ST_GetDataDirect_SY(MI_VENC_CHN chn, ST_VIDEO_FRAME *frame);
// A reader loop on the sub cache (never started): reads VENC channel 1 while the codec runs; ends on a
// read error.
void *CODEC_SubThread(void *);
// Waits up to 10 ms for a stream of the channel and hands it whole to the record writer. The stream's
// bytes cut to size, 0 when nothing was read, or the writer's negative result. The buffer is not used.
MI_S32 ST_GetDataRecord(MI_VENC_CHN chn, uint8_t *buffer, uint32_t size);
// ST_GetDataRecord on VENC channel 0 with the request's buffer and size.
MI_S32 CODEC_GetRecordFrame(ST_VIDEO_FRAME *frame);

// The oldest entry of the main-stream source, at most the request's size (a longer one is cut, logged);
// stores and answers the length, 0 when the queue is empty or no source is registered.
int CODEC_GetMainStreamFrame(ST_VIDEO_FRAME *frame);
// The sub cache's last frame when it is newer than the request's sequence; nothing feeds it in this
// system, so it answers 0.
int CODEC_GetSubStreamFrame(ST_VIDEO_FRAME *frame);

// Asks the row's encoder for an IDR frame. 0 (also when the encoder refused, which is logged), -1 for a
// row outside 0 to 2, -2 when no memory is left for the kept handle.
int CODEC_RequestIdr(int row);
// Prints the closing of the kept IDR handle and releases it; 0.
int CODEC_CloseStream(void);
