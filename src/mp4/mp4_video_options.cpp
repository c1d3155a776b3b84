// Optional atoms of a video sample entry: pixel aspect ratio and colour information.
#include "mp4_atom.h"
#include "mp4_file.h"
#include "mp4_track.h"

#include <strings.h>

namespace mp4v2
{
namespace impl
{

// The entry's name among those that take the optional atoms; null for any other entry.
static const char *OptionEntry(MP4File &file, MP4TrackId trackId)
{
    const char *name = file.GetTrackMediaDataName(trackId);
    for (const char *entry : {"avc1", "hvc1", "mp4v"})
        if (!strcasecmp(name, entry)) return entry;
    return nullptr;
}

MP4TrackId MP4File::AddPixelAspectRatio(MP4TrackId trackId, uint32_t hSpacing, uint32_t vSpacing)
{
    const char *entry = OptionEntry(*this, trackId);
    if (!entry) return trackId;
    std::string path = std::string("mdia.minf.stbl.stsd.") + entry;
    AddChildAtom(GetTrack(trackId)->GetTrakAtom().FindAtom(path.c_str()), "pasp");
    SetTrackIntegerProperty(trackId, (path + ".pasp.hSpacing").c_str(), hSpacing);
    SetTrackIntegerProperty(trackId, (path + ".pasp.vSpacing").c_str(), vSpacing);
    return trackId;
}

MP4TrackId MP4File::AddColr(MP4TrackId trackId, uint16_t primary, uint16_t transfer, uint16_t matrix)
{
    const char *entry = OptionEntry(*this, trackId);
    if (!entry) return trackId;
    std::string path = std::string("mdia.minf.stbl.stsd.") + entry;
    AddChildAtom(GetTrack(trackId)->GetTrakAtom().FindAtom(path.c_str()), "colr");
    SetTrackIntegerProperty(trackId, (path + ".colr.primariesIndex").c_str(), primary);
    SetTrackIntegerProperty(trackId, (path + ".colr.transferFunctionIndex").c_str(), transfer);
    SetTrackIntegerProperty(trackId, (path + ".colr.matrixIndex").c_str(), matrix);
    return trackId;
}

} // namespace impl
} // namespace mp4v2
