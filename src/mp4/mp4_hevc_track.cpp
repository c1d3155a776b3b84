// The H.265 track members of MP4File.
#include "mp4_atom.h"
#include "mp4_file.h"
#include "mp4_hevc_atoms.h"
#include "mp4_log.h"
#include "mp4_track.h"

#include <cstring>

namespace mp4v2
{
namespace impl
{

// Names one parameter-set kind: the member name for the log, the 'hvcC' property names of its
// count, table, columns and type byte, and its H.265 nal_unit_type. Code tells kinds apart by
// address, so callers must pass one of the three objects below, never a copy.
struct HevcParameterSetKind {
    const char *member; // for the log
    const char *count, *table, *length, *unit, *typeByte;
    uint8_t nalType;
};

static const HevcParameterSetKind VPS = {"AddH265VideoParameterSet",
                                         "numOfVideoParameterSets",
                                         "videoEntries",
                                         "videoParameterSetLength",
                                         "videoParameterSetNALUnit",
                                         "typeOfVideoParameterSets",
                                         32};
static const HevcParameterSetKind SPS = {"AddH265SequenceParameterSet",
                                         "numOfSequenceParameterSets",
                                         "sequenceEntries",
                                         "sequenceParameterSetLength",
                                         "sequenceParameterSetNALUnit",
                                         "typeOfSequenceParameterSets",
                                         33};
static const HevcParameterSetKind PPS = {"AddH265PictureParameterSet",
                                         "numOfPictureParameterSets",
                                         "pictureEntries",
                                         "pictureParameterSetLength",
                                         "pictureParameterSetNALUnit",
                                         "typeOfPictureParameterSets",
                                         34};

// The 'hvcC' of the track's "hvc1" entry, or of its "encv" entry for an encrypted track; null without.
static MP4Atom *FindHvcC(MP4Track &track)
{
    // The "hvc1" path is tried first, so an "encv" 'hvcC' is used only when the track has no
    // "hvc1" one.
    MP4Atom *hvcC = track.GetTrakAtom().FindAtom("mdia.minf.stbl.stsd.hvc1.hvcC");
    return hvcC ? hvcC : track.GetTrakAtom().FindAtom("mdia.minf.stbl.stsd.encv.hvcC");
}

// Pointers into the atom's own properties for one kind; they stay valid only as long as the atom
// does.
struct HevcTable {
    MP4IntegerProperty *count = nullptr, *length = nullptr;
    MP4BytesProperty *unit = nullptr;
};

// The kind's count and columns in the atom; false when one is missing.
static bool FindTable(MP4Atom *hvcC, const HevcParameterSetKind &kind, HevcTable *t)
{
    MP4Property *count, *length, *unit;
    // The columns live inside the kind's table, so their names are built as "table.column", for
    // example "sequenceEntries.sequenceParameterSetLength".
    if (!hvcC || !hvcC->FindProperty(kind.count, &count) ||
        !hvcC->FindProperty((std::string(kind.table) + "." + kind.length).c_str(), &length) ||
        !hvcC->FindProperty((std::string(kind.table) + "." + kind.unit).c_str(), &unit))
        return false;
    t->count = static_cast<MP4IntegerProperty *>(count);
    t->length = static_cast<MP4IntegerProperty *>(length);
    t->unit = static_cast<MP4BytesProperty *>(unit);
    return true;
}

static const char *MissingTableText(const HevcParameterSetKind &kind)
{
    // Picture tables get a message of their own; the other two kinds share one.
    return &kind == &PPS ? "%s: \"%s\": Could not find hvcC picture table properties"
                         : "%s: \"%s\": Could not find hvcC properties";
}

// The four trailing byte parameters are ignored; the 'hvcC' starts from the table below. Read
// against the header's layout, 0x0F in lengthSizeMinusOne packs constant frame rate 0 (bits 7-6),
// one temporal layer (bits 5-3 = 001), nesting 1 (bit 2) and length size minus one 3 (bits 1-0).
// 0xFD, 0xFC and 0xF8 are values 1, 0 and 0 with their reserved high bits set.
MP4TrackId MP4File::AddH265VideoTrack(uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                      uint16_t height, uint8_t, uint8_t, uint8_t, uint8_t)
{
    MP4TrackId trackId = AddVideoTrackDefault(timeScale, sampleDuration, width, height, "hvc1");
    MP4Atom *hvcC = GetTrack(trackId)->GetTrakAtom().FindAtom("mdia.minf.stbl.stsd.hvc1.hvcC");
    // Main profile, level 3.1, 4:2:0 at 8 bits, one temporal layer, 4-byte lengths, until the parameter
    // sets say otherwise.
    static const struct {
        const char *name;
        uint64_t value;
    } defaults[] = {
        {"AVCProfileIndication", 1},
        {"profile_compatibility", 0x60000000},
        {"AVCLevelIndication", 0xB0000000},
        {"m_constraint_indicator_flags_2B", 0},
        {"m_hvcC_level_idc_1B", 93},
        {"m_hvcC_min_spatial_segmentation_idc_2B", 0xF000},
        {"m_hvcC_parallelismType_1B", 0xFC},
        {"m_hvcC_chromaFormat_1B", 0xFD},
        {"m_hvcC_bitDepthLumaMinus8_1B", 0xF8},
        {"m_hvcC_bitDepthChromaMinus8_1B", 0xF8},
        {"m_hvcC_avgFrameRate_2B", 0},
        {"lengthSizeMinusOne", 0x0F},
        {"m_hvcC_numOfArrays_1B", 3},
    };
    // Each name must exist in the new "hvc1" 'hvcC', because the lookup result is used without a
    // check.
    for (const auto &d : defaults)
        FindIntegerProperty(hvcC, d.name, nullptr)->SetValue(d.value);
    return trackId;
}

MP4TrackId MP4File::AddEncH265VideoTrack(uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                         uint16_t height, MP4HvcCAtom *srcAtom, mp4v2_ismacrypParams *icPp)
{
    // Both inputs are required before any track is created, so a throw here leaves the file
    // unchanged.
    if (!srcAtom || !icPp) MP4_THROW("no source 'hvcC' or no ISMACryp parameters");
    MP4TrackId trackId = AddVideoTrackDefault(timeScale, sampleDuration, width, height, "encv");
    MP4Atom *encv = GetTrack(trackId)->GetTrakAtom().FindAtom("mdia.minf.stbl.stsd.encv");
    // The source 'hvcC' is cloned into a new child of the "encv" entry, so the encrypted track
    // keeps the source's parameter sets and header values.
    srcAtom->Clone(static_cast<MP4HvcCAtom *>(AddChildAtom(encv, "hvcC")));
    // The original entry type: what a decryptor restores.
    AddIsmacrypSinf(trackId, "hvc1", icPp);
    return trackId;
}

// The shared path for all three kinds. It checks the track, finds the table, ignores an exact
// duplicate, appends the set, feeds the same bytes to the track's config record, and writes a
// fresh header into the 'hvcC' once the record can be finished.
void MP4File::AddH265ParameterSet(MP4TrackId trackId, const HevcParameterSetKind &kind, const uint8_t *pNal,
                                  uint16_t nalLen)
{
    MP4Track *track = GetTrack(trackId);
    // Picture sets skip the media-name check; on a track without an 'hvcC', FindHvcC gives null
    // and FindTable reports the missing table instead.
    if (&kind != &PPS) {
        const char *name = GetTrackMediaDataName(trackId);
        if (strcmp(name, "hvc1") != 0 && strcmp(name, "encv") != 0) return;
    }
    MP4Atom *hvcC = FindHvcC(*track);
    HevcTable t;
    if (!FindTable(hvcC, kind, &t)) {
        log.errorf(MissingTableText(kind), kind.member, m_file->name.c_str());
        return;
    }
    // This runs after the table lookup, so on a track without tables an empty set is logged and
    // ignored rather than thrown.
    if (!pNal || nalLen == 0) MP4_THROW("empty parameter set");
    uint32_t n = uint32_t(t.count->GetValue());
    // A set counts as a duplicate only on an exact byte match of equal length. A duplicate changes
    // nothing, and the config record never sees it.
    for (uint32_t i = 0; i < n; i++) {
        const std::vector<uint8_t> &have = t.unit->GetBytes(i);
        if (have.size() == nalLen && memcmp(have.data(), pNal, nalLen) == 0) {
            if (&kind == &PPS) log.verbose1f("\"%s\": picture matches %d", m_file->name.c_str(), int(i));
            return;
        }
    }
    // The check comes before any change, so a throw here leaves the table as it was.
    if (n >= 0xFFFF) MP4_THROW(MP4Format("no room for more than %u parameter sets", n));
    FindIntegerProperty(hvcC, kind.typeByte, nullptr)->SetValue(kind.nalType);
    // The length column grows, then the unit column grows and row n is filled, and the count goes
    // up last. This keeps the three in step for CopyTable.
    t.length->AddValue(nalLen);
    t.unit->SetCount(n + 1);
    t.unit->SetValue(pNal, nalLen, n);
    t.count->IncrementValue();
    if (&kind == &PPS) log.verbose1f("\"%s\": new picture added %d", m_file->name.c_str(), int(n + 1));

    // A set the record cannot parse stays in the arrays all the same.
    hevc_config_add_nal(pNal, nalLen, &track->m_hevcConfig);
    // These counters track new sets of each kind, whether or not the record could parse them. Only
    // the record knows about picture sets.
    if (&kind == &VPS) track->m_hevcVpsCount++;
    if (&kind == &SPS) track->m_hevcSpsCount++;
    // Finishing fails until the record also holds a PPS. With the order VPS, SPS, PPS, the SPS
    // attempt returns -1 and the record stays, and the PPS attempt succeeds. After that the record
    // starts over while the counters stay nonzero, so a later lone SPS only builds a new record
    // and the 'hvcC' keeps its last header.
    if (track->m_hevcVpsCount && track->m_hevcSpsCount &&
        hevc_config_finish(&track->m_hevcConfig, &track->m_hevcHeader) == 0)
        SetHvcCFromConfig(trackId);
}

// The three public adders differ only in the kind they pass.
void MP4File::AddH265VideoParameterSet(MP4TrackId trackId, const uint8_t *pSequence, uint16_t sequenceLen)
{
    AddH265ParameterSet(trackId, VPS, pSequence, sequenceLen);
}

void MP4File::AddH265SequenceParameterSet(MP4TrackId trackId, const uint8_t *pSequence, uint16_t sequenceLen)
{
    AddH265ParameterSet(trackId, SPS, pSequence, sequenceLen);
}

void MP4File::AddH265PictureParameterSet(MP4TrackId trackId, const uint8_t *pPict, uint16_t pictLen)
{
    AddH265ParameterSet(trackId, PPS, pPict, pictLen);
}

// Overwrites the same thirteen 'hvcC' fields that AddH265VideoTrack set as defaults, taking the
// values from the track's last finished header.
void MP4File::SetHvcCFromConfig(MP4TrackId trackId)
{
    MP4Track *track = GetTrack(trackId);
    MP4Atom *hvcC = FindHvcC(*track);
    if (!hvcC) MP4_THROW(MP4Format("track %u has no 'hvcC'", trackId));
    const hevc_config_header &h = track->m_hevcHeader;
    const struct {
        const char *name;
        uint64_t value;
    } fields[] = {
        {"AVCProfileIndication", h.AVCProfileIndication},
        {"profile_compatibility", h.profile_compatibility},
        {"AVCLevelIndication", h.AVCLevelIndication},
        {"m_constraint_indicator_flags_2B", h.m_constraint_indicator_flags_2B},
        {"m_hvcC_level_idc_1B", h.m_hvcC_level_idc_1B},
        {"m_hvcC_min_spatial_segmentation_idc_2B", h.m_hvcC_min_spatial_segmentation_idc_2B},
        {"m_hvcC_parallelismType_1B", h.m_hvcC_parallelismType_1B},
        {"m_hvcC_chromaFormat_1B", h.m_hvcC_chromaFormat_1B},
        {"m_hvcC_bitDepthLumaMinus8_1B", h.m_hvcC_bitDepthLumaMinus8_1B},
        {"m_hvcC_bitDepthChromaMinus8_1B", h.m_hvcC_bitDepthChromaMinus8_1B},
        {"m_hvcC_avgFrameRate_2B", h.m_hvcC_avgFrameRate_2B},
        {"lengthSizeMinusOne", h.lengthSizeMinusOne},
        {"m_hvcC_numOfArrays_1B", h.m_hvcC_numOfArrays_1B},
    };
    for (const auto &f : fields)
        FindIntegerProperty(hvcC, f.name, nullptr)->SetValue(f.value);
}

// Frees entries up to the first null pointer, then the arrays themselves. This relies on the list
// being null-terminated.
static void FreeList(uint8_t **list, uint32_t *sizes)
{
    for (uint8_t **p = list; p && *p; p++)
        MP4Free(*p);
    MP4Free(list);
    MP4Free(sizes);
}

// Null-terminated copies of one table.
static void CopyTable(const HevcTable &t, uint8_t ***pList, uint32_t **pSizes)
{
    // On success the caller owns both arrays. The list ends with a null pointer and the sizes end
    // with 0; for two sets of 10 and 7 bytes that gives {p0, p1, null} and {10, 7, 0}.
    uint32_t n = uint32_t(t.count->GetValue());
    // Rows beyond the count are ignored, but fewer rows than the count throws before anything is
    // allocated.
    if (n > t.unit->GetCount()) MP4_THROW("parameter set table shorter than its count");
    uint8_t **list = static_cast<uint8_t **>(MP4Malloc((n + 1) * sizeof(uint8_t *)));
    // Zeroing first lets FreeList stop at the first row not yet allocated if an allocation below
    // throws.
    memset(list, 0, (n + 1) * sizeof(uint8_t *));
    uint32_t *sizes = nullptr;
    try {
        sizes = static_cast<uint32_t *>(MP4Malloc((n + 1) * sizeof(uint32_t)));
        for (uint32_t i = 0; i < n; i++) {
            const std::vector<uint8_t> &bytes = t.unit->GetBytes(i);
            // An empty row would end the list early: it gets one byte the size 0 does not count.
            list[i] = static_cast<uint8_t *>(MP4Malloc(bytes.empty() ? 1 : bytes.size()));
            if (!bytes.empty()) memcpy(list[i], bytes.data(), bytes.size());
            sizes[i] = uint32_t(bytes.size());
        }
    } catch (...) {
        FreeList(list, sizes);
        throw;
    }
    // The output pointers are written only after every row is copied, so a throw leaves them as
    // they were.
    sizes[n] = 0;
    *pList = list;
    *pSizes = sizes;
}

// All six outputs start as null. A track that is neither "hvc1" nor "encv" returns true with them
// still null. A missing table returns false and any lists already copied are freed. A failed copy
// frees them too and rethrows.
bool MP4File::GetTrackH265SeqPictHeaders(MP4TrackId trackId, uint8_t ***pVideoHeaders,
                                         uint32_t **pVideoHeaderSize, uint8_t ***pSeqHeaders,
                                         uint32_t **pSeqHeaderSize, uint8_t ***pPictHeader,
                                         uint32_t **pPictHeaderSize)
{
    // Index 0 is the video, 1 the sequence and 2 the picture parameter sets, matching the kinds
    // array below.
    uint8_t ***lists[3] = {pVideoHeaders, pSeqHeaders, pPictHeader};
    uint32_t **sizes[3] = {pVideoHeaderSize, pSeqHeaderSize, pPictHeaderSize};
    for (int k = 0; k < 3; k++) {
        *lists[k] = nullptr;
        *sizes[k] = nullptr;
    }
    const char *name = GetTrackMediaDataName(trackId);
    if (strcmp(name, "hvc1") != 0 && strcmp(name, "encv") != 0) return true;
    MP4Atom *hvcC = FindHvcC(*GetTrack(trackId));
    const HevcParameterSetKind *kinds[3] = {&VPS, &SPS, &PPS};
    // Lists not yet copied are still null from the loop above, so clearing mid-way frees only the
    // earlier kinds.
    auto clear = [&]() {
        for (int k = 0; k < 3; k++) {
            FreeList(*lists[k], *sizes[k]);
            *lists[k] = nullptr;
            *sizes[k] = nullptr;
        }
    };
    for (int k = 0; k < 3; k++) {
        HevcTable t;
        if (!FindTable(hvcC, *kinds[k], &t)) {
            log.errorf(MissingTableText(*kinds[k]), "GetTrackH265SeqPictHeaders", m_file->name.c_str());
            clear();
            return false;
        }
        try {
            // CopyTable leaves this kind's outputs null when it throws, so clear never frees a
            // partly built list twice.
            CopyTable(t, lists[k], sizes[k]);
        } catch (...) {
            clear();
            throw;
        }
    }
    return true;
}

} // namespace impl
} // namespace mp4v2
