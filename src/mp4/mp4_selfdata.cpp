/*
 * Queues typed blocks of the caller's data as CFDNodes in a first-in, first-out list and later
 * drains them into the media data as packets. WriteSelfData picks the path. The first packet must
 * come from a vdtt node. Later drains either merge runs of nodes with the same tag behind a
 * 24-byte header, or, in self-data mode 1, write every node's whole block behind a 12-byte header.
 * adet and enct values met on the way are recorded on the file.
 */
#include "mp4_selfdata.h"

#include "mp4_atoms.h"
#include "mp4_file.h"
#include "mp4_log.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace mp4v2
{
namespace impl
{

// Eight characters copied without their terminator to the start of every packet.
static const char MAGIC[] = "12345678";

// Most significant byte first: 0x0000001C becomes 00 00 00 1C.
void PutBE32(uint8_t *at, uint32_t value)
{
    at[0] = uint8_t(value >> 24);
    at[1] = uint8_t(value >> 16);
    at[2] = uint8_t(value >> 8);
    at[3] = uint8_t(value);
}

const char *SelfDataTag(uint32_t type)
{
    // Types 1, 4 and 5 share one tag, so their nodes merge when grouped.
    static const char *const tags[] = {"vmft", "avst", "vdtt", "adtt", "avst",
                                       "avst", "adet", "enct", "ajon"};
    return type < sizeof(tags) / sizeof(tags[0]) ? tags[type] : nullptr;
}

// ---- nodes

CFDNode::CFDNode(uint32_t type, uint32_t value, const uint8_t *data, uint32_t size)
{
    const char *tag = SelfDataTag(type);
    ASSERT(tag && size <= UINT32_MAX - 12);
    m_pData = static_cast<uint8_t *>(malloc(size_t(size) + 12));
    if (!m_pData) MP4_THROW("malloc memery for m_pData failed!\n");
    // Example: size 20 gives length 32. The tag is stored without a terminator, so it is always
    // compared 4 bytes at a time.
    uint32_t length = size + 12;
    memcpy(m_pData, &length, 4);
    memcpy(m_pData + 4, tag, 4);
    memcpy(m_pData + 8, &value, 4);
    // With size 0 no data is read, so null data is allowed.
    if (size) memcpy(m_pData + 12, data, size);
}

CFDNode::~CFDNode()
{
    free(m_pData);
}

uint32_t CFDNode::Length() const
{
    uint32_t length;
    memcpy(&length, m_pData, 4);
    return length;
}

uint32_t CFDNode::Value() const
{
    uint32_t value;
    memcpy(&value, m_pData + 8, 4);
    return value;
}

// Rewrites the block in place; on a little-endian host, Length and Value read wrong values
// afterwards, so it is called once, right before the node is written and freed.
uint8_t *CFDNode::BigEndianBlock()
{
    uint32_t length = Length(), value = Value();
    PutBE32(m_pData, length);
    PutBE32(m_pData + 8, value);
    return m_pData;
}

CFDNodeList::~CFDNodeList()
{
    while (CFDNode *node = Take())
        delete node;
}

// The list takes ownership, and the total adds the full length, including the 12 header bytes.
void CFDNodeList::Append(CFDNode *node)
{
    node->m_pNext = nullptr;
    if (m_tail)
        m_tail->m_pNext = node;
    else
        m_head = node;
    m_tail = node;
    m_count++;
    m_total += node->Length();
}

// The total is left as it was; it changes only through ResetData.
CFDNode *CFDNodeList::Take()
{
    CFDNode *node = m_head;
    if (!node) return nullptr;
    m_head = node->m_pNext;
    if (!m_head) m_tail = nullptr;
    node->m_pNext = nullptr;
    m_count--;
    return node;
}

void CFDNodeList::ResetData(uint64_t n)
{
    if (m_count == 0) {
        log.infof("%s:%d---===> 1 m_iListSize=%" PRIu64 ".\n", "ResetData", 161, m_total);
        m_total = 0;
    }
    if (n != 0) {
        // Saturates at zero: total 100 less 40 gives 60, less 150 gives 0.
        m_total = n < m_total ? m_total - n : 0;
        log.infof("%s:%d---===> 2 m_iListSize=%" PRIu64 ".\n", "ResetData", 166, m_total);
    }
}

// ---- MP4SelfBuf

void MP4SelfBuf::InitData(uint32_t size, const char *type, uint32_t value)
{
    // Any earlier content is dropped. The capacity is exactly HEADER, so the first AddData with
    // data grows it.
    MP4Free(m_pData);
    m_pData = static_cast<uint8_t *>(MP4Malloc(HEADER));
    memcpy(m_pData, MAGIC, 8);
    PutBE32(m_pData + 8, 1);
    PutBE32(m_pData + 12, size);
    memcpy(m_pData + 16, type, 4);
    PutBE32(m_pData + 20, value);
    m_length = m_capacity = HEADER;
    log.infof("MP4SelfBuf::InitData end.pType=%.4s\n", type);
}

void MP4SelfBuf::AddData(const uint8_t *bytes, uint64_t n)
{
    ASSERT(m_pData);
    // The length must stay within a u32. Growth is in STEP units: length and capacity 24 plus 100
    // bytes gives capacity 524312.
    if (n > UINT32_MAX - m_length) MP4_THROW("malloc failed for pTmp.");
    uint64_t capacity = m_capacity;
    while (capacity < m_length + n)
        capacity += STEP;
    if (capacity != m_capacity) {
        uint8_t *grown = static_cast<uint8_t *>(realloc(m_pData, size_t(capacity)));
        if (!grown) MP4_THROW("malloc failed for pTmp.");
        m_pData = grown;
        m_capacity = capacity;
    }
    if (n) memcpy(m_pData + m_length, bytes, size_t(n));
    m_length += n;
}

const uint8_t *MP4SelfBuf::Finish()
{
    ASSERT(m_pData);
    // The field counts from its own offset: a 124-byte buffer stores 112, matching the payload
    // plus 12 that WriteSelfPacket writes.
    PutBE32(m_pData + 12, uint32_t(m_length - 12));
    return m_pData;
}

// ---- queueing

void MP4File::SetSideValue(uint32_t type, const uint8_t *data)
{
    // The first 4 data bytes are copied in host byte order; MP4WriteBaseUnit makes sure there are
    // 4.
    if (type == 6) memcpy(&m_adetValue, data, 4);
    if (type == 7) memcpy(&m_enctValue, data, 4);
}

bool MP4File::WriteBaseUnit(uint32_t type, uint32_t value, const uint8_t *data, uint32_t size)
{
    // Nodes are only queued here; WriteSelfData writes them out later.
    if (GetRealtimeMode() < 2) {
        log.errorf("You must set to MP4_ADD_INFO or MP4_RT_MOOV mode.\n");
        return false;
    }
    m_nodeList.Append(new CFDNode(type, value, data, size));
    return true;
}

// ---- packets

void MP4File::RecordSideValues(const char *tag, const uint8_t *payload)
{
    if (!memcmp(tag, "enct", 4)) memcpy(&m_enctValue, payload, 4);
    if (!memcmp(tag, "adet", 4)) memcpy(&m_adetValue, payload, 4);
    if (!memcmp(tag, "ajon", 4)) m_ajonPos = GetTailPositonOfBuf();
}

// Never shrinks, and realloc keeps the contents. Example: size 1000 with need 1500 becomes 2000;
// with need 3000 it becomes 3000.
void MP4File::GrowSelfBuf(uint64_t need)
{
    if (need <= m_selfBufSize) return;
    uint64_t size = m_selfBufSize * 2 >= need ? m_selfBufSize * 2 : need;
    uint8_t *grown = static_cast<uint8_t *>(realloc(m_SelfBuf, size_t(size)));
    if (!grown) MP4_THROW("remalloc memery for m_SelfBuf failed.\n");
    m_SelfBuf = grown;
    m_selfBufSize = size;
}

void MP4File::WriteSelfPacket(const char *tag, uint64_t payload, uint32_t value, bool first)
{
    // The payload plus 12 must fit the u32 size field.
    if (payload > UINT32_MAX - 12) MP4_THROW(MP4Format("self data of %" PRIu64 " bytes", payload));
    uint8_t *header = m_SelfBuf;
    // Callers have already copied the payload to offset HEADER. Side values are read only from
    // payloads of at least 4 bytes; ajon needs none because it records the tail position.
    if (!memcmp(tag, "ajon", 4) || payload >= 4) RecordSideValues(tag, header + MP4SelfBuf::HEADER);
    memcpy(header, MAGIC, 8);
    PutBE32(header + 8, 1);
    PutBE32(header + 12, uint32_t(payload + 12));
    memcpy(header + 16, tag, 4);
    PutBE32(header + 20, value);
    log.infof("line:%d. %.4s,membersize=%d.\n", __LINE__, tag, int(value));
    // Set before the mdat is opened: the payload, the 24-byte header and PacketHeaderSize().
    m_ui64CurSize = payload + MP4SelfBuf::HEADER + PacketHeaderSize();
    // The first packet inserts its mdat as the root's child at index 1; later ones start a new
    // mdat. Both are closed by EndOldMdat.
    if (first) {
        InsertChildAtom(m_pRootAtom, "mdat", 1);
        m_pRootAtom->BeginFirstPacket();
    } else {
        StartNewMdat();
    }
    WriteBytes(m_SelfBuf, payload + MP4SelfBuf::HEADER);
    m_selfDataWritten = true;
    EndOldMdat();
}

bool MP4File::WriteSelfDataFirst()
{
    CFDNode *node = m_nodeList.Take();
    if (!node) MP4_THROW("node is null!");
    // The node is freed on every path, including throws.
    std::unique_ptr<CFDNode> owned(node);
    if (memcmp(node->Tag(), "vdtt", 4) != 0) {
        log.errorf("%s:%d error the first element must be vdtt!\n", "WriteSelfData", __LINE__);
        // A first node that is not vdtt is dropped, and in mode 1 its length leaves the total.
        if (m_selfDataMode == 1) m_nodeList.ResetData(node->Length());
        return false;
    }
    // Length is the data size plus 12, so adding 512 covers the 24-byte header with room to spare.
    GrowSelfBuf(uint64_t(node->Length()) + 512);
    memcpy(m_SelfBuf + MP4SelfBuf::HEADER, node->Data(), node->DataSize());
    WriteSelfPacket(node->Tag(), node->DataSize(), node->Value(), true);
    if (m_selfDataMode == 1) {
        m_nodeList.ResetData(node->Length());
        log.infof("%s:%d.ResetData=%d.\n", "WriteSelfData", __LINE__, int(node->Length()));
    }
    // Cleared only once a first packet has gone out.
    m_firstSample = false;
    return true;
}

// Merges runs of consecutive nodes with the same tag into one packet carrying the last node's
// value. Example: vdtt 10 bytes, vdtt 6, adtt 4 give a vdtt packet of 16 bytes and then an adtt
// packet of 4.
bool MP4File::WriteSelfDataGrouped(bool &written)
{
    written = false;
    if (m_nodeList.Count() == 0) return true;
    char tag[5] = {};
    uint64_t payload = 0;
    uint32_t value = 0;
    bool open = false;
    while (CFDNode *node = m_nodeList.Take()) {
        std::unique_ptr<CFDNode> owned(node);
        if (open && memcmp(tag, node->Tag(), 4) != 0) {
            WriteSelfPacket(tag, payload, value, false);
            written = true;
            payload = 0;
            log.infof("--- line:%d.--->change new type.%.4s.\n", __LINE__, node->Tag());
        }
        memcpy(tag, node->Tag(), 4);
        open = true;
        // The header is counted, so the copy at offset HEADER plus payload fits.
        uint64_t need = MP4SelfBuf::HEADER + payload + node->DataSize() + 512;
        if (need > m_selfBufSize) GrowSelfBuf(need);
        memcpy(m_SelfBuf + MP4SelfBuf::HEADER + payload, node->Data(), node->DataSize());
        payload += node->DataSize();
        value = node->Value();
    }
    // The list is empty now, so the total returns to 0.
    m_nodeList.ResetData(0);
    // A run without data bytes is written as well, as it would be in the middle of a drain.
    WriteSelfPacket(tag, payload, value, false);
    written = true;
    return true;
}

bool MP4File::WriteSelfDataFlat(bool &written)
{
    written = false;
    if (m_nodeList.Count() == 0) return true;
    if (m_nodeList.Total() > UINT32_MAX)
        MP4_THROW(MP4Format("self data of %" PRIu64 " bytes", m_nodeList.Total()));
    // One packet holds only the 8 magic bytes and the 1 as its header, then each node's whole
    // block. Example: data of 8 and 20 bytes give a total of 52 and a 64-byte body.
    m_ui64CurSize = m_nodeList.Total() + 12 + PacketHeaderSize();
    m_selfDataWritten = true;
    memcpy(m_SelfBuf, MAGIC, 8);
    PutBE32(m_SelfBuf + 8, 1);
    StartNewMdat();
    WriteBytes(m_SelfBuf, 12);
    while (CFDNode *node = m_nodeList.Take()) {
        std::unique_ptr<CFDNode> owned(node);
        if (!memcmp(node->Tag(), "ajon", 4) || node->DataSize() >= 4)
            RecordSideValues(node->Tag(), node->Data());
        // Length is read before BigEndianBlock rewrites the field.
        uint32_t length = node->Length();
        WriteBytes(node->BigEndianBlock(), length);
    }
    m_nodeList.ResetData(0);
    EndOldMdat();
    written = true;
    return true;
}

// Kind 0 writes the first packet, kinds 1 and 2 drain the queue, and any other kind throws.
// written tells whether a packet went out.
bool MP4File::WriteSelfData(uint32_t kind, bool &written)
{
    written = false;
    switch (kind) {
    case 0:
        written = WriteSelfDataFirst();
        return written;
    case 1:
    case 2:
        return m_selfDataMode == 1 ? WriteSelfDataFlat(written) : WriteSelfDataGrouped(written);
    default:
        MP4_THROW("unknown type!");
    }
}

} // namespace impl
} // namespace mp4v2
