// Fixed-slot frame queues that carry the live main stream from the main-stream reader to its consumers:
// main_stream_queue (ready long-protocol frames of command 0x90 for the camera-SDK send thread) and
// rtsp_main_stream_queue (encoder packs for the RTSP module).
//
// A stream_queue is a RingBuffer used for slot indices only (no byte storage) over an array of slots; one
// slot always stays empty, so a queue of n slots holds at most n - 1 entries. A writer that finds the
// queue full empties it whole before it stores its entry, so it never blocks and the reader then sees
// only the newest entry. Each queue has one mutex around a whole write (clear if full, copy, advance) and
// a whole read (copy, advance), so a clear never lands under a reader's copy. An entry larger than a
// slot is refused with a log line, never cut.
#pragma once

#include "core/ring_buffer.h"
#include "core/wake_signal.h"

#include <atomic>
#include <cstdint>
#include <mutex>

enum {
    MAIN_STREAM_QUEUE_SLOTS = 32,
    MAIN_STREAM_BUF_LEN = 204800,
    RTSP_MAIN_STREAM_QUEUE_SLOTS = 16,
    RTSP_MAIN_STREAM_BUF_LEN = 358400,
};

struct stream_queue_slot {
    uint8_t *buffer;
    uint32_t capacity;
    uint32_t length;
};

struct stream_queue {
    RingBuffer ring; // slot indices: capacity is the slot count, no byte buffer
    stream_queue_slot *slots;
    std::mutex lock;
    std::atomic<wake_signal *> reader_wake{nullptr}; // raised after each stored entry, when set
};

// Index arithmetic on a queue's descriptor; callers that race with the other side hold the queue's lock.
void stream_queue_clear(stream_queue *q);
uint32_t stream_queue_used(const stream_queue *q);
uint32_t stream_queue_free(const stream_queue *q);
int stream_queue_is_empty(const stream_queue *q);
int stream_queue_is_full(const stream_queue *q);
void stream_queue_advance_read(stream_queue *q);
void stream_queue_advance_write(stream_queue *q);
uint32_t stream_queue_write_index(const stream_queue *q);
uint32_t stream_queue_read_index(const stream_queue *q);

// Sets up both queues over their static stores, empty.
void stream_queue_init(void);
// The start-up's entry: stream_queue_init, then the main-stream reader's packs go to
// main_stream_deliver_pack (both queues) and CODEC_GetMainStreamFrame reads rtsp_main_stream_queue.
void main_stream_queue_init(void);

// The camera-SDK send thread's signal, raised after each entry stored in main_stream_queue, so it need not
// poll the queue; null for none.
void main_stream_queue_set_reader_wake(wake_signal *wake);
// The same for the RTSP stream's reader and rtsp_main_stream_queue.
void rtsp_main_stream_queue_set_reader_wake(wake_signal *wake);

// Store one entry; the length, or 0 when it is longer than a slot (logged, queue unchanged).
uint32_t write_main_stream_queue(const uint8_t *data, uint32_t length);
uint32_t rtsp_write_main_stream_queue(const uint8_t *data, uint32_t length);
// Copy the oldest entry to dest (room for a whole slot) and drop it; its length, 0 when empty.
uint32_t read_main_stream_queue(uint8_t *dest);
uint32_t rtsp_read_main_stream_queue(uint8_t *dest);
// Empties the RTSP queue (a new RTSP stream starts with the newest packs).
void rtsp_clear_main_stream_queue(void);

uint32_t main_stream_queue_used(void);
uint32_t main_stream_queue_free(void);
uint32_t rtsp_main_stream_queue_used(void);

// Store a long buffer as whole slot-size pieces and then the rest (whole pieces counted in 8 bits).
void write_main_stream_queue_split(const uint8_t *data, uint32_t length);
void rtsp_write_main_stream_queue_split(const uint8_t *data, uint32_t length);
