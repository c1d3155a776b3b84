// The control side's start-up and its housekeeping threads.
//
// custom_camera_sdk_init sets up every ring, link layer, queue and the gimbal port, and only then starts
// the threads: the SD card detection, the housekeeping thread, the SD format task, the photo thread and the
// TCP SDK server. The housekeeping thread is the control side's clock: every 2 ms it drains the log ring,
// refreshes system_tick and runs the 1 s, 3 s and 50 ms work of the other modules in a fixed order, each
// piece under the control mutex. Its periods are kept on the monotonic clock, so setting the camera's clock
// (by any path) neither stalls nor hurries the work; a long pass delays what follows, and missed periods
// are not caught up.
#pragma once

#include <cstdint>

// Once, first thing of main (its result is not read).
void custom_camera_sdk_init(void);

// Starts the housekeeping thread, the SD format task, the photo thread and the MAVLink receive and send
// threads; 0. When they already run, logs "tcp_server is running now" and returns -1.
int custom_misc_func_init(void);

// The times of the housekeeping work, in monotonic milliseconds (wrap-safe).
struct misc_schedule {
    uint8_t started; // 0 until the first pass, which runs all work
    uint32_t base_1s;
    uint32_t base_3s;
    uint32_t base_50ms;
};
enum { MISC_RAN_1S = 1, MISC_RAN_3S = 2, MISC_RAN_50MS = 4 };
// One housekeeping pass at now_ms (steps: log drain, system_tick, clock-changed flag, 1 s, 3 s and 50 ms
// work, then the queued gimbal commands); returns the MISC_RAN_* bits of the work that ran.
int custom_misc_func_pass(misc_schedule *s, uint32_t now_ms);

// The once-a-second work that custom_camera_sdk_init registers for the second log drain thread (log.h):
// the video link report and the recording auto-start.
void custom_misc_log_thread_1s(void);

// Part of the 1 s work: in the first five seconds of a camera-SDK connection, queues notification code 7
// once a second while there is no SD card.
void camera_sdk_client_watchdog_ontick(void);

// One step of the SD format task: with the card mounted and a format requested, formats it and reports the
// result (small command 0x48 to the link active within 15 s, long command 0x82 to a camera-SDK client).
// Once the camera's stop has begun it formats nothing: the card is about to be unmounted. 1 when it formatted
// (successfully or not), else 0.
int storage_format_task_step(void);
// Announces a format request to the SD format task, which sleeps until one comes; while a request waits for
// a card, the task looks every 2 ms.
void storage_format_task_wake(void);
