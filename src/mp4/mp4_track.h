// One track of a file: its 'trak' atom and the sample tables it fills while samples are written. Samples
// collect in a chunk buffer that goes to the file once it holds a second of media.
#pragma once

#include "mp4_hevc_config.h"
#include "mp4_util.h"

#include <string>
#include <vector>

namespace mp4v2
{
namespace impl
{

class MP4File;
class MP4Atom;
class MP4IntegerProperty;
typedef uint32_t MP4ChunkId;

class MP4Track
{
  public:
    MP4Track(MP4File &file, MP4Atom &trakAtom);

    MP4TrackId GetId() const;
    const char *GetType() const { return m_type.c_str(); }
    MP4Atom &GetTrakAtom() { return m_trakAtom; }
    uint32_t GetTimeScale() const;
    MP4Duration GetFixedSampleDuration() const;
    void SetFixedSampleDuration(MP4Duration duration) { m_fixedSampleDuration = duration; }
    MP4SampleId GetNumberOfSamples() const;

    void WriteSample(const uint8_t *pBytes, uint32_t numBytes, MP4Duration duration,
                     MP4Duration renderingOffset, bool isSyncSample);
    void WriteSampleDependency(const uint8_t *pBytes, uint32_t numBytes, MP4Duration duration,
                               MP4Duration renderingOffset, bool isSyncSample, uint32_t dependencyFlags);
    // Changes the composition offset of a sample written before; the runs of 'ctts' are split and joined
    // so that it stays as short as the offsets allow.
    void SetSampleRenderingOffset(MP4SampleId sampleId, MP4Duration renderingOffset);
    // Writes what the chunk buffer holds.
    void FinishWrite(uint32_t options = 0);
    // The bytes of this track's chunks in the packet being closed; counting starts again.
    uint64_t TakePacketBytes();

    // The H.265 configuration derived from the parameter sets added to this track: a record per track, so
    // that tracks of one file never take each other's levels and flags.
    hevc_config_record m_hevcConfig;
    hevc_config_header m_hevcHeader;
    uint8_t m_hevcVpsCount = 0; // wraps at 256
    uint8_t m_hevcSpsCount = 0;

  protected:
    // The 'sdtp' of the dependency bytes logged, and the brands "avc1" and "hvc1" in 'ftyp'.
    void FinishSdtp();
    bool IsChunkFull(MP4SampleId sampleId) const;
    void WriteChunkBuffer();
    // Refuses a chunk that would start beyond what 32-bit chunk offsets reach.
    void CheckChunkOffset(uint64_t offset) const;
    void UpdateSampleSizes(MP4SampleId sampleId, uint32_t numBytes);
    void UpdateSampleTimes(MP4Duration duration);
    void UpdateRenderingOffsets(MP4SampleId sampleId, MP4Duration renderingOffset);
    // A 'ctts' run of count samples with offset before run index.
    void InsertRenderingOffsetRun(uint32_t index, uint64_t count, MP4Duration renderingOffset);
    void UpdateSyncSamples(MP4SampleId sampleId, bool isSyncSample);
    void UpdateSampleToChunk(MP4SampleId sampleId, MP4ChunkId chunkId, uint32_t samplesPerChunk);
    void UpdateChunkOffsets(uint64_t chunkOffset);
    void UpdateDurations(MP4Duration duration);
    void UpdateModificationTimes();

  private:
    MP4IntegerProperty *Find(const char *name, bool mandatory = true);
    // Adds the optional table atom ('ctts', 'stss') to 'stbl' and answers its entry count.
    MP4IntegerProperty *AddTable(const char *type, const char *column, MP4IntegerProperty **pColumn,
                                 MP4IntegerProperty **pColumn2 = nullptr, const char *column2 = nullptr);

    MP4File &m_File;
    MP4Atom &m_trakAtom;
    std::string m_type;
    MP4Duration m_fixedSampleDuration = MP4_INVALID_DURATION;

    std::string m_sdtpLog;
    std::vector<uint8_t> m_chunkBuffer;
    uint32_t m_chunkSamples = 0;
    MP4Duration m_chunkDuration = 0;

    MP4IntegerProperty *m_pTrackIdProperty;
    MP4IntegerProperty *m_pTimeScaleProperty;
    MP4IntegerProperty *m_pTrackDurationProperty;
    MP4IntegerProperty *m_pMediaDurationProperty;
    MP4IntegerProperty *m_pTrackModificationProperty;
    MP4IntegerProperty *m_pMediaModificationProperty;
    MP4IntegerProperty *m_pStszFixedSampleSizeProperty;
    MP4IntegerProperty *m_pStszSampleCountProperty;
    MP4IntegerProperty *m_pStszSampleSizeProperty;
    MP4IntegerProperty *m_pSttsCountProperty;
    MP4IntegerProperty *m_pSttsSampleCountProperty;
    MP4IntegerProperty *m_pSttsSampleDeltaProperty;
    MP4IntegerProperty *m_pCttsCountProperty = nullptr;
    MP4IntegerProperty *m_pCttsSampleCountProperty = nullptr;
    MP4IntegerProperty *m_pCttsSampleOffsetProperty = nullptr;
    MP4IntegerProperty *m_pStssCountProperty = nullptr;
    MP4IntegerProperty *m_pStssSampleProperty = nullptr;
    MP4IntegerProperty *m_pStscCountProperty;
    MP4IntegerProperty *m_pStscFirstChunkProperty;
    MP4IntegerProperty *m_pStscSamplesPerChunkProperty;
    MP4IntegerProperty *m_pStscSampleDescrIndexProperty;
    MP4IntegerProperty *m_pChunkCountProperty;
    MP4IntegerProperty *m_pChunkOffsetProperty;
    bool m_use64Offsets = false;
    uint64_t m_packetBytes = 0;
};

} // namespace impl
} // namespace mp4v2
