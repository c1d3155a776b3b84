// The 0xAA receive step of the gimbal link on any bytes, read in chunks whose size the first byte picks.
// Every frame that reaches a handler must be addressed to the camera, lie inside the link's receive buffer
// and pack back to the bytes received (but for the version nibble, which the link only range-checks, and the
// checks that cover it).
#include "control/aa_frame.h"
#include "control/aa_protocol.h"
#include "control/camera_state.h"

#include <cstdlib>
#include <cstring>

static const uint8_t *g_input;
static size_t g_left, g_chunk;

static uint32_t read_input(uint8_t *buf, uint32_t max)
{
    size_t n = g_left < g_chunk ? g_left : g_chunk;
    if (n > max) n = max;
    memcpy(buf, g_input, n);
    g_input += n;
    g_left -= n;
    return uint32_t(n);
}

static int check_frame(link_pack_info *p)
{
    aa_link_entity *l = protocol_get_link(0);
    const uint8_t *frame = p->data - AA_V2_HEAD_LEN;
    uint16_t len = v2_get_frame_len(frame);
    if (p->dst_addr != AA_CAMERA_ADDR || p->prot_type != LINK_PROT_AA_V2 || frame < l->link.rx_buf ||
        frame + len > l->link.rx_buf + l->prot.buf_size)
        abort();
    // The data check covers the version nibble too: compare it only where the frame said version 2.
    const uint32_t check_len = ((frame[1] >> 2) & 0x07) == 2 ? 2 : 1;
    const uint32_t compared = (frame[2] & 0x0F) == 2 ? len : len - check_len;
    uint8_t out[AA_FRAME_MAX];
    if (v2_pack(out, p) != len || memcmp(out, frame, 2) != 0 || out[3] != frame[3] ||
        memcmp(out + AA_HEAD_LEN, frame + AA_HEAD_LEN, compared - AA_HEAD_LEN) != 0)
        abort();
    return 0;
}

static link_cmd_handler lookup(uint8_t, uint8_t)
{
    return check_frame;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Log lines go to the log ring, which nobody drains here: when full, lines are dropped.
    get_custom_misc_func_state()->seconds = 11;
    protocol_init();
    aa_link_entity *l = protocol_get_link(0);
    l->link.read = read_input;
    l->link.get_cmd_func = lookup;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    aa_link_entity *l = protocol_get_link(0);
    l->prot.head_found = 0;
    unpack_buffer_init(&l->prot.unpack, l->link.rx_buf, l->prot.buf_size);
    g_chunk = 1 + data[0] % AA_READ_MAX;
    g_input = data + 1;
    g_left = size - 1;
    do
        run_unpack_item(l);
    while (g_left > 0);
    return 0;
}
