// Byte FIFO over storage that the owner supplies. Never allocates, never blocks, takes no lock.
//
// One byte of the storage always stays empty: a ring of capacity N holds at most N - 1 bytes. One thread
// reads (moves only the read index); writers move only the write index. The indices are atomic, so one
// reader and one writer may work at the same time; owners of rings with several writers serialise them.
#pragma once

#include <atomic>
#include <cstdint>

struct RingBuffer {
    std::atomic<uint32_t> write;
    std::atomic<uint32_t> read;
    uint32_t capacity;
    uint8_t *buffer;
};

// Stores buffer and capacity and empties the ring; -1 for a capacity below 2 or no buffer.
int RingBuffer_Init(RingBuffer *ring, uint8_t *buffer, uint32_t capacity);
// Drops the content. Only the reading thread may call it while writers are quiet.
void RingBuffer_Clear(RingBuffer *ring);
uint32_t RingBuffer_DataLen(const RingBuffer *ring);
uint32_t RingBuffer_FreeLen(const RingBuffer *ring);
// Single bytes; no emptiness or fullness check: callers check first.
uint8_t RingBuffer_GetByte(RingBuffer *ring);
void RingBuffer_PutByte(RingBuffer *ring, uint8_t byte);
void RingBuffer_AdvanceRead(RingBuffer *ring);
void RingBuffer_AdvanceWrite(RingBuffer *ring);
// Copies min(max, stored) bytes out in FIFO order; returns that count.
uint32_t RingBuffer_Read(uint8_t *dest, RingBuffer *ring, uint32_t max);
// Stores min(length, free) bytes from the start of data; returns that count.
uint32_t RingBuffer_Write(RingBuffer *ring, const uint8_t *data, uint32_t length);
// Stores all of data and returns 1 when it fits, else stores nothing and returns 0.
int RingBuffer_WriteAll(RingBuffer *ring, const uint8_t *data, uint32_t length);
