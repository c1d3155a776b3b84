// The small-protocol parser on any bytes: the first byte picks the link (0 UART SDK, 1 UDP, 2 TCP), the rest
// is parsed byte by byte and again in pieces whose sizes the input chooses. Every frame that reaches a
// handler must lie inside the link's buffer and pack back to exactly the bytes received; every frame
// forwarded to the gimbal must fit one gimbal frame; both passes must hand on the same frames. A third pass
// takes the steps that the UDP receive thread and the waiting list judge bytes by (small_protocol_frame_at):
// a frame it takes must be taken by a fresh parser at its last byte, bytes it refuses must leave a fresh
// parser idle without a frame.
#include "control/camera_state.h"
#include "control/sdk_forward.h"
#include "control/small_protocol.h"
#include "fuzz_pieces.h"

#include <cstdlib>
#include <cstring>
#include <vector>

static small_link_entity *g_link;
// What each pass handed on, frame after frame, as the bytes received.
static std::vector<uint8_t> g_seen;

static int check_frame(link_pack_info *p)
{
    const uint8_t *buf = g_link->link.rx_buf;
    if (p->data != buf + SMALL_PROT_HEAD_LEN ||
        p->data_len > uint32_t(g_link->prot.buf_size) - SMALL_PROT_OVERHEAD)
        abort();
    uint8_t out[4096];
    int len = small_protocol_pack(out, sizeof(out), p, uint16_t(p->seq));
    if (len != int(p->data_len + SMALL_PROT_OVERHEAD) || memcmp(out, buf, size_t(len)) != 0) abort();
    g_seen.insert(g_seen.end(), buf, buf + len);
    return 0;
}

// Even command ids have no handler: from links 1 and 2 they are forwarded to the gimbal.
static link_cmd_handler lookup(uint8_t, uint8_t cmdid)
{
    return cmdid & 1 ? check_frame : nullptr;
}

static int forward(uint8_t, uint8_t, const uint8_t *data, uint32_t length, uint8_t)
{
    if (length > GIMBAL_DATA_MAX || length < SMALL_PROT_OVERHEAD || data[0] != 0x55 || data[1] != 0x66)
        abort();
    g_seen.insert(g_seen.end(), data, data + length);
    return 0;
}

static const small_protocol_gimbal_ops g_ops = {forward, nullptr};

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Log lines go to the log ring, which nobody drains here: when full, lines are dropped.
    get_custom_misc_func_state()->seconds = 11;
    for (uint32_t i = 0; i < SMALL_LINK_COUNT; i++)
        small_protocol_get_link(i)->link.get_cmd_func = lookup;
    small_protocol_set_gimbal_ops(&g_ops);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    uint32_t index = data[0] % SMALL_LINK_COUNT;
    g_link = small_protocol_get_link(index);
    // Forwards wait for the board's answers, which never come here: each pass starts with none in flight.
    sdk_forward_reset();
    small_protocol_reset_parse(index);
    g_seen.clear();
    for (size_t i = 1; i < size; i++)
        small_prot_parse_char(g_link, data[i]);
    std::vector<uint8_t> byte_wise;
    byte_wise.swap(g_seen);
    sdk_forward_reset();
    small_protocol_reset_parse(index);
    fuzz_feed_pieces(data, size, 1,
                     [](const uint8_t *p, uint32_t n) { small_prot_parse_bytes(g_link, p, n); });
    if (g_seen != byte_wise) abort();

    for (size_t i = 1; i < size;) {
        int k = small_protocol_frame_at(data + i, uint32_t(size - i), g_link->prot.buf_size);
        size_t n = k < 0 ? size_t(-k) : k > 0 ? size_t(k) : 1;
        if (k != 0) {
            // A step that takes a frame: a fresh parser takes it at its last byte. One that refuses bytes: a
            // fresh parser takes no frame from them and is idle after them.
            small_protocol_reset_parse(index);
            small_prot_parse_bytes(g_link, data + i, uint32_t(n - 1));
            bool none_yet = g_link->prot.accepted == 0;
            small_prot_parse_char(g_link, data[i + n - 1]);
            bool idle = g_link->prot.state == 0;
            if (!none_yet || !idle || g_link->prot.accepted != (k > 0 ? 1u : 0u)) abort();
        }
        i += n;
    }
    return 0;
}
