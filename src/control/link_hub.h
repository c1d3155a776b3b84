// The link hub: three channels, each a receive ring that a transport fills and the protocol side drains,
// and a transmit ring that the protocol side fills and the transport drains.
//
// Channel 0 serves the UDP SDK link, 1 the TCP SDK link (4096-byte rings), 2 the MAVLink endpoint
// (1024-byte rings). A ring of N bytes holds at most N - 1. Each ring has one reading thread; a receive ring
// has one writer; a transmit ring has many writers, serialised by the channel's writer lock, and takes a
// frame whole or not at all, so a full ring never leaves a cut frame for the transport to send.
//
// Each ring's reading thread can wait for its writers instead of polling: every write that stores bytes
// raises the ring's wake signal (core/wake_signal.h), which the reader waits on.
//
// Each ring knows whose its bytes are (control/peer_runs.h): a write names its peer (the source of received
// bytes, the destination of bytes to send; 0 none in particular), and a read of one peer's bytes says
// whose they are. The plain reads and writes are those of peer 0 and of any peer.
#pragma once

#include "core/wake_signal.h"

#include <cstdint>

enum { LINK_HUB_UDP = 0, LINK_HUB_TCP = 1, LINK_HUB_MAVLINK = 2, LINK_HUB_CHANNELS = 3 };

// Sets up the six rings empty.
void link_hub_init(void);
// Stores min(count, free) bytes; returns the count stored (the rest is dropped).
uint32_t link_hub_rx_write(uint32_t channel, const uint8_t *data, uint32_t count);
// The same for bytes from peer; 0 while the ring holds as many runs of other peers as it can note.
uint32_t link_hub_rx_write_from(uint32_t channel, const uint8_t *data, uint32_t count, uint64_t peer);
uint32_t link_hub_rx_read(uint32_t channel, uint8_t *dest, uint32_t max);
// Reads at most max bytes of one peer, the oldest; *peer names it.
uint32_t link_hub_rx_read_from(uint32_t channel, uint8_t *dest, uint32_t max, uint64_t *peer);
// Stores all count bytes and returns count, or stores nothing and returns 0.
uint32_t link_hub_tx_write(uint32_t channel, const uint8_t *data, uint32_t count);
// The same for bytes to peer; 0 also while the ring holds as many runs of other peers as it can note.
uint32_t link_hub_tx_write_to(uint32_t channel, const uint8_t *data, uint32_t count, uint64_t peer);
uint32_t link_hub_tx_read(uint32_t channel, uint8_t *dest, uint32_t max);
// Reads at most max bytes of one peer, the oldest; *peer names it.
uint32_t link_hub_tx_read_to(uint32_t channel, uint8_t *dest, uint32_t max, uint64_t *peer);
// The bytes of the oldest peer in the transmit ring (0 when empty), without reading them; *peer names it.
uint32_t link_hub_tx_next(uint32_t channel, uint64_t *peer);
// Only the receive ring's reading thread may clear it.
void link_hub_rx_clear(uint32_t channel);
// Only the transmit ring's reading thread may clear it; writers wait meanwhile.
void link_hub_tx_clear(uint32_t channel);
uint32_t link_hub_rx_used(uint32_t channel);
uint32_t link_hub_tx_used(uint32_t channel);
// Room left in the receive ring; its writer uses it to store a datagram whole or not at all.
uint32_t link_hub_rx_free(uint32_t channel);
// 1 while the transmit ring is at least half full. A parse thread then takes requests no faster than its
// poll period, as it always did, so that answers cannot outrun the transport and be refused.
int link_hub_tx_backlog(uint32_t channel);
// The rings' wake signals; null for no such channel. Others may raise them too, when the reader has new
// work that no write announces (a peer to send to).
wake_signal *link_hub_rx_signal(uint32_t channel);
wake_signal *link_hub_tx_signal(uint32_t channel);
