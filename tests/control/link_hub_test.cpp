#include "control/link_entity.h"
#include "control/link_hub.h"
#include "control/peer_runs.h"
#include "frame_util.h"

#include <gtest/gtest.h>

namespace
{

TEST(LinkHub, RingsHoldOneByteLessThanTheirSizeAndKeepOrder)
{
    link_hub_init();
    const struct {
        uint32_t channel, size;
    } channels[] = {{LINK_HUB_UDP, 4096}, {LINK_HUB_TCP, 4096}, {LINK_HUB_MAVLINK, 1024}};
    for (const auto &c : channels) {
        SCOPED_TRACE(c.channel);
        bytes in(c.size + 10);
        for (size_t i = 0; i < in.size(); i++)
            in[i] = uint8_t(i * 13);
        EXPECT_EQ(link_hub_rx_write(c.channel, in.data(), uint32_t(in.size())), c.size - 1);
        EXPECT_EQ(link_hub_rx_write(c.channel, in.data(), 1), 0u);
        EXPECT_EQ(link_hub_rx_used(c.channel), c.size - 1);
        bytes out(c.size);
        ASSERT_EQ(link_hub_rx_read(c.channel, out.data(), c.size), c.size - 1);
        EXPECT_TRUE(std::equal(out.begin(), out.end() - 1, in.begin()));

        // The transmit ring takes a write whole or not at all.
        EXPECT_EQ(link_hub_tx_write(c.channel, in.data(), c.size), 0u);
        EXPECT_EQ(link_hub_tx_write(c.channel, in.data(), c.size - 11), c.size - 11);
        EXPECT_EQ(link_hub_tx_write(c.channel, in.data(), 11), 0u);
        EXPECT_EQ(link_hub_tx_write(c.channel, in.data(), 10), 10u);
        EXPECT_EQ(link_hub_tx_used(c.channel), c.size - 1);
        ASSERT_EQ(link_hub_tx_read(c.channel, out.data(), c.size), c.size - 1);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.size - 11, in.begin()));

        link_hub_rx_write(c.channel, in.data(), 5);
        link_hub_rx_clear(c.channel);
        EXPECT_EQ(link_hub_rx_used(c.channel), 0u);
    }
    EXPECT_EQ(link_hub_tx_write(3, nullptr, 1), 0u);
}

// The reading threads wait for their rings' writers: a write that stores bytes wakes the ring's reader, a
// refused one does not, and the other rings' readers stay asleep.
TEST(LinkHub, WritesThatStoreWakeTheirRingsReader)
{
    link_hub_init();
    auto raised = [](wake_signal *s) { return wake_signal_wait(s, 0); };
    for (uint32_t c = 0; c < LINK_HUB_CHANNELS; c++) {
        raised(link_hub_rx_signal(c));
        raised(link_hub_tx_signal(c));
    }
    bytes big(4096, 1);
    EXPECT_EQ(link_hub_tx_write(LINK_HUB_UDP, big.data(), uint32_t(big.size())), 0u);
    EXPECT_EQ(raised(link_hub_tx_signal(LINK_HUB_UDP)), 0);
    EXPECT_EQ(link_hub_tx_write(LINK_HUB_UDP, big.data(), 10), 10u);
    EXPECT_EQ(link_hub_rx_write(LINK_HUB_TCP, big.data(), 3), 3u);
    EXPECT_EQ(raised(link_hub_tx_signal(LINK_HUB_UDP)), 1);
    EXPECT_EQ(raised(link_hub_rx_signal(LINK_HUB_TCP)), 1);
    for (uint32_t c = 0; c < LINK_HUB_CHANNELS; c++) {
        SCOPED_TRACE(c);
        EXPECT_EQ(raised(link_hub_rx_signal(c)), 0);
        EXPECT_EQ(raised(link_hub_tx_signal(c)), 0);
    }
    EXPECT_EQ(link_hub_rx_signal(LINK_HUB_CHANNELS), nullptr);

    // Answers backing up (half the ring) slow the parse thread down to its poll pace.
    link_hub_init();
    EXPECT_EQ(link_hub_tx_backlog(LINK_HUB_TCP), 0);
    link_hub_tx_write(LINK_HUB_TCP, big.data(), 2047);
    EXPECT_EQ(link_hub_tx_backlog(LINK_HUB_TCP), 0);
    link_hub_tx_write(LINK_HUB_TCP, big.data(), 1);
    EXPECT_EQ(link_hub_tx_backlog(LINK_HUB_TCP), 1);
    EXPECT_EQ(link_hub_tx_backlog(LINK_HUB_CHANNELS), 0);
    link_hub_init();
}

// Each ring knows whose its bytes are: a read of one peer stops where another's begin (a request is taken
// with its source, an answer with its destination), writes of one peer in a row join, and the plain reads
// cross peers. A ring that notes as many peers as it can refuses a write of another, never a write of the
// newest one.
TEST(LinkHub, ReadsOfOnePeerStopWhereAnothersBytesBegin)
{
    for (const bool transmit : {false, true}) {
        SCOPED_TRACE(transmit ? "transmit" : "receive");
        link_hub_init();
        auto write = [&](const bytes &b, uint64_t peer) {
            return transmit ? link_hub_tx_write_to(LINK_HUB_UDP, b.data(), uint32_t(b.size()), peer)
                            : link_hub_rx_write_from(LINK_HUB_UDP, b.data(), uint32_t(b.size()), peer);
        };
        auto read = [&](uint32_t max, uint64_t *peer) {
            bytes out(max);
            out.resize(transmit ? link_hub_tx_read_to(LINK_HUB_UDP, out.data(), max, peer)
                                : link_hub_rx_read_from(LINK_HUB_UDP, out.data(), max, peer));
            return out;
        };
        ASSERT_EQ(write({1, 2}, 7), 2u);
        ASSERT_EQ(write({3}, 7), 1u);
        ASSERT_EQ(write({4, 5, 6}, 0), 3u);
        ASSERT_EQ(write({8}, 9), 1u);
        uint64_t peer = 1;
        if (transmit) {
            EXPECT_EQ(link_hub_tx_next(LINK_HUB_UDP, &peer), 3u);
        }
        EXPECT_EQ(read(2, &peer), bytes({1, 2}));
        EXPECT_EQ(peer, 7u);
        EXPECT_EQ(read(100, &peer), bytes({3})) << "the rest of peer 7's run, and no further";
        EXPECT_EQ(peer, 7u);
        EXPECT_EQ(read(100, &peer), bytes({4, 5, 6}));
        EXPECT_EQ(peer, 0u);
        bytes rest(10);
        rest.resize(transmit ? link_hub_tx_read(LINK_HUB_UDP, rest.data(), 10)
                             : link_hub_rx_read(LINK_HUB_UDP, rest.data(), 10));
        EXPECT_EQ(rest, bytes({8}));
        EXPECT_TRUE(read(100, &peer).empty());
        EXPECT_EQ(peer, 0u);

        // Peers taking turns, one byte each, until the runs give out; the newest peer's bytes still go in.
        for (uint32_t i = 0; i < PEER_RUNS_MAX; i++)
            ASSERT_EQ(write({uint8_t(i)}, 100 + i % 2), 1u) << i;
        EXPECT_EQ(write({1}, 100), 0u);
        EXPECT_EQ(write({1}, 101), 1u);
        EXPECT_EQ(read(100, &peer), bytes({0}));
        EXPECT_EQ(peer, 100u);
        EXPECT_EQ(write({1}, 100), 1u) << "a run read is free again";
        transmit ? link_hub_tx_clear(LINK_HUB_UDP) : link_hub_rx_clear(LINK_HUB_UDP);
        EXPECT_TRUE(read(100, &peer).empty());
        EXPECT_EQ(write({1, 2}, 5), 2u);
        EXPECT_EQ(read(100, &peer), bytes({1, 2}));
        EXPECT_EQ(peer, 5u);
    }
    link_hub_init();
}

// The links' fixed shape, on which the protocols and the reply routing rely.
TEST(LinkRecords, FixedLinks)
{
    const struct {
        const char *name;
        link_entity *link;
        uint32_t id, prot, buf;
    } links[] = {
        {"uart sdk link", &small_protocol_get_link(0)->link, 0, LINK_PROT_SMALL,
         small_protocol_get_link(0)->prot.buf_size},
        {"udp ex sdk link", &small_protocol_get_link(1)->link, 1, LINK_PROT_SMALL,
         small_protocol_get_link(1)->prot.buf_size},
        {"tcp ex sdk link", &small_protocol_get_link(2)->link, 2, LINK_PROT_SMALL,
         small_protocol_get_link(2)->prot.buf_size},
        {"tcp camera", &long_protocol_get_link(0)->link, 0, LINK_PROT_LONG,
         long_protocol_get_link(0)->prot.buf_size},
        {"gimbal link", &protocol_get_link(0)->link, 0, LINK_PROT_AA_V2, protocol_get_link(0)->prot.buf_size},
    };
    const uint32_t sizes[] = {256, 4096, 4096, 262144, 512};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_STREQ(links[i].link->name, links[i].name);
        EXPECT_EQ(links[i].link->link_id, links[i].id);
        EXPECT_EQ(links[i].link->prot_type, links[i].prot);
        EXPECT_EQ(links[i].buf, sizes[i]);
        for (size_t j = 0; j < i; j++)
            EXPECT_NE(links[i].link->rx_buf, links[j].link->rx_buf);
    }
    EXPECT_EQ(small_protocol_get_link(3), nullptr);
    EXPECT_EQ(long_protocol_get_link(1), nullptr);
    EXPECT_EQ(protocol_get_link(1), nullptr);
}

TEST(LinkRecords, BoundedCopyZeroesWhatAShortRequestLacks)
{
    struct {
        uint8_t mode;
        uint16_t x, y;
    } __attribute__((packed)) rec;
    const uint8_t data[8] = {1, 0x34, 0x12, 0x78, 0x56, 9, 9, 9};
    link_pack_info p{};
    p.data = data;
    for (uint32_t len : {0u, 1u, 3u, 5u, 8u}) {
        SCOPED_TRACE(len);
        p.data_len = len;
        memset(&rec, 0xEE, sizeof(rec));
        EXPECT_EQ(link_pack_copy_data(&p, &rec, sizeof(rec)), std::min<uint32_t>(len, 5));
        EXPECT_EQ(rec.mode, len >= 1 ? 1 : 0);
        // Packed fields are read by value: EXPECT_EQ would bind a reference to a misaligned address.
        EXPECT_EQ(uint16_t(rec.x), len >= 3 ? 0x1234 : len == 2 ? 0x34 : 0);
        EXPECT_EQ(uint16_t(rec.y), len >= 5 ? 0x5678 : 0);
    }
    p.data = nullptr;
    p.data_len = 4;
    EXPECT_EQ(link_pack_copy_data(&p, &rec, sizeof(rec)), 0u);
    EXPECT_EQ(uint16_t(rec.y), 0);
}

} // namespace
