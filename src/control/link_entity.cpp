/*
 * Holds the fixed link records of the three protocol families and the transport functions they
 * call. The UDP and TCP SDK links read and write through the link hub's channels, and the
 * camera-SDK link through its server's ring 0. Every write passes through checked_write, which
 * counts frames a ring did not take whole and keeps the log to one line a period for each
 * transport. link_call_handler builds the request record each handler receives, and
 * link_pack_copy_data gives handlers a zero-padded copy of its data.
 */
#include "control/link_entity.h"

#include "control/camera_state.h"
#include "control/gimbal_uart.h"
#include "control/link_cmd_table.h"
#include "control/link_hub.h"
#include "control/server.h"
#include "core/log.h"
#include "core/log_window.h"

#include <cstring>
#include <mutex>

// Receive buffer sizes in bytes; the tables below also store each one as its link's buf_size,
// which is a uint16_t for small and 0xAA links.
enum { GIMBAL_RX_BUF = 512, UART_SDK_RX_BUF = 256, SDK_RX_BUF = 4096 };

// Each link assembles its frames in storage of its own.
static uint8_t g_gimbal_rx[GIMBAL_RX_BUF];
static uint8_t g_uart_sdk_rx[UART_SDK_RX_BUF];
static uint8_t g_udp_sdk_rx[SDK_RX_BUF];
static uint8_t g_tcp_sdk_rx[SDK_RX_BUF];
static uint8_t g_tcp_camera_rx[LONG_RX_BUF];
// The camera-SDK link's pack buffer, sized LONG_TX_MAX, which becomes long_link_entity::tx_buf.
static uint8_t g_tcp_camera_tx[LONG_TX_MAX];

// The UART SDK link has no transport of its own (its frames travel inside gimbal command 0x35).
static small_link_entity g_small_links[SMALL_LINK_COUNT] = {
    {{"uart sdk link",
      0,
      1,
      0,
      0,
      LINK_PROT_SMALL,
      nullptr,
      nullptr,
      get_uart_ex_sdk_cmd_func,
      g_uart_sdk_rx,
      {}},
     {UART_SDK_RX_BUF, 0, 0, 0, 0, 0, 0, 0}},
    {{"udp ex sdk link",
      1,
      2,
      1,
      0,
      LINK_PROT_SMALL,
      udp_ex_sdk_link_read,
      udp_ex_sdk_link_write,
      get_udp_ex_sdk_cmd_func,
      g_udp_sdk_rx,
      {},
      udp_ex_sdk_link_write_to},
     {SDK_RX_BUF, 0, 0, 0, 0, 0, 0, 0}},
    {{"tcp ex sdk link",
      2,
      0,
      1,
      0,
      LINK_PROT_SMALL,
      tcp_ex_sdk_link_read,
      tcp_ex_sdk_link_write,
      get_tcp_ex_sdk_cmd_func,
      g_tcp_sdk_rx,
      {},
      tcp_ex_sdk_link_write_to},
     {SDK_RX_BUF, 0, 0, 0, 0, 0, 0, 0}},
};

// Read and write are the camera-SDK server's rings.
static long_link_entity g_long_links[LONG_LINK_COUNT] = {
    {{"tcp camera",
      0,
      0,
      0,
      0,
      LINK_PROT_LONG,
      tcp_camera_link_read,
      tcp_camera_link_write,
      get_tcp_camera_cmd_func,
      g_tcp_camera_rx,
      {}},
     {LONG_RX_BUF, 0, 0, 0, 0, 0, 0, 0},
     g_tcp_camera_tx},
};

// Read and write are the gimbal serial port's.
static aa_link_entity g_aa_links[AA_LINK_COUNT] = {
    {{"gimbal link",
      0,
      1,
      0,
      0,
      LINK_PROT_AA_V2,
      gimbal_link_read,
      gimbal_link_write,
      get_gimbal_cmd_func,
      g_gimbal_rx,
      {}},
     {GIMBAL_RX_BUF, 0, 0, 0, {0, 0, g_gimbal_rx, GIMBAL_RX_BUF}}},
};

// An index at or past the table's count gives nullptr, so callers must check it; the small links
// are 0 UART SDK, 1 UDP and 2 TCP.
small_link_entity *small_protocol_get_link(uint32_t index)
{
    return index < SMALL_LINK_COUNT ? &g_small_links[index] : nullptr;
}

long_link_entity *long_protocol_get_link(uint32_t index)
{
    return index < LONG_LINK_COUNT ? &g_long_links[index] : nullptr;
}

aa_link_entity *protocol_get_link(uint32_t index)
{
    return index < AA_LINK_COUNT ? &g_aa_links[index] : nullptr;
}

enum { WRITE_LOG_PERIOD_MS = 1000 };

// Frames a transport's ring refused: a peer that asks faster than its answers go out would repeat the line
// for each, so it is written once a period with the count.
struct write_refusals {
    std::mutex lock;
    log_window window;
    uint32_t taken, asked; // of the latest refusal
};
// One record for each transport that can refuse a frame: hub_write picks UDP or TCP by channel,
// and tcp_camera_link_write picks the camera record.
enum { REFUSALS_UDP, REFUSALS_TCP, REFUSALS_CAMERA, REFUSALS_COUNT };
static write_refusals g_refusals[REFUSALS_COUNT] = {
    {{}, log_window_make(WRITE_LOG_PERIOD_MS), 0, 0},
    {{}, log_window_make(WRITE_LOG_PERIOD_MS), 0, 0},
    {{}, log_window_make(WRITE_LOG_PERIOD_MS), 0, 0},
};

static void log_refusals(const write_refusals *r, uint64_t count)
{
    if (count == 1)
        LOG_ERR("real_len,len:%u %u\n", r->taken, r->asked);
    else
        LOG_ERR("real_len,len:%u %u (%llu frames refused)\n", r->taken, r->asked,
                static_cast<unsigned long long>(count));
}

// Passes the transport's result through unchanged and records only a short count. The sizes are
// stored under the lock before log_window_count decides whether a line is due, so a later tick
// line shows the latest refusal. For example, a 300-byte frame the ring refuses is recorded as 0
// 300.
static uint32_t checked_write(write_refusals *r, uint32_t real_len, uint32_t length)
{
    if (real_len == length) return real_len;
    std::lock_guard<std::mutex> lock(r->lock);
    r->taken = real_len;
    r->asked = length;
    if (uint64_t count = log_window_count(&r->window, int64_t(link_get_ms()), 1)) log_refusals(r, count);
    return real_len;
}

// For each record, under its lock, writes the count that log_window_due reports for an ended
// period, so refusals held back in a busy period still get their line.
void link_write_log_ontick(void)
{
    for (write_refusals &r : g_refusals) {
        std::lock_guard<std::mutex> lock(r.lock);
        if (uint64_t count = log_window_due(&r.window, int64_t(link_get_ms()))) log_refusals(&r, count);
    }
}

void link_write_log_reset(void)
{
    for (write_refusals &r : g_refusals) {
        std::lock_guard<std::mutex> lock(r.lock);
        r.window = log_window_make(WRITE_LOG_PERIOD_MS);
    }
}

// The hub's read takes at most 16 bits' worth, as the links' buffers are far smaller.
static uint32_t hub_read(uint32_t channel, small_link_entity *link, uint8_t *buf, uint32_t max)
{
    return link_hub_rx_read_from(channel, buf, max & 0xFFFF, &link->link.rx_peer);
}

// Any channel other than UDP counts as TCP; the hub's result, 0 for a refused frame, is returned
// as it is.
static uint32_t hub_write(uint32_t channel, const uint8_t *data, uint32_t length, uint64_t peer)
{
    return checked_write(&g_refusals[channel == LINK_HUB_UDP ? REFUSALS_UDP : REFUSALS_TCP],
                         link_hub_tx_write_to(channel, data, length, peer), length);
}

// Each link reads with its own record, so the peer of the bytes lands in that link's rx_peer.
uint32_t udp_ex_sdk_link_read(uint8_t *buf, uint32_t max)
{
    return hub_read(LINK_HUB_UDP, &g_small_links[1], buf, max);
}
uint32_t udp_ex_sdk_link_write(const uint8_t *data, uint32_t length)
{
    return hub_write(LINK_HUB_UDP, data, length, 0);
}
uint32_t udp_ex_sdk_link_write_to(const uint8_t *data, uint32_t length, uint64_t peer)
{
    return hub_write(LINK_HUB_UDP, data, length, peer);
}
uint32_t tcp_ex_sdk_link_read(uint8_t *buf, uint32_t max)
{
    return hub_read(LINK_HUB_TCP, &g_small_links[2], buf, max);
}
uint32_t tcp_ex_sdk_link_write(const uint8_t *data, uint32_t length)
{
    return hub_write(LINK_HUB_TCP, data, length, 0);
}
uint32_t tcp_ex_sdk_link_write_to(const uint8_t *data, uint32_t length, uint64_t peer)
{
    return hub_write(LINK_HUB_TCP, data, length, peer);
}

// Caps each read at TCP_CAMERA_READ_MAX, whatever size the caller passes.
uint32_t tcp_camera_link_read(uint8_t *buf, uint32_t max)
{
    return tcp_camera_rx_read(0, buf,
                              max < uint32_t(TCP_CAMERA_READ_MAX) ? max : uint32_t(TCP_CAMERA_READ_MAX));
}

uint32_t tcp_camera_link_write(const uint8_t *data, uint32_t length)
{
    return checked_write(&g_refusals[REFUSALS_CAMERA], tcp_camera_tx_write(0, data, length), length);
}

link_pack_info link_pack_make(uint32_t prot_type, uint8_t link_id, uint8_t check_type, uint8_t cmdid,
                              const uint8_t *data, uint32_t length, uint8_t need_ack, uint8_t ack)
{
    // Value-initialised, so the 0xAA addresses, command set, version, sequence and peer start at
    // zero.
    link_pack_info pack{};
    pack.link_id = link_id;
    pack.check_type = check_type;
    pack.cmdid = cmdid;
    // Whole: a length beyond the frame's limit is refused by the protocol, never cut to its low bits.
    pack.data_len = length;
    pack.need_ack = need_ack;
    pack.ack = ack;
    pack.data = data;
    pack.prot_type = prot_type;
    return pack;
}

// Bit 0 of ctrl becomes need_ack and bit 1 becomes ack: ctrl 0x03 gives 1 and 1, ctrl 0x02 gives 0
// and 1, and other bits are ignored.
int link_call_handler(link_entity *link, link_cmd_handler handler, uint8_t cmdid, uint8_t ctrl, uint16_t seq,
                      const uint8_t *data, uint32_t data_len)
{
    // The 0xAA fields mean nothing on these frames and stay zero, never stale values.
    link_pack_info pack = link_pack_make(link->prot_type, uint8_t(link->link_id), 0, cmdid, data, data_len,
                                         ctrl & 1, (ctrl >> 1) & 1);
    // These are set after link_pack_make, which zeroes them; the peer is the parse thread's
    // rx_peer, so an answer goes back to whoever sent these bytes.
    pack.seq = seq;
    pack.peer = link->rx_peer;
    int ret = handler(&pack);
    // Set after the handler returns, whatever its result.
    link->handled = 1;
    return ret;
}

// With data_len 3 and size 8, bytes 0-2 come from the request, 3-7 stay 0 and the result is 3; a
// null data pointer copies nothing and returns 0.
uint32_t link_pack_copy_data(const link_pack_info *pack, void *dest, uint32_t size)
{
    memset(dest, 0, size);
    uint32_t n = !pack->data ? 0 : pack->data_len < size ? pack->data_len : size;
    if (n > 0) memcpy(dest, pack->data, n);
    return n;
}
