// The link hub: three channels, each a receive ring that a transport fills and the protocol side drains,
// and a transmit ring that the protocol side fills and the transport drains.
//
// Channel 0 serves the UDP SDK link, 1 the TCP SDK link (4096-byte rings), 2 the MAVLink endpoint
// (1024-byte rings). A ring of N bytes holds at most N - 1. Each ring has one reading thread; a receive ring
// has one writer; a transmit ring has many writers, serialised by the channel's writer lock, and takes a
// frame whole or not at all, so a full ring never leaves a cut frame for the transport to send.
//
// Each ring's reading thread can wait for its writers instead of polling: every write that stores bytes
// raises the ring's wake signal (core/wake_signal.h).
#pragma once

#include <cstdint>

enum { LINK_HUB_UDP = 0, LINK_HUB_TCP = 1, LINK_HUB_MAVLINK = 2, LINK_HUB_CHANNELS = 3 };

// Sets up the six rings empty.
void link_hub_init(void);
// Stores min(count, free) bytes; returns the count stored (the rest is dropped).
uint32_t link_hub_rx_write(uint32_t channel, const uint8_t *data, uint32_t count);
uint32_t link_hub_rx_read(uint32_t channel, uint8_t *dest, uint32_t max);
// Stores all count bytes and returns count, or stores nothing and returns 0.
uint32_t link_hub_tx_write(uint32_t channel, const uint8_t *data, uint32_t count);
uint32_t link_hub_tx_read(uint32_t channel, uint8_t *dest, uint32_t max);
// Only the receive ring's reading thread may clear it.
void link_hub_rx_clear(uint32_t channel);
// Only the transmit ring's reading thread may clear it; writers wait meanwhile.
void link_hub_tx_clear(uint32_t channel);
uint32_t link_hub_rx_used(uint32_t channel);
uint32_t link_hub_tx_used(uint32_t channel);
// Room left in the receive ring; its writer uses it to store a datagram whole or not at all.
uint32_t link_hub_rx_free(uint32_t channel);
// For the ring's reading thread: waits up to timeout_us for a write since its last wait; 1 when one came,
// 0 when the time ran out (or no such channel).
int link_hub_rx_wait(uint32_t channel, uint32_t timeout_us);
int link_hub_tx_wait(uint32_t channel, uint32_t timeout_us);
