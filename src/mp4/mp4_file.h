// One MP4 file being written or read: its atom tree, tracks and the I/O primitives the atoms use.
#pragma once

#include "mp4_io.h"
#include "mp4_selfdata.h"
#include "mp4_util.h"

#include <vector>

namespace mp4v2
{
namespace impl
{

class MP4Atom;
class MP4Track;
class MP4IntegerProperty;
class MP4RootAtom;
class MP4HvcCAtom;
struct HevcParameterSetKind;
using platform::io::File;

// Kinds of the blocks handed to the real-time callback.
enum { MP4_RT_DATA_BLOCK = 0, MP4_RT_TAIL_BLOCK = 10 };

class MP4File
{
  public:
    explicit MP4File(uint32_t writeMode = MP4_RT_NONE);
    ~MP4File();

    // Creates the file (replacing one of the name) and writes its head: 'ftyp', the 'free' atom, the
    // 'mdat' header. majorBrand null takes "mp42", 0, {"mp42", "isom"}.
    void Create(const char *fileName, uint32_t flags, const MP4FileProvider *provider = nullptr,
                int add_ftyp = 1, int add_iods = 1, char *majorBrand = nullptr, uint32_t minorVersion = 0,
                char **supportedBrands = nullptr, uint32_t supportedBrandsCount = 0);
    // Reads the whole atom tree and its tracks.
    void Read(const char *fileName, const MP4FileProvider *provider = nullptr);
    // Atoms and descriptors that one file read may hold: each costs some hundred bytes, so a file of
    // empty atoms would cost far more memory than its size. Beyond it the read is refused.
    static const uint32_t MAX_READ_OBJECTS = 50000;
    // Counts an atom or descriptor about to be read; throws beyond MAX_READ_OBJECTS.
    void CountReadObject();
    // Reads srcFileName and writes it again as dstFileName with 'moov' in front of the media data.
    void Optimize(const char *srcFileName, const char *dstFileName);
    // Finishes a file being written (tables, 'moov'); the file is closed in any case.
    void Close(uint32_t flags = 0);

    bool IsWriteMode() const;
    uint32_t GetCreateFlags() const { return m_createFlags; }
    // Whether the atom is written in its 64-bit form: 'mdat' and chunk offsets with MP4_CREATE_64BIT_DATA,
    // 'mvhd', 'tkhd' and 'mdhd' times with MP4_CREATE_64BIT_TIME.
    bool Use64Bits(const char *atomName) const;

    // ---- I/O of the atoms: big-endian numbers, bits, bytes
    uint64_t GetPosition() const;
    void SetPosition(uint64_t pos);
    uint64_t GetSize() const;
    // Bytes between the position and the end of the atom or descriptor being read.
    uint64_t BytesLeft() const;
    // Reads stay below end until PopReadLimit restores the answered limit; end never exceeds the limit
    // already set.
    uint64_t PushReadLimit(uint64_t end);
    // Whether any byte follows the position (for files of unknown size).
    bool HasMore();
    // Throws when the file (of unknown size) ends before end.
    void CheckReadable(uint64_t end);
    void PopReadLimit(uint64_t saved) { m_readLimit = saved; }
    void ReadBytes(uint8_t *pBytes, uint64_t numBytes);
    // Grows the vector with what is read, so that nothing larger than what the file holds is allocated.
    void ReadBytes(std::vector<uint8_t> &bytes, uint64_t numBytes);
    void SkipBytes(uint64_t numBytes);
    uint64_t ReadUInt(uint8_t size);
    uint8_t ReadUInt8() { return uint8_t(ReadUInt(1)); }
    uint8_t PeekUInt8();
    uint64_t ReadBits(uint8_t numBits);
    void FlushReadBits() { m_numReadBits = 0; }
    // Descriptor length: up to four bytes of 7 bits.
    uint32_t ReadMpegLength();
    void WriteBytes(const uint8_t *pBytes, uint64_t numBytes);
    void WriteZeros(uint64_t numBytes);
    void WriteUInt(uint64_t value, uint8_t size);
    void WriteBits(uint64_t bits, uint8_t numBits);
    void PadWriteBits();
    // Always four bytes, so that a length can be written back in place.
    void WriteMpegLength(uint32_t value);

    // ---- atoms and properties by dotted name from the root ("moov.mvhd.timeScale")
    MP4Atom *FindAtom(const char *name);
    MP4Atom *AddChildAtom(MP4Atom *pParentAtom, const char *childName);
    MP4Atom *InsertChildAtom(MP4Atom *pParentAtom, const char *childName, uint32_t index);
    MP4IntegerProperty *FindIntegerProperty(MP4Atom *pAtom, const char *name, uint32_t *pIndex);
    uint64_t GetIntegerProperty(const char *name);
    void SetIntegerProperty(const char *name, uint64_t value);

    // ---- movie
    uint32_t GetTimeScale();
    void SetTimeScale(uint32_t value);
    uint8_t GetVideoProfileLevel();
    void SetVideoProfileLevel(uint8_t value);

    // Raises the movie duration to a track's duration (in the movie time scale).
    void UpdateDuration(MP4Duration duration);

    // ---- tracks
    MP4TrackId AllocTrackId();
    MP4TrackId AddTrack(const char *type, uint32_t timeScale);
    MP4TrackId AddVideoTrackDefault(uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                    uint16_t height, const char *videoType);
    MP4TrackId AddH264VideoTrack(uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                 uint16_t height, uint8_t AVCProfileIndication, uint8_t profile_compat,
                                 uint8_t AVCLevelIndication, uint8_t sampleLenFieldSizeMinusOne);
    void AddH264SequenceParameterSet(MP4TrackId trackId, const uint8_t *pSequence, uint16_t sequenceLen);
    void AddH264PictureParameterSet(MP4TrackId trackId, const uint8_t *pPict, uint16_t pictLen);
    void GetTrackH264ProfileLevel(MP4TrackId trackId, uint8_t *pProfile, uint8_t *pLevel);
    void GetTrackH264SeqPictHeaders(MP4TrackId trackId, uint8_t ***pSeqHeaders, uint32_t **pSeqHeaderSize,
                                    uint8_t ***pPictHeader, uint32_t **pPictHeaderSize);
    uint32_t GetTrackH264LengthSize(MP4TrackId trackId);

    MP4TrackId AddEncH264VideoTrack(uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                    uint16_t height, MP4Atom *srcAtom, mp4v2_ismacrypParams *icPp);

    // ---- H.265 tracks: the 'hvcC' header derived from the track's own parameter sets
    MP4TrackId AddH265VideoTrack(uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                 uint16_t height, uint8_t AVCProfileIndication, uint8_t profile_compat,
                                 uint8_t AVCLevelIndication, uint8_t sampleLenFieldSizeMinusOne);
    MP4TrackId AddEncH265VideoTrack(uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                    uint16_t height, MP4HvcCAtom *srcAtom, mp4v2_ismacrypParams *icPp);
    void AddH265VideoParameterSet(MP4TrackId trackId, const uint8_t *pSequence, uint16_t sequenceLen);
    void AddH265SequenceParameterSet(MP4TrackId trackId, const uint8_t *pSequence, uint16_t sequenceLen);
    void AddH265PictureParameterSet(MP4TrackId trackId, const uint8_t *pPict, uint16_t pictLen);
    void SetHvcCFromConfig(MP4TrackId trackId);
    // false, with the six outputs null, when a table is missing.
    bool GetTrackH265SeqPictHeaders(MP4TrackId trackId, uint8_t ***pVideoHeaders, uint32_t **pVideoHeaderSize,
                                    uint8_t ***pSeqHeaders, uint32_t **pSeqHeaderSize, uint8_t ***pPictHeader,
                                    uint32_t **pPictHeaderSize);

    // ---- optional video atoms
    MP4TrackId AddPixelAspectRatio(MP4TrackId trackId, uint32_t hSpacing, uint32_t vSpacing);
    MP4TrackId AddColr(MP4TrackId trackId, uint16_t primary, uint16_t transfer, uint16_t matrix);
    // The iPod uuid atom under the track's "avc1" entry, or for a track without one under its "hev1", else
    // its "hvc1" entry ("assert failure: (hev1)" when it has neither).
    void AddIPodUUID(MP4TrackId trackId);

    uint32_t GetNumberOfTracks(const char *type = nullptr, uint8_t subType = 0);
    MP4TrackId FindTrackId(uint16_t index, const char *type = nullptr, uint8_t subType = 0);
    MP4Track *GetTrack(MP4TrackId trackId);
    const char *GetTrackType(MP4TrackId trackId);
    const char *GetTrackMediaDataName(MP4TrackId trackId);
    uint32_t GetTrackTimeScale(MP4TrackId trackId);
    void SetTrackTimeScale(MP4TrackId trackId, uint32_t value);
    MP4Duration GetTrackFixedSampleDuration(MP4TrackId trackId);
    uint16_t GetTrackVideoWidth(MP4TrackId trackId);
    uint16_t GetTrackVideoHeight(MP4TrackId trackId);
    MP4SampleId GetTrackNumberOfSamples(MP4TrackId trackId);
    uint64_t GetTrackIntegerProperty(MP4TrackId trackId, const char *name);
    void SetTrackIntegerProperty(MP4TrackId trackId, const char *name, int64_t value);

    void WriteSample(MP4TrackId trackId, const uint8_t *pBytes, uint32_t numBytes, MP4Duration duration,
                     MP4Duration renderingOffset, bool isSyncSample);
    // These two stamp the movie with the clock's time (MP4CurrentTime).
    void WriteSampleDependency(MP4TrackId trackId, const uint8_t *pBytes, uint32_t numBytes,
                               MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample,
                               uint32_t dependencyFlags);
    void SetSampleRenderingOffset(MP4TrackId trackId, MP4SampleId sampleId, MP4Duration renderingOffset);

    // ---- real-time write modes and media data in packets (mp4_realtime.cpp, mp4_selfdata.cpp)
    uint32_t GetWriteMode() const { return m_writeMode; }
    bool IsSplitMdat() const { return m_splitMdat; }
    // Packet mode with packets of packetSize bytes (header included); the size has to fit the header.
    void SetSplitMdat(uint64_t packetSize);
    void SetEncryption(bool encrypt);
    void SetRealtimeCallback(MP4RealtimeCallback callback) { m_rtCallback = callback; }
    bool HasRealtimeCallback() const { return m_rtCallback != nullptr; }
    // The provider's mode: 0 for a file on disk.
    int GetRealtimeMode();
    void SetRealtimeMode(int mode);
    bool TakeBuffer(uint8_t **pData, uint64_t *pSize);
    void MarkTail();
    // Block position and stream position of the provider (the memory buffer's while one is enabled).
    uint64_t GetPositonOfBuf();
    uint64_t GetTailPositonOfBuf();
    // Where atoms record their start and end: the block position in a real-time mode.
    uint64_t GetWritePosition();
    // Header size of a packet.
    uint64_t PacketHeaderSize() const { return Use64Bits("mdat") ? 16 : 8; }
    uint64_t GetTailSize() const { return m_tailSize; }
    void AddTailSize(uint64_t bytes) { m_tailSize += bytes; }
    // The chunk offset of a chunk of size bytes about to be written in a real-time mode.
    uint64_t RealtimeChunkOffset(uint64_t size);
    void StartNewMdat();
    void EndOldMdat();
    // The sample given to MP4WriteSampleRT: its bytes handed over as the mode says.
    void WriteSampleRT(MP4TrackId trackId, const uint8_t *pBytes, uint32_t numBytes, MP4Duration duration,
                       MP4Duration renderingOffset, bool isSyncSample, bool mark, uint8_t **ppData,
                       uint64_t *pSize);
    // Hands the bytes written so far to the callback (kind 0) or, without one, to the out-parameters.
    void HandOver(uint8_t **ppData, uint64_t *pSize);
    void WriteAlignData(uint64_t uinitBufSize, uint32_t uiVfSize);
    void AlignTail(uint32_t mode, uint32_t value);
    // Takes what the close kept for a caller without callback (malloc'd; null when nothing).
    void TakeMdatBuf(uint8_t **ppData, uint64_t *pSize);
    void SetSideValue(uint32_t type, const uint8_t *data);
    bool WriteBaseUnit(uint32_t type, uint32_t value, const uint8_t *data, uint32_t size);
    void SetSelfDataMode(uint32_t mode) { m_selfDataMode = mode; }
    // kind 0: the first packet ('vdtt'); 1 and 2: drain the queued nodes. written: a packet was written.
    bool WriteSelfData(uint32_t kind, bool &written);
    // The atoms that write packets and the 'free' headers work on the state of the write mode.
    friend class MP4FreeAtom;
    friend class MP4MdatAtom;
    friend class MP4RootAtom;

  private:
    void AddH265ParameterSet(MP4TrackId trackId, const HevcParameterSetKind &kind, const uint8_t *pNal,
                             uint16_t nalLen);
    // The 'sinf' of an 'encv' entry: the original entry type and the ISMACryp parameters.
    void AddIsmacrypSinf(MP4TrackId trackId, const char *dataFormat, mp4v2_ismacrypParams *icPp);
    void Open(const char *name, File::Mode mode, const MP4FileProvider *provider);
    void MakeFtypAtom(char *majorBrand, uint32_t minorVersion, char **compatibleBrands,
                      uint32_t compatibleBrandsCount);
    void CacheProperties();
    void GenerateTracks();
    void AddTrackToIod(MP4TrackId trackId);
    void BeginWrite();
    void FinishWrite(uint32_t flags);
    void Init();
    // Packet change before a sample of n bytes (packet mode).
    void PreparePacket(uint64_t n);
    void CloseRealtimeTail();
    void HandOverBlock(uint32_t kind, uint8_t *data, uint64_t size);
    // With a callback: the bytes written so far go to it as a data block (not in mode 3).
    void FlushToCallback();
    bool WriteSelfDataFirst();
    bool WriteSelfDataGrouped(bool &written);
    bool WriteSelfDataFlat(bool &written);
    void WriteSelfPacket(const char *tag, uint64_t payload, uint32_t value, bool first);
    void GrowSelfBuf(uint64_t need);
    void RecordSideValues(const char *tag, const uint8_t *payload);

    File *m_file = nullptr;
    MP4RootAtom *m_pRootAtom = nullptr;
    std::vector<MP4Track *> m_pTracks;
    uint32_t m_createFlags = 0;
    MP4IntegerProperty *m_pModificationProperty = nullptr;
    MP4IntegerProperty *m_pTimeScaleProperty = nullptr;
    MP4IntegerProperty *m_pDurationProperty = nullptr;
    uint64_t m_readLimit = UINT64_MAX;
    uint32_t m_readObjects = 0;
    uint8_t m_bufReadBits = 0, m_numReadBits = 0;
    uint8_t m_bufWriteBits = 0, m_numWriteBits = 0;

    // ---- real-time write modes
    uint32_t m_writeMode;
    bool m_splitMdat = false;
    uint64_t m_ui64CurSize = 0x400000;
    bool m_firstSample = true;
    uint64_t m_packetFill = 16;
    bool m_encryptionFlag = false;
    uint8_t *m_pMdatBuf = nullptr;
    uint64_t m_mdatBufSize = 0;
    CFDNodeList m_nodeList;
    bool m_selfDataWritten = false;
    uint64_t m_tailSize = 5120;
    bool m_rtSampleFlag = false, m_markFlag = false;
    uint64_t m_markPos = 0;
    uint64_t m_alignFill = 0;
    uint8_t *m_SelfBuf = nullptr;
    uint64_t m_selfBufSize = 0x80000;
    uint64_t m_ajonPos = 0;
    uint32_t m_freeWriteCount = 0;
    uint64_t m_MoovPos = 0;
    uint8_t *m_pZeroBlock = nullptr;
    uint32_t m_enctValue = 0, m_adetValue = 0;
    uint8_t *m_pVirtualMoovData = nullptr;
    uint32_t m_virtualMoovSize = 0;
    MP4RealtimeCallback m_rtCallback = nullptr;
    bool m_closing = false;
    uint32_t m_selfDataMode = 0;
    bool m_firstRtWrite = true;
    uint64_t m_startTime, m_endTime;
    uint64_t m_frameCount = 0;
    char m_avt[5] = "NONE";
    uint32_t m_alignTailMode = 0, m_alignTailValue = 0;
};

// "vide" for the names of video tracks and sample entries ("video", "avc1", "hvc1", ...); others as given.
const char *MP4NormalizeTrackType(const char *type);

// Reads inside an atom or descriptor: nothing beyond its end while the object lives.
class MP4ReadLimit
{
  public:
    MP4ReadLimit(MP4File &file, uint64_t end) : m_file(file), m_saved(file.PushReadLimit(end)) {}
    ~MP4ReadLimit() { m_file.PopReadLimit(m_saved); }
    MP4ReadLimit(const MP4ReadLimit &) = delete;
    MP4ReadLimit &operator=(const MP4ReadLimit &) = delete;

  private:
    MP4File &m_file;
    uint64_t m_saved;
};

} // namespace impl
} // namespace mp4v2
