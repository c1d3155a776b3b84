/*
 * Two fixed-slot frame queues, main and RTSP, are carved out of static byte stores. Each queue's
 * ring holds slot indices only. stream_queue_init must run before any entry is stored; until then
 * every write and read returns 0. Writers copy a whole entry into the slot at the write index
 * under the queue's mutex, and they empty a full queue first. Readers copy the slot at the read
 * index out under the same mutex. The reader's wake signal is raised only after the lock is
 * released. main_stream_queue_init also plugs the codec's main-stream sink and frame source into
 * these queues, and the split writers cut long buffers into slot-size entries.
 */
#include "control/stream_queue.h"

#include "control/camera_state.h"
#include "control/sdk_stream.h"
#include "control/video_link_info.h"
#include "core/log.h"
#include "video/tavo_codec_reader.h"

#include <cstring>

// One contiguous store per queue, divided into equal slots by queue_setup: 32 × 204800 = 6,553,600
// bytes for the main queue and 16 × 358400 = 5,734,400 bytes for the RTSP one.
static uint8_t g_main_store[MAIN_STREAM_QUEUE_SLOTS * MAIN_STREAM_BUF_LEN];
static uint8_t g_rtsp_store[RTSP_MAIN_STREAM_QUEUE_SLOTS * RTSP_MAIN_STREAM_BUF_LEN];
static stream_queue_slot g_main_slots[MAIN_STREAM_QUEUE_SLOTS];
static stream_queue_slot g_rtsp_slots[RTSP_MAIN_STREAM_QUEUE_SLOTS];
// These are zero-initialised statics, so slots stays null until queue_setup runs, and queue_put
// and queue_get test for that.
static stream_queue g_main_queue;
static stream_queue g_rtsp_queue;

void stream_queue_clear(stream_queue *q)
{
    RingBuffer_Clear(&q->ring);
}

uint32_t stream_queue_used(const stream_queue *q)
{
    return RingBuffer_DataLen(&q->ring);
}

uint32_t stream_queue_free(const stream_queue *q)
{
    return RingBuffer_FreeLen(&q->ring);
}

int stream_queue_is_empty(const stream_queue *q)
{
    return stream_queue_used(q) == 0;
}

int stream_queue_is_full(const stream_queue *q)
{
    return stream_queue_free(q) == 0;
}

void stream_queue_advance_read(stream_queue *q)
{
    RingBuffer_AdvanceRead(&q->ring);
}

void stream_queue_advance_write(stream_queue *q)
{
    RingBuffer_AdvanceWrite(&q->ring);
}

uint32_t stream_queue_write_index(const stream_queue *q)
{
    // queue_put uses this value directly as a subscript into the slot array.
    return q->ring.write.load(std::memory_order_acquire);
}

uint32_t stream_queue_read_index(const stream_queue *q)
{
    return q->ring.read.load(std::memory_order_acquire);
}

static void queue_setup(stream_queue *q, stream_queue_slot *slots, uint8_t *store, uint32_t count,
                        uint32_t slot_len)
{
    // Taken so that a setup never interleaves with a write or read already running on the same
    // queue.
    std::lock_guard<std::mutex> lock(q->lock);
    // Index ring only: RingBuffer_Init wants byte storage, which these rings do not have.
    q->ring.buffer = nullptr;
    // The capacity counts slots, so used and free lengths on these rings are counts of entries,
    // not bytes.
    q->ring.capacity = count;
    RingBuffer_Clear(&q->ring);
    q->slots = slots;
    for (uint32_t i = 0; i < count; i++)
        slots[i] = {store + size_t(i) * slot_len, slot_len, 0};
}

void stream_queue_init(void)
{
    queue_setup(&g_main_queue, g_main_slots, g_main_store, MAIN_STREAM_QUEUE_SLOTS, MAIN_STREAM_BUF_LEN);
    queue_setup(&g_rtsp_queue, g_rtsp_slots, g_rtsp_store, RTSP_MAIN_STREAM_QUEUE_SLOTS,
                RTSP_MAIN_STREAM_BUF_LEN);
}

static void deliver_pack(const CODEC_StreamPack *pack)
{
    main_stream_deliver_pack(pack->data, pack->length);
}

// The RTSP module's frame getter reads through here: each frame it takes is counted.
static uint32_t take_rtsp_frame(uint8_t *dest)
{
    uint32_t n = rtsp_read_main_stream_queue(dest);
    // Only a frame actually taken is counted, with its byte length.
    if (n > 0) video_link_info_count(VIDEO_LINK_RTSP, n);
    return n;
}

void main_stream_queue_init(void)
{
    stream_queue_init();
    CODEC_SetMainStreamSink(deliver_pack);
    // The source is told the slot size so that the buffer it reads into can hold any RTSP entry.
    CODEC_SetMainStreamSource(take_rtsp_frame, RTSP_MAIN_STREAM_BUF_LEN);
}

// Clear if full, copy, advance: the caller holds the queue's lock and has checked the length.
static uint32_t queue_put(stream_queue *q, const uint8_t *data, uint32_t length)
{
    if (!q->slots) return 0; // before stream_queue_init
    // The caller has already bounded length by the slot size, so the copy fits the slot's buffer.
    stream_queue_slot *slot = &q->slots[stream_queue_write_index(q)];
    memcpy(slot->buffer, data, length);
    slot->length = length;
    stream_queue_advance_write(q);
    return length;
}

static uint32_t queue_get(stream_queue *q, uint8_t *dest)
{
    std::lock_guard<std::mutex> lock(q->lock);
    // An empty queue and an uninitialised one both return 0, so the reader cannot tell them apart.
    if (!q->slots || stream_queue_is_empty(q)) return 0;
    const stream_queue_slot *slot = &q->slots[stream_queue_read_index(q)];
    uint32_t length = slot->length;
    // dest needs room for a whole slot, because an entry may fill one.
    memcpy(dest, slot->buffer, length);
    stream_queue_advance_read(q);
    return length;
}

void main_stream_queue_set_reader_wake(wake_signal *wake)
{
    g_main_queue.reader_wake.store(wake);
}

void rtsp_main_stream_queue_set_reader_wake(wake_signal *wake)
{
    g_rtsp_queue.reader_wake.store(wake);
}

// Outside the queue's lock: the reader may take the entry at once.
static void wake_reader(stream_queue *q)
{
    if (wake_signal *wake = q->reader_wake.load()) wake_signal_raise(wake);
}

uint32_t write_main_stream_queue(const uint8_t *data, uint32_t length)
{
    if (length > MAIN_STREAM_BUF_LEN) {
        LOG_ERR("len:%u,MAIN_STREAM_BUF_LEN:%u\n", length, uint32_t(MAIN_STREAM_BUF_LEN));
        return 0;
    }
    uint32_t n;
    {
        std::lock_guard<std::mutex> lock(g_main_queue.lock);
        // Dropping every queued entry keeps the writer from blocking. The log lines are written
        // only while an SDK client is connected, and they also show the RTSP queue's fill.
        if (stream_queue_is_full(&g_main_queue)) {
            if (get_camera_sdk_state()->client_connected.load(std::memory_order_relaxed)) {
                uint32_t client = get_camera_sdk_state()->client_connected.load(std::memory_order_relaxed);
                uint32_t rtsp_used = rtsp_main_stream_queue_used();
                LOG_ERR("main_stream_queue full,client sta:%u,%u\n", client, rtsp_used);
                LOG_APP("main_stream_queue full,client sta:%u,%u\n", client, rtsp_used);
            }
            stream_queue_clear(&g_main_queue);
        }
        n = queue_put(&g_main_queue, data, length);
    }
    // The reader is raised only when something was stored, and only after the lock is released.
    if (n > 0) wake_reader(&g_main_queue);
    return n;
}

uint32_t rtsp_write_main_stream_queue(const uint8_t *data, uint32_t length)
{
    if (length > RTSP_MAIN_STREAM_BUF_LEN) {
        LOG_ERR("len:%u,RTSP_MAIN_STREAM_BUF_LEN:%u\n", length, uint32_t(RTSP_MAIN_STREAM_BUF_LEN));
        LOG_APP("len:%u,RTSP_MAIN_STREAM_BUF_LEN:%u\n", length, uint32_t(RTSP_MAIN_STREAM_BUF_LEN));
        return 0;
    }
    uint32_t n;
    {
        std::lock_guard<std::mutex> lock(g_rtsp_queue.lock);
        // The RTSP queue is emptied with no log line when it is full.
        if (stream_queue_is_full(&g_rtsp_queue)) stream_queue_clear(&g_rtsp_queue);
        n = queue_put(&g_rtsp_queue, data, length);
    }
    if (n > 0) wake_reader(&g_rtsp_queue);
    return n;
}

uint32_t read_main_stream_queue(uint8_t *dest)
{
    return queue_get(&g_main_queue, dest);
}

uint32_t rtsp_read_main_stream_queue(uint8_t *dest)
{
    return queue_get(&g_rtsp_queue, dest);
}

void rtsp_clear_main_stream_queue(void)
{
    std::lock_guard<std::mutex> lock(g_rtsp_queue.lock);
    // Taken so that the clear cannot land between a reader's slot lookup and its copy.
    stream_queue_clear(&g_rtsp_queue);
}

uint32_t main_stream_queue_used(void)
{
    // Read without the lock, so the count may already be out of date when the caller sees it.
    return stream_queue_used(&g_main_queue);
}

uint32_t main_stream_queue_free(void)
{
    return stream_queue_free(&g_main_queue);
}

uint32_t rtsp_main_stream_queue_used(void)
{
    return stream_queue_used(&g_rtsp_queue);
}

static void write_split(uint32_t (*write)(const uint8_t *, uint32_t), uint32_t slot_len, const uint8_t *data,
                        uint32_t length)
{
    // The count wraps at 256. For example, a length of 500000 gives whole = 2 (two 204800-byte
    // writes) and a rest of 90400. A length of 256 × 204800 + 5 gives whole = 0, so the entire
    // buffer goes to a single write.
    uint8_t whole = uint8_t(length / slot_len);
    uint32_t i = 0;
    for (; i < whole; i++)
        write(data + size_t(i) * slot_len, slot_len);
    uint32_t done = i * slot_len;
    // A rest longer than a slot (more than 255 whole pieces) is refused by the write with its log line.
    if (length > done) write(data + done, length - done);
}

void write_main_stream_queue_split(const uint8_t *data, uint32_t length)
{
    write_split(write_main_stream_queue, MAIN_STREAM_BUF_LEN, data, length);
}

void rtsp_write_main_stream_queue_split(const uint8_t *data, uint32_t length)
{
    write_split(rtsp_write_main_stream_queue, RTSP_MAIN_STREAM_BUF_LEN, data, length);
}
