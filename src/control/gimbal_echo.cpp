#include "control/gimbal_echo.h"

#include "control/camera_state.h"
#include "core/log.h"

#include <cstring>
#include <mutex>

enum { ECHO_CMD_SET = 0x6B };

struct sent_request {
    uint8_t cmdid;
    uint8_t length; // 0xFF: not noted (or too long to compare)
    uint8_t data[GIMBAL_ECHO_DATA_MAX];
    uint64_t at_ms;
};

// Requests are sent from many threads, echoes handled on the gimbal-link thread.
static std::mutex g_lock;
static sent_request g_sent[] = {
    {0x03, 0xFF, {}, 0},
    {0x04, 0xFF, {}, 0},
    {0x05, 0xFF, {}, 0},
    {0x37, 0xFF, {}, 0},
};

static sent_request *find(uint8_t cmdid)
{
    for (sent_request &s : g_sent)
        if (s.cmdid == cmdid) return &s;
    return nullptr;
}

void gimbal_echo_note_sent(uint8_t cmd_set, uint8_t cmdid, const uint8_t *data, uint32_t length)
{
    sent_request *s = cmd_set == ECHO_CMD_SET ? find(cmdid) : nullptr;
    if (!s) return;
    std::lock_guard<std::mutex> lock(g_lock);
    s->length = length <= GIMBAL_ECHO_DATA_MAX ? uint8_t(length) : 0xFF;
    if (length <= GIMBAL_ECHO_DATA_MAX && length > 0) memcpy(s->data, data, length);
    s->at_ms = link_get_ms();
}

int gimbal_echo_is_own(const link_pack_info *pack)
{
    sent_request *s = pack->ack ? find(pack->cmdid) : nullptr;
    if (!s) return 0;
    std::lock_guard<std::mutex> lock(g_lock);
    // Nothing noted, or a request too long to compare: the frame is the board's own.
    if (s->length > GIMBAL_ECHO_DATA_MAX || s->length != pack->data_len ||
        link_get_ms() - s->at_ms > GIMBAL_ECHO_WINDOW_MS)
        return 0;
    if (pack->data_len > 0 && memcmp(s->data, pack->data, pack->data_len) != 0) return 0;
    LOG_WARN("gimbal cmd %02x: echo of our own request ignored\n", pack->cmdid);
    return 1;
}

void gimbal_echo_reset(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    for (sent_request &s : g_sent)
        s.length = 0xFF;
}
