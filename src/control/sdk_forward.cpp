#include "control/sdk_forward.h"

#include "control/camera_state.h"
#include "control/link_entity.h"
#include "core/byte_order.h"
#include "core/log.h"
#include "core/log_window.h"

#include <mutex>

enum { FORWARD_LOG_PERIOD_MS = 1000, SMALL_FRAME_MIN = 10 };

struct forward {
    uint8_t link;
    uint64_t peer;
    uint8_t cmdid;
    uint16_t seq;
    int64_t sent_ms;
};

// Oldest first. Any thread: the parse threads forward, the gimbal-link thread answers, the housekeeping
// thread writes the pending counts.
static std::mutex g_lock;
static forward g_table[SDK_FORWARD_MAX];
static uint32_t g_count;
static log_window g_refused_log = log_window_make(FORWARD_LOG_PERIOD_MS);
static log_window g_stray_log = log_window_make(FORWARD_LOG_PERIOD_MS);

static void log_refused(uint64_t count)
{
    LOG_ERR("forward to the board refused: %llu frames (%u in flight from their source, or all %u places "
            "held)\n",
            static_cast<unsigned long long>(count), unsigned(SDK_FORWARD_PER_SOURCE),
            unsigned(SDK_FORWARD_MAX));
}

static void log_stray(uint64_t count)
{
    LOG_ERR("board answer to no forward dropped: %llu frames\n", static_cast<unsigned long long>(count));
}

static void remove_at(uint32_t i)
{
    for (g_count--; i < g_count; i++)
        g_table[i] = g_table[i + 1];
}

static bool same_source(const forward &f, uint8_t link, uint64_t peer)
{
    return f.link == link && link_peer_source(f.peer) == link_peer_source(peer);
}

// Makes a place for a forward of this source: frees the oldest stale one of the source when the source holds
// its share, and the oldest stale one of all when every place is held. False when a place cannot be had.
static bool make_place(uint8_t link, uint64_t peer, int64_t now_ms)
{
    uint32_t held = 0, oldest_own = g_count;
    for (uint32_t i = 0; i < g_count; i++)
        if (same_source(g_table[i], link, peer) && held++ == 0) oldest_own = i;
    if (held >= SDK_FORWARD_PER_SOURCE) {
        if (now_ms - g_table[oldest_own].sent_ms < SDK_FORWARD_STALE_MS) return false;
        remove_at(oldest_own);
        return true;
    }
    if (g_count < SDK_FORWARD_MAX) return true;
    if (now_ms - g_table[0].sent_ms < SDK_FORWARD_STALE_MS) return false;
    remove_at(0);
    return true;
}

int sdk_forward_note(uint8_t link, uint64_t peer, const uint8_t *frame, uint32_t length, int64_t now_ms)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (length < SMALL_FRAME_MIN || !make_place(link, peer, now_ms)) {
        if (uint64_t count = log_window_count(&g_refused_log, now_ms, 1)) log_refused(count);
        return -1;
    }
    g_table[g_count++] = {link, peer, frame[7], get_le16(frame + 5), now_ms};
    return 0;
}

void sdk_forward_cancel(uint8_t link, uint64_t peer)
{
    std::lock_guard<std::mutex> lock(g_lock);
    for (uint32_t i = g_count; i-- > 0;)
        if (g_table[i].link == link && g_table[i].peer == peer) {
            remove_at(i);
            return;
        }
}

int sdk_forward_answer(const uint8_t *answer, uint32_t length, int64_t now_ms, uint8_t *link, uint64_t *peer)
{
    std::lock_guard<std::mutex> lock(g_lock);
    const bool whole = length >= SMALL_FRAME_MIN && answer[0] == 0x55 && answer[1] == 0x66 &&
                       uint32_t(get_le16(answer + 3)) + SMALL_FRAME_MIN == length;
    for (uint32_t i = 0; whole && i < g_count; i++)
        if (g_table[i].cmdid == answer[7] && g_table[i].seq == get_le16(answer + 5)) {
            *link = g_table[i].link;
            *peer = g_table[i].peer;
            remove_at(i);
            return 0;
        }
    if (uint64_t count = log_window_count(&g_stray_log, now_ms, 1)) log_stray(count);
    return -1;
}

uint32_t sdk_forward_count(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_count;
}

void sdk_forward_reset(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_count = 0;
    g_refused_log = log_window_make(FORWARD_LOG_PERIOD_MS);
    g_stray_log = log_window_make(FORWARD_LOG_PERIOD_MS);
}

void sdk_forward_log_ontick(void)
{
    const int64_t now_ms = int64_t(link_get_ms());
    std::lock_guard<std::mutex> lock(g_lock);
    if (uint64_t count = log_window_due(&g_refused_log, now_ms)) log_refused(count);
    if (uint64_t count = log_window_due(&g_stray_log, now_ms)) log_stray(count);
}
