// Self data: typed blocks of a caller's own data queued next to the samples and written into the media
// data as packets that start with "12345678" (modes MP4_ADD_INFO and MP4_RT_MOOV).
#pragma once

#include "mp4_util.h"

namespace mp4v2
{
namespace impl
{

// The tag of a node type (0 to 8); null for any other type.
const char *SelfDataTag(uint32_t type);

// One queued block: u32 length (size + 12), the tag, u32 value, then the data, in host byte order.
class CFDNode
{
  public:
    // The type has a tag; throws "malloc memery for m_pData failed!\n".
    CFDNode(uint32_t type, uint32_t value, const uint8_t *data, uint32_t size);
    ~CFDNode();
    CFDNode(const CFDNode &) = delete;
    CFDNode &operator=(const CFDNode &) = delete;

    uint32_t Length() const;
    const char *Tag() const { return reinterpret_cast<const char *>(m_pData + 4); }
    uint32_t Value() const;
    const uint8_t *Data() const { return m_pData + 12; }
    uint32_t DataSize() const { return Length() - 12; }
    // The whole block with its length and value turned big-endian, as the flat packet holds it.
    uint8_t *BigEndianBlock();

    uint8_t *m_pData;
    CFDNode *m_pNext = nullptr;
};

// The queue: nodes leave from the head in the order they came.
class CFDNodeList
{
  public:
    CFDNodeList() = default;
    ~CFDNodeList();
    CFDNodeList(const CFDNodeList &) = delete;
    CFDNodeList &operator=(const CFDNodeList &) = delete;

    void Append(CFDNode *node);
    // The head node, now the caller's; null when empty.
    CFDNode *Take();
    // With the list empty the total becomes 0; a non-zero n is taken off the total.
    void ResetData(uint64_t n);
    uint32_t Count() const { return m_count; }
    uint64_t Total() const { return m_total; }

  private:
    CFDNode *m_head = nullptr;
    CFDNode *m_tail = nullptr;
    uint32_t m_count = 0;
    uint64_t m_total = 0;
};

// A grouped self-data packet's content built up piece by piece: the 24-byte header, then the data.
class MP4SelfBuf
{
  public:
    static const uint64_t HEADER = 24;
    static const uint64_t STEP = 0x80000;

    MP4SelfBuf() = default;
    ~MP4SelfBuf() { MP4Free(m_pData); }
    MP4SelfBuf(const MP4SelfBuf &) = delete;
    MP4SelfBuf &operator=(const MP4SelfBuf &) = delete;

    // "12345678", 1, size, the type's four characters and the value.
    void InitData(uint32_t size, const char *type, uint32_t value);
    void AddData(const uint8_t *bytes, uint64_t n);
    // Writes the length of what follows the size field into it; the buffer stays the object's.
    const uint8_t *Finish();
    uint64_t Length() const { return m_length; }

  private:
    uint8_t *m_pData = nullptr;
    uint64_t m_length = 0;
    uint64_t m_capacity = 0;
};

// Big-endian u32 into four bytes.
void PutBE32(uint8_t *at, uint32_t value);

} // namespace impl
} // namespace mp4v2
