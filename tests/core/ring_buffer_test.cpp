/*
 * Tests a byte ring buffer over caller-given storage: its init rules, a table of writes and reads
 * checked against a plain vector model, all-or-nothing writes, single bytes with wrap, and one
 * writer and one reader on two threads. The ring keeps one slot empty, so a capacity of N stores
 * at most N−1 bytes, as every free count below reflects.
 */
#include "core/ring_buffer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Owns the storage the ring points into, so the vector must outlive rb; a failed init is recorded
// as a test failure but the object is still built.
struct Ring {
    std::vector<uint8_t> store;
    RingBuffer rb{};
    explicit Ring(uint32_t cap) : store(cap) { EXPECT_EQ(RingBuffer_Init(&rb, store.data(), cap), 0); }
};

// Gives bytes start, start+1, and so on, wrapping at 256, so a byte out of order or repeated shows
// up in comparisons.
std::vector<uint8_t> seq(uint32_t n, uint8_t start = 0)
{
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; i++)
        v[i] = uint8_t(start + i);
    return v;
}

TEST(RingBuffer, RefusesCapacityBelowTwo)
{
    uint8_t b[2];
    RingBuffer rb{};
    EXPECT_EQ(RingBuffer_Init(&rb, b, 0), -1);
    EXPECT_EQ(RingBuffer_Init(&rb, b, 1), -1);
    EXPECT_EQ(RingBuffer_Init(&rb, nullptr, 16), -1);
    EXPECT_EQ(RingBuffer_Init(&rb, b, 2), 0);
    EXPECT_EQ(RingBuffer_FreeLen(&rb), 1u);
}

// Each row: capacity, a sequence of writes ('w') and reads ('r') of some bytes, with the count each returns
// and the stored and free counts after it.
struct Step {
    char op;
    uint32_t amount;
    uint32_t result, stored, free;
};
struct Case {
    const char *name;
    uint32_t capacity;
    std::vector<Step> steps;
};

TEST(RingBuffer, Table)
{
    // In "wrap", capacity 8 stores 7. After writing 6 and reading 5, one byte is left, so six more
    // fit, reaching 7 stored and 0 free. A read of 9 then returns only the 7 held.
    const Case cases[] = {
        {"new ring", 16, {{'r', 4, 0, 0, 15}}},
        {"full and partial write", 16, {{'w', 20, 15, 15, 0}, {'w', 1, 0, 15, 0}}},
        {"read frees", 16, {{'w', 20, 15, 15, 0}, {'r', 4, 4, 11, 4}}},
        {"read max 0", 16, {{'w', 5, 5, 5, 10}, {'r', 0, 0, 5, 10}}},
        {"wrap", 8, {{'w', 6, 6, 6, 1}, {'r', 5, 5, 1, 6}, {'w', 6, 6, 7, 0}, {'r', 9, 7, 0, 7}}},
        {"smallest ring", 2, {{'w', 3, 1, 1, 0}, {'r', 2, 1, 0, 1}, {'w', 1, 1, 1, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ring r(c.capacity);
        std::vector<uint8_t> model; // the bytes the ring must hold, in order
        uint8_t next = 0;
        for (const Step &s : c.steps) {
            if (s.op == 'w') {
                std::vector<uint8_t> data = seq(s.amount, next);
                uint32_t n = RingBuffer_Write(&r.rb, data.data(), uint32_t(data.size()));
                EXPECT_EQ(n, s.result);
                // Only the n bytes the ring accepted join the model, and next advances by n so the
                // following write continues the sequence without a gap.
                model.insert(model.end(), data.begin(), data.begin() + n);
                next = uint8_t(next + n);
            } else {
                // One extra 0xEE byte past the requested amount catches a read that writes beyond
                // the count it returns.
                std::vector<uint8_t> out(s.amount + 1, 0xEE);
                uint32_t n = RingBuffer_Read(out.data(), &r.rb, s.amount);
                EXPECT_EQ(n, s.result);
                EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n),
                          std::vector<uint8_t>(model.begin(), model.begin() + n));
                EXPECT_EQ(out[n], 0xEE) << "read past its count";
                model.erase(model.begin(), model.begin() + n);
            }
            EXPECT_EQ(RingBuffer_DataLen(&r.rb), s.stored);
            EXPECT_EQ(RingBuffer_FreeLen(&r.rb), s.free);
        }
    }
}

TEST(RingBuffer, WriteAllIsAllOrNothing)
{
    Ring r(16);
    auto d = seq(15);
    // 16 bytes exceed the 15 that a 16-capacity ring holds, so nothing is stored. 15 then fills it
    // exactly, so a further single byte is refused.
    EXPECT_EQ(RingBuffer_WriteAll(&r.rb, d.data(), 16), 0);
    EXPECT_EQ(RingBuffer_DataLen(&r.rb), 0u);
    EXPECT_EQ(RingBuffer_WriteAll(&r.rb, d.data(), 15), 1);
    EXPECT_EQ(RingBuffer_WriteAll(&r.rb, d.data(), 1), 0);
    EXPECT_EQ(RingBuffer_DataLen(&r.rb), 15u);
}

TEST(RingBuffer, ByteOperationsAndClear)
{
    // Capacity 4 holds three bytes, so the ring is full after three puts and a get must come
    // before the fourth put.
    Ring r(4);
    for (uint8_t b : {1, 2, 3})
        RingBuffer_PutByte(&r.rb, b);
    EXPECT_EQ(RingBuffer_FreeLen(&r.rb), 0u);
    EXPECT_EQ(RingBuffer_GetByte(&r.rb), 1);
    RingBuffer_PutByte(&r.rb, 4); // wraps to index 0
    EXPECT_EQ(RingBuffer_GetByte(&r.rb), 2);
    EXPECT_EQ(RingBuffer_GetByte(&r.rb), 3);
    EXPECT_EQ(RingBuffer_GetByte(&r.rb), 4);
    EXPECT_EQ(RingBuffer_DataLen(&r.rb), 0u);
    RingBuffer_PutByte(&r.rb, 5);
    RingBuffer_Clear(&r.rb);
    EXPECT_EQ(RingBuffer_DataLen(&r.rb), 0u);
    EXPECT_EQ(RingBuffer_FreeLen(&r.rb), 3u);
}

// One writer and one reader at full speed: the reader sees every byte once, in order (run under TSan too).
TEST(RingBuffer, TwoThreadStress)
{
    // Capacity 257 and chunks of 97 and 61 share no factor, so the points where writes and reads
    // wrap keep shifting over the run.
    Ring r(257);
    const uint32_t total = 4u << 20;
    std::thread writer([&] {
        uint8_t chunk[97];
        uint32_t sent = 0;
        while (sent < total) {
            uint32_t n = std::min<uint32_t>(sizeof(chunk), total - sent);
            for (uint32_t i = 0; i < n; i++)
                chunk[i] = uint8_t((sent + i) * 7);
            uint32_t w = RingBuffer_Write(&r.rb, chunk, n);
            sent += w;
            if (w == 0)
                std::this_thread::yield();
        }
    });
    uint32_t got = 0, bad = 0;
    uint8_t buf[61];
    while (got < total) {
        uint32_t n = RingBuffer_Read(buf, &r.rb, sizeof(buf));
        for (uint32_t i = 0; i < n; i++)
            bad += buf[i] != uint8_t((got + i) * 7);
        got += n;
        if (n == 0)
            std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(RingBuffer_DataLen(&r.rb), 0u);
}

} // namespace
