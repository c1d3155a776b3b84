/*
 * Implements the byte FIFO with two indices that wrap at capacity, with each length derived from
 * them rather than stored. A reader loads the write index with acquire and publishes its own index
 * with release, and a writer does the mirror, so bytes are copied before the other side can see
 * the index that covers them.
 */
#include "core/ring_buffer.h"

#include <cstring>

int RingBuffer_Init(RingBuffer *ring, uint8_t *buffer, uint32_t capacity)
{
    // A capacity of 1 could never hold a byte, since one slot always stays empty.
    if (!buffer || capacity < 2)
        return -1;
    ring->buffer = buffer;
    ring->capacity = capacity;
    ring->write.store(0, std::memory_order_relaxed);
    // The read index is stored last with release, so a thread that acquires it also sees the write
    // index at 0.
    ring->read.store(0, std::memory_order_release);
    return 0;
}

void RingBuffer_Clear(RingBuffer *ring)
{
    ring->write.store(0, std::memory_order_relaxed);
    ring->read.store(0, std::memory_order_release);
}

// With capacity 8, w 2 and r 6 the data wraps: 2 + 8 - 6 = 4 bytes, in slots 6, 7, 0 and 1.
static uint32_t data_len(uint32_t w, uint32_t r, uint32_t cap) { return w >= r ? w - r : w + cap - r; }

static uint32_t free_len(uint32_t w, uint32_t r, uint32_t cap)
{
    // With capacity 8, w 2 and r 6: 6 - 2 - 1 = 3 free; an empty ring (w == r) gives 8 - 1 = 7.
    return (r > w ? r - w : r + cap - w) - 1;
}

uint32_t RingBuffer_DataLen(const RingBuffer *ring)
{
    return data_len(ring->write.load(std::memory_order_acquire), ring->read.load(std::memory_order_acquire),
                    ring->capacity);
}

uint32_t RingBuffer_FreeLen(const RingBuffer *ring)
{
    return free_len(ring->write.load(std::memory_order_acquire), ring->read.load(std::memory_order_acquire),
                    ring->capacity);
}

void RingBuffer_AdvanceRead(RingBuffer *ring)
{
    uint32_t r = ring->read.load(std::memory_order_relaxed) + 1;
    ring->read.store(r == ring->capacity ? 0 : r, std::memory_order_release);
}

void RingBuffer_AdvanceWrite(RingBuffer *ring)
{
    uint32_t w = ring->write.load(std::memory_order_relaxed) + 1;
    ring->write.store(w == ring->capacity ? 0 : w, std::memory_order_release);
}

uint8_t RingBuffer_GetByte(RingBuffer *ring)
{
    uint8_t b = ring->buffer[ring->read.load(std::memory_order_relaxed)];
    RingBuffer_AdvanceRead(ring);
    return b;
}

void RingBuffer_PutByte(RingBuffer *ring, uint8_t byte)
{
    ring->buffer[ring->write.load(std::memory_order_relaxed)] = byte;
    RingBuffer_AdvanceWrite(ring);
}

// The copies move at most two runs (up to the end of the storage, then from its start) and publish the
// new index once, after the bytes are in place.
uint32_t RingBuffer_Read(uint8_t *dest, RingBuffer *ring, uint32_t max)
{
    uint32_t r = ring->read.load(std::memory_order_relaxed);
    uint32_t w = ring->write.load(std::memory_order_acquire);
    uint32_t n = data_len(w, r, ring->capacity);
    if (n > max)
        n = max;
    if (n == 0)
        return 0;
    // With capacity 8, r 6 and n 5: the first run is 2 bytes (slots 6 and 7), the second 3 from
    // slot 0, and r ends at 11 - 8 = 3; without a wrap the second copy moves 0 bytes.
    uint32_t first = ring->capacity - r < n ? ring->capacity - r : n;
    memcpy(dest, ring->buffer + r, first);
    memcpy(dest + first, ring->buffer, n - first);
    r += n;
    if (r >= ring->capacity)
        r -= ring->capacity;
    // Published after both copies, so the writer cannot reuse these slots before the bytes are
    // out.
    ring->read.store(r, std::memory_order_release);
    return n;
}

uint32_t RingBuffer_Write(RingBuffer *ring, const uint8_t *data, uint32_t length)
{
    uint32_t w = ring->write.load(std::memory_order_relaxed);
    uint32_t r = ring->read.load(std::memory_order_acquire);
    uint32_t n = free_len(w, r, ring->capacity);
    if (n > length)
        n = length;
    if (n == 0)
        return 0;
    uint32_t first = ring->capacity - w < n ? ring->capacity - w : n;
    memcpy(ring->buffer + w, data, first);
    memcpy(ring->buffer, data + first, n - first);
    w += n;
    if (w >= ring->capacity)
        w -= ring->capacity;
    // Published after both copies, so a reader that acquires this index finds the bytes in place.
    ring->write.store(w, std::memory_order_release);
    return n;
}

int RingBuffer_WriteAll(RingBuffer *ring, const uint8_t *data, uint32_t length)
{
    // While no other writer runs, free room can only grow before the write below, so it stores all
    // length bytes.
    if (length > RingBuffer_FreeLen(ring))
        return 0;
    RingBuffer_Write(ring, data, length);
    return 1;
}
