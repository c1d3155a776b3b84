// The waiting list's scan beside the parsers it stands for, on any bytes: the first byte picks the protocol
// (even: the small protocol of TCP 37260, odd: the long protocol of 37256) and the second where the bytes
// are cut. The scan of a waiting connection's bytes (tcp_client_server_scan with the protocol's frame_at and
// frame_cut) must find exactly the frames that the link's parser takes from the same bytes, in order, and
// stop only at the start of the frame that the parser is still reading when the bytes end; and a scan of
// the bytes up to the cut, resumed where it stopped once all are there, must find the same as one scan of
// all.
#include "control/camera_state.h"
#include "control/long_protocol.h"
#include "control/small_protocol.h"
#include "control/tcp_client_server.h"

#include <cstdlib>
#include <vector>

typedef std::vector<uint8_t> frame_bytes;

// What the parser took, frame after frame, and what the scan found.
static std::vector<frame_bytes> g_parsed, g_scanned;
static const uint8_t *g_rx_buf;

static int take_small(link_pack_info *p)
{
    g_parsed.emplace_back(g_rx_buf, g_rx_buf + p->data_len + SMALL_PROT_OVERHEAD);
    return 0;
}

static int take_long(link_pack_info *p)
{
    g_parsed.emplace_back(g_rx_buf, g_rx_buf + p->data_len + LONG_PROT_OVERHEAD);
    return 0;
}

static link_cmd_handler every_small(uint8_t, uint8_t)
{
    return take_small;
}

static link_cmd_handler every_long(uint8_t, uint8_t)
{
    return take_long;
}

// Every frame found is noted; none is a keep-alive, so each counts as a request too.
static bool note_found(const uint8_t *frame, uint32_t n)
{
    g_scanned.emplace_back(frame, frame + n);
    return false;
}

static const tcp_client_ops g_small_ops = [] {
    tcp_client_ops ops = {};
    ops.frame_at = [](const uint8_t *b, uint32_t n) {
        return small_protocol_frame_at(b, n, small_protocol_get_link(2)->prot.buf_size);
    };
    ops.frame_cut = [](const uint8_t *b, uint32_t n) {
        return small_protocol_frame_cut(b, n, small_protocol_get_link(2)->prot.buf_size);
    };
    ops.keep_alive = note_found;
    return ops;
}();

static const tcp_client_ops g_long_ops = [] {
    tcp_client_ops ops = {};
    ops.frame_at = [](const uint8_t *b, uint32_t n) {
        return long_protocol_frame_at(b, n, long_protocol_get_link(0)->prot.buf_size);
    };
    ops.frame_cut = [](const uint8_t *b, uint32_t n) {
        return long_protocol_frame_cut(b, n, long_protocol_get_link(0)->prot.buf_size);
    };
    ops.keep_alive = note_found;
    return ops;
}();

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Log lines go to the log ring, which nobody drains here: when full, lines are dropped.
    get_custom_misc_func_state()->seconds = 11;
    small_protocol_get_link(2)->link.get_cmd_func = every_small;
    long_protocol_get_link(0)->link.get_cmd_func = every_long;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const bool small = (data[0] & 1) == 0;
    const uint8_t *bytes = data + 2;
    const uint32_t n = uint32_t(size - 2);
    const uint32_t cut = data[1] % (n + 1);

    // The parser, fed from its idle state; write_index: the bytes of the frame it still reads at the end.
    g_parsed.clear();
    uint32_t reading;
    if (small) {
        small_link_entity *l = small_protocol_get_link(2);
        g_rx_buf = l->link.rx_buf;
        small_protocol_reset_parse(2);
        small_prot_parse_bytes(l, bytes, n);
        reading = l->prot.state != 0 ? l->prot.write_index : 0;
    } else {
        long_link_entity *l = long_protocol_get_link(0);
        g_rx_buf = l->link.rx_buf;
        long_protocol_reset_parse(0);
        long_prot_parse_bytes(l, bytes, n);
        reading = l->prot.state != 0 ? l->prot.write_index : 0;
    }

    const tcp_client_ops *ops = small ? &g_small_ops : &g_long_ops;
    uint32_t frames = 0, requests = 0;
    g_scanned.clear();
    const uint32_t stop = tcp_client_server_scan(ops, bytes, 0, n, &frames, &requests);
    if (g_scanned != g_parsed || frames != g_parsed.size() || requests != frames) abort();
    if (stop != n - reading) abort();

    // The same bytes in two looks: the first up to the cut, the second from where it stopped.
    std::vector<frame_bytes> whole;
    whole.swap(g_scanned);
    uint32_t frames2 = 0, requests2 = 0;
    const uint32_t first_stop = tcp_client_server_scan(ops, bytes, 0, cut, &frames2, &requests2);
    if (first_stop > cut) abort();
    if (tcp_client_server_scan(ops, bytes, first_stop, n, &frames2, &requests2) != stop) abort();
    if (g_scanned != whole || frames2 != frames) abort();
    return 0;
}
