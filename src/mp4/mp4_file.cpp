/*
 * Implements MP4File, which opens or creates a file through a provider, builds or reads the atom
 * tree under one root atom, and keeps one MP4Track per 'trak' child of 'moov'. Atoms do their I/O
 * through the big-endian number, bit and MPEG-length primitives here, and reads are refused past
 * the limit pushed for the atom or descriptor being read. Create and Read both build the root
 * first and then cache the mvhd time scale, duration and modification properties, which later
 * calls stamp or raise. Close stamps the modification time, then finishes the tracks, any pending
 * self data and finally the root tree.
 */
#include "mp4_file.h"

#include "mp4_atoms.h"
#include "mp4_log.h"
#include "mp4_realtime_provider.h"
#include "mp4_track.h"

#include <cinttypes>
#include <cstring>

namespace mp4v2
{
namespace impl
{

MP4File::MP4File(uint32_t writeMode) : m_writeMode(writeMode)
{
    Init();
}

MP4File::~MP4File()
{
    // Tracks are deleted before the root atom because each one refers to a 'trak' atom owned by
    // the tree. The buffers are released with free because they are malloc'd.
    for (MP4Track *t : m_pTracks)
        delete t;
    delete m_pRootAtom;
    delete m_file;
    free(m_SelfBuf);
    free(m_pZeroBlock);
    free(m_pVirtualMoovData);
    free(m_pMdatBuf);
}

// ---- lifecycle

void MP4File::Open(const char *name, File::Mode mode, const MP4FileProvider *provider)
{
    // Only one open per MP4File; m_file is never replaced.
    ASSERT(!m_file);
    if (!name) MP4_THROW("no file name");
    platform::io::FileProvider *fp = nullptr;
    // A caller's provider takes precedence. Without one, a real-time write mode gets the real-time
    // stream provider, and plain files pass null to File.
    if (provider)
        fp = new platform::io::CustomFileProvider(*provider);
    else if (m_writeMode != MP4_RT_NONE)
        fp = new platform::io::StandardRealtimestreamProvider();
    m_file = new File(name, mode, fp);
    // File::open answers true on failure.
    if (m_file->open()) MP4_THROW(MP4Format("open(%s) failed", name));
    if (m_writeMode != MP4_RT_NONE) m_file->setRealtimeMode(int(m_writeMode));
}

bool MP4File::IsWriteMode() const
{
    // False before Open, and for files opened only to read.
    return m_file && m_file->mode != platform::io::FileProvider::MODE_READ;
}

bool MP4File::Use64Bits(const char *atomName) const
{
    // The bitwise flag test converts to bool, so any set bit of the flag answers true. Atoms not
    // named here always use the 32-bit form.
    if (!strcmp(atomName, "mdat") || !strcmp(atomName, "stbl")) return m_createFlags & MP4_CREATE_64BIT_DATA;
    if (!strcmp(atomName, "mvhd") || !strcmp(atomName, "tkhd") || !strcmp(atomName, "mdhd"))
        return m_createFlags & MP4_CREATE_64BIT_TIME;
    return false;
}

void MP4File::Create(const char *fileName, uint32_t flags, const MP4FileProvider *provider, int add_ftyp,
                     int add_iods, char *majorBrand, uint32_t minorVersion, char **supportedBrands,
                     uint32_t supportedBrandsCount)
{
    // The flags are stored before anything is generated, so Use64Bits already sees them while the
    // root and its children choose their field sizes.
    m_createFlags = flags;
    Open(fileName, platform::io::FileProvider::MODE_CREATE, provider);
    m_pRootAtom = static_cast<MP4RootAtom *>(MP4Atom::CreateAtom(*this, nullptr, nullptr));
    // The root's children must exist before CacheProperties looks up moov.mvhd, which throws when
    // a property is missing.
    m_pRootAtom->Generate();
    if (add_ftyp) MakeFtypAtom(majorBrand, minorVersion, supportedBrands, supportedBrandsCount);
    CacheProperties();
    // In packet mode the first sample makes the first packet.
    if (!m_splitMdat) InsertChildAtom(m_pRootAtom, "mdat", add_ftyp ? 1 : 0);
    // FindAtom throws when 'moov' is absent, so with add_iods the generated tree must already hold
    // it.
    if (add_iods) AddChildAtom(FindAtom("moov"), "iods");
    BeginWrite();
}

void MP4File::MakeFtypAtom(char *majorBrand, uint32_t minorVersion, char **compatibleBrands,
                           uint32_t compatibleBrandsCount)
{
    // 'ftyp' always goes first, at index 0. That is why the 'mdat' index in Create is 1 when ftyp
    // was added.
    MP4FtypAtom *ftyp = static_cast<MP4FtypAtom *>(InsertChildAtom(m_pRootAtom, "ftyp", 0));
    // With no major brand, the atom keeps the values Generate gave it.
    if (!majorBrand) return;
    ftyp->majorBrand.SetValue(majorBrand);
    ftyp->minorVersion.SetValue(minorVersion);
    MP4StringProperty *brand = static_cast<MP4StringProperty *>(ftyp->compatibleBrands.GetProperty(0));
    // The brand table is sized first so that every index set below exists; the count property is
    // updated to match afterwards.
    brand->SetCount(compatibleBrandsCount);
    for (uint32_t i = 0; i < compatibleBrandsCount; i++)
        brand->SetValue(compatibleBrands[i], i);
    ftyp->compatibleBrandsCount.SetValue(compatibleBrandsCount);
}

void MP4File::Read(const char *fileName, const MP4FileProvider *provider)
{
    Open(fileName, platform::io::FileProvider::MODE_READ, provider);
    m_pRootAtom = static_cast<MP4RootAtom *>(MP4Atom::CreateAtom(*this, nullptr, nullptr));
    // Reading the whole tree happens before CacheProperties, so a file without moov.mvhd is
    // refused there.
    m_pRootAtom->Read();
    CacheProperties();
    GenerateTracks();
}

void MP4File::CountReadObject()
{
    // The counter only grows, so the refusal comes at the 50001st atom or descriptor of one read.
    if (++m_readObjects > MAX_READ_OBJECTS)
        MP4_THROW(MP4Format("more than %u atoms and descriptors: file refused", MAX_READ_OBJECTS));
}

void MP4File::CacheProperties()
{
    // A null index lets each lookup resolve to the first value of its property.
    m_pModificationProperty = FindIntegerProperty(m_pRootAtom, "moov.mvhd.modificationTime", nullptr);
    m_pTimeScaleProperty = FindIntegerProperty(m_pRootAtom, "moov.mvhd.timeScale", nullptr);
    m_pDurationProperty = FindIntegerProperty(m_pRootAtom, "moov.mvhd.duration", nullptr);
}

void MP4File::GenerateTracks()
{
    // Throws when the file has no 'moov'. Children other than 'trak' are skipped.
    MP4Atom *moov = FindAtom("moov");
    for (uint32_t i = 0; i < moov->GetNumberOfChildAtoms(); i++) {
        MP4Atom *trak = moov->GetChildAtom(i);
        if (strcmp(trak->GetType(), "trak") != 0) continue;
        MP4Track *track = new MP4Track(*this, *trak);
        for (MP4Track *t : m_pTracks) {
            if (t->GetId() == track->GetId()) {
                // The new track is not yet in m_pTracks, so it is deleted here. Tracks already
                // listed are freed by the destructor.
                delete track;
                MP4_THROW(MP4Format("track id %u used twice", t->GetId()));
            }
        }
        m_pTracks.push_back(track);
    }
}

void MP4File::BeginWrite()
{
    m_pRootAtom->BeginWrite();
}

void MP4File::FinishWrite(uint32_t)
{
    for (MP4Track *t : m_pTracks)
        t->FinishWrite();
    // In these two write modes, the old 'mdat' is ended only once a sample has cleared
    // m_firstSample. Queued self data is then drained with kind 2 before the root writes 'moov'.
    if (m_writeMode == MP4_ADD_INFO || m_writeMode == MP4_RT_MOOV) {
        if (!m_firstSample) EndOldMdat();
        bool written = false;
        WriteSelfData(2, written);
    }
    m_pRootAtom->FinishWrite();
}

void MP4File::Close(uint32_t flags)
{
    // Set before any finishing step and never cleared afterwards.
    m_closing = true;
    if (IsWriteMode() && m_pRootAtom) {
        // Stamped before FinishWrite so that the written 'mvhd' carries the closing time.
        m_pModificationProperty->SetValue(MP4CreationTime());
        FinishWrite(flags);
    }
    if (GetRealtimeMode()) CloseRealtimeTail();
    // The File object stays owned by MP4File until the destructor, even when close fails.
    if (m_file && m_file->close()) MP4_THROW(MP4Format("close(%s) failed", m_file->name.c_str()));
}

// ---- I/O

uint64_t MP4File::GetPosition() const
{
    ASSERT(m_file);
    return uint64_t(m_file->position());
}

void MP4File::SetPosition(uint64_t pos)
{
    ASSERT(m_file);
    // seek takes a signed offset, so positions above INT64_MAX are refused instead of wrapping
    // negative.
    if (pos > uint64_t(INT64_MAX) || m_file->seek(int64_t(pos)))
        MP4_THROW(MP4Format("seek(%" PRIu64 ") failed", pos));
}

uint64_t MP4File::GetSize() const
{
    ASSERT(m_file);
    return uint64_t(m_file->size());
}

uint64_t MP4File::BytesLeft() const
{
    uint64_t pos = GetPosition();
    // The answer is 0 when the position is already at or past the limit. Without any pushed limit
    // it is UINT64_MAX minus the position.
    return m_readLimit > pos ? m_readLimit - pos : 0;
}

uint64_t MP4File::PushReadLimit(uint64_t end)
{
    uint64_t saved = m_readLimit;
    // A limit can only narrow. For example, an inner atom claiming to end at 500 inside a parent
    // ending at 400 still reads only to 400.
    if (end < m_readLimit) m_readLimit = end;
    return saved;
}

bool MP4File::HasMore()
{
    uint8_t b;
    File::Size nin = 0;
    uint64_t pos = GetPosition();
    // The position is restored on both paths, so probing never consumes a byte.
    if (m_file->read(&b, 1, nin) || nin != 1) {
        SetPosition(pos);
        return false;
    }
    SetPosition(pos);
    return true;
}

void MP4File::CheckReadable(uint64_t end)
{
    uint64_t pos = GetPosition();
    // This also covers end == 0, so end - 1 below cannot underflow.
    if (end <= pos) return;
    uint8_t b;
    File::Size nin = 0;
    // Probes the last byte the caller needs. A failed seek or a short read both mean the file is
    // too short.
    bool failed = end - 1 > uint64_t(INT64_MAX) || m_file->seek(File::Size(end - 1)) ||
                  m_file->read(&b, 1, nin) || nin != 1;
    // The position is restored before throwing, so the caller's offset survives the failure.
    SetPosition(pos);
    if (failed) MP4_THROW(MP4Format("the file ends before %" PRIu64, end));
}

void MP4File::ReadBytes(uint8_t *pBytes, uint64_t numBytes)
{
    ASSERT(m_file);
    if (numBytes == 0) return;
    // Checked against the read limit first, so a read never crosses the end of the enclosing atom
    // even when the file has more bytes.
    if (numBytes > BytesLeft())
        MP4_THROW(MP4Format("read of %" PRIu64 " bytes past the end of the atom at %" PRIu64, numBytes,
                            GetPosition()));
    File::Size nin = 0;
    if (m_file->read(pBytes, File::Size(numBytes), nin) || uint64_t(nin) != numBytes)
        MP4_THROW(MP4Format("read of %" PRIu64 " bytes at %" PRIu64 " failed", numBytes, GetPosition()));
}

void MP4File::ReadBytes(std::vector<uint8_t> &bytes, uint64_t numBytes)
{
    if (numBytes > BytesLeft())
        MP4_THROW(MP4Format("read of %" PRIu64 " bytes past the end of the atom at %" PRIu64, numBytes,
                            GetPosition()));
    // Growing in 1 MiB steps means a forged size costs memory only as far as the reads succeed.
    // For example, 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB.
    static const uint64_t STEP = 1 << 20;
    bytes.clear();
    while (bytes.size() < numBytes) {
        uint64_t n = numBytes - bytes.size() < STEP ? numBytes - bytes.size() : STEP;
        size_t at = bytes.size();
        bytes.resize(at + n);
        ReadBytes(bytes.data() + at, n);
    }
}

void MP4File::SkipBytes(uint64_t numBytes)
{
    if (numBytes > BytesLeft()) MP4_THROW(MP4Format("skip of %" PRIu64 " bytes past the atom", numBytes));
    // BytesLeft bounds the skip, so the new position never passes the current read limit.
    SetPosition(GetPosition() + numBytes);
}

uint64_t MP4File::ReadUInt(uint8_t size)
{
    ASSERT(size <= 8);
    uint8_t b[8];
    ReadBytes(b, size);
    uint64_t v = 0;
    // Big-endian: bytes 0x01 0x02 with size 2 give 0x0102 = 258. Size 0 gives 0 and reads nothing.
    for (uint8_t i = 0; i < size; i++)
        v = (v << 8) | b[i];
    return v;
}

uint8_t MP4File::PeekUInt8()
{
    uint64_t pos = GetPosition();
    uint8_t b = ReadUInt8();
    SetPosition(pos);
    return b;
}

uint64_t MP4File::ReadBits(uint8_t numBits)
{
    ASSERT(numBits > 0 && numBits <= 64);
    uint64_t bits = 0;
    for (uint8_t i = 0; i < numBits; i++) {
        // Bits come most significant first. Leftover bits of a byte stay buffered across calls
        // until FlushReadBits drops them.
        if (m_numReadBits == 0) {
            m_bufReadBits = ReadUInt8();
            m_numReadBits = 8;
        }
        bits = (bits << 1) | ((m_bufReadBits >> (--m_numReadBits)) & 1);
    }
    return bits;
}

uint32_t MP4File::ReadMpegLength()
{
    uint32_t length = 0;
    // Seven bits per byte, with the high bit meaning more follows, and at most four bytes. For
    // example, 0x82 0x2C gives (2 << 7) | 44 = 300.
    for (int i = 0; i < 4; i++) {
        uint8_t b = ReadUInt8();
        length = (length << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
    }
    return length;
}

void MP4File::WriteBytes(const uint8_t *pBytes, uint64_t numBytes)
{
    ASSERT(m_file);
    // Byte writes require the bit buffer to be empty, so bit fields must be completed or padded
    // first.
    ASSERT(m_numWriteBits == 0);
    if (numBytes == 0) return;
    File::Size nout = 0;
    if (m_file->write(pBytes, File::Size(numBytes), nout) || uint64_t(nout) != numBytes)
        MP4_THROW(MP4Format("write of %" PRIu64 " bytes at %" PRIu64 " failed", numBytes, GetPosition()));
}

void MP4File::WriteZeros(uint64_t numBytes)
{
    // One static block of zeros is reused, so no allocation grows with numBytes.
    static const uint8_t zeros[4096] = {};
    while (numBytes) {
        uint64_t n = numBytes < sizeof(zeros) ? numBytes : sizeof(zeros);
        WriteBytes(zeros, n);
        numBytes -= n;
    }
}

void MP4File::WriteUInt(uint64_t value, uint8_t size)
{
    ASSERT(size <= 8);
    uint8_t b[8];
    // Most significant byte first. For example, 258 with size 2 writes 0x01 0x02.
    for (uint8_t i = 0; i < size; i++)
        b[i] = uint8_t(value >> (8 * (size - 1 - i)));
    WriteBytes(b, size);
}

void MP4File::WriteBits(uint64_t bits, uint8_t numBits)
{
    ASSERT(numBits > 0 && numBits <= 64);
    for (uint8_t i = numBits; i > 0; i--) {
        m_bufWriteBits = uint8_t((m_bufWriteBits << 1) | ((bits >> (i - 1)) & 1));
        if (++m_numWriteBits == 8) {
            uint8_t b = m_bufWriteBits;
            // The buffer is cleared before WriteBytes, because WriteBytes asserts that no bits are
            // pending.
            m_numWriteBits = 0;
            m_bufWriteBits = 0;
            WriteBytes(&b, 1);
        }
    }
}

void MP4File::PadWriteBits()
{
    // Fills the current byte with zero bits. For example, 3 pending bits get 5 zeros, and the byte
    // is written.
    if (m_numWriteBits) WriteBits(0, uint8_t(8 - m_numWriteBits));
}

void MP4File::WriteMpegLength(uint32_t value)
{
    // Four 7-bit groups hold at most 28 bits. For example, 300 is written as 0x80 0x80 0x82 0x2C,
    // so the field keeps its size when a length is written back in place.
    if (value > 0x0FFFFFFF) MP4_THROW(MP4Format("descriptor length %u", value));
    uint8_t b[4] = {uint8_t(0x80 | (value >> 21)), uint8_t(0x80 | ((value >> 14) & 0x7F)),
                    uint8_t(0x80 | ((value >> 7) & 0x7F)), uint8_t(value & 0x7F)};
    WriteBytes(b, 4);
}

// ---- atoms and properties

MP4Atom *MP4File::FindAtom(const char *name)
{
    // Throws rather than answering null, so callers never check the result for null.
    MP4Atom *atom = m_pRootAtom ? m_pRootAtom->FindAtom(name) : nullptr;
    if (!atom) MP4_THROW(MP4Format("no atom %s", name));
    return atom;
}

MP4Atom *MP4File::AddChildAtom(MP4Atom *pParentAtom, const char *childName)
{
    // Appending is an insert at the current child count.
    return InsertChildAtom(pParentAtom, childName, pParentAtom->GetNumberOfChildAtoms());
}

MP4Atom *MP4File::InsertChildAtom(MP4Atom *pParentAtom, const char *childName, uint32_t index)
{
    MP4Atom *child = MP4Atom::CreateAtom(*this, pParentAtom, childName);
    pParentAtom->InsertChildAtom(child, index);
    // Generate runs only after the child has been inserted under its parent.
    child->Generate();
    return child;
}

MP4IntegerProperty *MP4File::FindIntegerProperty(MP4Atom *pAtom, const char *name, uint32_t *pIndex)
{
    MP4Property *p;
    // pIndex receives the array index named in the path, such as [0], for the caller to use with
    // GetValue or SetValue.
    if (!name || !pAtom->FindProperty(name, &p, pIndex)) MP4_THROW(MP4Format("no such property - %s", name));
    // Property types ordered up to BitfieldProperty count as integers. Any type after it is
    // refused here, before the cast.
    if (p->GetType() > BitfieldProperty)
        MP4_THROW(MP4Format("type mismatch - property %s is no integer", name));
    return static_cast<MP4IntegerProperty *>(p);
}

uint64_t MP4File::GetIntegerProperty(const char *name)
{
    uint32_t index = 0;
    MP4IntegerProperty *p = FindIntegerProperty(m_pRootAtom, name, &index);
    return p->GetValue(index);
}

void MP4File::SetIntegerProperty(const char *name, uint64_t value)
{
    ASSERT(IsWriteMode());
    uint32_t index = 0;
    MP4IntegerProperty *p = FindIntegerProperty(m_pRootAtom, name, &index);
    // Read-only properties are refused even in write mode.
    if (p->IsReadOnly()) MP4_THROW(MP4Format("property %s is read-only", name));
    p->SetValue(value, index);
}

// ---- movie

uint32_t MP4File::GetTimeScale()
{
    return uint32_t(m_pTimeScaleProperty->GetValue());
}

void MP4File::SetTimeScale(uint32_t value)
{
    ASSERT(IsWriteMode());
    // A time scale of 0 is refused here, as it is in AddTrack and SetTrackTimeScale.
    if (value == 0) MP4_THROW("invalid time scale 0");
    m_pTimeScaleProperty->SetValue(value);
}

void MP4File::UpdateDuration(MP4Duration duration)
{
    // The duration only rises. For example, with a movie duration of 900, a track of 1200 raises
    // it to 1200, while a track of 600 leaves it at 900.
    if (duration > m_pDurationProperty->GetValue()) m_pDurationProperty->SetValue(duration);
}

uint8_t MP4File::GetVideoProfileLevel()
{
    return uint8_t(GetIntegerProperty("moov.iods.iodDescr.visualProfileLevelId"));
}

void MP4File::SetVideoProfileLevel(uint8_t value)
{
    SetIntegerProperty("moov.iods.iodDescr.visualProfileLevelId", value);
}

// ---- tracks

MP4TrackId MP4File::AllocTrackId()
{
    // The search starts at mvhd.nextTrackId and skips the invalid id and every id in use. For
    // example, with next 2 and tracks 2 and 3 it answers 4 and stores 5.
    MP4TrackId trackId = MP4TrackId(GetIntegerProperty("moov.mvhd.nextTrackId"));
    for (;;) {
        bool used = trackId == MP4_INVALID_TRACK_ID;
        for (MP4Track *t : m_pTracks)
            used = used || t->GetId() == trackId;
        if (!used) break;
        // Throws instead of wrapping back to 0 at the top of the range.
        if (trackId == UINT32_MAX) MP4_THROW("no track id left");
        trackId++;
    }
    // Widened before adding 1, so an answer of UINT32_MAX stores next as 2^32 rather than 0.
    SetIntegerProperty("moov.mvhd.nextTrackId", uint64_t(trackId) + 1);
    return trackId;
}

MP4TrackId MP4File::AddTrack(const char *type, uint32_t timeScale)
{
    ASSERT(IsWriteMode());
    if (timeScale == 0) MP4_THROW("invalid time scale 0");
    // Normalizing first means "video" and sample entry names are stored as the handler type
    // "vide".
    type = MP4NormalizeTrackType(type);
    MP4TrackId trackId = AllocTrackId();
    MP4Atom *trak = AddChildAtom(FindAtom("moov"), "trak");
    FindIntegerProperty(trak, "tkhd.trackId", nullptr)->SetValue(trackId);
    FindIntegerProperty(trak, "mdia.mdhd.timeScale", nullptr)->SetValue(timeScale);
    MP4Property *p;
    // The handler type is set only when the generated 'trak' has that property.
    if (trak->FindProperty("mdia.hdlr.handlerType", &p)) static_cast<MP4StringProperty *>(p)->SetValue(type);
    m_pTracks.push_back(new MP4Track(*this, *trak));
    // Must come after the track is listed, since it only refers to the id.
    AddTrackToIod(trackId);
    return trackId;
}

void MP4File::AddTrackToIod(MP4TrackId trackId)
{
    MP4Property *p;
    // Without an 'iods', or when esIds is not a descriptor table, the track is simply left out of
    // it.
    if (!m_pRootAtom->FindProperty("moov.iods.iodDescr.esIds", &p) || p->GetType() != DescriptorProperty)
        return;
    MP4Descriptor *d = static_cast<MP4DescriptorProperty *>(p)->AddDescriptor(MP4ESIDIncDescrTag);
    MP4Property *id;
    if (d->FindProperty("trackId", &id)) static_cast<MP4IntegerProperty *>(id)->SetValue(trackId);
}

MP4TrackId MP4File::AddVideoTrackDefault(uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                         uint16_t height, const char *videoType)
{
    MP4TrackId trackId = AddTrack(MP4_VIDEO_TRACK_TYPE, timeScale);
    MP4Track *track = GetTrack(trackId);
    MP4Atom &trak = track->GetTrakAtom();
    // 'vmhd' goes first under 'minf'.
    InsertChildAtom(trak.FindAtom("mdia.minf"), "vmhd", 0);
    MP4Property *p;
    // The 'tkhd' width and height are float properties, set only when present.
    if (trak.FindProperty("tkhd.width", &p)) static_cast<MP4Float32Property *>(p)->SetValue(width);
    if (trak.FindProperty("tkhd.height", &p)) static_cast<MP4Float32Property *>(p)->SetValue(height);
    AddChildAtom(trak.FindAtom("mdia.minf.stbl.stsd"), videoType);
    // The entry count is raised to match the sample entry just added.
    FindIntegerProperty(&trak, "mdia.minf.stbl.stsd.entryCount", nullptr)->IncrementValue();
    FindIntegerProperty(&trak, "mdia.minf.stbl.stsd.*[0].width", nullptr)->SetValue(width);
    FindIntegerProperty(&trak, "mdia.minf.stbl.stsd.*[0].height", nullptr)->SetValue(height);
    track->SetFixedSampleDuration(sampleDuration);
    return trackId;
}

MP4TrackId MP4File::AddH264VideoTrack(uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                      uint16_t height, uint8_t AVCProfileIndication, uint8_t profile_compat,
                                      uint8_t AVCLevelIndication, uint8_t sampleLenFieldSizeMinusOne)
{
    // Checked before any track is made, so a bad length size leaves no partial track behind. Valid
    // values are 0 to 3, meaning 1 to 4 bytes.
    if (sampleLenFieldSizeMinusOne > 3)
        MP4_THROW(MP4Format("length size %u", sampleLenFieldSizeMinusOne + 1));
    MP4TrackId trackId = AddVideoTrackDefault(timeScale, sampleDuration, width, height, "avc1");
    MP4Atom *avcC = GetTrack(trackId)->GetTrakAtom().FindAtom("mdia.minf.stbl.stsd.avc1.avcC");
    FindIntegerProperty(avcC, "AVCProfileIndication", nullptr)->SetValue(AVCProfileIndication);
    FindIntegerProperty(avcC, "profile_compatibility", nullptr)->SetValue(profile_compat);
    FindIntegerProperty(avcC, "AVCLevelIndication", nullptr)->SetValue(AVCLevelIndication);
    FindIntegerProperty(avcC, "lengthSizeMinusOne", nullptr)->SetValue(sampleLenFieldSizeMinusOne);
    return trackId;
}

// The avcC atom of an H.264 track.
static MP4Atom *FindAvcC(MP4Track *track)
{
    MP4Atom *avcC = track->GetTrakAtom().FindAtom("mdia.minf.stbl.stsd.avc1.avcC");
    // Only tracks with an 'avc1' entry and its 'avcC' pass; other tracks throw.
    if (!avcC) MP4_THROW(MP4Format("track %u is no H.264 track", track->GetId()));
    return avcC;
}

// Adds a parameter set unless the same one is there already.
static void AddParameterSet(MP4File &file, MP4Atom *avcC, const char *count, const char *table,
                            const char *length, const char *unit, uint32_t max, const uint8_t *bytes,
                            uint16_t size)
{
    // A null or empty set throws. Sets are compared byte for byte against the stored ones, so an
    // identical set is added only once.
    if (!bytes || size == 0) MP4_THROW("empty parameter set");
    MP4IntegerProperty *pCount = file.FindIntegerProperty(avcC, count, nullptr);
    MP4Property *p;
    if (!avcC->FindProperty((std::string(table) + "." + length).c_str(), &p))
        MP4_THROW("no parameter set table");
    MP4IntegerProperty *pLength = static_cast<MP4IntegerProperty *>(p);
    if (!avcC->FindProperty((std::string(table) + "." + unit).c_str(), &p))
        MP4_THROW("no parameter set table");
    MP4BytesProperty *pUnit = static_cast<MP4BytesProperty *>(p);
    uint32_t n = uint32_t(pCount->GetValue());
    for (uint32_t i = 0; i < n; i++) {
        const std::vector<uint8_t> &have = pUnit->GetBytes(i);
        if (have.size() == size && memcmp(have.data(), bytes, size) == 0) {
            log.verbose1f("%s: parameter set already there", avcC->GetType());
            return;
        }
    }
    // Duplicates are checked before the cap, so resending a stored set succeeds even when the
    // table is full.
    if (n >= max) MP4_THROW(MP4Format("no room for more than %u parameter sets", max));
    // The length, the unit and then the count are updated in that order. For example, with one
    // stored set, a new one goes to index 1 and the count becomes 2.
    pLength->AddValue(size);
    pUnit->SetCount(n + 1);
    pUnit->SetValue(bytes, size, n);
    pCount->IncrementValue();
}

void MP4File::AddH264SequenceParameterSet(MP4TrackId trackId, const uint8_t *pSequence, uint16_t sequenceLen)
{
    AddParameterSet(*this, FindAvcC(GetTrack(trackId)), "numOfSequenceParameterSets", "sequenceEntries",
                    "sequenceParameterSetLength", "sequenceParameterSetNALUnit", 31, pSequence, sequenceLen);
}

void MP4File::AddH264PictureParameterSet(MP4TrackId trackId, const uint8_t *pPict, uint16_t pictLen)
{
    AddParameterSet(*this, FindAvcC(GetTrack(trackId)), "numOfPictureParameterSets", "pictureEntries",
                    "pictureParameterSetLength", "pictureParameterSetNALUnit", 255, pPict, pictLen);
}

void MP4File::GetTrackH264ProfileLevel(MP4TrackId trackId, uint8_t *pProfile, uint8_t *pLevel)
{
    MP4Atom *avcC = FindAvcC(GetTrack(trackId));
    *pProfile = uint8_t(FindIntegerProperty(avcC, "AVCProfileIndication", nullptr)->GetValue());
    *pLevel = uint8_t(FindIntegerProperty(avcC, "AVCLevelIndication", nullptr)->GetValue());
}

// Null-terminated copies of one parameter set table, allocated as mp4v2 does.
static void CopyParameterSets(MP4Atom *avcC, const char *table, const char *unit, uint8_t ***pHeaders,
                              uint32_t **pSizes)
{
    MP4Property *p;
    if (!avcC->FindProperty((std::string(table) + "." + unit).c_str(), &p))
        MP4_THROW("no parameter set table");
    MP4BytesProperty *pUnit = static_cast<MP4BytesProperty *>(p);
    uint32_t n = pUnit->GetCount();
    // Each array gets one extra slot for a null header and 0 size, which mark the end for the
    // caller.
    uint8_t **headers = static_cast<uint8_t **>(MP4Malloc((n + 1) * sizeof(uint8_t *)));
    uint32_t *sizes = static_cast<uint32_t *>(malloc((n + 1) * sizeof(uint32_t)));
    if (!sizes) {
        MP4Free(headers);
        MP4_THROW("malloc failed");
    }
    for (uint32_t i = 0; i < n; i++) {
        headers[i] = nullptr;
        // When a copy fails, the copies made so far and both arrays are freed before rethrowing,
        // so the caller receives nothing.
        try {
            pUnit->GetValue(&headers[i], &sizes[i], i);
        } catch (...) {
            for (uint32_t j = 0; j < i; j++)
                MP4Free(headers[j]);
            MP4Free(headers);
            MP4Free(sizes);
            throw;
        }
    }
    // The outputs are set only after every copy succeeded.
    headers[n] = nullptr;
    sizes[n] = 0;
    *pHeaders = headers;
    *pSizes = sizes;
}

void MP4File::GetTrackH264SeqPictHeaders(MP4TrackId trackId, uint8_t ***pSeqHeaders,
                                         uint32_t **pSeqHeaderSize, uint8_t ***pPictHeader,
                                         uint32_t **pPictHeaderSize)
{
    MP4Atom *avcC = FindAvcC(GetTrack(trackId));
    CopyParameterSets(avcC, "sequenceEntries", "sequenceParameterSetNALUnit", pSeqHeaders, pSeqHeaderSize);
    try {
        CopyParameterSets(avcC, "pictureEntries", "pictureParameterSetNALUnit", pPictHeader, pPictHeaderSize);
    } catch (...) {
        for (uint8_t **h = *pSeqHeaders; *h; h++)
            MP4Free(*h);
        MP4Free(*pSeqHeaders);
        MP4Free(*pSeqHeaderSize);
        throw;
    }
}

uint32_t MP4File::GetTrackH264LengthSize(MP4TrackId trackId)
{
    // Stored as size minus one. For example, 3 answers 4 bytes.
    return uint32_t(
               FindIntegerProperty(FindAvcC(GetTrack(trackId)), "lengthSizeMinusOne", nullptr)->GetValue()) +
           1;
}

uint32_t MP4File::GetNumberOfTracks(const char *type, uint8_t)
{
    type = MP4NormalizeTrackType(type);
    uint32_t n = 0;
    for (MP4Track *t : m_pTracks)
        n += !type || !strcmp(type, t->GetType());
    return n;
}

MP4TrackId MP4File::FindTrackId(uint16_t index, const char *type, uint8_t)
{
    type = MP4NormalizeTrackType(type);
    uint16_t n = index;
    for (MP4Track *t : m_pTracks) {
        if (type && strcmp(type, t->GetType())) continue;
        // index counts only tracks of the type, in list order. For example, index 1 of "vide" over
        // vide, soun, vide answers the third track's id.
        if (n-- == 0) return t->GetId();
    }
    MP4_THROW(MP4Format("track index %u doesn't exist", index));
}

MP4Track *MP4File::GetTrack(MP4TrackId trackId)
{
    // A linear search over the tracks. An unknown id throws instead of answering null.
    for (MP4Track *t : m_pTracks)
        if (t->GetId() == trackId) return t;
    MP4_THROW(MP4Format("track id %u doesn't exist", trackId));
}

const char *MP4File::GetTrackType(MP4TrackId trackId)
{
    return GetTrack(trackId)->GetType();
}

const char *MP4File::GetTrackMediaDataName(MP4TrackId trackId)
{
    MP4Atom *stsd = GetTrack(trackId)->GetTrakAtom().FindAtom("mdia.minf.stbl.stsd");
    if (!stsd || stsd->GetNumberOfChildAtoms() == 0)
        MP4_THROW(MP4Format("track %u has no sample entry", trackId));
    // The type of the first sample entry, such as "avc1".
    return stsd->GetChildAtom(0)->GetType();
}

uint32_t MP4File::GetTrackTimeScale(MP4TrackId trackId)
{
    return GetTrack(trackId)->GetTimeScale();
}

void MP4File::SetTrackTimeScale(MP4TrackId trackId, uint32_t value)
{
    if (value == 0) MP4_THROW("invalid time scale 0");
    // Going through SetTrackIntegerProperty keeps its write-mode assertion and its read-only
    // check.
    SetTrackIntegerProperty(trackId, "mdia.mdhd.timeScale", value);
}

MP4Duration MP4File::GetTrackFixedSampleDuration(MP4TrackId trackId)
{
    return GetTrack(trackId)->GetFixedSampleDuration();
}

uint16_t MP4File::GetTrackVideoWidth(MP4TrackId trackId)
{
    return uint16_t(GetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.*[0].width"));
}

uint16_t MP4File::GetTrackVideoHeight(MP4TrackId trackId)
{
    return uint16_t(GetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.*[0].height"));
}

MP4SampleId MP4File::GetTrackNumberOfSamples(MP4TrackId trackId)
{
    return GetTrack(trackId)->GetNumberOfSamples();
}

uint64_t MP4File::GetTrackIntegerProperty(MP4TrackId trackId, const char *name)
{
    uint32_t index = 0;
    // The index named in the path selects the value, or 0 when none is named.
    MP4IntegerProperty *p = FindIntegerProperty(&GetTrack(trackId)->GetTrakAtom(), name, &index);
    return p->GetValue(index);
}

void MP4File::SetTrackIntegerProperty(MP4TrackId trackId, const char *name, int64_t value)
{
    ASSERT(IsWriteMode());
    uint32_t index = 0;
    MP4IntegerProperty *p = FindIntegerProperty(&GetTrack(trackId)->GetTrakAtom(), name, &index);
    if (p->IsReadOnly()) MP4_THROW(MP4Format("property %s is read-only", name));
    p->SetValue(uint64_t(value), index);
}

void MP4File::WriteSample(MP4TrackId trackId, const uint8_t *pBytes, uint32_t numBytes, MP4Duration duration,
                          MP4Duration renderingOffset, bool isSyncSample)
{
    ASSERT(IsWriteMode());
    MP4Track *track = GetTrack(trackId);
    // In packet mode the packet is prepared for the sample's size before the track writes it, and
    // the fill grows afterwards.
    if (m_splitMdat) PreparePacket(numBytes);
    track->WriteSample(pBytes, numBytes, duration, renderingOffset, isSyncSample);
    // Each sample stamps the modification time and adds to the frame count.
    m_pModificationProperty->SetValue(MP4CreationTime());
    m_frameCount++;
    if (m_splitMdat) m_packetFill += numBytes;
}

void MP4File::SetSampleRenderingOffset(MP4TrackId trackId, MP4SampleId sampleId, MP4Duration renderingOffset)
{
    ASSERT(IsWriteMode());
    GetTrack(trackId)->SetSampleRenderingOffset(sampleId, renderingOffset);
    m_pModificationProperty->SetValue(MP4CurrentTime());
}

} // namespace impl
} // namespace mp4v2
