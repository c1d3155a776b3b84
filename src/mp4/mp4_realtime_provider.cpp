/*
 * A FileProvider that keeps the realtime modes' output in memory. open, read and close do no I/O,
 * and seek only moves the write position inside the current block. write copies at that position
 * in modes 1 and 2, or only counts in mode 3 and up. takeBuffer passes the block to the caller,
 * and ResetBlock starts a new one.
 */
#include "mp4_realtime_provider.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace mp4v2
{
namespace platform
{
namespace io
{

RealtimeBuffer::RealtimeBuffer() : data(static_cast<uint8_t *>(malloc(INITIAL))), capacity(INITIAL)
{
    if (!data) throw std::bad_alloc();
}

RealtimeBuffer::~RealtimeBuffer()
{
    free(data);
}

void RealtimeBuffer::Grow(uint64_t n)
{
    if (n > SIZE_MAX - capacity) throw std::bad_alloc();
    // Only the used bytes are copied over; anything beyond used in the old block is not kept.
    uint8_t *grown = static_cast<uint8_t *>(malloc(size_t(capacity + n)));
    if (!grown) throw std::bad_alloc();
    memcpy(grown, data, size_t(used));
    free(data);
    data = grown;
    capacity += n;
}

bool StandardRealtimestreamProvider::open(std::string, Mode)
{
    return false;
}

bool StandardRealtimestreamProvider::seek(Size pos)
{
    // The target becomes the write position, but m_highWater is left alone, so writing after a
    // backward seek overwrites bytes without shortening the block.
    m_seeked = true;
    m_seekPos = uint64_t(pos);
    m_position = uint64_t(pos);
    return false;
}

bool StandardRealtimestreamProvider::read(void *, Size, Size &, Size)
{
    return false;
}

bool StandardRealtimestreamProvider::write(const void *buffer, Size size, Size &nout, Size)
{
    if (m_mode <= 0) return true;
    uint64_t n = uint64_t(size);
    if (m_mode < 3) {
        if (m_position + n > m_buffer.capacity) {
            uint64_t need = m_position + n - m_highWater;
            // The block grows by at least INITIAL bytes at a time.
            m_buffer.Grow(need > RealtimeBuffer::INITIAL ? need : RealtimeBuffer::INITIAL);
        }
        memcpy(m_buffer.data + m_position, buffer, size_t(n));
    }
    m_position += n;
    // Example: 10 bytes written from 0 give position and high water 10; seek(4) then 2 bytes give
    // position 6, with high water still 10.
    if (m_position > m_highWater) m_highWater = m_position;
    if (m_mode < 3) m_buffer.used = m_highWater;
    nout = size;
    return false;
}

bool StandardRealtimestreamProvider::close()
{
    return false;
}

void StandardRealtimestreamProvider::ResetBlock()
{
    // m_base carries the stream offset across blocks: a 300-byte block taken at base 0 leaves base
    // 300, so getStreamPosition still reads 300.
    m_base += m_highWater;
    m_buffer.used = 0;
    m_highWater = 0;
    m_position = 0;
    m_seekPos = NO_SEEK;
    m_seeked = false;
}

bool StandardRealtimestreamProvider::takeBuffer(uint8_t **pData, uint64_t *pSize)
{
    if (m_mode <= 0 || !pData || !pSize) return true;
    if (m_mode >= 3) {
        ResetBlock();
        return false;
    }
    // The handed-out pointer is still m_buffer's own memory; used drops to 0, so the next write
    // overwrites it.
    if (m_buffer.used == 0) return true;
    *pData = m_buffer.data;
    *pSize = m_buffer.used;
    ResetBlock();
    return false;
}

} // namespace io
} // namespace platform
} // namespace mp4v2
