/*
 * Keeps the one process-wide instance of each shared state record behind its getter, so every
 * caller works on the same fields. It turns the time of day into a millisecond tick that wraps
 * every 2100000 seconds, and it stamps and searches link activity times on a monotonic clock.
 */
#include "control/camera_state.h"

#include "clock.h"

#include <ctime>

static camera_state_t g_camera_state;
static camera_sdk_state_t g_camera_sdk_state;
static custom_misc_func_state_t g_misc_state;
static system_tick_t g_system_tick;

camera_state_t *get_camera_state(void) { return &g_camera_state; }
camera_sdk_state_t *get_camera_sdk_state(void) { return &g_camera_sdk_state; }
custom_misc_func_state_t *get_custom_misc_func_state(void) { return &g_misc_state; }
system_tick_t *get_system_tick(void) { return &g_system_tick; }
std::atomic<uint8_t> *get_ai_mode(void) { return &g_camera_sdk_state.ai_mode; }

uint32_t system_tick_ms(int64_t tv_sec, int64_t tv_usec)
{
    // 2100000 s is 2.1e9 ms, which fits in 32 bits. For example, tv_sec 2100005 with tv_usec
    // 250000 gives 5 * 1000 + 250 = 5250.
    return (uint32_t)((tv_sec % 2100000) * 1000 + tv_usec / 1000);
}

int32_t system_tick_diff(uint32_t now, uint32_t then)
{
    const int64_t period = 2100000000; // ms of 2100000 seconds
    // Example across the wrap: now 1000 and then 2099999000 give d = -2099998000, which is below
    // -period / 2, so d becomes 2000.
    int64_t d = ((int64_t)now - (int64_t)then) % period;
    if (d >= period / 2)
        d -= period;
    else if (d < -period / 2)
        d += period;
    return (int32_t)d;
}

void system_tick_refresh(void)
{
    struct timeval tv = {};
    clock_gettimeofday(&tv);
    g_system_tick.tv_sec.store(tv.tv_sec, std::memory_order_relaxed);
    g_system_tick.tv_usec.store(tv.tv_usec, std::memory_order_relaxed);
    g_system_tick.ms.store(system_tick_ms(tv.tv_sec, tv.tv_usec), std::memory_order_relaxed);
}

uint64_t link_get_ms(void)
{
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)((int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

void link_set_active_time(int index)
{
    if (index >= 0 && index < LINK_ACTIVE_COUNT)
        g_camera_state.link_active_ms[index].store(link_get_ms(), std::memory_order_relaxed);
}

int link_find_active(uint16_t window_ms)
{
    uint64_t now = link_get_ms();
    // The scan runs in index order, so the lowest active index wins; a stamp of 0 is a link never
    // stamped.
    for (int i = 0; i < LINK_ACTIVE_COUNT; i++) {
        uint64_t stamp = g_camera_state.link_active_ms[i].load(std::memory_order_relaxed);
        // Unsigned: a stamp in the future gives a huge elapsed time.
        if (stamp != 0 && now - stamp <= window_ms)
            return i;
    }
    return -1;
}
