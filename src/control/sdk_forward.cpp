#include "control/sdk_forward.h"

#include "control/camera_state.h"
#include "control/link_entity.h"
#include "core/byte_order.h"
#include "core/log.h"
#include "core/log_window.h"

#include <cstring>
#include <mutex>

enum {
    FORWARD_LOG_PERIOD_MS = 1000,
    SMALL_FRAME_MIN = 10,
    // Every place turns over at most once a stale time, so this many keys are ever kept at once.
    KEPT_MAX = SDK_FORWARD_MAX * (SDK_FORWARD_LATE_MS / SDK_FORWARD_STALE_MS + 1),
};

struct forward {
    uint8_t link;
    uint64_t peer;
    uint8_t cmdid;
    uint16_t seq;
    int64_t sent_ms;
};

struct waiting_forward {
    uint8_t link;
    uint64_t peer;
    int64_t queued_ms;
    uint32_t length;
    uint8_t frame[SDK_FORWARD_FRAME_MAX];
};

// Both oldest first. Any thread: the parse threads forward, the gimbal-link thread answers, the housekeeping
// thread sends what waits and writes the pending counts.
static std::mutex g_lock;
static forward g_kept[KEPT_MAX];
static uint32_t g_kept_count;
static waiting_forward g_queue[SDK_FORWARD_QUEUE_MAX];
static uint32_t g_queue_count;
static log_window g_refused_log = log_window_make(FORWARD_LOG_PERIOD_MS);
static log_window g_stray_log = log_window_make(FORWARD_LOG_PERIOD_MS);
static log_window g_late_log = log_window_make(FORWARD_LOG_PERIOD_MS);

static void log_refused(uint64_t count)
{
    LOG_ERR("forward to the board refused: %llu frames (%u waiting from their source, or all %u waiting, "
            "or waited %u ms for a place)\n",
            static_cast<unsigned long long>(count), unsigned(SDK_FORWARD_QUEUE_PER_SOURCE),
            unsigned(SDK_FORWARD_QUEUE_MAX), unsigned(SDK_FORWARD_QUEUE_WAIT_MS));
}

static void log_stray(uint64_t count)
{
    LOG_ERR("board answer to no forward dropped: %llu frames\n", static_cast<unsigned long long>(count));
}

static void log_late(uint64_t count)
{
    LOG_ERR("board answer after %u ms dropped: %llu frames\n", unsigned(SDK_FORWARD_STALE_MS),
            static_cast<unsigned long long>(count));
}

static void count_refused(int64_t now_ms, uint64_t n)
{
    if (uint64_t count = log_window_count(&g_refused_log, now_ms, n)) log_refused(count);
}

static void remove_kept(uint32_t i)
{
    for (g_kept_count--; i < g_kept_count; i++)
        g_kept[i] = g_kept[i + 1];
}

static void remove_queued(uint32_t i)
{
    for (g_queue_count--; i < g_queue_count; i++)
        g_queue[i] = g_queue[i + 1];
}

static bool holds_place(const forward &f, int64_t now_ms)
{
    return now_ms - f.sent_ms < SDK_FORWARD_STALE_MS;
}

// Forgets the keys whose answer can no longer come, and refuses what waited too long for a place.
static void expire(int64_t now_ms)
{
    while (g_kept_count > 0 && now_ms - g_kept[0].sent_ms >= SDK_FORWARD_LATE_MS)
        remove_kept(0);
    uint64_t refused = 0;
    for (uint32_t i = g_queue_count; i-- > 0;)
        if (now_ms - g_queue[i].queued_ms >= SDK_FORWARD_QUEUE_WAIT_MS) {
            remove_queued(i);
            refused++;
        }
    if (refused) count_refused(now_ms, refused);
}

// Whether a forward from this peer's address may take a place now.
static bool place_free(uint64_t peer, int64_t now_ms)
{
    uint32_t own = 0, all = 0;
    for (uint32_t i = 0; i < g_kept_count; i++) {
        if (!holds_place(g_kept[i], now_ms)) continue;
        all++;
        if (link_peer_address(g_kept[i].peer) == link_peer_address(peer)) own++;
    }
    return own < SDK_FORWARD_PER_SOURCE && all < SDK_FORWARD_MAX;
}

static void keep(uint8_t link, uint64_t peer, const uint8_t *frame, int64_t now_ms)
{
    // Cannot happen with places that turn over once a stale time at most; the oldest key is the one to lose.
    if (g_kept_count == KEPT_MAX) remove_kept(0);
    g_kept[g_kept_count++] = {link, peer, frame[7], get_le16(frame + 5), now_ms};
}

static uint32_t queued_of(uint64_t peer)
{
    uint32_t own = 0;
    for (uint32_t i = 0; i < g_queue_count; i++)
        if (link_peer_address(g_queue[i].peer) == link_peer_address(peer)) own++;
    return own;
}

int sdk_forward_note(uint8_t link, uint64_t peer, const uint8_t *frame, uint32_t length, int64_t now_ms)
{
    std::lock_guard<std::mutex> lock(g_lock);
    expire(now_ms);
    if (length < SMALL_FRAME_MIN || length > SDK_FORWARD_FRAME_MAX) {
        count_refused(now_ms, 1);
        return SDK_FORWARD_REFUSED;
    }
    // Behind what its source has waiting, so that a source's forwards reach the board in the order it sent
    // them.
    const uint32_t own = queued_of(peer);
    if (own == 0 && place_free(peer, now_ms)) {
        keep(link, peer, frame, now_ms);
        return SDK_FORWARD_SEND;
    }
    if (own >= SDK_FORWARD_QUEUE_PER_SOURCE || g_queue_count >= SDK_FORWARD_QUEUE_MAX) {
        count_refused(now_ms, 1);
        return SDK_FORWARD_REFUSED;
    }
    waiting_forward &w = g_queue[g_queue_count++];
    w.link = link;
    w.peer = peer;
    w.queued_ms = now_ms;
    w.length = length;
    memcpy(w.frame, frame, length);
    return SDK_FORWARD_QUEUED;
}

int sdk_forward_next(int64_t now_ms, uint8_t *frame, uint32_t *length, uint8_t *link, uint64_t *peer)
{
    std::lock_guard<std::mutex> lock(g_lock);
    expire(now_ms);
    // The first one met of each source is that source's oldest.
    for (uint32_t i = 0; i < g_queue_count; i++) {
        const waiting_forward &w = g_queue[i];
        if (!place_free(w.peer, now_ms)) continue;
        keep(w.link, w.peer, w.frame, now_ms);
        memcpy(frame, w.frame, w.length);
        *length = w.length;
        *link = w.link;
        *peer = w.peer;
        remove_queued(i);
        return 1;
    }
    return 0;
}

void sdk_forward_cancel(uint8_t link, uint64_t peer, const uint8_t *frame)
{
    std::lock_guard<std::mutex> lock(g_lock);
    for (uint32_t i = g_kept_count; i-- > 0;)
        if (g_kept[i].link == link && g_kept[i].peer == peer && g_kept[i].cmdid == frame[7] &&
            g_kept[i].seq == get_le16(frame + 5)) {
            remove_kept(i);
            return;
        }
}

int sdk_forward_answer(const uint8_t *answer, uint32_t length, int64_t now_ms, uint8_t *link, uint64_t *peer)
{
    std::lock_guard<std::mutex> lock(g_lock);
    expire(now_ms);
    const bool whole = length >= SMALL_FRAME_MIN && answer[0] == 0x55 && answer[1] == 0x66 &&
                       uint32_t(get_le16(answer + 3)) + SMALL_FRAME_MIN == length;
    // The oldest forward of the key is the one answered: when it is stale, the answer came too late for it,
    // and the newer forwards of the key still wait for theirs.
    for (uint32_t i = 0; whole && i < g_kept_count; i++) {
        if (g_kept[i].cmdid != answer[7] || g_kept[i].seq != get_le16(answer + 5)) continue;
        const bool in_time = holds_place(g_kept[i], now_ms);
        *link = g_kept[i].link;
        *peer = g_kept[i].peer;
        remove_kept(i);
        if (in_time) return 0;
        if (uint64_t count = log_window_count(&g_late_log, now_ms, 1)) log_late(count);
        return -1;
    }
    if (uint64_t count = log_window_count(&g_stray_log, now_ms, 1)) log_stray(count);
    return -1;
}

uint32_t sdk_forward_count(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_kept_count;
}

uint32_t sdk_forward_queued(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_queue_count;
}

void sdk_forward_reset(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_kept_count = 0;
    g_queue_count = 0;
    g_refused_log = log_window_make(FORWARD_LOG_PERIOD_MS);
    g_stray_log = log_window_make(FORWARD_LOG_PERIOD_MS);
    g_late_log = log_window_make(FORWARD_LOG_PERIOD_MS);
}

void sdk_forward_log_ontick(void)
{
    const int64_t now_ms = int64_t(link_get_ms());
    std::lock_guard<std::mutex> lock(g_lock);
    expire(now_ms);
    if (uint64_t count = log_window_due(&g_refused_log, now_ms)) log_refused(count);
    if (uint64_t count = log_window_due(&g_stray_log, now_ms)) log_stray(count);
    if (uint64_t count = log_window_due(&g_late_log, now_ms)) log_late(count);
}
