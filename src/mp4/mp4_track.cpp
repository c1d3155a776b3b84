/*
 * Records one track's samples into its sample tables as they are written. WriteSample adds each
 * sample's bytes to a chunk buffer and records its size, duration, composition offset and sync
 * flag in 'stsz', 'stts', 'ctts' and 'stss'. WriteChunkBuffer then writes the buffer to the file
 * and records the chunk in 'stsc' and 'stco' or 'co64'. The constructor caches the integer
 * properties of the 'trak' atom, and the optional 'ctts' and 'stss' tables are added later through
 * AddTable when first needed. FinishWrite must run after the last sample so that a partly filled
 * chunk reaches the file.
 */
#include "mp4_track.h"

#include "mp4_atom.h"
#include "mp4_file.h"
#include "mp4_log.h"

#include <cinttypes>
#include <cstring>

namespace mp4v2
{
namespace impl
{

// Answers the property at a dotted path below 'trak' when its type is BitfieldProperty or earlier
// in the type order, which the cast treats as integer. A missing or differently typed property
// throws when mandatory and otherwise answers null.
MP4IntegerProperty *MP4Track::Find(const char *name, bool mandatory)
{
    MP4Property *p;
    if (m_trakAtom.FindProperty(name, &p) && p->GetType() <= BitfieldProperty)
        return static_cast<MP4IntegerProperty *>(p);
    if (mandatory) MP4_THROW(MP4Format("track without %s", name));
    return nullptr;
}

MP4Track::MP4Track(MP4File &file, MP4Atom &trakAtom) : m_File(file), m_trakAtom(trakAtom)
{
    MP4Property *p;
    if (!trakAtom.FindProperty("mdia.hdlr.handlerType", &p) || p->GetType() != StringProperty)
        MP4_THROW("track without mdia.hdlr.handlerType");
    // m_type keeps the handler type string, which GetType answers.
    m_type = static_cast<MP4StringProperty *>(p)->GetValue();

    m_pTrackIdProperty = Find("tkhd.trackId");
    m_pTimeScaleProperty = Find("mdia.mdhd.timeScale");
    m_pTrackDurationProperty = Find("tkhd.duration");
    m_pMediaDurationProperty = Find("mdia.mdhd.duration");
    m_pTrackModificationProperty = Find("tkhd.modificationTime");
    m_pMediaModificationProperty = Find("mdia.mdhd.modificationTime");
    m_pStszFixedSampleSizeProperty = Find("mdia.minf.stbl.stsz.sampleSize");
    m_pStszSampleCountProperty = Find("mdia.minf.stbl.stsz.sampleCount");
    m_pStszSampleSizeProperty = Find("mdia.minf.stbl.stsz.entries.entrySize");
    m_pSttsCountProperty = Find("mdia.minf.stbl.stts.entryCount");
    m_pSttsSampleCountProperty = Find("mdia.minf.stbl.stts.entries.sampleCount");
    m_pSttsSampleDeltaProperty = Find("mdia.minf.stbl.stts.entries.sampleDelta");
    // 'ctts' and 'stss' are optional: without them the pointers stay null until
    // UpdateRenderingOffsets, SetSampleRenderingOffset or UpdateSyncSamples add the table.
    if ((m_pCttsCountProperty = Find("mdia.minf.stbl.ctts.entryCount", false))) {
        m_pCttsSampleCountProperty = Find("mdia.minf.stbl.ctts.entries.sampleCount");
        m_pCttsSampleOffsetProperty = Find("mdia.minf.stbl.ctts.entries.sampleOffset");
    }
    if ((m_pStssCountProperty = Find("mdia.minf.stbl.stss.entryCount", false)))
        m_pStssSampleProperty = Find("mdia.minf.stbl.stss.entries.sampleNumber");
    m_pStscCountProperty = Find("mdia.minf.stbl.stsc.entryCount");
    m_pStscFirstChunkProperty = Find("mdia.minf.stbl.stsc.entries.firstChunk");
    m_pStscSamplesPerChunkProperty = Find("mdia.minf.stbl.stsc.entries.samplesPerChunk");
    m_pStscSampleDescrIndexProperty = Find("mdia.minf.stbl.stsc.entries.sampleDescriptionIndex");
    // Chunk offsets come from 'stco' when it exists, else from 'co64', which is then mandatory.
    // m_use64Offsets sets the entry width and lifts the 32-bit limit in CheckChunkOffset.
    m_pChunkCountProperty = Find("mdia.minf.stbl.stco.entryCount", false);
    if (m_pChunkCountProperty) {
        m_pChunkOffsetProperty = Find("mdia.minf.stbl.stco.entries.chunkOffset");
    } else {
        m_pChunkCountProperty = Find("mdia.minf.stbl.co64.entryCount");
        m_pChunkOffsetProperty = Find("mdia.minf.stbl.co64.entries.chunkOffset");
        m_use64Offsets = true;
    }
}

MP4TrackId MP4Track::GetId() const
{
    return MP4TrackId(m_pTrackIdProperty->GetValue());
}

uint32_t MP4Track::GetTimeScale() const
{
    return uint32_t(m_pTimeScaleProperty->GetValue());
}

MP4Duration MP4Track::GetFixedSampleDuration() const
{
    // With no 'stts' entries yet, the value of SetFixedSampleDuration is answered. One entry means
    // every sample so far has its delta; two or more mean durations differ, so none is fixed.
    uint64_t numStts = m_pSttsCountProperty->GetValue();
    if (numStts == 0) return m_fixedSampleDuration;
    if (numStts != 1) return MP4_INVALID_DURATION;
    return m_pSttsSampleDeltaProperty->GetValue(0);
}

MP4SampleId MP4Track::GetNumberOfSamples() const
{
    return MP4SampleId(m_pStszSampleCountProperty->GetValue());
}

void MP4Track::WriteSample(const uint8_t *pBytes, uint32_t numBytes, MP4Duration duration,
                           MP4Duration renderingOffset, bool isSyncSample)
{
    // Null bytes are accepted only for a zero-length sample.
    if (!pBytes && numBytes) MP4_THROW("no sample bytes");
    // An invalid duration falls back to the fixed one; for example, a single 'stts' entry with
    // delta 3000 gives 3000.
    if (duration == MP4_INVALID_DURATION) duration = GetFixedSampleDuration();
    if (duration == MP4_INVALID_DURATION) MP4_THROW("sample without a duration and no fixed sample duration");
    // Sample ids count from 1, so the new sample is the current count plus one.
    MP4SampleId sampleId = GetNumberOfSamples() + 1;

    // Nothing changes when the chunk this sample completes cannot be written.
    uint32_t chunkSamples = m_chunkSamples;
    MP4Duration chunkDuration = m_chunkDuration;
    // The counters are raised only as a trial, so IsChunkFull sees the chunk with this sample, and
    // then restored. That way the offset check can throw before the buffer or any table is
    // touched.
    m_chunkSamples++;
    m_chunkDuration += duration;
    bool full = IsChunkFull(sampleId);
    m_chunkSamples = chunkSamples;
    m_chunkDuration = chunkDuration;
    if (full)
        CheckChunkOffset(m_File.GetRealtimeMode() ? m_File.GetTailPositonOfBuf() : m_File.GetPosition());

    m_chunkBuffer.insert(m_chunkBuffer.end(), pBytes, pBytes + numBytes);
    m_chunkSamples++;
    m_chunkDuration += duration;
    // The tables take the sample before WriteChunkBuffer runs, because it reads GetNumberOfSamples
    // and m_chunkSamples to build the 'stsc' entry.
    UpdateSampleSizes(sampleId, numBytes);
    UpdateSampleTimes(duration);
    UpdateRenderingOffsets(sampleId, renderingOffset);
    UpdateSyncSamples(sampleId, isSyncSample);
    if (full) WriteChunkBuffer();
    UpdateDurations(duration);
    UpdateModificationTimes();
}

void MP4Track::FinishWrite(uint32_t)
{
    // Flushes a partly filled chunk; an empty buffer writes nothing.
    WriteChunkBuffer();
    FinishSdtp();
}

uint64_t MP4Track::TakePacketBytes()
{
    // Answers the bytes counted since the last call and resets the count, so each packet's bytes
    // are counted once.
    uint64_t bytes = m_packetBytes;
    m_packetBytes = 0;
    return bytes;
}

// Example: with time scale 90000 and samples of 3000 ticks, the 30th sample brings the trial
// duration to 90000 and completes the chunk.
bool MP4Track::IsChunkFull(MP4SampleId) const
{
    // A stream or a packet gets each sample as a chunk of its own, so that a chunk never lands in a later
    // packet than the one that counted it.
    if (m_File.GetRealtimeMode() || m_File.IsSplitMdat()) return true;
    // A chunk holds one second of media.
    return m_chunkDuration >= GetTimeScale();
}

void MP4Track::CheckChunkOffset(uint64_t offset) const
{
    // 0xFFFFFFFF is the largest offset a 32-bit 'stco' entry holds; 'co64' tracks have no limit
    // here.
    if (!m_use64Offsets && offset > 0xFFFFFFFF)
        MP4_THROW(MP4Format("chunk offset %" PRIu64 " beyond 32 bits: the file needs MP4_CREATE_64BIT_DATA",
                            offset));
}

void MP4Track::WriteChunkBuffer()
{
    // Returning on an empty chunk keeps a call after a full chunk from adding an empty chunk to
    // the tables.
    if (m_chunkSamples == 0) return;
    // The offset is taken before the bytes are written, so it is where the chunk starts.
    uint64_t chunkOffset =
        m_File.GetRealtimeMode() ? m_File.RealtimeChunkOffset(m_chunkBuffer.size()) : m_File.GetPosition();
    CheckChunkOffset(chunkOffset);
    m_File.WriteBytes(m_chunkBuffer.data(), m_chunkBuffer.size());
    if (m_File.IsSplitMdat()) m_packetBytes += m_chunkBuffer.size();
    // The id must be taken before UpdateChunkOffsets raises the chunk count.
    MP4ChunkId chunkId = MP4ChunkId(m_pChunkCountProperty->GetValue() + 1);
    UpdateSampleToChunk(GetNumberOfSamples(), chunkId, m_chunkSamples);
    UpdateChunkOffsets(chunkOffset);
    // Buffer and counters start over for the next chunk.
    m_chunkBuffer.clear();
    m_chunkSamples = 0;
    m_chunkDuration = 0;
}

void MP4Track::UpdateSampleSizes(MP4SampleId sampleId, uint32_t numBytes)
{
    // While every size is equal, only the fixed size is kept and the entry table stays empty.
    if (sampleId == 1) {
        if (numBytes > 0) {
            m_pStszFixedSampleSizeProperty->SetValue(numBytes);
        } else {
            // A first sample of 0 bytes leaves the fixed size at 0, so this sample and every later
            // one get an entry.
            m_pStszSampleSizeProperty->AddValue(0);
            m_File.AddTailSize(4);
        }
    } else {
        uint64_t fixedSize = m_pStszFixedSampleSizeProperty->GetValue();
        // Example: sizes 100, 100, 120. After two samples the fixed size is 100. The third sample
        // sets it to 0, adds entries 100 and 100, then 120, and 12 bytes are counted.
        if (fixedSize == 0 || numBytes != fixedSize) {
            if (fixedSize != 0) {
                // Sizes become variable: every earlier sample gets its entry.
                m_pStszFixedSampleSizeProperty->SetValue(0);
                for (MP4SampleId i = 1; i < sampleId; i++)
                    m_pStszSampleSizeProperty->AddValue(fixedSize);
                m_File.AddTailSize(4ull * (sampleId - 1));
            }
            m_pStszSampleSizeProperty->AddValue(numBytes);
            m_File.AddTailSize(4);
        }
    }
    m_pStszSampleCountProperty->IncrementValue();
}

void MP4Track::UpdateSampleTimes(MP4Duration duration)
{
    uint64_t numStts = m_pSttsCountProperty->GetValue();
    // Equal consecutive deltas share a run. Deltas 3000, 3000, 1500 give the entries (2, 3000) and
    // (1, 1500).
    if (numStts && duration == m_pSttsSampleDeltaProperty->GetValue(uint32_t(numStts - 1))) {
        m_pSttsSampleCountProperty->IncrementValue(1, uint32_t(numStts - 1));
    } else {
        m_pSttsSampleCountProperty->AddValue(1);
        m_pSttsSampleDeltaProperty->AddValue(duration);
        m_pSttsCountProperty->IncrementValue();
        m_File.AddTailSize(8);
    }
}

MP4IntegerProperty *MP4Track::AddTable(const char *type, const char *column, MP4IntegerProperty **pColumn,
                                       MP4IntegerProperty **pColumn2, const char *column2)
{
    // The new atom is looked up again through Find, which throws if it lacks the expected columns.
    MP4Atom *stbl = m_trakAtom.FindAtom("mdia.minf.stbl");
    if (!stbl) MP4_THROW("track without mdia.minf.stbl");
    m_File.AddChildAtom(stbl, type);
    std::string base = std::string("mdia.minf.stbl.") + type + ".";
    MP4IntegerProperty *count = Find((base + "entryCount").c_str());
    *pColumn = Find((base + "entries." + column).c_str());
    if (pColumn2) *pColumn2 = Find((base + "entries." + column2).c_str());
    return count;
}

void MP4Track::UpdateRenderingOffsets(MP4SampleId sampleId, MP4Duration renderingOffset)
{
    // With no table and a zero offset nothing is recorded. The first nonzero offset creates the
    // table, with a run of zeros for the earlier samples. Example: sample 5 with offset 3000 gives
    // (4, 0) and (1, 3000).
    if (!m_pCttsCountProperty) {
        if (renderingOffset == 0) return;
        m_pCttsCountProperty = AddTable("ctts", "sampleCount", &m_pCttsSampleCountProperty,
                                        &m_pCttsSampleOffsetProperty, "sampleOffset");
        if (sampleId > 1) {
            m_pCttsSampleCountProperty->AddValue(sampleId - 1);
            m_pCttsSampleOffsetProperty->AddValue(0);
            m_pCttsCountProperty->IncrementValue();
            m_File.AddTailSize(8);
        }
    }
    uint64_t numCtts = m_pCttsCountProperty->GetValue();
    // The same offset as the last run extends that run; any other offset starts a new run.
    if (numCtts && renderingOffset == m_pCttsSampleOffsetProperty->GetValue(uint32_t(numCtts - 1))) {
        m_pCttsSampleCountProperty->IncrementValue(1, uint32_t(numCtts - 1));
    } else {
        m_pCttsSampleCountProperty->AddValue(1);
        m_pCttsSampleOffsetProperty->AddValue(renderingOffset);
        m_pCttsCountProperty->IncrementValue();
        m_File.AddTailSize(8);
    }
}

void MP4Track::InsertRenderingOffsetRun(uint32_t index, uint64_t count, MP4Duration renderingOffset)
{
    // Both columns take the value at the same index, so the runs stay paired.
    m_pCttsSampleCountProperty->InsertValue(count, index);
    m_pCttsSampleOffsetProperty->InsertValue(renderingOffset, index);
    m_pCttsCountProperty->IncrementValue();
    m_File.AddTailSize(8);
}

void MP4Track::SetSampleRenderingOffset(MP4SampleId sampleId, MP4Duration renderingOffset)
{
    MP4SampleId samples = GetNumberOfSamples();
    // Valid ids run from 1 to the sample count.
    if (sampleId == 0 || sampleId > samples) MP4_THROW(MP4Format("sample id %u doesn't exist", sampleId));
    if (!m_pCttsCountProperty) {
        if (renderingOffset == 0) return;
        m_pCttsCountProperty = AddTable("ctts", "sampleCount", &m_pCttsSampleCountProperty,
                                        &m_pCttsSampleOffsetProperty, "sampleOffset");
        // A new table covers every sample with one zero run, which the code below then splits.
        InsertRenderingOffsetRun(0, samples, 0);
    }
    // The run holding the sample, searched from the end, where a writer going along the samples works.
    uint32_t runs = uint32_t(m_pCttsCountProperty->GetValue()), i = runs;
    // Example: runs (4, 0), (1, 3000), (5, 0) over 10 samples and sample 6. first starts at 11,
    // drops by 5 to 6 at i = 2, and the loop stops with the sample as the run's first.
    uint64_t first = uint64_t(samples) + 1;
    while (i > 0 && first > sampleId)
        first -= m_pCttsSampleCountProperty->GetValue(--i);
    // Throws when the counts do not add up to a run holding the sample.
    if (first > sampleId || first + m_pCttsSampleCountProperty->GetValue(i) <= sampleId)
        MP4_THROW(MP4Format("'ctts' does not count %u samples", samples));
    MP4IntegerProperty &count = *m_pCttsSampleCountProperty, &offset = *m_pCttsSampleOffsetProperty;
    uint64_t n = count.GetValue(i), k = sampleId - first, old = offset.GetValue(i);
    if (old == renderingOffset) return;
    // The sample leaves its run for a neighbour of its offset or a run of its own.
    if (k + 1 < n && k > 0) {
        count.SetValue(k, i);
        InsertRenderingOffsetRun(i + 1, 1, renderingOffset);
        InsertRenderingOffsetRun(i + 2, n - k - 1, old);
        return;
    }
    uint32_t next = k == 0 ? i : i + 1; // where a run of its own goes when n > 1
    // At the run's first sample the neighbour is the run before, at its last the run after; the
    // neighbour is read only when it exists.
    uint32_t neighbour = k == 0 ? i - 1 : i + 1;
    bool join = (k == 0 ? i > 0 : i + 1 < runs) && offset.GetValue(neighbour) == renderingOffset;
    // A run of one sample takes the new offset in place. Its right neighbour is merged first, so
    // index i still names this run when its left neighbour is checked.
    if (n == 1) {
        offset.SetValue(renderingOffset, i);
        // Runs of the same offset on both sides become one.
        for (uint32_t j : {i + 1, i}) {
            if (j == 0 || j >= uint32_t(m_pCttsCountProperty->GetValue()) ||
                offset.GetValue(j) != offset.GetValue(j - 1))
                continue;
            // Example: (2, 0), (1, 5), (3, 0), with the middle run set to 0. This becomes (2, 0),
            // (4, 0) and then (6, 0).
            count.IncrementValue(int64_t(count.GetValue(j)), j - 1);
            count.DeleteValue(j);
            offset.DeleteValue(j);
            m_pCttsCountProperty->IncrementValue(-1);
        }
        return;
    }
    // An edge sample leaves a longer run: the neighbour with the same offset takes it, or it gets
    // a run of its own before or after.
    count.SetValue(n - 1, i);
    if (join)
        count.IncrementValue(1, neighbour);
    else
        InsertRenderingOffsetRun(next, 1, renderingOffset);
}

void MP4Track::UpdateSyncSamples(MP4SampleId sampleId, bool isSyncSample)
{
    if (isSyncSample) {
        if (m_pStssCountProperty) {
            m_pStssSampleProperty->AddValue(sampleId);
            m_pStssCountProperty->IncrementValue();
            m_File.AddTailSize(4);
        }
        return;
    }
    // No 'stss' means every sample so far is a sync sample. Samples 1 to 3 sync and 4 not gives
    // the list {1, 2, 3}, and sample 4 stays out.
    if (m_pStssCountProperty) return;
    // The first sample that is no sync sample: the table appears, listing every sample before it.
    m_pStssCountProperty = AddTable("stss", "sampleNumber", &m_pStssSampleProperty);
    for (MP4SampleId i = 1; i < sampleId; i++) {
        m_pStssSampleProperty->AddValue(i);
        m_pStssCountProperty->IncrementValue();
    }
    m_File.AddTailSize(4ull * (sampleId - 1));
}

void MP4Track::UpdateSampleToChunk(MP4SampleId, MP4ChunkId chunkId, uint32_t samplesPerChunk)
{
    uint64_t numStsc = m_pStscCountProperty->GetValue();
    // Consecutive chunks of the same length share one entry.
    if (numStsc && samplesPerChunk == m_pStscSamplesPerChunkProperty->GetValue(uint32_t(numStsc - 1))) return;
    // The new entry starts at this chunk; its sample description index is always 1 here.
    m_pStscFirstChunkProperty->AddValue(chunkId);
    m_pStscSamplesPerChunkProperty->AddValue(samplesPerChunk);
    m_pStscSampleDescrIndexProperty->AddValue(1);
    m_pStscCountProperty->IncrementValue();
    // An entry is three u32.
    m_File.AddTailSize(12);
}

void MP4Track::UpdateChunkOffsets(uint64_t chunkOffset)
{
    m_pChunkOffsetProperty->AddValue(chunkOffset);
    m_pChunkCountProperty->IncrementValue();
    // An offset entry takes 8 bytes in 'co64' and 4 in 'stco'.
    m_File.AddTailSize(m_use64Offsets ? 8 : 4);
}

void MP4Track::UpdateDurations(MP4Duration duration)
{
    uint32_t timeScale = GetTimeScale();
    // A zero time scale throws before the media duration changes.
    if (timeScale == 0) MP4_THROW("track time scale 0");
    m_pMediaDurationProperty->IncrementValue(int64_t(duration));
    uint64_t media = m_pMediaDurationProperty->GetValue();
    // The 128-bit product keeps media times the movie scale from overflowing. Example: media
    // 324000000 at scale 90000 and movie scale 1000 gives 3600000.
    uint64_t movie = uint64_t((unsigned __int128)media * m_File.GetTimeScale() / timeScale);
    m_pTrackDurationProperty->SetValue(movie);
    m_File.UpdateDuration(movie);
}

void MP4Track::UpdateModificationTimes()
{
    // Both fields take the creation time set through MP4SetAllCreateTime, not the clock.
    m_pMediaModificationProperty->SetValue(MP4CreationTime());
    m_pTrackModificationProperty->SetValue(MP4CreationTime());
}

} // namespace impl
} // namespace mp4v2
