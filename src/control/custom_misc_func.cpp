/*
 * Runs the control side's housekeeping. A misc thread wakes every 2 ms, drains the log and
 * refreshes the tick, and uses period_due to run three fixed tables of module work at 1 s, 3 s and
 * 50 ms; each function takes its own hold of the control mutex, and the queued gimbal commands run
 * after the tables. Beside it, the SD format task and the photo thread sleep on wake signals and
 * poll only while a request waits. custom_camera_sdk_init sets up every shared ring and link
 * before custom_misc_func_init starts the threads. The loops end when the misc_run or photo_run
 * flag of the shared state is cleared.
 */
#include "control/custom_misc_func.h"

#include "control/aa_protocol.h"
#include "control/camera_action.h"
#include "control/camera_state.h"
#include "control/control_lock.h"
#include "control/gimbal_uart.h"
#include "control/link_cmd_table.h"
#include "control/link_hub.h"
#include "control/link_send.h"
#include "control/long_protocol.h"
#include "control/photo_request.h"
#include "control/sdk_clock.h"
#include "control/sdk_forward.h"
#include "control/sdk_stream.h"
#include "control/server.h"
#include "control/small_protocol.h"
#include "control/state_exchange.h"
#include "control/stream_queue.h"
#include "control/tcp_sdk_server.h"
#include "control/udp_server.h"
#include "control/video_link_info.h"
#include "control/zoom_gimbal_action.h"
#include "core/camera_func_info.h"
#include "core/log.h"
#include "core/main_stop.h"
#include "core/module_storage.h"
#include "core/utc_time.h"
#include "core/wake_signal.h"
#include "mavlink/mavlink_app.h"
#include "record/record_write.h"
#include "video/tavo_codec_isp.h"
#include "video/tavo_cus3a.h"

#include <array>
#include <unistd.h>

// MISC_POLL_US is both the pause between housekeeping passes and the format task's poll while a
// request waits. WATCHDOG_TICKS is the number of 1 s ticks the connect watchdog checks for an SD
// card.
enum {
    MISC_POLL_US = 2000,
    PHOTO_POLL_US = 20000,
    PERIOD_1S_MS = 1000,
    PERIOD_3S_MS = 3000,
    PERIOD_50MS_MS = 50,
    FORMAT_REPORT_WINDOW_MS = 15000,
    NOTIFY_NO_SD_ON_CONNECT = 7,
    WATCHDOG_TICKS = 5,
};

// A work item takes no arguments and returns nothing, so each module keeps what it needs in its
// own shared state.
typedef void (*misc_work)(void);

// Counts 1 s passes in the shared state; the relaxed order orders no other memory with the count.
static void misc_seconds_ontick(void)
{
    get_custom_misc_func_state()->seconds.fetch_add(1, std::memory_order_relaxed);
}

// Its result is the SDK's; the load retries by itself.
static void isp_bin_ontick(void)
{
    CODEC_LoadIspBin();
}

// The work of each period, in the order it runs.
static const std::array<misc_work, 16> g_work_1s = {{
    video_link_info_on_tick,
    auto_start_record_ontick,
    misc_seconds_ontick,
    gimbal_config_request,
    isp_bin_ontick,
    switch_sensor_orien_once,
    camera_sdk_relay_b5_ontick,
    camera_sdk_client_watchdog_ontick,
    utc_time_request_ontick,
    gimbal_client_state_notify,
    // The counts of the links' bounded log lines, once their period has ended.
    udp_server_log_ontick,
    link_write_log_ontick,
    small_protocol_log_ontick,
    sdk_forward_log_ontick,
    link_cmd_log_ontick,
    long_protocol_log_ontick,
}};
static const std::array<misc_work, 2> g_work_3s = {{
    record_sd_card_detect,
    gimbal_record_state_notify,
}};
// When several periods are due in one pass, this table runs after the 1 s and 3 s work.
static const std::array<misc_work, 7> g_work_50ms = {{
    update_afwin_index,
    zoom_limit_notify_ontick,
    zoom_ratio_ontick,
    camera_state_notify_ontick,
    gimbal_info_ontick,
    gimbal_query_ontick,
    small_protocol_forward_waiting,
}};

// The mutex is taken and released around each function on its own, so other threads that need it
// can run between two pieces of work instead of waiting for the whole table.
template <size_t N> static void run_work(const std::array<misc_work, N> &work)
{
    for (misc_work fn : work) {
        control_guard control(control_mutex());
        fn();
    }
}

// True when a period has passed since *base; moves the base on by one period, or to now when the work fell
// more than a period behind (missed periods are not caught up).
static bool period_due(uint32_t *base, uint32_t now_ms, uint32_t period)
{
    // The unsigned subtraction keeps the difference right across a wrap: base 0xFFFFFF00 and now
    // 0x00000100 give 0x200, which is 512. A difference at or above 0x80000000 is taken as now
    // lying before the base, and the work waits.
    uint32_t elapsed = now_ms - *base;
    if (elapsed >= 0x80000000u || elapsed < period) return false;
    *base = elapsed >= 2 * period ? now_ms : *base + period;
    return true;
}

int custom_misc_func_pass(misc_schedule *s, uint32_t now_ms)
{
    // The log drain and the tick refresh happen on every 2 ms pass, whether or not any period is
    // due.
    log_drain();
    system_tick_refresh();
    // The periods run on the monotonic clock: a new time of day needs no new bases.
    get_utc_time_changed()->store(0, std::memory_order_relaxed);
    if (!s->started) {
        s->started = 1;
        // Putting every base 3000 ms back makes all three periods due on the first pass. For 1 s
        // and 50 ms, 3000 is at least two periods, so their bases snap to now; the 3 s base also
        // lands on now, as base plus 3000.
        s->base_1s = s->base_3s = s->base_50ms = now_ms - PERIOD_3S_MS;
    }
    int ran = 0;
    if (period_due(&s->base_1s, now_ms, PERIOD_1S_MS)) {
        run_work(g_work_1s);
        ran |= MISC_RAN_1S;
    }
    if (period_due(&s->base_3s, now_ms, PERIOD_3S_MS)) {
        run_work(g_work_3s);
        ran |= MISC_RAN_3S;
    }
    if (period_due(&s->base_50ms, now_ms, PERIOD_50MS_MS)) {
        run_work(g_work_50ms);
        ran |= MISC_RAN_50MS;
    }
    // The queued gimbal commands run on every pass, about every 2 ms, not on a period.
    control_guard control(control_mutex());
    gimbal_pending_cmd_ontick();
    return ran;
}

// Truncated to 32 bits; the wrap after about 49.7 days is harmless because period_due subtracts
// unsigned.
static uint32_t monotonic_ms(void)
{
    return uint32_t(link_get_ms());
}

static void *thread_custom_misc_func(void *)
{
    LOG_INFO("thread_custom_misc_func\n");
    LOG_INFO("thread_log_printf\n");
    // Zeroed, so started is 0 and the first pass runs all the work.
    misc_schedule schedule = {};
    while (get_custom_misc_func_state()->misc_run.load()) {
        custom_misc_func_pass(&schedule, monotonic_ms());
        usleep(MISC_POLL_US);
    }
    return nullptr;
}

// The countdown goes back to 5 on every tick without a client, so each new connection gets its own
// five checks. After five ticks it stays at 0 until the client leaves.
void camera_sdk_client_watchdog_ontick(void)
{
    // Changed under the control mutex only.
    static uint8_t countdown = WATCHDOG_TICKS;
    if (!get_camera_sdk_state()->client_connected.load(std::memory_order_relaxed)) {
        countdown = WATCHDOG_TICKS;
        return;
    }
    if (countdown == 0) return;
    countdown--;
    if (get_camera_sdk_state()->cur_sd_insert_status.load(std::memory_order_relaxed) != 1) {
        camera_state_t *cs = get_camera_state();
        cs->notify_code.store(NOTIFY_NO_SD_ON_CONNECT, std::memory_order_relaxed);
        cs->notify_pending.store(1, std::memory_order_relaxed);
    }
}

int storage_format_task_step(void)
{
    record_write_state_t *rw = record_write_get_state();
    // Nothing is cleared when it returns here, so a request made without a card stays pending and
    // the task keeps polling for it.
    if (!StorageIsMounted() || rw->format_request.load() != 1 || main_stop_begun()) return 0;
    // A format takes seconds: it runs outside the control mutex.
    uint8_t result = 1;
    if (StorageFormat() < 0) {
        result = 0;
        LOG_ERR("SD card format fail!!! \n");
    } else {
        LOG_INFO("SD card format success!!!\n");
    }
    link_pack_info reply{};
    // The small-protocol answer goes only to a link that was active within the last 15 s; the
    // camera-SDK ack is decided separately, so both can be sent.
    if (link_get_active_link(&reply, FORMAT_REPORT_WINDOW_MS)) {
        reply.cmdid = SDK_CMD_FORMAT_SD;
        sdk_send_reply(&reply, &result, 1);
    }
    if (Commond_Server_GetState()->conn.client_connected.load())
        tcp_camera_send_ack(0, CAMERA_SDK_CMD_FORMAT_SD, &result, 1);
    // Clearing the request after both reports puts the task back to sleep on its wake signal.
    rw->format_request.store(0);
    return 1;
}

// Raised by storage_format_task_wake; the format task sleeps on it while no request is set.
static wake_signal g_format_wake;

void storage_format_task_wake(void)
{
    wake_signal_raise(&g_format_wake);
}

static void *StorageFormatTask(void *)
{
    LOG_INFO("StorageFormatTask init \n");
    while (get_custom_misc_func_state()->misc_run.load()) {
        storage_format_task_step();
        // Nothing announces a card that appears, so a waiting request is looked at every period.
        if (record_write_get_state()->format_request.load() == 1)
            usleep(MISC_POLL_US);
        else
            wake_signal_wait_idle(&g_format_wake);
    }
    return nullptr;
}

static void *thread_photo_func(void *)
{
    LOG_INFO("thread_photo_func init \n");
    // Polls every 20 ms while a photo request is set, otherwise sleeps on the photo module's wake
    // signal.
    while (get_custom_misc_func_state()->photo_run.load()) {
        photo_request_ontick();
        if (get_photo_request_state()->requested.load(std::memory_order_acquire))
            usleep(PHOTO_POLL_US);
        else
            wake_signal_wait_idle(photo_request_wake());
    }
    return nullptr;
}

int custom_misc_func_init(void)
{
    LOG_INFO("custom_misc_func_Init \n");
    custom_misc_func_state_t *s = get_custom_misc_func_state();
    // The exchange reads and sets the flag in one step, so a second call sees 1 and starts no
    // threads.
    if (s->misc_run.exchange(1) == 1) {
        LOG_ERR("tcp_server is running now\n");
        return -1;
    }
    // The hook and every run flag are set before any thread is created, so each loop finds its
    // flag set on its first check.
    photo_set_taken_hook(mavlink_photo_taken);
    s->photo_run.store(1);
    s->mavlink_rx_run.store(1);
    s->mavlink_tx_run.store(1);
    pthread_create(&s->misc_thread, nullptr, thread_custom_misc_func, nullptr);
    pthread_create(&s->format_thread, nullptr, StorageFormatTask, nullptr);
    pthread_create(&s->photo_thread, nullptr, thread_photo_func, nullptr);
    pthread_create(&s->mavlink_rx_thread, nullptr, thread_mavlink_app_recv, nullptr);
    pthread_create(&s->mavlink_tx_thread, nullptr, thread_mavlink_app_send, nullptr);
    return 0;
}

// Runs the first two functions of the 1 s table; custom_camera_sdk_init hands it to the log
// module.
void custom_misc_log_thread_1s(void)
{
    video_link_info_on_tick();
    auto_start_record_ontick();
}

void custom_camera_sdk_init(void)
{
    // Every ring, link layer and queue exists before the first thread that uses them starts.
    tcp_camera_link_init();
    link_hub_init();
    long_protocol_init();
    small_protocol_init();
    small_protocol_set_gimbal_ops(&gimbal_link_ops);
    video_data_diag_init();
    main_stream_queue_init();
    camera_func_info_init();
    gimbal_uart_init();
    protocol_init();
    // The AF statistics sink, the app-log sender and the log thread's work are registered before
    // any thread starts.
    cus3a_set_af_stats_sink(gimbal_send_af_statistics);
    log_app_set_sender(tcp_camera_app_log_send);
    log_set_thread_work(custom_misc_log_thread_1s, record_sd_card_detect);

    // The TCP SDK server starts last, after the threads it can hand work to.
    StorageStartDetectThread();
    custom_misc_func_init();
    tcp_sdk_server_init();
}
