/*
 * Sends video to the camera-SDK client as long command SDK_STREAM_CMD on link 0. Each piece starts
 * with a head holding the frame number (4 bytes, low byte first), the piece count and the piece
 * index. sdk_stream_send_ex sends each pack as a single piece, while sdk_stream_send cuts it into
 * pieces of SDK_STREAM_PIECE_LEN. Both build their pieces in the one shared buffer under
 * g_stream_lock and keep their own frame counters. main_stream_deliver_pack queues every
 * main-stream pack for RTSP and passes it to sdk_stream_send_ex only while the SDK stream is on.
 */
#include "control/sdk_stream.h"

#include "control/camera_state.h"
#include "control/link_entity.h"
#include "control/long_protocol.h"
#include "control/stream_queue.h"
#include "control/video_link_info.h"
#include "core/byte_order.h"
#include "core/log.h"

#include <cstring>
#include <mutex>

// The stream buffer and the frame counters: video normally comes from the main-stream reader alone, the
// lock keeps a second sender from mixing into a piece being built.
static std::mutex g_stream_lock;
static uint8_t g_stream_buf[STREAM_BUF_LEN];
static uint32_t g_frame_count;    // sdk_stream_send
static uint32_t g_frame_count_ex; // sdk_stream_send_ex

static int send_long(uint8_t link_index, uint8_t cmdid, const uint8_t *data, uint32_t length,
                     uint8_t need_ack, uint8_t ack)
{
    link_pack_info pack = link_pack_make(LINK_PROT_LONG, link_index, 3, cmdid, data, length, need_ack, ack);
    return long_protocol_send(&pack);
}

int tcp_camera_send_cmd(uint8_t link_index, uint8_t cmdid, const uint8_t *data, uint32_t length,
                        uint8_t need_ack)
{
    return send_long(link_index, cmdid, data, length, need_ack, 0);
}

int tcp_camera_send_ack(uint8_t link_index, uint8_t cmdid, const uint8_t *data, uint32_t length)
{
    return send_long(link_index, cmdid, data, length, 0, 1);
}

// Returns the head plus the data length, or -1 when length exceeds STREAM_DATA_MAX.
int insert_stream_head_info(uint8_t *out, uint32_t frame_num, uint8_t count, uint8_t index,
                            const uint8_t *data, uint32_t length)
{
    if (length > STREAM_DATA_MAX) {
        // A cut piece would decode as a broken picture; the pack is dropped instead.
        LOG_APP("too large fram:%u\n", length);
        LOG_ERR("too large fram:%u\n", length);
        return -1;
    }
    put_le32(out, frame_num);
    out[4] = count;
    out[5] = index;
    memcpy(out + STREAM_HEAD_LEN, data, length);
    return int(length + STREAM_HEAD_LEN);
}

void sdk_stream_send_ex(const uint8_t *data, uint32_t length)
{
    // A pack that does not fit the buffer is logged and dropped, and its frame number is not used.
    if (length + STREAM_HEAD_LEN > STREAM_BUF_LEN - 1) {
        LOG_ERR("len:%u\n", length);
        return;
    }
    std::lock_guard<std::mutex> lock(g_stream_lock);
    int n = insert_stream_head_info(g_stream_buf, g_frame_count_ex, 1, 0, data, length);
    camera_sdk_state_t *sdk = get_camera_sdk_state();
    // When the flag is 1, this one frame goes as an answer and the flag is cleared, so the frames
    // after it go as plain commands.
    if (sdk->ack_next_frame.load(std::memory_order_relaxed) == 1) {
        tcp_camera_send_ack(0, SDK_STREAM_CMD, g_stream_buf, uint32_t(n));
        sdk->ack_next_frame.store(0, std::memory_order_relaxed);
    } else {
        tcp_camera_send_cmd(0, SDK_STREAM_CMD, g_stream_buf, uint32_t(n), 0);
    }
    g_frame_count_ex++;
}

void sdk_stream_send(const uint8_t *data, uint32_t length)
{
    // With piece length P and a 2.5P pack, whole is 2, rest is 0.5P and count is 3; pieces 0, 1
    // and 2 carry the same frame number.
    uint8_t whole = uint8_t(length / SDK_STREAM_PIECE_LEN);
    uint32_t rest = length % SDK_STREAM_PIECE_LEN;
    uint8_t count = uint8_t(whole + (rest > 0 ? 1 : 0));
    std::lock_guard<std::mutex> lock(g_stream_lock);
    uint8_t index = 0;
    for (; index < whole; index++) {
        insert_stream_head_info(g_stream_buf, g_frame_count, count, index,
                                data + size_t(index) * SDK_STREAM_PIECE_LEN, SDK_STREAM_PIECE_LEN);
        tcp_camera_send_cmd(0, SDK_STREAM_CMD, g_stream_buf, SDK_STREAM_PIECE_LEN + STREAM_HEAD_LEN, 0);
    }
    if (rest > 0) {
        insert_stream_head_info(g_stream_buf, g_frame_count, count, index,
                                data + size_t(index) * SDK_STREAM_PIECE_LEN, rest);
        tcp_camera_send_cmd(0, SDK_STREAM_CMD, g_stream_buf, rest + STREAM_HEAD_LEN, 0);
    }
    // The counter advances once per frame, however many pieces the frame was cut into.
    g_frame_count++;
    if (whole > 0)
        LOG_INFO("large frameSize,nr:%d, %d, %d\n", int(length), int(whole), int(SDK_STREAM_PIECE_LEN));
}

// Sends the five bytes "12345" as one piece, which is the last piece of a frame with a count of 1.
void sdk_stream_send_test(void)
{
    static const uint8_t text[] = {'1', '2', '3', '4', '5'};
    sdk_stream_send(text, sizeof(text));
}

void main_stream_deliver_pack(const uint8_t *data, uint32_t length)
{
    rtsp_write_main_stream_queue(data, length);
    // The RTSP queue gets every pack; the SDK client gets packs only while sdk_stream_on is set,
    // and each of them is counted in the video link info.
    if (get_camera_sdk_state()->sdk_stream_on.load(std::memory_order_acquire)) {
        video_link_info_count(VIDEO_LINK_SDK_STREAM, length);
        sdk_stream_send_ex(data, length);
    }
}
