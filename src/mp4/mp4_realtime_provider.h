// The provider of the real-time write modes: the bytes the library writes stay in a memory block until the
// file hands them to its caller. Every position it is given (seek targets, the write position) is an offset
// inside the current block; only the stream position and the tail mark count the whole stream.
#pragma once

#include "mp4_io.h"

namespace mp4v2
{
namespace platform
{
namespace io
{

// A growable byte block.
struct RealtimeBuffer {
    static const uint64_t INITIAL = 0x100000;

    RealtimeBuffer();
    ~RealtimeBuffer();
    RealtimeBuffer(const RealtimeBuffer &) = delete;
    RealtimeBuffer &operator=(const RealtimeBuffer &) = delete;
    // Adds n bytes of capacity, keeping the used bytes; throws std::bad_alloc.
    void Grow(uint64_t n);

    uint8_t *data;
    uint64_t capacity;
    uint64_t used = 0;
};

class StandardRealtimestreamProvider : public FileProvider
{
  public:
    static const uint64_t NO_SEEK = UINT64_MAX;

    bool open(std::string name, Mode mode) override;
    bool seek(Size pos) override;
    bool read(void *buffer, Size size, Size &nin, Size maxChunkSize) override;
    // Modes 1 and 2 keep the bytes, mode 3 and above only count them, mode 0 and below fail.
    bool write(const void *buffer, Size size, Size &nout, Size maxChunkSize) override;
    bool close() override;

    void setRealtimeMode(int mode) override { m_mode = mode; }
    int getRealtimeMode() override { return m_mode; }
    // Both pointers needed. Modes 1 and 2 hand over a non-empty block; mode 3 hands nothing over but
    // moves the stream on by what was counted. The handed-over bytes stay readable until the next write.
    bool takeBuffer(uint8_t **pData, uint64_t *pSize) override;
    uint64_t getBufferPosition() override { return m_highWater; }
    uint64_t getStreamPosition() override { return m_base + m_highWater; }
    void markTail() override { m_tailMark = m_base + m_highWater - 8; }
    uint64_t getTailMark() override { return m_tailMark; }

  private:
    void ResetBlock();

    int m_mode = 0;
    bool m_seeked = false;
    uint64_t m_seekPos = NO_SEEK;
    RealtimeBuffer m_buffer;
    uint64_t m_highWater = 0;
    uint64_t m_position = 0;
    uint64_t m_base = 0;
    uint64_t m_tailMark = 0;
};

} // namespace io
} // namespace platform
} // namespace mp4v2
