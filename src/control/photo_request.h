// The request side of a photo: every photo first asks the gimbal board for a fresh GPS record, so that
// the picture carries the board's position; the photo thread takes the picture once the record has
// arrived or the wait is over.
#pragma once

#include <atomic>
#include <cstdint>

enum { GIMBAL_CMD_GPS_INFO = 0x22 };

// The two request bytes: photo requested, GPS arrived. Both start at 0.
struct photo_request_state_t {
    std::atomic<uint8_t> requested{0};
    std::atomic<uint8_t> gps_arrived{0};
};

photo_request_state_t *get_photo_request_state(void);

// Gimbal command 0x22 as a request with one data byte 0; the board answers with its GPS record. The
// send's result (negative when nothing went out).
int gimbal_request_gps_information(void);

// Requests a photo: the request flag, then the GPS query. A second request while one waits only asks
// for the GPS record again.
void photo_request(void);
