// Process-wide records that the control side's threads share, each reached through its getter, and the
// activity times of the small-protocol links.
//
// Single fields are atomic; state that spans several fields (a pending gimbal command with its data, ...)
// is changed under the control mutex by its users.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <sys/time.h>

struct camera_state_t {
    std::atomic<uint8_t> af_pending{0};
    uint8_t af_data[5] = {}; // autofocus byte, touch_x, touch_y (little-endian, as received)
    std::atomic<uint8_t> zoom_pending{0};
    std::atomic<int8_t> zoom_data{0};
    std::atomic<uint8_t> focus_pending{0};
    std::atomic<uint8_t> focus_data{0};
    std::atomic<uint8_t> turn_pending{0};
    std::atomic<int8_t> turn_yaw{0};
    std::atomic<int8_t> turn_pitch{0};
    std::atomic<uint8_t> center_pending{0};
    std::atomic<uint8_t> center_data{0};
    std::atomic<uint8_t> camera_mode_pending{0};
    std::atomic<uint8_t> camera_mode_data{0};
    std::atomic<uint32_t> last_prot_type{0};
    std::atomic<uint8_t> last_sdk_link{0};
    std::atomic<uint8_t> zoom_level{0};
    std::atomic<uint8_t> prev_zoom_level{0};
    std::atomic<uint8_t> zoom_cmd_seen{0};
    std::atomic<uint8_t> digital_ratio{0};
    std::atomic<uint16_t> zoom_ratio{0};
    std::atomic<uint8_t> notify_pending{0};
    std::atomic<uint32_t> notify_code{0};
    std::atomic<uint8_t> camera_mode{0};
    std::atomic<uint32_t> gimbal_fw_version{0};
    std::atomic<uint32_t> zoom_fw_version{0};
    std::atomic<uint8_t> app_log{0xFF};
    std::atomic<uint8_t> answer_count{0};
    std::atomic<uint8_t> answers_complete{0};
    std::atomic<uint8_t> sdk_info_request{
        0}; // 1 while an SDK client waits for the block (control/answer_wait.h)
    std::atomic<uint8_t> gimbal_info_request{0};
    std::atomic<uint8_t> motion_mode{0xFF};
    std::atomic<uint8_t> motion_mode_query{0};
    std::atomic<uint8_t> mounting_dir{0xFF};
    std::atomic<uint8_t> af_point_pending{0};
    std::atomic<uint16_t> touch_x{0};
    std::atomic<uint16_t> touch_y{0};
    std::atomic<uint32_t> query_answer{0};
    std::atomic<uint32_t> query_state{0};
    std::atomic<uint64_t> link_active_ms[3] = {};
    std::atomic<uint8_t> abs_zoom_target{0};
    std::atomic<uint8_t> abs_zoom_answer_link{0};
    std::atomic<uint64_t> abs_zoom_answer_peer{0};
    std::atomic<uint8_t> abs_zoom_reached{1};
    std::atomic<uint8_t> isp_return_armed{1};
    std::atomic<uint8_t> hybrid_arm{1};
    std::atomic<uint8_t> hybrid_step{1};
    std::atomic<uint16_t> last_zoom_ratio{0xFFFF};
};

struct camera_sdk_state_t {
    std::atomic<uint8_t> sdk_stream_on{0};
    std::atomic<uint8_t> ack_next_frame{0};
    std::atomic<uint8_t> client_connected{0}; // in step with the camera-SDK server's connected word
    // Monotonic seconds: setting the camera's clock neither drops nor keeps the client.
    std::atomic<int64_t> last_rx_second{0}; // the client's accept or last record-status command 0x80
    std::atomic<int64_t> now{0};            // the camera-SDK parse thread's current time
    std::atomic<uint8_t> cur_sd_insert_status{0};
    std::atomic<uint8_t> auto_start_record{0};
    std::atomic<uint8_t> ai_stream_udp{0};
    std::atomic<uint8_t> ai_stream_tcp{0};
    std::atomic<uint8_t> ai_stream_uart{0};
    std::atomic<uint8_t> ai_mode{0};
};

struct custom_misc_func_state_t {
    std::atomic<uint32_t> misc_run{0};
    std::atomic<uint32_t> photo_run{0};
    std::atomic<uint32_t> mavlink_rx_run{0};
    std::atomic<uint32_t> mavlink_tx_run{0};
    pthread_t misc_thread{};
    pthread_t format_thread{};
    pthread_t photo_thread{};
    // The MAVLink threads' handles: a thread handle does not fit a 32-bit run word, whose value must stay
    // non-zero while its thread runs.
    pthread_t mavlink_rx_thread{};
    pthread_t mavlink_tx_thread{};
    std::atomic<uint64_t> seconds{0}; // 1 s ticks of the housekeeping thread
};

struct system_tick_t {
    std::atomic<int64_t> tv_sec{0};
    std::atomic<int64_t> tv_usec{0};
    std::atomic<uint32_t> ms{0}; // (tv_sec mod 2100000) * 1000 + tv_usec / 1000; compare by signed difference
};

camera_state_t *get_camera_state(void);
camera_sdk_state_t *get_camera_sdk_state(void);
custom_misc_func_state_t *get_custom_misc_func_state(void);
system_tick_t *get_system_tick(void);
std::atomic<uint8_t> *get_ai_mode(void);

// Refreshes system_tick from the camera's clock (the housekeeping thread, every 2 ms).
void system_tick_refresh(void);
// The ms value system_tick holds for a given time of day.
uint32_t system_tick_ms(int64_t tv_sec, int64_t tv_usec);
// now - then for two ms values of system_tick, as a signed difference that stays right across the wrap of
// ms to 0 every 2100000 seconds (differences up to about 12 days either way).
int32_t system_tick_diff(uint32_t now, uint32_t then);

// Activity of the small-protocol links 0 (UART SDK), 1 (UDP), 2 (TCP).
enum { LINK_ACTIVE_COUNT = 3 };
// Milliseconds on a monotonic clock: setting the camera's clock neither drops nor revives a link.
uint64_t link_get_ms(void);
// Stamps link index 0..2 as active now (any other index changes nothing).
void link_set_active_time(int index);
// The first link, in the order 0, 1, 2, stamped within the last window_ms milliseconds; -1 when none.
// A link never stamped or stamped in the future counts as inactive.
int link_find_active(uint16_t window_ms);
