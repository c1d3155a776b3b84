// Optional atoms of a video sample entry: pixel aspect ratio, colour information and the iPod uuid.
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
    // The name match ignores case, so a stored "AVC1" answers the lowercase literal "avc1", and
    // that literal (not the stored name) builds every atom path below. Any other name, or a track
    // without one of these three entries, gives null.
    const char *name = file.GetTrackMediaDataName(trackId);
    for (const char *entry : {"avc1", "hvc1", "mp4v"})
        if (!strcasecmp(name, entry)) return entry;
    return nullptr;
}

MP4TrackId MP4File::AddPixelAspectRatio(MP4TrackId trackId, uint32_t hSpacing, uint32_t vSpacing)
{
    const char *entry = OptionEntry(*this, trackId);
    // A track whose entry is none of the three is left unchanged, and it still answers its own id
    // just as a track that took the atom does.
    if (!entry) return trackId;
    std::string path = std::string("mdia.minf.stbl.stsd.") + entry;
    // The 'pasp' child must exist under the entry before its properties can be set by dotted path.
    // For an "avc1" track the paths become "mdia.minf.stbl.stsd.avc1.pasp.hSpacing" and
    // "mdia.minf.stbl.stsd.avc1.pasp.vSpacing".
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
    // This follows the same order as the pixel aspect ratio: first the 'colr' child under the
    // entry, then its three indices by path.
    AddChildAtom(GetTrack(trackId)->GetTrakAtom().FindAtom(path.c_str()), "colr");
    SetTrackIntegerProperty(trackId, (path + ".colr.primariesIndex").c_str(), primary);
    SetTrackIntegerProperty(trackId, (path + ".colr.transferFunctionIndex").c_str(), transfer);
    SetTrackIntegerProperty(trackId, (path + ".colr.matrixIndex").c_str(), matrix);
    return trackId;
}

namespace
{

// The uuid atom that marks a video track for the iPod: its extended type and the value 1.
class MP4IPodUUIDAtom : public MP4Atom
{
  public:
    explicit MP4IPodUUIDAtom(MP4File &file) : MP4Atom(file, "uuid")
    {
        // The extended type is sized from the UUID table, so it is always 16 bytes.
        AddProperty(new MP4BytesProperty(*this, "extended_type", sizeof(UUID), true));
        AddProperty(new MP4Integer32Property(*this, "value"));
    }
    void Generate() override
    {
        // The two properties are filled after the base Generate, by their order of addition: index
        // 0 is the extended type and index 1 is the value.
        MP4Atom::Generate();
        static_cast<MP4BytesProperty *>(m_pProperties[0])->SetValue(UUID, sizeof(UUID));
        static_cast<MP4IntegerProperty *>(m_pProperties[1])->SetValue(1);
    }

  private:
    static constexpr uint8_t UUID[16] = {0x6b, 0x68, 0x40, 0xf2, 0x5f, 0x24, 0x4f, 0xc5,
                                         0xba, 0x39, 0xa5, 0x1b, 0xcf, 0x03, 0x23, 0xf3};
};
// This is the out-of-class definition of the static constexpr array, needed before C++17 because
// Generate passes the array's address to SetValue.
constexpr uint8_t MP4IPodUUIDAtom::UUID[16];

} // namespace

void MP4File::AddIPodUUID(MP4TrackId trackId)
{
    MP4Atom &trak = GetTrack(trackId)->GetTrakAtom();
    // An "avc1" entry comes first. Without one, "hev1" is tried before "hvc1", and the ASSERT
    // stops a track that has none of the three.
    MP4Atom *entry = trak.FindAtom("mdia.minf.stbl.stsd.avc1");
    if (!entry) {
        MP4Atom *hev1 = trak.FindAtom("mdia.minf.stbl.stsd.hev1");
        if (!hev1) hev1 = trak.FindAtom("mdia.minf.stbl.stsd.hvc1");
        ASSERT(hev1);
        entry = hev1;
    }
    MP4Atom *uuid = new MP4IPodUUIDAtom(*this);
    entry->AddChildAtom(uuid);
    // Generate runs after the atom is attached to the entry, and it fills in the UUID bytes and
    // the value 1.
    uuid->Generate();
}

} // namespace impl
} // namespace mp4v2
