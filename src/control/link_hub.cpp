#include "control/link_hub.h"

#include "core/ring_buffer.h"
#include "core/wake_signal.h"

#include <mutex>

enum { HUB_SDK_RING = 4096, HUB_MAVLINK_RING = 1024 };

struct link_hub_channel {
    uint8_t *tx_store;
    uint8_t *rx_store;
    uint32_t tx_size;
    uint32_t rx_size;
    RingBuffer tx;
    RingBuffer rx;
    std::mutex tx_lock;
    wake_signal tx_wake;
    wake_signal rx_wake;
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
     {}},
    {g_tcp_tx,
     g_tcp_rx,
     HUB_SDK_RING,
     HUB_SDK_RING,
     {{0}, {0}, HUB_SDK_RING, g_tcp_tx},
     {{0}, {0}, HUB_SDK_RING, g_tcp_rx},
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
     {}},
};

static link_hub_channel *channel_of(uint32_t channel)
{
    return channel < LINK_HUB_CHANNELS ? &g_hub[channel] : nullptr;
}

void link_hub_init(void)
{
    for (link_hub_channel &c : g_hub) {
        std::lock_guard<std::mutex> lock(c.tx_lock);
        RingBuffer_Init(&c.tx, c.tx_store, c.tx_size);
        RingBuffer_Init(&c.rx, c.rx_store, c.rx_size);
    }
}

uint32_t link_hub_rx_write(uint32_t channel, const uint8_t *data, uint32_t count)
{
    link_hub_channel *c = channel_of(channel);
    if (!c) return 0;
    uint32_t n = RingBuffer_Write(&c->rx, data, count);
    if (n > 0) wake_signal_raise(&c->rx_wake);
    return n;
}

uint32_t link_hub_rx_read(uint32_t channel, uint8_t *dest, uint32_t max)
{
    link_hub_channel *c = channel_of(channel);
    return c ? RingBuffer_Read(dest, &c->rx, max) : 0;
}

uint32_t link_hub_tx_write(uint32_t channel, const uint8_t *data, uint32_t count)
{
    link_hub_channel *c = channel_of(channel);
    if (!c) return 0;
    {
        std::lock_guard<std::mutex> lock(c->tx_lock);
        if (!RingBuffer_WriteAll(&c->tx, data, count)) return 0;
    }
    wake_signal_raise(&c->tx_wake);
    return count;
}

uint32_t link_hub_tx_read(uint32_t channel, uint8_t *dest, uint32_t max)
{
    link_hub_channel *c = channel_of(channel);
    return c ? RingBuffer_Read(dest, &c->tx, max) : 0;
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
    if (link_hub_channel *c = channel_of(channel)) link_hub_ring_clear(&c->rx);
}

void link_hub_tx_clear(uint32_t channel)
{
    link_hub_channel *c = channel_of(channel);
    if (!c) return;
    std::lock_guard<std::mutex> lock(c->tx_lock);
    link_hub_ring_clear(&c->tx);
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

int link_hub_rx_wait(uint32_t channel, uint32_t timeout_us)
{
    link_hub_channel *c = channel_of(channel);
    return c ? wake_signal_wait(&c->rx_wake, timeout_us) : 0;
}

int link_hub_tx_wait(uint32_t channel, uint32_t timeout_us)
{
    link_hub_channel *c = channel_of(channel);
    return c ? wake_signal_wait(&c->tx_wake, timeout_us) : 0;
}
