/*
 * Runs three byte channels, each with a transmit and a receive ring over fixed static storage.
 * Each ring has a peer_runs record of which peer its bytes belong to, and that record changes in
 * step with the ring under the side's mutex: writes add a run for their peer, and reads take the
 * oldest bytes, stopping at the end of the oldest run when a peer is asked for. Receive writes may
 * be partial, while transmit writes take a whole frame or nothing. Each write that stores bytes
 * raises its side's wake signal.
 */
#include "control/link_hub.h"

#include "control/peer_runs.h"
#include "core/ring_buffer.h"

#include <mutex>

// Ring sizes in bytes: 4096 for channels 0 and 1, 1024 for channel 2.
enum { HUB_SDK_RING = 4096, HUB_MAVLINK_RING = 1024 };

// The stores and sizes keep what each ring is built over, so init can rebuild both rings in place.
struct link_hub_channel {
    uint8_t *tx_store;
    uint8_t *rx_store;
    uint32_t tx_size;
    uint32_t rx_size;
    RingBuffer tx;
    RingBuffer rx;
    std::mutex tx_lock; // writers, and the reader for the runs
    wake_signal tx_wake;
    wake_signal rx_wake;
    std::mutex rx_lock; // the writer and the reader, for the runs
    peer_runs tx_runs;
    peer_runs rx_runs;
};

static uint8_t g_udp_tx[HUB_SDK_RING], g_udp_rx[HUB_SDK_RING];
static uint8_t g_tcp_tx[HUB_SDK_RING], g_tcp_rx[HUB_SDK_RING];
static uint8_t g_mav_tx[HUB_MAVLINK_RING], g_mav_rx[HUB_MAVLINK_RING];

// Storage and sizes are fixed; the rings are usable (empty) from program load, init only empties them.
static link_hub_channel g_hub[LINK_HUB_CHANNELS] = {
    {g_udp_tx,
     g_udp_rx,
     HUB_SDK_RING,
     HUB_SDK_RING,
     {{0}, {0}, HUB_SDK_RING, g_udp_tx},
     {{0}, {0}, HUB_SDK_RING, g_udp_rx},
     {},
     {},
     {},
     {},
     {},
     {}},
    {g_tcp_tx,
     g_tcp_rx,
     HUB_SDK_RING,
     HUB_SDK_RING,
     {{0}, {0}, HUB_SDK_RING, g_tcp_tx},
     {{0}, {0}, HUB_SDK_RING, g_tcp_rx},
     {},
     {},
     {},
     {},
     {},
     {}},
    {g_mav_tx,
     g_mav_rx,
     HUB_MAVLINK_RING,
     HUB_MAVLINK_RING,
     {{0}, {0}, HUB_MAVLINK_RING, g_mav_tx},
     {{0}, {0}, HUB_MAVLINK_RING, g_mav_rx},
     {},
     {},
     {},
     {},
     {},
     {}},
};

// Any channel at or past LINK_HUB_CHANNELS gives nullptr, which each public function turns into 0,
// nullptr or no action.
static link_hub_channel *channel_of(uint32_t channel)
{
    return channel < LINK_HUB_CHANNELS ? &g_hub[channel] : nullptr;
}

// Holds both of a channel's locks, tx before rx, while it empties the rings and their runs; no
// other function here holds both at once.
void link_hub_init(void)
{
    for (link_hub_channel &c : g_hub) {
        std::lock_guard<std::mutex> tx_lock(c.tx_lock);
        std::lock_guard<std::mutex> rx_lock(c.rx_lock);
        RingBuffer_Init(&c.tx, c.tx_store, c.tx_size);
        RingBuffer_Init(&c.rx, c.rx_store, c.rx_size);
        peer_runs_clear(&c.tx_runs);
        peer_runs_clear(&c.rx_runs);
    }
}

// Reads from a ring whose runs the caller's lock guards: at most max bytes, of the oldest peer only when
// peer is asked for.
static uint32_t read_runs(RingBuffer *ring, peer_runs *runs, uint8_t *dest, uint32_t max, uint64_t *peer)
{
    if (peer) {
        const uint32_t run = peer_runs_head(runs, peer);
        max = run < max ? run : max;
    }
    const uint32_t n = RingBuffer_Read(dest, ring, max);
    peer_runs_take(runs, n);
    return n;
}

uint32_t link_hub_rx_write(uint32_t channel, const uint8_t *data, uint32_t count)
{
    return link_hub_rx_write_from(channel, data, count, 0);
}

// The room check comes before the write, so a refused peer leaves the ring and the runs untouched;
// the runs record n, the bytes the ring took, which may be fewer than count.
uint32_t link_hub_rx_write_from(uint32_t channel, const uint8_t *data, uint32_t count, uint64_t peer)
{
    link_hub_channel *c = channel_of(channel);
    if (!c) return 0;
    uint32_t n;
    {
        std::lock_guard<std::mutex> lock(c->rx_lock);
        if (!peer_runs_room(&c->rx_runs, peer)) return 0;
        n = RingBuffer_Write(&c->rx, data, count);
        peer_runs_add(&c->rx_runs, peer, n);
    }
    // Raised outside the lock, and only when bytes arrived.
    if (n > 0) wake_signal_raise(&c->rx_wake);
    return n;
}

// Reads the channel's receive (tx false) or transmit side; with peer, one peer's run only, and names it.
static uint32_t read_side(uint32_t channel, bool tx, uint8_t *dest, uint32_t max, uint64_t *peer)
{
    // Cleared first, so the caller sees 0 even for an unknown channel.
    if (peer) *peer = 0;
    link_hub_channel *c = channel_of(channel);
    if (!c) return 0;
    std::lock_guard<std::mutex> lock(tx ? c->tx_lock : c->rx_lock);
    return read_runs(tx ? &c->tx : &c->rx, tx ? &c->tx_runs : &c->rx_runs, dest, max, peer);
}

uint32_t link_hub_rx_read(uint32_t channel, uint8_t *dest, uint32_t max)
{
    return read_side(channel, false, dest, max, nullptr);
}

uint32_t link_hub_rx_read_from(uint32_t channel, uint8_t *dest, uint32_t max, uint64_t *peer)
{
    return read_side(channel, false, dest, max, peer);
}

uint32_t link_hub_tx_write(uint32_t channel, const uint8_t *data, uint32_t count)
{
    return link_hub_tx_write_to(channel, data, count, 0);
}

// Whole or nothing: with 100 bytes free, a 120-byte frame returns 0 and leaves the ring and its
// runs unchanged.
uint32_t link_hub_tx_write_to(uint32_t channel, const uint8_t *data, uint32_t count, uint64_t peer)
{
    link_hub_channel *c = channel_of(channel);
    if (!c) return 0;
    {
        std::lock_guard<std::mutex> lock(c->tx_lock);
        if (!peer_runs_room(&c->tx_runs, peer) || !RingBuffer_WriteAll(&c->tx, data, count)) return 0;
        peer_runs_add(&c->tx_runs, peer, count);
    }
    wake_signal_raise(&c->tx_wake);
    return count;
}

uint32_t link_hub_tx_read(uint32_t channel, uint8_t *dest, uint32_t max)
{
    return read_side(channel, true, dest, max, nullptr);
}

uint32_t link_hub_tx_read_to(uint32_t channel, uint8_t *dest, uint32_t max, uint64_t *peer)
{
    return read_side(channel, true, dest, max, peer);
}

// Gives the oldest transmit run's length and its peer without reading any bytes.
uint32_t link_hub_tx_next(uint32_t channel, uint64_t *peer)
{
    link_hub_channel *c = channel_of(channel);
    *peer = 0;
    if (!c) return 0;
    std::lock_guard<std::mutex> lock(c->tx_lock);
    return peer_runs_head(&c->tx_runs, peer);
}

static void link_hub_ring_clear(RingBuffer *ring)
{
    RingBuffer_Clear(ring);
}

static uint32_t link_hub_ring_used(const RingBuffer *ring)
{
    return RingBuffer_DataLen(ring);
}

void link_hub_rx_clear(uint32_t channel)
{
    link_hub_channel *c = channel_of(channel);
    if (!c) return;
    std::lock_guard<std::mutex> lock(c->rx_lock);
    link_hub_ring_clear(&c->rx);
    peer_runs_clear(&c->rx_runs);
}

void link_hub_tx_clear(uint32_t channel)
{
    link_hub_channel *c = channel_of(channel);
    if (!c) return;
    std::lock_guard<std::mutex> lock(c->tx_lock);
    link_hub_ring_clear(&c->tx);
    peer_runs_clear(&c->tx_runs);
}

uint32_t link_hub_rx_used(uint32_t channel)
{
    link_hub_channel *c = channel_of(channel);
    return c ? link_hub_ring_used(&c->rx) : 0;
}

uint32_t link_hub_rx_free(uint32_t channel)
{
    link_hub_channel *c = channel_of(channel);
    return c ? RingBuffer_FreeLen(&c->rx) : 0;
}

uint32_t link_hub_tx_used(uint32_t channel)
{
    link_hub_channel *c = channel_of(channel);
    return c ? link_hub_ring_used(&c->tx) : 0;
}

// True once the transmit ring is at least half full: 2048 of 4096 bytes on channels 0 and 1, or
// 512 of 1024 on channel 2.
int link_hub_tx_backlog(uint32_t channel)
{
    link_hub_channel *c = channel_of(channel);
    return c && link_hub_ring_used(&c->tx) >= c->tx_size / 2;
}

wake_signal *link_hub_rx_signal(uint32_t channel)
{
    link_hub_channel *c = channel_of(channel);
    return c ? &c->rx_wake : nullptr;
}

wake_signal *link_hub_tx_signal(uint32_t channel)
{
    link_hub_channel *c = channel_of(channel);
    return c ? &c->tx_wake : nullptr;
}
