// Media data in packets: 'mdat' atoms whose headers carry their final size from the start and whose rest
// is filled with zeros when they are closed, so that nothing written is revisited. Also the root's finish
// and the 'free' headers of a real-time stream.
#include "mp4_atoms.h"
#include "mp4_file.h"
#include "mp4_log.h"
#include "mp4_track.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace mp4v2
{
namespace impl
{

// Each zero write that pads a closing 'mdat' has this many bytes, so m_pZeroBlock must hold at
// least that many.
static const uint64_t ZERO_PIECE = 0x100000;

// Stores value most significant byte first. For example, 0x0102 gives 00 00 00 00 00 00 01 02.
static void PutBE64(uint8_t *at, uint64_t value)
{
    for (int i = 0; i < 8; i++)
        at[i] = uint8_t(value >> (56 - 8 * i));
}

uint32_t MP4RootAtom::GetTailIndex()
{
    // Returns the index just after the last 'mdat'. Without any 'mdat' it is 1 when 'ftyp' leads
    // the root and 0 otherwise; for example, children ftyp, mdat, moov give 2.
    for (uint32_t i = GetNumberOfChildAtoms(); i > 0; i--)
        if (strcmp(GetChildAtom(i - 1)->GetType(), "mdat") == 0) return i;
    return GetNumberOfChildAtoms() && !strcmp(GetChildAtom(0)->GetType(), "ftyp") ? 1 : 0;
}

void MP4RootAtom::StartNewPacket(uint64_t)
{
    MP4Atom *pChildAtom = CreateAtom(m_File, this, "mdat");
    ASSERT(pChildAtom);
    // The new 'mdat' goes behind the last one. Its header is written with the current packet size,
    // so its final size is in place before any data follows.
    InsertChildAtom(pChildAtom, GetTailIndex());
    pChildAtom->SetPacketSize(m_File.m_ui64CurSize);
    pChildAtom->BeginWrite(m_File.Use64Bits("mdat"));
}

void MP4RootAtom::EndOldPacket()
{
    // Only the last 'mdat' is finished, found through GetLastMdatIndex.
    GetChildAtom(GetLastMdatIndex())->FinishWrite(m_File.Use64Bits("mdat"));
}

void MP4RootAtom::BeginFirstPacket()
{
    // Unlike StartNewPacket, this reuses the existing last 'mdat' instead of inserting a new one.
    MP4Atom *mdat = GetChildAtom(GetLastMdatIndex());
    mdat->SetPacketSize(m_File.m_ui64CurSize);
    mdat->BeginWrite(m_File.Use64Bits("mdat"));
}

void MP4MdatAtom::FinishWrite(bool use64)
{
    // Without split 'mdat' the general finish of MP4Atom applies.
    if (!m_File.IsSplitMdat()) {
        MP4Atom::FinishWrite(use64);
        return;
    }
    MP4File &f = m_File;
    uint64_t header = f.PacketHeaderSize();
    uint64_t actual = header;
    // The bytes used are the header plus each track's packet bytes, which TakePacketBytes hands
    // over.
    for (MP4Track *t : f.m_pTracks)
        actual += t->TakePacketBytes();
    log.verbose1f("end: type %s %" PRIu64 " %" PRIu64 " size %" PRIu64, m_type, m_start, m_end, m_size);
    // fill is the part of the packet size the data did not use. For example, size 1,000,000 and
    // actual 400,000 give 600,000 bytes of zeros. It is used only after the check below.
    uint64_t fill = f.m_ui64CurSize - actual;
    if (f.m_ui64CurSize < actual)
        MP4_THROW(MP4Format("error: Actual mdat size is error.-> ui64FillSize[%" PRIu64
                            "], m_ui64CurSize[%" PRIu64 "], ui64AllSize[%" PRIu64 "].\n",
                            fill, f.m_ui64CurSize, actual));
    // If m_selfDataWritten is set, it is reset and no zeros are written for this packet.
    if (f.m_selfDataWritten) {
        f.m_selfDataWritten = false;
    } else {
        // Pending data is handed over first. Padding is then written in whole pieces and one
        // remainder, so a fill of 2.5 pieces writes two full pieces and half a piece. While the
        // file is closing, each full piece is handed over as soon as it is written.
        f.FlushToCallback();
        while (fill > ZERO_PIECE - 1) {
            f.WriteBytes(f.m_pZeroBlock, ZERO_PIECE);
            fill -= ZERO_PIECE;
            if (f.m_closing) f.FlushToCallback();
        }
        f.WriteBytes(f.m_pZeroBlock, fill);
    }
    // m_size counts the packet without its header.
    m_size = f.m_ui64CurSize - header;
}

void MP4RootAtom::FinishWriteRealtime()
{
    MP4File &f = m_File;
    log.infof("MP4RootAtom::FinishWrite start.\n");
    int mode = f.GetRealtimeMode();
    uint32_t tail = GetTailIndex();
    // In mode 1 the open 'mdat' just before the tail index is finished first, which pads it to its
    // packet size.
    if (mode == 1 && tail > 0 && !strcmp(GetChildAtom(tail - 1)->GetType(), "mdat"))
        GetChildAtom(tail - 1)->FinishWrite(f.Use64Bits("mdat"));
    uint8_t *data = nullptr;
    uint64_t size = 0;
    f.TakeBuffer(&data, &size);
    // With a real-time callback the last block goes out at once, except in mode 3. Without one, a
    // copy is kept in m_pMdatBuf, replacing and freeing any earlier copy.
    if (f.m_rtCallback) {
        if (mode != 3 && size) f.HandOverBlock(MP4_RT_DATA_BLOCK, data, size);
    } else if (size) {
        uint8_t *kept = static_cast<uint8_t *>(malloc(size_t(size)));
        if (!kept) MP4_THROW("malloc memery for pTmp failed!\n");
        memcpy(kept, data, size_t(size));
        free(f.m_pMdatBuf);
        f.m_pMdatBuf = kept;
        f.m_mdatBufSize = size;
    }
    // With no alignment fill, the 'moov' position is taken from the tail of the buffer.
    if (f.m_alignFill == 0) f.m_MoovPos = f.GetTailPositonOfBuf();
    log.infof("MP4RootAtom::FinishWrite Last data size is %" PRIu64 ".\n", f.m_mdatBufSize);
    // The tail is kept in every mode, so that it can be handed over.
    if (mode == 3) f.SetRealtimeMode(1);
    // Every atom from the tail index on, behind the last 'mdat', is written after the media data.
    for (uint32_t i = tail; i < GetNumberOfChildAtoms(); i++)
        GetChildAtom(i)->Write();
    log.infof("MP4RootAtom::FinishWrite end.\n");
}

std::vector<uint8_t> MP4FreeAtom::RealtimePayload()
{
    MP4File &f = m_File;
    // The payload is m_size zero bytes with fields at fixed offsets. Successive calls alternate
    // between two layouts.
    std::vector<uint8_t> p(m_size, 0);
    // A payload too short for a field leaves that field out.
    auto put = [&p](uint64_t at, const void *bytes, uint64_t n) {
        if (at + n <= p.size()) memcpy(p.data() + at, bytes, n);
    };
    uint8_t be[8];
    uint8_t one = 1;
    put(3, &one, 1);
    // Even counts write the flag at offset 7 and the current size at 8. Odd counts write at
    // offsets 4, 12, 16, 20 and 120. The two 4-byte values are copied as they lie in memory, not
    // converted to big-endian.
    if (f.m_freeWriteCount % 2 == 0) {
        uint8_t encrypt = f.m_encryptionFlag ? 1 : 0;
        put(7, &encrypt, 1);
        PutBE64(be, f.m_ui64CurSize);
        put(8, be, 8);
    } else {
        PutBE64(be, f.m_ajonPos);
        put(4, be, 8);
        put(12, &f.m_enctValue, 4);
        put(16, &f.m_adetValue, 4);
        PutBE64(be, f.m_markPos);
        put(20, be, 8);
        PutBE64(be, f.m_MoovPos);
        put(120, be, 8);
    }
    // The counter wraps at 10. Since 10 is even, the even/odd alternation carries on unbroken
    // across the wrap.
    f.m_freeWriteCount = (f.m_freeWriteCount + 1) % 10;
    return p;
}

} // namespace impl
} // namespace mp4v2
