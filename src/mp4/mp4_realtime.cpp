// The write modes of a file: its bytes on disk or handed to the caller block by block, the media data in
// packets, the tail handed over at the close, and the positions the atoms and chunks take in a stream.
#include "mp4_atoms.h"
#include "mp4_file.h"
#include "mp4_log.h"
#include "mp4_realtime_provider.h"
#include "mp4_track.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace mp4v2
{
namespace impl
{

// The trailing 'free' atom with its header: what tail alignment mode 2 counts from.
static const uint64_t TAIL_FREE_SIZE = 136;
// Size of the zero-filled block that Init and SetSplitMdat allocate with calloc.
static const uint64_t ZERO_BLOCK_SIZE = 0x100000;
// Starting capacity of m_pVirtualMoovData; WriteSampleRT grows it once a sample plus its 16-byte
// box header no longer fits.
static const uint32_t VIRTUAL_MOOV_SIZE = 0x80000;

// The start and end times begin equal, in seconds. In MP4_RT_NONE mode no buffers are allocated.
// Otherwise a failed allocation of any of the three buffers frees all three before throwing; free
// ignores the null ones.
void MP4File::Init()
{
    m_startTime = m_endTime = uint64_t(time(nullptr));
    if (m_writeMode == MP4_RT_NONE) return;
    m_SelfBuf = static_cast<uint8_t *>(malloc(size_t(m_selfBufSize)));
    m_pZeroBlock = static_cast<uint8_t *>(calloc(1, ZERO_BLOCK_SIZE));
    m_pVirtualMoovData = static_cast<uint8_t *>(malloc(VIRTUAL_MOOV_SIZE));
    m_virtualMoovSize = VIRTUAL_MOOV_SIZE;
    if (!m_SelfBuf || !m_pZeroBlock || !m_pVirtualMoovData) {
        free(m_SelfBuf);
        free(m_pZeroBlock);
        free(m_pVirtualMoovData);
        MP4_THROW("malloc memery for m_SelfBuf failed.\n");
    }
}

// Also usable without Init: the zero block is allocated here only if none exists yet.
void MP4File::SetSplitMdat(uint64_t packetSize)
{
    m_splitMdat = true;
    m_ui64CurSize = packetSize;
    if (!m_pZeroBlock) m_pZeroBlock = static_cast<uint8_t *>(calloc(1, ZERO_BLOCK_SIZE));
    if (!m_pZeroBlock) MP4_THROW("malloc failed");
}

void MP4File::SetEncryption(bool encrypt)
{
    // Encryption can only be switched on, and only in MP4_ADD_INFO mode; passing false never
    // clears the flag.
    if (m_writeMode != MP4_ADD_INFO || !encrypt) return;
    m_encryptionFlag = true;
    log.infof("m_encryptionFlag=%d", int(m_encryptionFlag));
}

// ---- the provider

int MP4File::GetRealtimeMode()
{
    // With no provider the mode reads as 0.
    return m_file ? m_file->getRealtimeMode() : 0;
}

void MP4File::SetRealtimeMode(int mode)
{
    ASSERT(m_file);
    m_file->setRealtimeMode(mode);
}

bool MP4File::TakeBuffer(uint8_t **pData, uint64_t *pSize)
{
    ASSERT(m_file);
    return m_file->takeBuffer(pData, pSize);
}

void MP4File::MarkTail()
{
    ASSERT(m_file);
    m_file->markTail();
}

uint64_t MP4File::GetPositonOfBuf()
{
    ASSERT(m_file);
    return m_file->getBufferPosition();
}

uint64_t MP4File::GetTailPositonOfBuf()
{
    ASSERT(m_file);
    return m_file->getStreamPosition();
}

uint64_t MP4File::GetWritePosition()
{
    // In a real-time mode the position counts within the provider's buffer, not within the file.
    return GetRealtimeMode() ? GetPositonOfBuf() : GetPosition();
}

void MP4File::HandOverBlock(uint32_t kind, uint8_t *data, uint64_t size)
{
    // Calls the callback unconditionally, so every caller checks m_rtCallback first.
    m_rtCallback(this, kind, data, size);
}

void MP4File::FlushToCallback()
{
    if (!m_rtCallback) return;
    uint8_t *data = nullptr;
    uint64_t size = 0;
    TakeBuffer(&data, &size);
    // In MP4_RT_MOOV mode the buffered bytes are still taken, which empties the buffer, but they
    // are not handed over; an empty buffer is never handed over.
    if (GetRealtimeMode() != MP4_RT_MOOV && size) HandOverBlock(MP4_RT_DATA_BLOCK, data, size);
}

void MP4File::HandOver(uint8_t **ppData, uint64_t *pSize)
{
    // With a callback the bytes go there, and the caller's pointers are left untouched.
    if (m_rtCallback) {
        FlushToCallback();
    } else if (ppData && pSize) {
        TakeBuffer(ppData, pSize);
    }
}

// ---- chunks and packets

uint64_t MP4File::RealtimeChunkOffset(uint64_t size)
{
    // The offset starts as the stream position. A pending mark, or any tail alignment, records
    // that position in m_markPos. In alignment mode 0 a marked real-time sample overrides it with
    // m_alignFill. A nonzero m_alignFill replaces the offset. For example, a fill of 1000 and a
    // size of 200 return 1000 and put m_MoovPos at 1200.
    uint64_t offset = GetTailPositonOfBuf();
    if (m_markFlag || m_alignTailMode > 0) {
        m_markPos = offset;
        m_markFlag = false;
    }
    if (m_rtSampleFlag && m_alignTailMode == 0) {
        m_rtSampleFlag = false;
        m_markPos = m_alignFill;
    }
    if (m_alignFill != 0) {
        offset = m_alignFill;
        m_MoovPos = m_alignFill + size;
        log.infof("m_File.m_MoovPos=%" PRIu64 ", chunkOffset=%" PRIu64 ",m_sizeOfDataInChunkBuffer=%u\n",
                  m_MoovPos, offset, uint32_t(size));
    }
    return offset;
}

void MP4File::StartNewMdat()
{
    log.infof("...***...^^^> StartNewMdat.\n");
    m_pRootAtom->StartNewPacket(m_ui64CurSize);
}

void MP4File::EndOldMdat()
{
    log.infof("...***...^^^> EndOldMdat.\n");
    m_pRootAtom->EndOldPacket();
}

// Makes sure the current packet can take n more bytes. The first sample opens the first packet. A
// sample that does not fit closes the current packet and opens a new one, at least n plus the
// header in size.
void MP4File::PreparePacket(uint64_t n)
{
    int mode = GetRealtimeMode();
    uint64_t header = PacketHeaderSize();
    // Refused before anything changes: the packet could not say its size.
    if (!Use64Bits("mdat") && n + header > 0xFFFFFFFF)
        MP4_THROW(MP4Format("sample of %" PRIu64 " bytes needs MP4_CREATE_64BIT_DATA", n));
    if (m_firstSample) {
        if (mode <= MP4_RT_STREAM) {
            // A packet size smaller than its own header falls back to 128.
            if (m_ui64CurSize < header) m_ui64CurSize = 128;
            // The mdat goes in as the root's second child.
            InsertChildAtom(m_pRootAtom, "mdat", 1);
            m_pRootAtom->BeginFirstPacket();
            m_firstSample = false;
            MarkTail();
        } else {
            if (m_nodeList.Count() == 0) MP4_THROW("error: the first element must be more than one!\n");
            uint64_t size = m_ui64CurSize;
            bool written = false;
            if (!WriteSelfData(0, written)) MP4_THROW("Add vdtt failed!\n");
            // WriteSelfData may change the packet size, so the earlier size is restored, raised to
            // at least 128.
            if (written) m_ui64CurSize = size < 128 ? 128 : size;
            StartNewMdat();
        }
    }
    // Example: packet size 4096, fill 4000, n 50 → stays in this packet; n 200 → a new packet
    // starts.
    if (m_packetFill + n <= m_ui64CurSize) return;
    m_packetFill = header;
    EndOldMdat();
    if (mode >= MP4_ADD_INFO && m_nodeList.Count()) {
        uint64_t size = m_ui64CurSize;
        bool written = false;
        WriteSelfData(1, written);
        // As on the first sample, the packet size set before WriteSelfData is restored.
        if (written) m_ui64CurSize = size;
    }
    // The packet holds the sample whole, header included.
    if (m_ui64CurSize < n + header) m_ui64CurSize = n + header;
    StartNewMdat();
}

// ---- the real-time API

void MP4File::WriteSampleRT(MP4TrackId trackId, const uint8_t *pBytes, uint32_t numBytes,
                            MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample, bool mark,
                            uint8_t **ppData, uint64_t *pSize)
{
    // Cleared up front, so every path that hands the caller no bytes leaves an empty result.
    if (!m_rtCallback && ppData && pSize) {
        *ppData = nullptr;
        *pSize = 0;
    }
    if (!pBytes && numBytes) MP4_THROW("no sample bytes");
    // Offset 1 marks a sample that starts with a 7-byte header of the encoder.
    const uint8_t *bytes = pBytes;
    uint32_t n = numBytes;
    if (renderingOffset == 1) {
        if (numBytes < 7) MP4_THROW(MP4Format("sample of %u bytes has no 7-byte header", numBytes));
        // Example: a 100-byte sample writes its last 93 bytes, and the rendering offset is then
        // treated as 0.
        bytes += 7;
        n -= 7;
        renderingOffset = 0;
    }
    int mode = GetRealtimeMode();
    if (mode != MP4_RT_MOOV) {
        // Only on the first write is the pending start of the file handed over. When it has at
        // least 44 bytes, m_enctValue and m_adetValue are first stored big-endian at offsets 36
        // and 40.
        if (m_firstRtWrite) {
            m_firstRtWrite = false;
            // Without callback the start leaves together with the sample.
            uint8_t *data = nullptr;
            uint64_t size = 0;
            if (m_rtCallback && mode != MP4_RT_NONE) TakeBuffer(&data, &size);
            if (size) {
                if (size >= 44) {
                    PutBE32(data + 36, m_enctValue);
                    PutBE32(data + 40, m_adetValue);
                }
                HandOverBlock(MP4_RT_DATA_BLOCK, data, size);
            }
        }
        // Consumed by RealtimeChunkOffset, which records the chunk's stream position.
        if (mark) m_markFlag = true;
        WriteSample(trackId, bytes, n, duration, renderingOffset, isSyncSample);
        if (mode != MP4_RT_NONE) HandOver(ppData, pSize);
        return;
    }
    // need covers the full sample, including any 7-byte header, plus a 16-byte box header. The
    // buffer only grows, and its size must fit in 32 bits.
    m_firstRtWrite = false;
    uint64_t need = uint64_t(numBytes) + 16;
    if (need > m_virtualMoovSize) {
        if (need > UINT32_MAX) MP4_THROW(MP4Format("sample of %u bytes", numBytes));
        uint8_t *grown = static_cast<uint8_t *>(MP4Realloc(m_pVirtualMoovData, size_t(need)));
        if (!grown) {
            log.errorf("error: MP4Realloc failed for m_pVirtualMoovData!\n");
            MP4_THROW("malloc failed");
        }
        m_pVirtualMoovData = grown;
        m_virtualMoovSize = uint32_t(need);
    }
    if (mark) m_rtSampleFlag = true;
    uint8_t *counted = nullptr;
    uint64_t countedSize = 0;
    // Builds a standalone mdat box: a size field of 1 means the 64-bit big-endian size at bytes 8
    // to 15 holds the real length. For a 1000-byte sample that length is 1016.
    if (m_rtSampleFlag && m_alignTailMode == 0) {
        WriteSample(trackId, bytes, n, duration, renderingOffset, isSyncSample);
        TakeBuffer(&counted, &countedSize);
        uint8_t *box = m_pVirtualMoovData;
        PutBE32(box, 1);
        memcpy(box + 4, "mdat", 4);
        for (int i = 0; i < 8; i++)
            box[8 + i] = uint8_t(need >> (56 - 8 * i));
        if (numBytes) memcpy(box + 16, pBytes, numBytes);
        if (m_rtCallback) {
            HandOverBlock(MP4_RT_DATA_BLOCK, box, need);
        } else if (ppData && pSize) {
            *ppData = box;
            *pSize = need;
        }
    } else {
        // In this branch the taken buffer goes neither to the callback nor to the caller.
        WriteSample(trackId, m_pVirtualMoovData, n, duration, renderingOffset, isSyncSample);
        TakeBuffer(&counted, &countedSize);
    }
}

void MP4File::WriteAlignData(uint64_t uinitBufSize, uint32_t uiVfSize)
{
    // Only in alignment mode 0. For example, uinitBufSize 1000 makes later chunk offsets 1000 plus
    // the packet header, and the next packet holds uiVfSize bytes plus its header.
    if (m_alignTailMode != 0) return;
    m_alignFill = uinitBufSize + PacketHeaderSize();
    log.infof("uinitBufSize=%" PRIu64 ", uiVfSize=%u\n", uinitBufSize, uiVfSize);
    EndOldMdat();
    m_ui64CurSize = uint64_t(uiVfSize) + PacketHeaderSize();
    StartNewMdat();
}

void MP4File::AlignTail(uint32_t mode, uint32_t value)
{
    // Mode 1 skips value bytes of the tail at the close. Mode 2 skips up to the trailing free atom
    // plus value bytes. Any mode other than 0 also changes how RealtimeChunkOffset records marks.
    m_alignTailMode = mode;
    m_alignTailValue = value;
}

void MP4File::TakeMdatBuf(uint8_t **ppData, uint64_t *pSize)
{
    *ppData = m_pMdatBuf;
    *pSize = m_mdatBufSize;
    // Clearing the pointer keeps the file from later freeing or appending to bytes now held by the
    // caller.
    m_pMdatBuf = nullptr;
    m_mdatBufSize = 0;
}

// ---- the close

void MP4File::CloseRealtimeTail()
{
    uint8_t *tail = nullptr;
    uint64_t tailSize = 0;
    TakeBuffer(&tail, &tailSize);
    if (m_rtCallback) {
        if (tailSize) {
            uint64_t skip = 0;
            // Mode 2 example: a 1000-byte tail with value 8 skips 1000 − 136 + 8 = 872 bytes and
            // hands over the last 128.
            if (m_alignTailMode == 1) skip = m_alignTailValue;
            if (m_alignTailMode == 2)
                skip = tailSize >= TAIL_FREE_SIZE ? tailSize - TAIL_FREE_SIZE + m_alignTailValue
                                                  : m_alignTailValue;
            // Values beyond the tail leave an empty tail block.
            if (skip > tailSize) skip = tailSize;
            HandOverBlock(MP4_RT_TAIL_BLOCK, tail + skip, tailSize - skip);
        }
        m_endTime = uint64_t(time(nullptr));
        log.errorf("Mode=%u,FileSize=%" PRIu64 ",OriginalSize=%" PRIu64 ",MoovSize=%" PRIu64
                   ",CalcTailSize=%" PRIu64 ",TrackCount=%u,FrameCount=%" PRIu64 ",AVT=%s,UseTime=%" PRIu64
                   ".\n",
                   m_writeMode, GetTailPositonOfBuf(), uint64_t(m_file->size()), tailSize, m_tailSize,
                   uint32_t(m_pTracks.size()), m_frameCount, m_avt, m_endTime - m_startTime);
        return;
    }
    // Without a callback, the earlier mdat bytes and the tail are joined into one new allocation.
    // The caller collects it with TakeMdatBuf. If both are empty, the result is a null buffer of
    // size 0.
    uint64_t all = m_mdatBufSize + tailSize;
    uint8_t *realtimeData = all ? static_cast<uint8_t *>(malloc(size_t(all))) : nullptr;
    if (all && !realtimeData) {
        log.errorf("uiMdatData=%" PRIu64 ", m_mdatBufSize=%" PRIu64 ".\n", tailSize, m_mdatBufSize);
        MP4_THROW("error: Malloc memery for realimeData failed!\n");
    }
    if (m_mdatBufSize) memcpy(realtimeData, m_pMdatBuf, size_t(m_mdatBufSize));
    if (tailSize) memcpy(realtimeData + m_mdatBufSize, tail, size_t(tailSize));
    log.infof("MP4File::Close inner tail size=%" PRIu64 ",calc size=%" PRIu64 ", all size=%" PRIu64 "\n",
              tailSize, m_tailSize, all);
    // A tail beyond the estimate is still handed over whole: the caller loses nothing it has to store.
    if (m_tailSize < tailSize) log.errorf("error: calc size is error!\n");
    free(m_pMdatBuf);
    m_pMdatBuf = realtimeData;
    m_mdatBufSize = all;
}

} // namespace impl
} // namespace mp4v2
