// What the public functions share: running a file's operation with every failure turned into a log line and
// the function's failure value.
#pragma once

#include "mp4_atom.h"
#include "mp4_file.h"
#include "mp4_track.h"
#include "mp4_log.h"

namespace mp4v2
{
namespace impl
{

template <class T, class F> T Call(const char *function, MP4FileHandle hFile, T failure, F operation)
{
    if (!MP4_IS_VALID_FILE_HANDLE(hFile)) return failure;
    try {
        return operation(*static_cast<MP4File *>(hFile));
    } catch (const Exception &x) {
        log.errorf(x);
    } catch (...) {
        log.errorf("%s: failed", function);
    }
    return failure;
}

// The parameter-set adders of H.264 and H.265 tracks: the member adds the NAL unit to the track.
typedef void (MP4File::*ParameterSetAdder)(MP4TrackId trackId, const uint8_t *nal, uint16_t len);
inline void AddParameterSet(const char *function, MP4FileHandle hFile, ParameterSetAdder add,
                            MP4TrackId trackId, const uint8_t *nal, uint16_t len)
{
    Call(function, hFile, false, [&](MP4File &f) {
        (f.*add)(trackId, nal, len);
        return true;
    });
}

// The encrypted copies of H.264 and H.265 tracks: add(file, config) with the source track's configuration
// atom at the path; MP4_INVALID_TRACK_ID when the source has none.
template <class Add>
MP4TrackId AddEncVideoTrack(const char *function, MP4FileHandle dstFile, MP4FileHandle srcFile,
                            MP4TrackId srcTrackId, const char *config, Add add)
{
    if (!MP4_IS_VALID_FILE_HANDLE(srcFile)) return MP4_INVALID_TRACK_ID;
    return Call(function, dstFile, MP4_INVALID_TRACK_ID, [&](MP4File &f) {
        MP4File &src = *static_cast<MP4File *>(srcFile);
        MP4Atom *atom = src.GetTrack(srcTrackId)->GetTrakAtom().FindAtom(config);
        return atom ? add(f, atom) : MP4_INVALID_TRACK_ID;
    });
}

// A new file object of the write mode; null (logged) on failure.
MP4File *ConstructMP4File(uint32_t mode = MP4_RT_NONE);

} // namespace impl
} // namespace mp4v2
