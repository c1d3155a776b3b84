#include "control/photo_request.h"

#include "control/camera_action.h"
#include "control/camera_state.h"
#include "control/control_lock.h"
#include "control/link_send.h"
#include "control/sdk_stream.h"
#include "core/byte_order.h"
#include "core/log.h"
#include "core/main_stop.h"
#include "record/capture.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

enum { CAMERA_SDK_LINK = 0 };

static gimbal_gps_info_t g_gps;
static bool g_gps_received;   // a whole record arrived since start (control mutex)
static bool g_gps_off_globe;  // the last record's position was beyond the globe (control mutex)
static uint8_t g_photo_ticks; // ticks since the request (control mutex)
static uint32_t g_requests;   // number of the last request (control mutex)
static std::atomic<photo_taken_hook> g_taken_hook{nullptr};

photo_request_state_t *get_photo_request_state(void)
{
    static photo_request_state_t state;
    return &state;
}

gimbal_gps_info_t *get_gimbal_gps_info(void)
{
    return &g_gps;
}

int gimbal_gps_info_copy(gimbal_gps_info_t *out)
{
    control_guard control(control_mutex());
    *out = g_gps;
    return g_gps_received && !g_gps_off_globe ? 1 : 0;
}

int gimbal_request_gps_information(void)
{
    static const uint8_t ask = 0;
    int sent = gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_GPS_INFO, &ask, sizeof(ask), 1);
    if (sent < 0) LOG_ERR("gps request not sent\n");
    return sent;
}

int gimbal_gps_information_action(link_pack_info *pack)
{
    if (pack->data_len < GIMBAL_GPS_INFO_LEN) {
        LOG_ERR("gps information of %u bytes ignored\n", pack->data_len);
        return -1;
    }
    control_guard control(control_mutex());
    const uint8_t *d = pack->data;
    memcpy(g_gps.head, d, sizeof(g_gps.head));
    g_gps.latitude = int32_t(get_le32(d + 8));
    g_gps.longitude = int32_t(get_le32(d + 12));
    g_gps.altitude = int32_t(get_le32(d + 16));
    memcpy(g_gps.tail, d + 20, sizeof(g_gps.tail));
    g_gps_received = true;
    get_photo_request_state()->gps_arrived.store(1, std::memory_order_release);
    LOG_INFO("lat=%d,lon=%d,alt=%d\n", g_gps.latitude, g_gps.longitude, g_gps.altitude);
    // A position beyond the globe is no position: photos then carry none. Logged once per run of them.
    bool off = g_gps.latitude < -GPS_LATITUDE_MAX || g_gps.latitude > GPS_LATITUDE_MAX ||
               g_gps.longitude < -GPS_LONGITUDE_MAX || g_gps.longitude > GPS_LONGITUDE_MAX;
    if (off && !g_gps_off_globe)
        LOG_ERR("gps position beyond the globe, photos carry none until a valid one\n");
    g_gps_off_globe = off;
    return 0;
}

void photo_set_taken_hook(photo_taken_hook hook)
{
    g_taken_hook.store(hook);
}

uint32_t photo_request(void)
{
    control_guard control(control_mutex());
    photo_request_state_t *s = get_photo_request_state();
    // The flag first: the GPS record may answer before the send returns. A record that came while no photo
    // waited serves this one at the next tick; the query still asks for a fresher one.
    s->requested.store(1, std::memory_order_release);
    gimbal_request_gps_information();
    wake_signal_raise(photo_request_wake());
    return ++g_requests;
}

wake_signal *photo_request_wake(void)
{
    static wake_signal wake;
    return &wake;
}

// A capture that began, until it is done: the camera's stop waits for it before the card is unmounted.
// Set under the control mutex, where the stop marks its beginning, so a photo either began before the
// stop (and is waited for) or sees the stop (and is refused).
static std::atomic<bool> g_capturing{false};
static std::mutex g_capture_mutex;
static std::condition_variable g_capture_done;

void photo_request_wait_capture(void)
{
    std::unique_lock<std::mutex> lock(g_capture_mutex);
    g_capture_done.wait(lock, [] { return !g_capturing.load(std::memory_order_acquire); });
}

void photo_request_ontick(void)
{
    bool with_gps = false, refused;
    uint32_t served;
    {
        control_guard control(control_mutex());
        photo_request_state_t *s = get_photo_request_state();
        if (!s->requested.load(std::memory_order_acquire)) return;
        // Once the camera's stop has begun no photo is taken (the card is about to be unmounted), and the
        // request is answered as not stored at once.
        refused = main_stop_begun() != 0;
        if (!refused) {
            g_photo_ticks++;
            with_gps = s->gps_arrived.load(std::memory_order_acquire) != 0;
            if (!with_gps && g_photo_ticks <= PHOTO_GPS_WAIT_TICKS) return;
            g_capturing.store(true, std::memory_order_release);
        }
        g_photo_ticks = 0;
        served = g_requests;
        s->requested.store(0, std::memory_order_relaxed);
        s->gps_arrived.store(0, std::memory_order_relaxed);
    }
    if (refused) LOG_ERR("photo refused: the camera is stopping\n");
    const bool stored = !refused && ST_DoCapture4MJPGProc() == 0;
    if (!refused) {
        {
            std::lock_guard<std::mutex> lock(g_capture_mutex);
            g_capturing.store(false, std::memory_order_release);
        }
        g_capture_done.notify_all();
    }
    if (photo_taken_hook hook = g_taken_hook.load()) hook(served, stored);
    if (!get_camera_sdk_state()->client_connected.load(std::memory_order_relaxed)) return;
    // The answer says whether the photo is on the card, not whether a card is there: a full card or a
    // photo folder that cannot be written gives the take-photo answer with 0, as no card does. The client
    // is never left waiting, also for a photo that waited for GPS.
    if (with_gps && stored) {
        const uint8_t done = 0;
        tcp_camera_send_ack(CAMERA_SDK_LINK, CAMERA_SDK_CMD_PHOTO_DONE, &done, sizeof(done));
    } else {
        const uint8_t result = stored ? 1 : 0;
        tcp_camera_send_ack(CAMERA_SDK_LINK, CAMERA_SDK_CMD_TAKE_PHOTO, &result, sizeof(result));
    }
}
