// Sample dependency data ('sdtp'): one byte per sample, collected while samples are written.
#include "mp4_atom.h"
#include "mp4_atoms.h"
#include "mp4_file.h"
#include "mp4_track.h"

#include <cstring>

namespace mp4v2
{
namespace impl
{

// Needs write mode. The track's check runs before any sample is written, so a refused call leaves
// the modification time as it was.
void MP4File::WriteSampleDependency(MP4TrackId trackId, const uint8_t *pBytes, uint32_t numBytes,
                                    MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample,
                                    uint32_t dependencyFlags)
{
    ASSERT(IsWriteMode());
    GetTrack(trackId)->WriteSampleDependency(pBytes, numBytes, duration, renderingOffset, isSyncSample,
                                             dependencyFlags);
    // Unlike the plain sample writer, the movie takes the clock's time, not the creation time.
    m_pModificationProperty->SetValue(MP4CurrentTime());
}

void MP4Track::WriteSampleDependency(const uint8_t *pBytes, uint32_t numBytes, MP4Duration duration,
                                     MP4Duration renderingOffset, bool isSyncSample, uint32_t dependencyFlags)
{
    // Every sample needs its byte: dependency data that starts late would describe the wrong samples.
    if (m_sdtpLog.size() != GetNumberOfSamples())
        MP4_THROW("dependency data for some samples only: write every sample of the track with it");
    // The byte is appended only after WriteSample returns, so a write that throws leaves the log
    // length and the sample count equal.
    WriteSample(pBytes, numBytes, duration, renderingOffset, isSyncSample);
    // Only the low 8 bits of dependencyFlags are kept: one byte per sample.
    m_sdtpLog += char(dependencyFlags);
}

// Appends brand to the ftyp's compatible brands unless some existing brand equals a name in
// listed. Example: brands isom, hev1 with listed hev1, hvc1 stay as they are; with brand and
// listed avc1 they become isom, hev1, avc1.
static void AddBrandUnlessListed(MP4FtypAtom &ftyp, const char *brand,
                                 std::initializer_list<const char *> listed)
{
    MP4StringProperty *brands = static_cast<MP4StringProperty *>(ftyp.compatibleBrands.GetProperty(0));
    uint32_t n = uint32_t(ftyp.compatibleBrandsCount.GetValue());
    for (uint32_t i = 0; i < n; i++)
        for (const char *b : listed)
            if (!strcmp(brands->GetValue(i), b)) return;
    // The string array and the count property are both raised by one so they stay equal.
    brands->SetCount(n + 1);
    brands->SetValue(brand, n);
    ftyp.compatibleBrandsCount.SetValue(n + 1);
}

void MP4Track::FinishSdtp()
{
    // A track written without dependency data gets no sdtp at all.
    if (m_sdtpLog.empty()) return;
    MP4Atom *sdtp = m_trakAtom.FindAtom("mdia.minf.stbl.sdtp");
    // An existing sdtp is reused and its data replaced.
    if (!sdtp) sdtp = m_File.AddChildAtom(m_trakAtom.FindAtom("mdia.minf.stbl"), "sdtp");
    MP4Property *data;
    if (!sdtp->FindProperty("data", &data)) MP4_THROW("'sdtp' without data");
    static_cast<MP4BytesProperty *>(data)->SetValue(reinterpret_cast<const uint8_t *>(m_sdtpLog.data()),
                                                    uint32_t(m_sdtpLog.size()));
    // The ftyp is looked up among the children of the trak's grandparent. With no such atom or no
    // ftyp, only the sdtp is written.
    MP4Atom *root = m_trakAtom.GetParentAtom() ? m_trakAtom.GetParentAtom()->GetParentAtom() : nullptr;
    MP4FtypAtom *ftyp = root ? static_cast<MP4FtypAtom *>(root->FindChildAtom("ftyp")) : nullptr;
    if (!ftyp) return;
    AddBrandUnlessListed(*ftyp, "avc1", {"avc1"});
    AddBrandUnlessListed(*ftyp, "hvc1", {"hev1", "hvc1"});
}

} // namespace impl
} // namespace mp4v2
