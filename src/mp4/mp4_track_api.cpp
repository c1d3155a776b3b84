// The public functions that copy tracks and add the optional video data.
#include "mp4_api.h"
#include "mp4_atom.h"
#include "mp4_track.h"

#include <mp4v2/mp4v2.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

using namespace mp4v2::impl;

namespace
{

void FreeHeaders(uint8_t **list, uint32_t *sizes)
{
    for (uint8_t **p = list; p && *p; p++)
        free(*p);
    free(list);
    free(sizes);
}

// Adds each parameter set of a null-terminated list.
template <class Add> void AddHeaders(uint8_t **list, uint32_t *sizes, Add add)
{
    for (uint32_t i = 0; list[i] && sizes[i]; i++)
        add(list[i], uint16_t(sizes[i]));
}

MP4TrackId CloneH264(MP4FileHandle srcFile, MP4TrackId srcTrackId, MP4FileHandle dstFile)
{
    uint8_t profile, level;
    uint32_t lengthSize;
    uint64_t compat;
    if (!MP4GetTrackH264ProfileLevel(srcFile, srcTrackId, &profile, &level) ||
        !MP4GetTrackH264LengthSize(srcFile, srcTrackId, &lengthSize) ||
        !MP4GetTrackIntegerProperty(srcFile, srcTrackId,
                                    "mdia.minf.stbl.stsd.*[0].avcC.profile_compatibility", &compat))
        return MP4_INVALID_TRACK_ID;
    uint8_t **seq, **pict;
    uint32_t *seqSize, *pictSize;
    if (!MP4GetTrackH264SeqPictHeaders(srcFile, srcTrackId, &seq, &seqSize, &pict, &pictSize))
        return MP4_INVALID_TRACK_ID;
    MP4TrackId dst = MP4AddH264VideoTrack(dstFile, MP4GetTrackTimeScale(srcFile, srcTrackId),
                                          MP4GetTrackFixedSampleDuration(srcFile, srcTrackId),
                                          MP4GetTrackVideoWidth(srcFile, srcTrackId),
                                          MP4GetTrackVideoHeight(srcFile, srcTrackId), profile,
                                          uint8_t(compat), level, uint8_t(lengthSize - 1));
    if (dst != MP4_INVALID_TRACK_ID) {
        AddHeaders(seq, seqSize,
                   [&](uint8_t *p, uint16_t n) { MP4AddH264SequenceParameterSet(dstFile, dst, p, n); });
        AddHeaders(pict, pictSize,
                   [&](uint8_t *p, uint16_t n) { MP4AddH264PictureParameterSet(dstFile, dst, p, n); });
    }
    FreeHeaders(seq, seqSize);
    FreeHeaders(pict, pictSize);
    return dst;
}

MP4TrackId CloneH265(MP4FileHandle srcFile, MP4TrackId srcTrackId, MP4FileHandle dstFile)
{
    uint8_t profile, level;
    uint32_t lengthSize;
    uint64_t compat;
    if (!MP4GetTrackH265ProfileLevel(srcFile, srcTrackId, &profile, &level) ||
        !MP4GetTrackH265LengthSize(srcFile, srcTrackId, &lengthSize) ||
        !MP4GetTrackIntegerProperty(srcFile, srcTrackId,
                                    "mdia.minf.stbl.stsd.*[0].hvcC.profile_compatibility", &compat))
        return MP4_INVALID_TRACK_ID;
    // The lists come first: without them nothing is added to the destination.
    uint8_t **vps, **sps, **pps;
    uint32_t *vpsSize, *spsSize, *ppsSize;
    if (!MP4GetTrackH265SeqPictHeaders(srcFile, srcTrackId, &vps, &vpsSize, &sps, &spsSize, &pps, &ppsSize) ||
        !vps || !sps || !pps)
        return MP4_INVALID_TRACK_ID;
    MP4TrackId dst = MP4AddH265VideoTrack(dstFile, MP4GetTrackTimeScale(srcFile, srcTrackId),
                                          MP4GetTrackFixedSampleDuration(srcFile, srcTrackId),
                                          MP4GetTrackVideoWidth(srcFile, srcTrackId),
                                          MP4GetTrackVideoHeight(srcFile, srcTrackId), profile,
                                          uint8_t(compat), level, uint8_t(lengthSize - 1));
    if (dst != MP4_INVALID_TRACK_ID) {
        AddHeaders(vps, vpsSize,
                   [&](uint8_t *p, uint16_t n) { MP4AddH265VideoParameterSet(dstFile, dst, p, n); });
        AddHeaders(sps, spsSize,
                   [&](uint8_t *p, uint16_t n) { MP4AddH265SequenceParameterSet(dstFile, dst, p, n); });
        AddHeaders(pps, ppsSize,
                   [&](uint8_t *p, uint16_t n) { MP4AddH265PictureParameterSet(dstFile, dst, p, n); });
    }
    FreeHeaders(vps, vpsSize);
    FreeHeaders(sps, spsSize);
    FreeHeaders(pps, ppsSize);
    return dst;
}

bool IsVideoTrack(MP4FileHandle file, MP4TrackId trackId)
{
    const char *type = MP4GetTrackType(file, trackId);
    return type && !strcmp(type, MP4_VIDEO_TRACK_TYPE);
}

// What every copy ends with: the source's media time scale.
MP4TrackId CompleteClone(MP4FileHandle srcFile, MP4TrackId srcTrackId, MP4FileHandle dstFile, MP4TrackId dst)
{
    if (dst == MP4_INVALID_TRACK_ID) return dst;
    MP4SetTrackTimeScale(dstFile, dst, MP4GetTrackTimeScale(srcFile, srcTrackId));
    return dst;
}

} // namespace

extern "C" {

MP4TrackId MP4AddEncH264VideoTrack(MP4FileHandle dstFile, uint32_t timeScale, MP4Duration sampleDuration,
                                   uint16_t width, uint16_t height, MP4FileHandle srcFile,
                                   MP4TrackId srcTrackId, mp4v2_ismacrypParams *icPp)
{
    if (!MP4_IS_VALID_FILE_HANDLE(srcFile)) return MP4_INVALID_TRACK_ID;
    return Call(__FUNCTION__, dstFile, MP4_INVALID_TRACK_ID, [&](MP4File &f) {
        MP4File &src = *static_cast<MP4File *>(srcFile);
        MP4Atom *avcC = src.GetTrack(srcTrackId)->GetTrakAtom().FindAtom("mdia.minf.stbl.stsd.avc1.avcC");
        if (!avcC) return MP4_INVALID_TRACK_ID;
        return f.AddEncH264VideoTrack(timeScale, sampleDuration, width, height, avcC, icPp);
    });
}

MP4TrackId MP4CloneTrack(MP4FileHandle srcFile, MP4TrackId srcTrackId, MP4FileHandle dstFile, MP4TrackId)
{
    if (!MP4_IS_VALID_FILE_HANDLE(srcFile)) return MP4_INVALID_TRACK_ID;
    if (!MP4_IS_VALID_FILE_HANDLE(dstFile)) dstFile = srcFile;
    if (!IsVideoTrack(srcFile, srcTrackId)) return MP4_INVALID_TRACK_ID;
    const char *name = MP4GetTrackMediaDataName(srcFile, srcTrackId);
    MP4TrackId dst = MP4_INVALID_TRACK_ID;
    if (name && !strcmp(name, "avc1"))
        dst = CloneH264(srcFile, srcTrackId, dstFile);
    else if (name && !strcmp(name, "hvc1"))
        dst = CloneH265(srcFile, srcTrackId, dstFile);
    return CompleteClone(srcFile, srcTrackId, dstFile, dst);
}

MP4TrackId MP4EncAndCloneTrack(MP4FileHandle srcFile, MP4TrackId srcTrackId, mp4v2_ismacrypParams *icPp,
                               MP4FileHandle dstFile, MP4TrackId)
{
    if (!MP4_IS_VALID_FILE_HANDLE(srcFile)) return MP4_INVALID_TRACK_ID;
    if (!MP4_IS_VALID_FILE_HANDLE(dstFile)) dstFile = srcFile;
    if (!IsVideoTrack(srcFile, srcTrackId)) return MP4_INVALID_TRACK_ID;
    const char *name = MP4GetTrackMediaDataName(srcFile, srcTrackId);
    uint32_t timeScale = MP4GetTrackTimeScale(srcFile, srcTrackId);
    MP4Duration duration = MP4GetTrackFixedSampleDuration(srcFile, srcTrackId);
    uint16_t width = MP4GetTrackVideoWidth(srcFile, srcTrackId);
    uint16_t height = MP4GetTrackVideoHeight(srcFile, srcTrackId);
    MP4TrackId dst = MP4_INVALID_TRACK_ID;
    if (name && !strcmp(name, "avc1"))
        dst = MP4AddEncH264VideoTrack(dstFile, timeScale, duration, width, height, srcFile, srcTrackId, icPp);
    else if (name && !strcasecmp(name, "hvc1"))
        dst = MP4AddEncH265VideoTrack(dstFile, timeScale, duration, width, height, srcFile, srcTrackId, icPp);
    return CompleteClone(srcFile, srcTrackId, dstFile, dst);
}

bool MP4AddPixelAspectRatio(MP4FileHandle hFile, MP4TrackId trackId, uint32_t hSpacing, uint32_t vSpacing)
{
    return Call(__FUNCTION__, hFile, false,
                [&](MP4File &f) { return f.AddPixelAspectRatio(trackId, hSpacing, vSpacing) != 0; });
}

bool MP4AddColr(MP4FileHandle hFile, MP4TrackId trackId, uint16_t primary, uint16_t transfer, uint16_t matrix)
{
    return Call(__FUNCTION__, hFile, false,
                [&](MP4File &f) { return f.AddColr(trackId, primary, transfer, matrix) != 0; });
}

bool MP4AddIPodUUID(MP4FileHandle hFile, MP4TrackId trackId)
{
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.AddIPodUUID(trackId);
        return true;
    });
}

bool MP4SetSampleRenderingOffset(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId,
                                 MP4Duration renderingOffset)
{
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.SetSampleRenderingOffset(trackId, sampleId, renderingOffset);
        return true;
    });
}

bool MP4WriteSampleDependency(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pBytes,
                              uint32_t numBytes, MP4Duration duration, MP4Duration renderingOffset,
                              bool isSyncSample, uint32_t dependencyFlags)
{
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.WriteSampleDependency(trackId, pBytes, numBytes, duration, renderingOffset, isSyncSample,
                                dependencyFlags);
        return true;
    });
}

} // extern "C"
