#include "control/camera_state.h"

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
    return (uint32_t)((tv_sec % 2100000) * 1000 + tv_usec / 1000);
}

void system_tick_refresh(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    g_system_tick.tv_sec.store(tv.tv_sec, std::memory_order_relaxed);
    g_system_tick.tv_usec.store(tv.tv_usec, std::memory_order_relaxed);
    g_system_tick.ms.store(system_tick_ms(tv.tv_sec, tv.tv_usec), std::memory_order_relaxed);
}
