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

// Frees each entry up to the first null, then the list and sizes arrays; a null list frees only
// the sizes.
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
    // Adding stops at the first null entry or zero size; each size is passed as 16 bits.
    for (uint32_t i = 0; list[i] && sizes[i]; i++)
        add(list[i], uint16_t(sizes[i]));
}

// What a copy of a track's set-up reads from the source and adds to the destination, per codec. The
// parameter-set lists come in the order they are added: SPS, PPS; or VPS, SPS, PPS.
struct CloneCodec {
    // Reads profile and level from the source track.
    bool (*profileLevel)(MP4FileHandle, MP4TrackId, uint8_t *, uint8_t *);
    bool (*lengthSize)(MP4FileHandle, MP4TrackId, uint32_t *);
    // Its value is passed to addTrack truncated to 8 bits.
    const char *compatibility; // the profile compatibility's property
    MP4TrackId (*addTrack)(MP4FileHandle, uint32_t, MP4Duration, uint16_t, uint16_t, uint8_t, uint8_t,
                           uint8_t, uint8_t);
    // How many of the three list slots this codec fills: 2 for H.264, 3 for H.265.
    int lists;
    bool (*headers)(MP4FileHandle, MP4TrackId, uint8_t **list[3], uint32_t *sizes[3]);
    // The adders, indexed like the lists, add one parameter set each to the destination track.
    void (*add[3])(MP4FileHandle, MP4TrackId, const uint8_t *, uint16_t);
};

bool H264Headers(MP4FileHandle file, MP4TrackId track, uint8_t **list[3], uint32_t *sizes[3])
{
    // Fills only the first two slots; the third stays as Clone initialised it.
    return MP4GetTrackH264SeqPictHeaders(file, track, &list[0], &sizes[0], &list[1], &sizes[1]);
}

bool H265Headers(MP4FileHandle file, MP4TrackId track, uint8_t **list[3], uint32_t *sizes[3])
{
    return MP4GetTrackH265SeqPictHeaders(file, track, &list[0], &sizes[0], &list[1], &sizes[1], &list[2],
                                         &sizes[2]);
}

// Lists: SPS then PPS.
const CloneCodec H264_CLONE = {MP4GetTrackH264ProfileLevel,
                               MP4GetTrackH264LengthSize,
                               "mdia.minf.stbl.stsd.*[0].avcC.profile_compatibility",
                               MP4AddH264VideoTrack,
                               2,
                               H264Headers,
                               {MP4AddH264SequenceParameterSet, MP4AddH264PictureParameterSet}};
// Lists: VPS, SPS, then PPS.
const CloneCodec H265_CLONE = {
    MP4GetTrackH265ProfileLevel,
    MP4GetTrackH265LengthSize,
    "mdia.minf.stbl.stsd.*[0].hvcC.profile_compatibility",
    MP4AddH265VideoTrack,
    3,
    H265Headers,
    {MP4AddH265VideoParameterSet, MP4AddH265SequenceParameterSet, MP4AddH265PictureParameterSet}};

MP4TrackId Clone(const CloneCodec &codec, MP4FileHandle srcFile, MP4TrackId srcTrackId, MP4FileHandle dstFile)
{
    uint8_t profile, level;
    uint32_t lengthSize;
    uint64_t compat;
    // Any failed read answers an invalid id before anything is fetched or added.
    if (!codec.profileLevel(srcFile, srcTrackId, &profile, &level) ||
        !codec.lengthSize(srcFile, srcTrackId, &lengthSize) ||
        !MP4GetTrackIntegerProperty(srcFile, srcTrackId, codec.compatibility, &compat))
        return MP4_INVALID_TRACK_ID;
    // The lists come first: without them nothing is added to the destination.
    uint8_t **list[3] = {};
    uint32_t *sizes[3] = {};
    bool listed = codec.headers(srcFile, srcTrackId, list, sizes);
    // The track is added only when every list the codec uses is non-null.
    for (int k = 0; k < codec.lists; k++)
        listed = listed && list[k];
    MP4TrackId dst = MP4_INVALID_TRACK_ID;
    if (listed)
        dst = codec.addTrack(dstFile, MP4GetTrackTimeScale(srcFile, srcTrackId),
                             MP4GetTrackFixedSampleDuration(srcFile, srcTrackId),
                             MP4GetTrackVideoWidth(srcFile, srcTrackId),
                             MP4GetTrackVideoHeight(srcFile, srcTrackId), profile, uint8_t(compat), level,
                             uint8_t(lengthSize - 1));
    // Lists are freed whether or not the track was added, so a failed copy still releases what the
    // headers call allocated.
    for (int k = 0; k < codec.lists; k++) {
        if (dst != MP4_INVALID_TRACK_ID)
            AddHeaders(list[k], sizes[k], [&](uint8_t *p, uint16_t n) { codec.add[k](dstFile, dst, p, n); });
        FreeHeaders(list[k], sizes[k]);
    }
    return dst;
}

bool IsVideoTrack(MP4FileHandle file, MP4TrackId trackId)
{
    const char *type = MP4GetTrackType(file, trackId);
    // A null type counts as not video.
    return type && !strcmp(type, MP4_VIDEO_TRACK_TYPE);
}

// What every copy ends with: the source's media time scale.
MP4TrackId CompleteClone(MP4FileHandle srcFile, MP4TrackId srcTrackId, MP4FileHandle dstFile, MP4TrackId dst)
{
    // Invalid ids pass through unchanged.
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
    // AddEncVideoTrack is given the source track and the path of its 'avcC'; the lambda builds the
    // encrypted H.264 track from the MP4File and atom it receives.
    return AddEncVideoTrack(__FUNCTION__, dstFile, srcFile, srcTrackId, "mdia.minf.stbl.stsd.avc1.avcC",
                            [&](MP4File &f, MP4Atom *avcC) {
                                return f.AddEncH264VideoTrack(timeScale, sampleDuration, width, height, avcC,
                                                              icPp);
                            });
}

MP4TrackId MP4CloneTrack(MP4FileHandle srcFile, MP4TrackId srcTrackId, MP4FileHandle dstFile, MP4TrackId)
{
    if (!MP4_IS_VALID_FILE_HANDLE(srcFile)) return MP4_INVALID_TRACK_ID;
    // An invalid destination handle means the copy goes into the source file itself.
    if (!MP4_IS_VALID_FILE_HANDLE(dstFile)) dstFile = srcFile;
    if (!IsVideoTrack(srcFile, srcTrackId)) return MP4_INVALID_TRACK_ID;
    const char *name = MP4GetTrackMediaDataName(srcFile, srcTrackId);
    MP4TrackId dst = MP4_INVALID_TRACK_ID;
    // Only 'avc1' and 'hvc1' video tracks are copied; any other media data name answers an invalid
    // id.
    if (name && !strcmp(name, "avc1"))
        dst = Clone(H264_CLONE, srcFile, srcTrackId, dstFile);
    else if (name && !strcmp(name, "hvc1"))
        dst = Clone(H265_CLONE, srcFile, srcTrackId, dstFile);
    return CompleteClone(srcFile, srcTrackId, dstFile, dst);
}

MP4TrackId MP4EncAndCloneTrack(MP4FileHandle srcFile, MP4TrackId srcTrackId, mp4v2_ismacrypParams *icPp,
                               MP4FileHandle dstFile, MP4TrackId)
{
    if (!MP4_IS_VALID_FILE_HANDLE(srcFile)) return MP4_INVALID_TRACK_ID;
    if (!MP4_IS_VALID_FILE_HANDLE(dstFile)) dstFile = srcFile;
    if (!IsVideoTrack(srcFile, srcTrackId)) return MP4_INVALID_TRACK_ID;
    const char *name = MP4GetTrackMediaDataName(srcFile, srcTrackId);
    // Track values are read from the source before choosing the codec, so both branches get the
    // same values.
    uint32_t timeScale = MP4GetTrackTimeScale(srcFile, srcTrackId);
    MP4Duration duration = MP4GetTrackFixedSampleDuration(srcFile, srcTrackId);
    uint16_t width = MP4GetTrackVideoWidth(srcFile, srcTrackId);
    uint16_t height = MP4GetTrackVideoHeight(srcFile, srcTrackId);
    MP4TrackId dst = MP4_INVALID_TRACK_ID;
    // The name is matched as 'avc1' exactly and as 'hvc1' in any letter case.
    if (name && !strcmp(name, "avc1"))
        dst = MP4AddEncH264VideoTrack(dstFile, timeScale, duration, width, height, srcFile, srcTrackId, icPp);
    else if (name && !strcasecmp(name, "hvc1"))
        dst = MP4AddEncH265VideoTrack(dstFile, timeScale, duration, width, height, srcFile, srcTrackId, icPp);
    return CompleteClone(srcFile, srcTrackId, dstFile, dst);
}

bool MP4AddPixelAspectRatio(MP4FileHandle hFile, MP4TrackId trackId, uint32_t hSpacing, uint32_t vSpacing)
{
    // false is Call's failure value; a nonzero result from AddPixelAspectRatio counts as success.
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
    // AddIPodUUID answers nothing, so success is reaching the return.
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.AddIPodUUID(trackId);
        return true;
    });
}

bool MP4SetSampleRenderingOffset(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId,
                                 MP4Duration renderingOffset)
{
    // Exceptions thrown inside, such as an id outside 1 to the sample count, turn into false.
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.SetSampleRenderingOffset(trackId, sampleId, renderingOffset);
        return true;
    });
}

bool MP4WriteSampleDependency(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pBytes,
                              uint32_t numBytes, MP4Duration duration, MP4Duration renderingOffset,
                              bool isSyncSample, uint32_t dependencyFlags)
{
    // The dependency flags go with the sample to the file's WriteSampleDependency.
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.WriteSampleDependency(trackId, pBytes, numBytes, duration, renderingOffset, isSyncSample,
                                dependencyFlags);
        return true;
    });
}

} // extern "C"
