/*
 * Handles the camera SDK commands: stream switching, photos, recording status and control, version
 * and function info, encode parameters, UTC time, AI mode and AI stream data, and SD formatting,
 * plus the record start and cut calls and the auto-start tick. Each handler receives a decoded
 * link_pack_info and, where it answers, replies through tcp_camera_send_ack on the record's link
 * or through sdk_send_reply; several send nothing when need_ack is 0. Shared state sits in the
 * camera and SDK state atomics, and the recording, format and auto-start paths take the control
 * mutex around their checks and changes.
 */
#include "control/camera_action.h"

#include "control/camera_state.h"
#include "control/custom_misc_func.h"
#include "control/control_lock.h"
#include "control/link_send.h"
#include "control/photo_request.h"
#include "control/sdk_stream.h"
#include "control/server.h"
#include "control/zoom_gimbal_action.h"
#include "core/byte_order.h"
#include "core/camera_func_info.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/main_stop.h"
#include "core/settings.h"
#include "core/utc_time.h"
#include "record/record.h"
#include "record/record_write.h"
#include "video/tavo_codec_settings.h"

#include <algorithm>
#include <string>
#include <vector>

// Only named in the log lines that report a missing card.
static const char SD_DEVICE_PATH[] = "/dev/mmcblk0p1";

// RECORD_* are applied to encoder channel 0, MAIN_STREAM_FPS caps channel 1's frame rate, the
// AI_*_MODE values are motion modes sent to the gimbal, and AI_NOT_ON is the answer byte when AI
// mode is off.
enum {
    RECORD_FPS = 30,
    RECORD_RATE_KBPS = 12288,
    MAIN_STREAM_FPS = 30,
    AI_MOTION_MODE = 3,
    AI_OFF_MOTION_MODE = 1,
    AI_NOT_ON = 2,
};

static bool sd_card_present(void)
{
    // Only the value 1 counts as present.
    return get_camera_sdk_state()->cur_sd_insert_status.load(std::memory_order_relaxed) == 1;
}

void queue_notify(uint32_t code)
{
    camera_state_t *cs = get_camera_state();
    cs->notify_code.store(code, std::memory_order_relaxed);
    // The code is stored before the release store of the flag, so a reader that acquires
    // notify_pending set also sees this code.
    cs->notify_pending.store(1, std::memory_order_release);
}

int sdk_camera_stream_req_action(link_pack_info *pack, uint8_t)
{
    LOG_INFO("camera_stream_req:%u\n", pack->need_ack);
    if (!pack->need_ack) return 0;
    // Always answers 1 when an answer is asked for.
    const uint8_t done = 1;
    tcp_camera_send_ack(pack->link_id, CAMERA_SDK_CMD_STREAM_REQ, &done, sizeof(done));
    return 0;
}

int sdk_camera_stream_switch_action(link_pack_info *pack, uint8_t)
{
    // Without need_ack the request changes nothing.
    if (!pack->need_ack) return 0;
    uint8_t on = 0;
    link_pack_copy_data(pack, &on, sizeof(on));
    camera_sdk_state_t *sdk = get_camera_sdk_state();
    if (on == 1) {
        // The answer flag first: the reader that sees the stream on must see it too.
        sdk->ack_next_frame.store(1, std::memory_order_relaxed);
        sdk->sdk_stream_on.store(1, std::memory_order_release);
        // Switching on sends no answer here; it only raises ack_next_frame for the stream side.
        return 0;
    }
    // Any value other than 1 switches the stream off and is acknowledged with 1.
    sdk->sdk_stream_on.store(0, std::memory_order_release);
    const uint8_t done = 1;
    tcp_camera_send_ack(pack->link_id, CAMERA_SDK_CMD_STREAM_SWITCH, &done, sizeof(done));
    return 0;
}

int camera_sdk_take_photo_action(link_pack_info *pack, uint8_t)
{
    // No answer is sent; only a first data byte of 1 takes a photo.
    if (pack->data_len >= 1 && pack->data[0] == 1) photo_request();
    return 0;
}

int camera_sdk_get_record_status_action(link_pack_info *pack, uint8_t)
{
    // Marks the client alive even when no answer is asked for.
    tcp_camera_client_alive();
    if (!pack->need_ack) return 0;
    // The answer is the status byte, then the record time as a little-endian 32-bit value.
    uint8_t answer[5] = {record_get_status()};
    put_le32(answer + 1, MP4_GetRecordTime());
    tcp_camera_send_ack(pack->link_id, CAMERA_SDK_CMD_RECORD_STATUS, answer, sizeof(answer));
    return 0;
}

int camera_sdk_set_sd_record_action(link_pack_info *pack, uint8_t)
{
    if (!pack->need_ack) return 0;
    control_guard control(control_mutex());
    uint8_t answer[2] = {0, 0};
    if (pack->data_len < 1) {
        LOG_ERR("set_sd_record without data\n");
        tcp_camera_send_ack(pack->link_id, CAMERA_SDK_CMD_SET_SD_RECORD, answer, sizeof(answer));
        return 0;
    }
    const uint8_t want = pack->data[0];
    answer[0] = want;
    // Handled states: 0 idle, 1 recording, 2 the card path missing.
    int state = MP4_GetRecordState();
    LOG_INFO("set_sd_record:%02x\n", want);
    // With the card path missing the answer stays {want, 0}.
    if (state == 2) {
        LOG_ERR("path [%s] is not exist \n", SD_DEVICE_PATH);
    } else if (want == 0) {
        if (state == 1) MP4_Uninit();
        // Stopping answers success even when nothing was recording.
        answer[1] = 1;
    } else if (want == 1) {
        // MP4_Init runs only in state 0; example: state 1 answers {1, 1} at once, state 0 answers
        // 1 only when MP4_Init returns 0.
        answer[1] = state != 0 || MP4_Init() == 0 ? 1 : 0;
    } else {
        // Any other byte answers {want, 0}.
        LOG_ERR("set_sd_record:%02x is neither 0 nor 1\n", want);
    }
    tcp_camera_send_ack(pack->link_id, CAMERA_SDK_CMD_SET_SD_RECORD, answer, sizeof(answer));
    return 0;
}

int camera_sdk_get_ver_action(link_pack_info *pack, uint8_t)
{
    LOG_INFO("get_ver,need_ack:%u\n", pack->need_ack);
    if (!pack->need_ack) return 0;
    uint8_t answer[4];
    // Four bytes, little-endian.
    put_le32(answer, CAMERA_FW_VERSION);
    tcp_camera_send_ack(pack->link_id, CAMERA_SDK_CMD_GET_VER, answer, sizeof(answer));
    return 0;
}

int camera_sdk_empty_action(link_pack_info *, uint8_t)
{
    return 0;
}

int camera_sdk_get_func_info_action(link_pack_info *pack, uint8_t)
{
    LOG_INFO("get_func_info,need_ack:%u\n", pack->need_ack);
    if (!pack->need_ack) return 0;
    // The value in use, which start-up took from the file (a byte other than 0 or 1 counts as 0).
    const uint8_t on = get_camera_sdk_state()->auto_start_record.load(std::memory_order_relaxed);
    tcp_camera_send_ack(pack->link_id, CAMERA_SDK_CMD_GET_FUNC_INFO, &on, sizeof(on));
    return 0;
}

int camera_sdk_set_func_info_action(link_pack_info *pack, uint8_t)
{
    LOG_INFO("set_func_info,need_ack:%u\n", pack->need_ack);
    if (!pack->need_ack) return 0;
    uint8_t result = 0;
    if (pack->data_len < 1) {
        LOG_ERR("set_func_info without data\n");
    } else if (pack->data[0] > 1) {
        LOG_ERR("pdata[0]:%u\n", pack->data[0]);
    } else {
        // The answer is the file writer's result cut to one byte, while the value in use changes
        // whatever that result is.
        result = uint8_t(file_set_camera_func_info(pack->data[0]));
        get_camera_sdk_state()->auto_start_record.store(pack->data[0], std::memory_order_relaxed);
    }
    tcp_camera_send_ack(pack->link_id, CAMERA_SDK_CMD_SET_FUNC_INFO, &result, sizeof(result));
    return 0;
}

int camera_sdk_gimbal_query_action(link_pack_info *pack, uint8_t)
{
    // Forwards a query to the gimbal; the camera link gets no answer from this handler.
    if (pack->need_ack) gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_QUERY, nullptr, 0, 1);
    return 0;
}

int camera_sdk_get_encode_param_action(link_pack_info *pack, uint8_t)
{
    if (!pack->need_ack) return 0;
    if (pack->data_len < 1) {
        LOG_ERR("get_encode_param without stream byte\n");
        return 0;
    }
    const uint8_t stream = pack->data[0];
    // Stream 0 is encoder channel 0; any other value reads channel 1.
    const int chn = stream == 0 ? 0 : 1;
    uint32_t res[2] = {0, 0}; // height, width
    CODEC_GetResolution(res, chn);
    // Layout: stream, format (1 when the codec reports format 0, else 2), width, height and bit
    // rate as little-endian 16-bit values at offsets 2, 4 and 6, frame rate at 8.
    uint8_t answer[SET_ENCODE_PARAM_LEN] = {stream, uint8_t(CODEC_GetStreamFormat(chn) == 0 ? 1 : 2)};
    put_le16(answer + 2, res[1]);
    put_le16(answer + 4, res[0]);
    put_le16(answer + 6, uint32_t(CODEC_GetRate(chn)));
    answer[8] = uint8_t(CODEC_GetFrameRate(chn));
    sdk_send_reply(pack, answer, sizeof(answer));
    return 0;
}

// The request of the set-encode command, little-endian on the wire.
struct encode_param_request {
    // Decoded from data bytes 0, 1, 2-3, 4-5, 6-7 and 8.
    uint8_t stream_type;
    uint8_t video_type;
    uint16_t width;
    uint16_t height;
    uint16_t video_bitrate;
    uint8_t frame_rate;
};

// One value of the video settings file that a set-encode request stores.
struct video_setting {
    const char *section;
    const char *key;
    std::string value;
};

// Stores every value in one replace of the file, or none: a crash between two keys would leave a size
// that no command asked for, and the writer never adds a missing key. True when all were written.
static bool store_video_settings(const std::vector<video_setting> &settings)
{
    // The values point into the strings of settings, which outlive the write.
    std::vector<ini_value> values;
    for (const video_setting &s : settings)
        values.push_back({s.section, s.key, s.value.c_str()});
    // ini_write_values answers 0 when every value was written.
    if (ini_write_values(values.data(), values.size(), VIDEO_CONFIG_PATH) == 0) return true;
    LOG_ERR("%s not changed, the request is refused\n", VIDEO_CONFIG_PATH);
    return false;
}

// The recording stream: 1920 x 1080 when exactly that is asked, else the whole sensor picture.
static bool set_record_encode(const encode_param_request &r)
{
    // Example: 1280 x 720 is not exactly full HD, so the sensor's full size is stored and applied.
    const bool full_hd = r.width == 1920 && r.height == 1080;
    const uint32_t width = full_hd ? 1920 : VIDEO_SENSOR_WIDTH;
    const uint32_t height = full_hd ? 1080 : VIDEO_SENSOR_HEIGHT;
    if (!store_video_settings({{VIDEO_SECTION_RECORD, "RES_Width", std::to_string(width)},
                               {VIDEO_SECTION_RECORD, "RES_Heigh", std::to_string(height)}}))
        return false;
    // The encoder is changed only after the file took both values; frame and bit rate are always
    // the fixed record values.
    CODEC_SetResolution(0, height, width);
    CODEC_SetFrameRate(0, RECORD_FPS);
    CODEC_SetRate(0, RECORD_RATE_KBPS);
    return true;
}

// The main stream: 1280 x 720 from its default section, 1920 x 1080 from its custom one; other sizes are
// refused. Frame rate and bit rate are stored only when they come from UDP. Nothing is applied unless
// everything was stored.
static bool set_main_encode(const encode_param_request &r, uint8_t link)
{
    const char *section;
    const char *default_config;
    if (r.width == 1280 && r.height == 720) {
        section = VIDEO_SECTION_DEFAULT;
        default_config = "0";
    } else if (r.width == 1920 && r.height == 1080) {
        section = VIDEO_SECTION_CUSTOM;
        default_config = "1";
    } else {
        LOG_ERR("main stream size %ux%u refused\n", r.width, r.height);
        return false;
    }
    std::vector<video_setting> settings = {{VIDEO_SECTION_DEFAULT, "DefaultConfig", default_config}};
    int fps = MAIN_STREAM_FPS;
    // Link 1 is UDP; a frame rate out of 1..30, or one from another link, is applied as 30 but not
    // stored.
    if (link == 1 && r.frame_rate >= 1 && r.frame_rate <= MAIN_STREAM_FPS) {
        settings.push_back({section, "Fps", std::to_string(r.frame_rate)});
        fps = r.frame_rate;
    }
    if (link == 1 && r.video_bitrate >= VIDEO_BITRATE_MIN && r.video_bitrate <= VIDEO_BITRATE_MAX)
        settings.push_back({section, "BitRate", std::to_string(r.video_bitrate)});
    // The codec is written to both sections so that either size later starts with it.
    if (r.video_type == 1 || r.video_type == 2) {
        const std::string codec = std::to_string(r.video_type == 1 ? VIDEO_CODEC_H264 : VIDEO_CODEC_H265);
        settings.push_back({VIDEO_SECTION_DEFAULT, "Codec", codec});
        settings.push_back({VIDEO_SECTION_CUSTOM, "Codec", codec});
    }
    if (!store_video_settings(settings)) return false;
    // The rate is read back after the store, so it is the section's stored rate: the new one from
    // UDP, else whatever the file held.
    const uint32_t rate = ini_read_uint(section, "BitRate", VIDEO_CONFIG_PATH, 0);
    // Example: UDP 1920 x 1080 at 25 fps stores DefaultConfig 1 and Fps 25 in the custom section
    // and applies 25; the same request over TCP applies 30 and stores no Fps.
    CODEC_SetResolution(1, r.height, r.width);
    CODEC_SetFrameRate(1, fps);
    // A section without a bit rate keeps the encoder's: a rate of 0 would stop the stream.
    if (rate != 0)
        CODEC_SetRate(1, int(rate));
    else
        LOG_ERR("[%s] has no BitRate, bit rate left alone\n", section);
    return true;
}

int camera_sdk_set_encode_param_action(link_pack_info *pack, uint8_t link)
{
    LOG_INFO("set_encode_param,need_ack:%u, %u, %u\n", pack->need_ack, pack->data_len,
             unsigned(SET_ENCODE_PARAM_LEN));
    // The first answer byte is always 1; the second tells whether the request was accepted.
    uint8_t answer[2] = {1, 0};
    if (pack->data_len < SET_ENCODE_PARAM_LEN) {
        LOG_ERR("set_encode_param data_len:%u, need %u\n", pack->data_len, unsigned(SET_ENCODE_PARAM_LEN));
        if (pack->need_ack) sdk_send_reply(pack, answer, sizeof(answer));
        return 0;
    }
    const uint8_t *d = pack->data;
    // Assumes SET_ENCODE_PARAM_LEN covers the 9 bytes read here.
    const encode_param_request r = {d[0], d[1], get_le16(d + 2), get_le16(d + 4), get_le16(d + 6), d[8]};
    LOG_INFO("set res:%u, %u\n", r.width, r.height);
    LOG_INFO("stream_type:%u\n", r.stream_type);
    LOG_INFO("video_type:%u\n", r.video_type);
    LOG_INFO("resolution:%d,%d\n", r.width, r.height);
    LOG_INFO("video_bitrate:%u\n", r.video_bitrate);
    LOG_INFO("frame_rate:%d\n", r.frame_rate);
    LOG_INFO("link_id:%d\n", link);
    bool accepted = true;
    if (r.stream_type == 0)
        accepted = set_record_encode(r);
    else if (r.stream_type == 1)
        accepted = set_main_encode(r, link);
    answer[1] = accepted ? 1 : 0;
    if (pack->need_ack) sdk_send_reply(pack, answer, sizeof(answer));
    return 0;
}

int camera_sdk_get_utc_time_action(link_pack_info *pack)
{
    // A short request gets no answer at all.
    if (pack->data_len < 8) {
        LOG_ERR("utc time data_len:%u, need 8, ignored\n", pack->data_len);
        return 0;
    }
    const uint64_t sdk_utc_time = get_le64(pack->data); // microseconds since 1970 UTC
    // Answers 1 when the clock took the time; unlike most handlers it answers without checking
    // need_ack.
    const uint8_t result = ext_utc_time_update_us(sdk_utc_time) == 0 ? 1 : 0;
    sdk_send_reply(pack, &result, sizeof(result));
    return 0;
}

int camera_sdk_get_ai_action(link_pack_info *pack, uint8_t)
{
    const uint8_t mode = get_ai_mode()->load(std::memory_order_relaxed);
    sdk_send_reply(pack, &mode, sizeof(mode));
    return 0;
}

int camera_sdk_set_ai_action(link_pack_info *pack, uint8_t link)
{
    // The gimbal's motion mode from before AI mode; changed under the control mutex only.
    static uint8_t saved_motion_mode = 0;
    if (pack->data_len == 1) {
        std::atomic<uint8_t> *ai_mode = get_ai_mode();
        uint8_t motion;
        // Any first byte other than 1 leaves AI mode.
        if (pack->data[0] == 1) {
            ai_mode->store(1, std::memory_order_relaxed);
            // Saving on every switch-on means a second switch-on saves AI_MOTION_MODE if the board
            // has reported it by then; leaving maps that to AI_OFF_MOTION_MODE. Example: mode 2,
            // on sends 3, off sends 2 again.
            saved_motion_mode = get_camera_state()->motion_mode.load(std::memory_order_relaxed);
            motion = AI_MOTION_MODE;
        } else {
            ai_mode->store(0, std::memory_order_relaxed);
            motion = saved_motion_mode == AI_MOTION_MODE ? uint8_t(AI_OFF_MOTION_MODE) : saved_motion_mode;
        }
        // The gimbal gets no ack request; the camera link is answered with the AI mode now in
        // force.
        gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_MOTION_MODE, &motion, sizeof(motion), 0);
        const uint8_t mode = ai_mode->load(std::memory_order_relaxed);
        LOG_INFO("camera_sdk_set_ai_action,ai_mode = %d\n", mode);
        tcp_camera_send_ack(pack->link_id, CAMERA_SDK_CMD_SET_AI, &mode, sizeof(mode));
    }
    // Runs for every request, also one whose data is not exactly one byte, which only gets the
    // gimbal information.
    camera_sdk_get_gimbal_info_action(pack, link);
    return 0;
}

// The AI stream flag of a small-protocol link (0 UART SDK, 1 UDP, 2 TCP), or none.
static std::atomic<uint8_t> *ai_stream_flag(uint8_t link)
{
    camera_sdk_state_t *sdk = get_camera_sdk_state();
    switch (link) {
    case 0:
        return &sdk->ai_stream_uart;
    case 1:
        return &sdk->ai_stream_udp;
    case 2:
        return &sdk->ai_stream_tcp;
    default:
        return nullptr;
    }
}

int camera_sdk_get_ai_stream_action(link_pack_info *pack, uint8_t)
{
    std::atomic<uint8_t> *flag = ai_stream_flag(pack->link_id);
    // Answers 2 when AI mode is off or the link has no AI stream flag, else the flag's 0 or 1.
    uint8_t answer = AI_NOT_ON;
    if (get_ai_mode()->load(std::memory_order_relaxed) == 1 && flag)
        answer = flag->load(std::memory_order_relaxed);
    sdk_send_reply(pack, &answer, sizeof(answer));
    return 0;
}

int camera_sdk_set_ai_stream_action(link_pack_info *pack, uint8_t)
{
    std::atomic<uint8_t> *flag = ai_stream_flag(pack->link_id);
    // An invalid request, or one from a link without a flag, is dropped without an answer.
    if (pack->data_len < 1 || pack->data[0] > 1 || !flag) return 0;
    const uint8_t on = pack->data[0];
    flag->store(on, std::memory_order_relaxed);
    sdk_send_reply(pack, &on, sizeof(on));
    return 0;
}

typedef int (*ai_stream_sender)(uint8_t cmdid, const uint8_t *data, uint32_t length);

int camera_sdk_ai_stream_data_action(link_pack_info *pack, uint8_t link)
{
    if (get_ai_mode()->load(std::memory_order_relaxed) != 1) {
        const uint8_t not_on = AI_NOT_ON;
        // The refusal goes to the link passed in, not to pack->link_id.
        tcp_camera_send_ack(link, pack->cmdid, &not_on, sizeof(not_on));
        return 0;
    }
    // The links below take at most 255 (gimbal) and 245 (UART SDK) bytes: a larger record is refused
    // whole by the send, which is logged, rather than cut into pieces the peer could not put together.
    if (gimbal_send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_AI_DATA, pack->data, pack->data_len, 0) < 0)
        LOG_ERR("ai data of %u bytes not sent to the gimbal\n", pack->data_len);
    // Indexed like ai_stream_flag: 0 UART SDK, 1 UDP, 2 TCP, so the two orders must match.
    static const ai_stream_sender senders[3] = {uart_ex_sdk_send_ack, udp_ex_sdk_send_ack,
                                                tcp_ex_sdk_send_ack};
    for (uint8_t i = 0; i < 3; i++) {
        // Each link gets the data only while its own AI stream flag is 1; a failure there does not
        // stop the others.
        if (ai_stream_flag(i)->load(std::memory_order_relaxed) != 1) continue;
        if (senders[i](SDK_CMD_AI_STREAM, pack->data, pack->data_len) < 0)
            LOG_ERR("ai data of %u bytes not sent on link %u\n", pack->data_len, i);
    }
    return 0;
}

int camera_sdk_format_sd_action(link_pack_info *pack, uint8_t)
{
    control_guard control(control_mutex());
    // A running recording is only stopped; this request neither formats nor answers.
    if (MP4_IsRunning() == 1) {
        MP4_Uninit();
        return 0;
    }
    if (!sd_card_present() || main_stop_begun()) {
        if (main_stop_begun()) LOG_ERR("format refused: the camera is stopping\n");
        const uint8_t refused = 0;
        // Refused with 0 when no card is present or the camera is stopping.
        sdk_send_reply(pack, &refused, sizeof(refused));
        return 0;
    }
    // The format itself runs in the storage format task; no answer is sent from here.
    record_write_get_state()->format_request.store(1);
    storage_format_task_wake();
    return 0;
}

int start_record(void)
{
    control_guard control(control_mutex());
    int state = MP4_GetRecordState();
    // Only an idle recorder starts; the result is MP4_AutoStart's, and any other state answers -1.
    if (state == 0) return MP4_AutoStart();
    LOG_INFO("record_sta:%u\n", unsigned(state));
    return -1;
}

void cut_record(void)
{
    control_guard control(control_mutex());
    // Without a card only the no-card notification is queued.
    if (!sd_card_present()) {
        queue_notify(NOTIFY_RECORD_NO_SD);
        LOG_ERR("cur_sd_insert_status:%u\n", get_camera_sdk_state()->cur_sd_insert_status.load());
        return;
    }
    int state = MP4_GetRecordState();
    if (state == 0) {
        // Each notification is queued only when the recorder call returned 0; other states are
        // only logged.
        if (MP4_Init() == 0) queue_notify(NOTIFY_RECORD_STARTED);
    } else if (state == 1) {
        if (MP4_Uninit() == 0) queue_notify(NOTIFY_RECORD_STOPPED);
    } else {
        LOG_INFO("record_sta:%u\n", unsigned(state));
    }
}

// Seconds between auto-start tries after a refusal: doubled with each refusal up to this.
static const uint32_t AUTO_START_MAX_WAIT_S = 64;

void auto_start_record_ontick(void)
{
    control_guard control(control_mutex());
    // A card that refused a start (read-only, full, no name free) is tried again less and less often.
    static uint32_t wait_s, skip_s;
    if (get_camera_sdk_state()->auto_start_record.load(std::memory_order_relaxed) != 1) return;
    if (!sd_card_present()) {
        LOG_ERR("path [%s] is not exist \n", SD_DEVICE_PATH);
        // A missing card or a running recording clears the back-off, so the next card or stop is
        // tried on the next tick.
        wait_s = skip_s = 0;
        return;
    }
    if (MP4_GetRecordState() == 1) {
        wait_s = skip_s = 0;
        return;
    }
    if (skip_s > 0) {
        skip_s--;
        return;
    }
    // start_record takes the control mutex again while this tick still holds it.
    if (start_record() == 0) {
        wait_s = 0;
        return;
    }
    // Example: refusals give waits of 1, 2, 4, 8, 16, 32, then 64 for each one after, each skipped
    // tick by tick before the next try.
    wait_s = wait_s == 0 ? 1 : std::min(wait_s * 2, AUTO_START_MAX_WAIT_S);
    skip_s = wait_s;
}
