// Per-second counters of the video that flows to the camera's consumers, and the once-a-second congestion
// report to the camera-SDK client over the app-log channel (the SDK stream queue backing up, the record
// ring filling).
//
// Counting runs on the main-stream reader, the RTSP frame getter and the camera-SDK send thread, the
// roll-over on the housekeeping thread: every field is atomic, and the roll-over takes each counter and
// zeroes it in one exchange, so no frame counted meanwhile is lost or counted twice.
#pragma once

#include <atomic>
#include <cstdint>

enum {
    VIDEO_LINK_SDK_SEND = 0,   // each SDK stream entry the camera-SDK send thread sends
    VIDEO_LINK_SDK_STREAM = 1, // each encoder pack handed to the SDK stream while it is on
    VIDEO_LINK_RECORD = 3,     // the record writer's group (nothing counts into it)
    VIDEO_LINK_RTSP = 4,       // each frame handed to the RTSP module
    VIDEO_LINK_GROUPS = 5,
};

struct video_link_group {
    uint8_t reserved; // always 0
    std::atomic<uint32_t> frames_last_second;
    std::atomic<uint32_t> frame_counter; // since the last roll-over
    std::atomic<uint32_t> bytes_last_second;
    std::atomic<uint32_t> largest;  // since start
    std::atomic<uint32_t> smallest; // since start; the block starts at 0, so it stays 0
    std::atomic<uint32_t> last;
    std::atomic<uint32_t> byte_counter; // since the last roll-over
};

struct video_link_info {
    video_link_group group[VIDEO_LINK_GROUPS];
};

// Zeroes the whole block (control-side start-up).
void video_data_diag_init(void);
video_link_info *get_video_link_info(void);
// One frame of size bytes into the group (0..4; any other group counts nothing).
void video_link_info_count(uint32_t group, uint32_t size);
// The once-a-second roll-over: each group's counters become its last-second figures. After group 0, when
// the SDK stream queue holds more than 15 entries, the app-log line "tcp send info:..."; after group 3, when
// the record ring is more than 29 % full, "record info:...". Neither goes to the local log.
void video_link_info_on_tick(void);
