// The request side of a photo: every photo first asks the gimbal board for a fresh GPS record, so that
// the picture carries the board's position; the photo thread takes the picture once the record has
// arrived or the wait is over.
#pragma once

#include <atomic>
#include <cstdint>

#include "control/link_entity.h"
#include "core/wake_signal.h"

enum {
    GIMBAL_CMD_GPS_INFO = 0x22,
    GIMBAL_GPS_INFO_LEN = 56,
    CAMERA_SDK_CMD_PHOTO_DONE = 0x9E,
    PHOTO_GPS_WAIT_TICKS = 9,     // ticks of 20 ms waited for the GPS record before the photo is taken anyway
    GPS_LATITUDE_MAX = 900000000, // 90 degrees in 1e-7 degree
    GPS_LONGITUDE_MAX = 1800000000, // 180 degrees
};

// The GPS record of gimbal command 0x22 (56 bytes on the wire, little-endian); the other bytes of the
// payload are kept as received.
struct gimbal_gps_info_t {
    uint8_t head[8];
    int32_t latitude;  // 1e-7 degree, north positive
    int32_t longitude; // 1e-7 degree, east positive
    int32_t altitude;  // millimetres
    uint8_t tail[36];
};

// The record last received (all zero before the first); written by the gimbal-link thread under the
// control mutex.
gimbal_gps_info_t *get_gimbal_gps_info(void);
// Copies the record under the control mutex: 1 when it holds a position (a record has arrived since start,
// its latitude within +-90 and its longitude within +-180 degrees), else 0.
int gimbal_gps_info_copy(gimbal_gps_info_t *out);

// The two request bytes: photo requested, GPS arrived. Both start at 0.
struct photo_request_state_t {
    std::atomic<uint8_t> requested{0};
    std::atomic<uint8_t> gps_arrived{0};
};

photo_request_state_t *get_photo_request_state(void);

// Gimbal command 0x22 as a request with one data byte 0; the board answers with its GPS record. The
// send's result (negative when nothing went out).
int gimbal_request_gps_information(void);

// Gimbal command 0x22 from the board: stores the 56-byte record, marks GPS arrived and logs
// "lat=%d,lon=%d,alt=%d" (and the first of a run of positions beyond the globe). A shorter frame is logged
// and ignored.
int gimbal_gps_information_action(link_pack_info *pack);

// Requests a photo: the request flag, then a fresh GPS query (a record that came while no photo waited
// serves this one at once). A second request while one waits only asks for the GPS record again. The
// request's number (1, 2, ...), which the photo-taken hook names when the photo that answers it is done.
uint32_t photo_request(void);
// Raised by each request: the photo thread ticks only while a photo waits, and sleeps on this otherwise.
wake_signal *photo_request_wake(void);

// Called on the photo thread after each photo, outside the control mutex. served: the number of the last
// request the photo answers (it answers every earlier one too); stored: 1 when the file is written and
// synced on the card, 0 when there is no card or the capture failed or was refused. Lets a module that
// reports photos (the MAVLink endpoint) learn the outcome without the photo path knowing it.
typedef void (*photo_taken_hook)(uint32_t served, int stored);
// One hook at a time; nullptr removes it.
void photo_set_taken_hook(photo_taken_hook hook);

// The photo thread's tick (every 20 ms): with a photo requested, takes it once the GPS record has arrived
// (then answers the camera-SDK client 0x9E {0} when the photo is stored) or on the tenth tick without it
// (0xC6 {1 stored, else 0}); a photo that is not stored (no card, a full card, a failed capture, a refused
// request) is answered 0xC6 {0} either way. The capture runs outside the control mutex. Once the camera's
// stop has begun a request is refused ("photo refused: the camera is stopping") and answered 0xC6 {0}.
void photo_request_ontick(void);
// Returns once no capture runs; the camera's stop calls it (outside the control mutex) after it began, so
// a photo that began before the stop is on the card before the card is unmounted.
void photo_request_wait_capture(void);
