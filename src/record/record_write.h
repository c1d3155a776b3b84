// The record writer state: what the recorder, the record writer thread and the control side (SD format
// task, record-state replies) know of the recording file; the 10 MiB record ring; the writer thread that
// finishes a stop; the 3-second SD presence check; and the record status byte of the protocols.
#pragma once

#include "core/ring_buffer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

struct record_write_state_t {
    std::atomic<int32_t> writer_running{0};
    pthread_t writer_thread{};
    std::atomic<uint8_t> file_open{0};    // the recorder opened a file
    std::atomic<uint8_t> stop_pending{0}; // a stop was asked; cleared once the record ring is empty
    std::atomic<uint8_t> data_active{0};  // record data flows (nothing produces it in this system)
    std::atomic<int32_t> last_data_tick{0};
    std::atomic<uint8_t> format_request{0}; // SD format asked; consumed by the SD format task
};

record_write_state_t *record_write_get_state(void);

// The recorder as this module sees it; the recorder registers itself at start-up. Without one nothing
// records: the card check has nothing to stop.
struct record_recorder_ops {
    int (*is_running)(void); // 1 while recording is wanted
    int (*stop)(void);       // stops recording and closes the file (called on the writer thread)
};
void record_set_recorder(const record_recorder_ops *ops);

// The record state the protocols report, for a recorder that is (running 1) or is not recording:
// 2 without an SD card, else 1 while recording and no stop is pending, 3 while a stop is pending, else 0.
int record_write_record_state(int running);

uint32_t record_ring_get_used(const RingBuffer *ring);
uint32_t record_ring_get_free(const RingBuffer *ring);
uint32_t record_video_data_put(const uint8_t *data, uint32_t length);
uint32_t record_video_data_get(uint8_t *dest, uint32_t max);
uint32_t record_video_data_used(void);
uint32_t record_video_data_free(void);

// Sets stop_pending and wakes the writer thread, which clears it (and file_open) once the record ring is
// empty. Every stop is asked for this way: without a recording the thread waits for it instead of polling.
void record_write_request_stop(void);
// Starts the writer thread once; a second call logs an error. The thread-creation result.
int record_video_data_write_init(void);
void record_video_data_write_deinit(void);

// The SD presence check (every 3 s on the housekeeping thread): cur_sd_insert_status follows whether
// "/dev/mmcblk0p1" can be read; when it cannot and recording runs, the writer thread is asked to stop the
// recording (the check itself never waits for the file to close).
void record_sd_card_detect(void);
// The record status byte of the protocols: 0 idle, 1 recording, 2 no SD card.
uint8_t record_get_status(void);
// Reads until count bytes are in or the input ends; EINTR and EAGAIN wait 1 s and retry. The bytes read,
// or the negative read result of any other error.
ssize_t record_read_all(int fd, void *buf, size_t count);
