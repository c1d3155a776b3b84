// The long-protocol parser on any bytes, byte by byte and again in pieces whose sizes the input chooses.
// Every frame that reaches a handler must lie inside the link's buffer and pack back to exactly the bytes
// received, and both passes must hand on the same frames.
#include "control/camera_state.h"
#include "control/long_protocol.h"
#include "fuzz_pieces.h"

#include <cstdlib>
#include <cstring>
#include <vector>

static long_link_entity *g_link;
// What each pass handed on, frame after frame, as the bytes received.
static std::vector<uint8_t> g_seen;

static int check_frame(link_pack_info *p)
{
    const uint8_t *buf = g_link->link.rx_buf;
    if (p->data != buf + LONG_PROT_HEAD_LEN || p->data_len > g_link->prot.buf_size - LONG_PROT_OVERHEAD)
        abort();
    static std::vector<uint8_t> out(LONG_RX_BUF);
    int len = long_protocol_pack(out.data(), uint32_t(out.size()), p, uint16_t(p->seq));
    if (len != int(p->data_len + LONG_PROT_OVERHEAD) || memcmp(out.data(), buf, size_t(len)) != 0) abort();
    g_seen.insert(g_seen.end(), buf, buf + len);
    return 0;
}

// One command id stays without handler, for the path that drops such frames.
static link_cmd_handler lookup(uint8_t, uint8_t cmdid)
{
    return cmdid != 0xFF ? check_frame : nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Log lines go to the log ring, which nobody drains here: when full, lines are dropped.
    get_custom_misc_func_state()->seconds = 11;
    g_link = long_protocol_get_link(0);
    g_link->link.get_cmd_func = lookup;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_link->prot.state = 0;
    g_seen.clear();
    for (size_t i = 0; i < size; i++)
        long_prot_parse_char(g_link, data[i]);
    std::vector<uint8_t> byte_wise;
    byte_wise.swap(g_seen);
    g_link->prot.state = 0;
    fuzz_feed_pieces(data, size, 0,
                     [](const uint8_t *p, uint32_t n) { long_prot_parse_bytes(g_link, p, n); });
    if (g_seen != byte_wise) abort();
    return 0;
}
