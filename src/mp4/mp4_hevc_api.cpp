// The public functions of H.265 tracks.
#include "mp4_api.h"
#include "mp4_hevc_atoms.h"
#include "mp4_track.h"

#include <mp4v2/mp4v2.h>

using namespace mp4v2::impl;

extern "C" {

// The AVC-named parameters are passed unchanged to the file's H.265 track builder.
// MP4_INVALID_TRACK_ID is the fallback value handed to Call.
MP4TrackId MP4AddH265VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                                uint16_t width, uint16_t height, uint8_t AVCProfileIndication,
                                uint8_t profile_compat, uint8_t AVCLevelIndication,
                                uint8_t sampleLenFieldSizeMinusOne)
{
    return Call(__FUNCTION__, hFile, MP4_INVALID_TRACK_ID, [&](MP4File &f) {
        return f.AddH265VideoTrack(timeScale, sampleDuration, width, height, AVCProfileIndication,
                                   profile_compat, AVCLevelIndication, sampleLenFieldSizeMinusOne);
    });
}

MP4TrackId MP4AddEncH265VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                                   uint16_t width, uint16_t height, MP4FileHandle srcFile,
                                   MP4TrackId srcTrackId, mp4v2_ismacrypParams *icPp)
{
    // The path names the hvcC atom under the hvc1 sample entry. The lambda treats the atom it
    // receives as an MP4HvcCAtom when it builds the encrypted track.
    return AddEncVideoTrack(__FUNCTION__, hFile, srcFile, srcTrackId, "mdia.minf.stbl.stsd.hvc1.hvcC",
                            [&](MP4File &f, MP4Atom *hvcC) {
                                return f.AddEncH265VideoTrack(timeScale, sampleDuration, width, height,
                                                              static_cast<MP4HvcCAtom *>(hvcC), icPp);
                            });
}

void MP4AddH265VideoParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pSequence,
                                 uint16_t sequenceLen)
{
    // Each of the three parameter-set calls forwards the unit with a 16-bit length, the same width
    // as a row length in the hvcC arrays.
    AddParameterSet(__FUNCTION__, hFile, &MP4File::AddH265VideoParameterSet, trackId, pSequence, sequenceLen);
}

void MP4AddH265SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pSequence,
                                    uint16_t sequenceLen)
{
    AddParameterSet(__FUNCTION__, hFile, &MP4File::AddH265SequenceParameterSet, trackId, pSequence,
                    sequenceLen);
}

void MP4AddH265PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pPict,
                                   uint16_t pictLen)
{
    AddParameterSet(__FUNCTION__, hFile, &MP4File::AddH265PictureParameterSet, trackId, pPict, pictLen);
}

bool MP4GetTrackH265ProfileLevel(MP4FileHandle hFile, MP4TrackId trackId, uint8_t *pProfile, uint8_t *pLevel)
{
    // Null outputs give false before the file handle is used.
    if (!pProfile || !pLevel) return false;
    // The profile value is the whole second byte of hvcC, not profile_idc alone: it packs profile
    // space (bits 7-6), tier (bit 5) and profile_idc (bits 4-0). For example, 0x21 means tier 1,
    // profile 1. The level is the single general_level_idc byte. *[0] picks the first sample entry
    // whatever its type.
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        *pProfile =
            uint8_t(f.GetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.*[0].hvcC.AVCProfileIndication"));
        *pLevel =
            uint8_t(f.GetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.*[0].hvcC.m_hvcC_level_idc_1B"));
        return true;
    });
}

bool MP4GetTrackH265SeqPictHeaders(MP4FileHandle hFile, MP4TrackId trackId, uint8_t ***pVideoHeaders,
                                   uint32_t **pVideoHeaderSize, uint8_t ***pSeqHeaders,
                                   uint32_t **pSeqHeaderSize, uint8_t ***pPictHeader,
                                   uint32_t **pPictHeaderSize)
{
    // All six output pointers are required. Any null one gives false without calling into the
    // file.
    if (!pVideoHeaders || !pVideoHeaderSize || !pSeqHeaders || !pSeqHeaderSize || !pPictHeader ||
        !pPictHeaderSize)
        return false;
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        return f.GetTrackH265SeqPictHeaders(trackId, pVideoHeaders, pVideoHeaderSize, pSeqHeaders,
                                            pSeqHeaderSize, pPictHeader, pPictHeaderSize);
    });
}

bool MP4GetTrackH265LengthSize(MP4FileHandle hFile, MP4TrackId trackId, uint32_t *pLength)
{
    if (!pLength) return false;
    // The lengthSizeMinusOne byte also carries constantFrameRate, numTemporalLayers and
    // temporalIdNested in its upper bits, so only the low two bits count: 0x0F gives 3 + 1 = 4.
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        *pLength =
            uint32_t(f.GetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.*[0].hvcC.lengthSizeMinusOne") &
                     3) +
            1;
        return true;
    });
}

} // extern "C"
