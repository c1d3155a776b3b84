/*
 * Serves the legacy camera-SDK long-protocol commands. Writers push raw bytes into a ring through
 * Control_Ring_Write. The thread that Control_Init starts drains the ring every millisecond and
 * feeds an assembler; control_take_frame unpacks each frame it gets into the single control_param
 * g_param and dispatches it by command id through a small table. The encoder handlers read
 * g_param, not the frame data, and every handler answers the connected camera-SDK client through
 * tcp_camera_tx_write. Control_Uninit stops and joins the thread, and a second Control_Init while
 * it runs is refused.
 */
#include "control/control_thread.h"

#include "control/server.h"
#include "core/log.h"
#include "core/ring_buffer.h"
#include "record/record.h"
#include "video/tavo_codec_settings.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

enum { CONTROL_CHANNEL_COUNT = 3 };

static control_param g_param;

static uint8_t g_ring_store[CONTROL_RING_LEN];
// Usable from the start: a writer before Control_Init only fills it.
static RingBuffer g_ring = {{0}, {0}, CONTROL_RING_LEN, g_ring_store};
static sdk_long_prot_assembler g_assembler;
// Non-zero while the thread should run; the exchanges make a second Control_Init fail and a
// repeated Control_Uninit do nothing.
static std::atomic<uint32_t> g_run{0};
static pthread_t g_thread;

control_param *Control_GetParam(void)
{
    return &g_param;
}

uint32_t Control_Ring_Write(const uint8_t *data, uint32_t length)
{
    return RingBuffer_Write(&g_ring, data, length);
}

// An answer frame (need_ack 0, ack 1) to the camera-SDK client; the count queued, or -1.
static int control_answer(uint8_t cmdid, const uint8_t *data, uint16_t len)
{
    Commond_Server_State *server = Commond_Server_GetState();
    int fd;
    {
        // The fd is copied under the client lock, and the lock is not held during the send.
        std::lock_guard<std::mutex> lock(server->conn.client_lock);
        fd = server->conn.client_connected.load() ? server->conn.client_fd : -1;
    }
    LOG_INFO("accept sock fd = %d\n", fd);
    if (fd < 0) {
        LOG_WARN("no camera-SDK client: answer 0x%x not sent\n", cmdid);
        return -1;
    }
    // Sized for the largest payload sent here, the 9-byte encoder record; a negative pack result
    // is returned as it is instead of being sent.
    uint8_t frame[SDK_LONG_PROT_OVERHEAD + SDK_LONG_PROT_ENCODE_PARAM_LEN];
    const int n = link_entity_sdk_long_prot_pack(data, len, cmdid, 0, 1, frame, sizeof(frame));
    return n < 0 ? n : int(tcp_camera_tx_write(0, frame, uint32_t(n)));
}

int Control_Record_Status(void)
{
    // The answer is the record state byte itself; the send's result is only logged, and 0 is
    // returned either way.
    const uint8_t state = uint8_t(MP4_GetRecordState());
    LOG_INFO("record status = %x\n", state);
    const int sent = control_answer(0x80, &state, 1);
    LOG_INFO("send len = %d\n", sent);
    return 0;
}

int Control_Record_Switch(const uint8_t *data)
{
    const int state = MP4_GetRecordState();
    LOG_INFO("recod swich = %x\n", data[0]);
    // State 2 answers {0, 0} and returns 1 before the request byte is looked at.
    if (state == 2) {
        const uint8_t answer[2] = {0, 0};
        control_answer(0x81, answer, 2);
        return 1;
    }
    uint8_t answer[2] = {data[0], 0};
    // answer[1] becomes 1 when the request is done. A stop is done when nothing runs or MP4_Uninit
    // returns 0. A start is done when the state read above is non-zero, in which case MP4_Init is
    // not called, or when MP4_Init returns 0. Example: byte 1 with state 0 and MP4_Init returning
    // 0 answers {1, 1}; a byte other than 0 or 1 answers {byte, 0}.
    if (data[0] == 0)
        answer[1] = !MP4_IsRunning() || MP4_Uninit() == 0;
    else if (data[0] == 1)
        answer[1] = state != 0 || MP4_Init() == 0;
    control_answer(0x81, answer, 2);
    return 0;
}

static int channel_ok(uint8_t chn)
{
    // Only channels 0..2 pass; for any other channel the encoder handlers skip every CODEC call.
    return chn < CONTROL_CHANNEL_COUNT;
}

int Control_Encode_Param_Pack(uint8_t *out, uint32_t size)
{
    if (size < SDK_LONG_PROT_ENCODE_PARAM_LEN) return -1;
    const uint16_t words[3] = {g_param.width, g_param.height, g_param.bitrate};
    out[0] = g_param.media_channel;
    out[1] = g_param.stream_format;
    // Words go high byte first here: width 1920 (0x0780) puts 0x07 in out[2] and 0x80 in out[3].
    for (int i = 0; i < 3; i++) {
        out[2 + 2 * i] = uint8_t(words[i] >> 8);
        out[3 + 2 * i] = uint8_t(words[i]);
    }
    out[8] = g_param.frame_rate;
    return SDK_LONG_PROT_ENCODE_PARAM_LEN;
}

int Control_Encode_Param_Get(const uint8_t *data)
{
    const uint8_t chn = g_param.media_channel;
    // Every field is cleared first, so a channel that fails channel_ok still answers its channel
    // byte followed by eight zero bytes.
    g_param.stream_format = 0;
    g_param.width = g_param.height = g_param.bitrate = 0;
    g_param.frame_rate = 0;
    if (channel_ok(chn)) {
        // A CODEC stream format of 0 is reported as 1, and any other value as 2.
        g_param.stream_format = CODEC_GetStreamFormat(chn) == 0 ? 1 : 2;
        uint32_t size[2] = {0, 0};
        CODEC_GetResolution(size, chn);
        // The first word from CODEC_GetResolution is taken as the height and the second as the
        // width.
        g_param.height = uint16_t(size[0]);
        g_param.width = uint16_t(size[1]);
        g_param.bitrate = uint16_t(CODEC_GetRate(chn));
        g_param.frame_rate = uint8_t(CODEC_GetFrameRate(chn));
    } else {
        LOG_ERR("media channel %u is not an encoder channel\n", chn);
    }
    uint8_t answer[SDK_LONG_PROT_ENCODE_PARAM_LEN];
    Control_Encode_Param_Pack(answer, sizeof(answer));
    control_answer(0x83, answer, sizeof(answer));
    return 0;
}

int Control_Encode_Param_Set(const uint8_t *data)
{
    // Works on a copy of g_param as control_take_frame's unpack left it.
    const control_param p = g_param;
    uint8_t ok = 0;
    if (channel_ok(p.media_channel)) {
        // 1 is what the get answers for H.264, so a setting read back and written again stays H.264.
        const int h265 = p.stream_format > 1;
        // The brace list evaluates left to right, so every setter runs even when an earlier one
        // fails; the answer is 1 only when all four return 0.
        const int results[4] = {CODEC_SetStreamFormat(p.media_channel, h265),
                                CODEC_SetResolution(p.media_channel, p.height, p.width),
                                CODEC_SetRate(p.media_channel, p.bitrate),
                                CODEC_SetFrameRate(p.media_channel, p.frame_rate)};
        ok = results[0] == 0 && results[1] == 0 && results[2] == 0 && results[3] == 0;
    } else {
        LOG_ERR("media channel %u is not an encoder channel\n", p.media_channel);
    }
    control_answer(0x84, &ok, 1);
    return 0;
}

// Adapts Control_Record_Status to the table's signature; the data is not read.
static int record_status_action(const uint8_t *)
{
    return Control_Record_Status();
}

struct control_cmd_item {
    uint8_t cmdid;
    uint8_t data_min; // bytes the action reads
    int (*action)(const uint8_t *data);
};

// data_min is checked before the action runs, so Control_Record_Switch can read data[0]; the
// encoder handlers need no bytes because they read g_param.
static const control_cmd_item control_cmd_table[] = {
    {0x80, 0, record_status_action},
    {0x81, 1, Control_Record_Switch},
    {0x83, 0, Control_Encode_Param_Get},
    {0x84, 0, Control_Encode_Param_Set},
};

int Control_distribute(const uint8_t *data, uint32_t data_len, uint8_t cmdid)
{
    // 0x2F returns -3 before logging. Any id not in the table also returns -3, as does data
    // shorter than the matching entry's data_min.
    if (cmdid == 0x2F) return -3;
    LOG_INFO("cmd_id = %x\n", cmdid);
    for (const control_cmd_item &item : control_cmd_table) {
        if (item.cmdid != cmdid) continue;
        if (data_len < item.data_min) {
            LOG_ERR("command 0x%x needs %u data bytes, got %u\n", cmdid, item.data_min, data_len);
            return -3;
        }
        return item.action(data);
    }
    return -3;
}

// A frame the assembler found: only a good one changes control_param and is handled.
static int control_take_frame(const uint8_t *frame, uint32_t length)
{
    // Only a return of 1 counts as a good frame; anything else is logged and returned without
    // dispatch.
    const int ret = link_entity_sdk_long_prot_unpack(frame, length, &g_param);
    if (ret != 1) {
        LOG_ERR("legacy frame refused (%d)\n", ret);
        return ret;
    }
    // The data starts after the head, and its length excludes the whole overhead. The handler's
    // result is dropped and 1 is returned.
    Control_distribute(frame + SDK_LONG_PROT_HEAD_LEN, length - SDK_LONG_PROT_OVERHEAD, g_param.cmdid);
    return 1;
}

void *Control_Thread(void *arg)
{
    LOG_INFO("Control_Thread start\n");
    uint8_t buf[256];
    while (g_run.load()) {
        uint32_t n;
        // Drains the ring completely before sleeping 1 ms, so g_run is checked only between
        // drains. g_assembler is static and keeps its state between feeds until Control_Init
        // resets it.
        while ((n = RingBuffer_Read(buf, &g_ring, sizeof(buf))) > 0)
            sdk_long_prot_assembler_feed(&g_assembler, buf, n, control_take_frame);
        usleep(1000);
    }
    return nullptr;
}

int Control_Init(void)
{
    // exchange returns the earlier value, so only the first of several concurrent callers goes on.
    if (g_run.exchange(1)) {
        LOG_ERR("Control_Thread is running now\n");
        return -1;
    }
    // The ring and the assembler are reset before the thread is created.
    RingBuffer_Init(&g_ring, g_ring_store, CONTROL_RING_LEN);
    sdk_long_prot_assembler_reset(&g_assembler);
    if (pthread_create(&g_thread, nullptr, Control_Thread, nullptr) != 0) {
        LOG_ERR("Control_Thread cannot start\n");
        // Clearing g_run lets a later Control_Init try again.
        g_run.store(0);
        return -1;
    }
    return 0;
}

int Control_Uninit(void)
{
    // Returns 0 whether or not the thread was running; only the call that clears g_run joins the
    // thread.
    if (!g_run.exchange(0)) return 0;
    pthread_join(g_thread, nullptr);
    return 0;
}
