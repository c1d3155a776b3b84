/*
 * Keeps one shared block of video counters in five groups. Producer threads add frames to it, and
 * a once-a-second tick rolls each group into last-second figures. The tick also checks the SDK
 * stream queue and the record ring, and writes an app-log line when either backs up.
 */
#include "control/video_link_info.h"

#include "control/server.h"
#include "control/stream_queue.h"
#include "core/log.h"
#include "record/record_write.h"

// The tick's two report limits: more than 15 queued SDK entries, and more than 29 percent of a
// ring counted as 10485760 bytes.
enum { SDK_QUEUE_BACKLOG = 15, RECORD_PERCENT_LIMIT = 29 };
static constexpr double RECORD_RING_BYTES = 10485760.0;

static video_link_info g_info;

void video_data_diag_init(void)
{
    for (video_link_group &g : g_info.group) {
        g.reserved = 0;
        for (std::atomic<uint32_t> *f : {&g.frames_last_second, &g.frame_counter, &g.bytes_last_second,
                                         &g.largest, &g.smallest, &g.last, &g.byte_counter})
            f->store(0);
    }
}

video_link_info *get_video_link_info(void)
{
    return &g_info;
}

// Groups outside 0..4 return before touching anything. The two loops raise largest and lower
// smallest without a lock. A failed compare-exchange reloads seen, and each loop ends once size no
// longer beats it.
void video_link_info_count(uint32_t group, uint32_t size)
{
    if (group >= VIDEO_LINK_GROUPS) return;
    video_link_group &g = g_info.group[group];
    g.last.store(size, std::memory_order_relaxed);
    g.byte_counter.fetch_add(size, std::memory_order_relaxed);
    uint32_t seen = g.largest.load(std::memory_order_relaxed);
    while (size > seen && !g.largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
    seen = g.smallest.load(std::memory_order_relaxed);
    while (size < seen && !g.smallest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
    g.frame_counter.fetch_add(1, std::memory_order_relaxed);
}

static void roll_over(uint32_t group)
{
    video_link_group &g = g_info.group[group];
    g.bytes_last_second.store(g.byte_counter.exchange(0, std::memory_order_relaxed),
                              std::memory_order_relaxed);
    g.frames_last_second.store(g.frame_counter.exchange(0, std::memory_order_relaxed),
                               std::memory_order_relaxed);
}

// Group 0 rolls first because its fresh figures are logged right after. Groups 1 to 3 roll before
// the record check, so group 3's figures are current for that line.
void video_link_info_on_tick(void)
{
    const video_link_group &sdk = g_info.group[VIDEO_LINK_SDK_SEND];
    roll_over(VIDEO_LINK_SDK_SEND);
    uint32_t used = main_stream_queue_used();
    if (used > SDK_QUEUE_BACKLOG)
        LOG_APP("tcp send info:%u,%u,%u,%u,%u\r\n", sdk.bytes_last_second.load(),
                sdk.frames_last_second.load(), used, main_stream_queue_free(),
                Commond_Server_GetState()->conn.client_connected.load());
    for (uint32_t group = 1; group <= VIDEO_LINK_RECORD; group++)
        roll_over(group);
    const video_link_group &rec = g_info.group[VIDEO_LINK_RECORD];
    uint32_t ring_used = record_video_data_used();
    // Example: 3145728 bytes used gives (3145729 / 10485760) * 100, just over 30, cut to 30, which
    // is over the limit and logged.
    uint8_t percent = uint8_t(unsigned((double(ring_used) + 1) / RECORD_RING_BYTES * 100));
    if (percent > RECORD_PERCENT_LIMIT)
        LOG_APP("record info:%u,%u,%u,%u,per:%u\r\n", rec.bytes_last_second.load(),
                rec.frames_last_second.load(), ring_used, record_video_data_free(), unsigned(percent));
    roll_over(VIDEO_LINK_RTSP);
}
