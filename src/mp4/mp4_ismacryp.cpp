// Encrypted video entries ('encv') of MP4File: the copied decoder configuration and the 'sinf' set-up.
#include "mp4_atom.h"
#include "mp4_file.h"
#include "mp4_track.h"

#include <cstring>

namespace mp4v2
{
namespace impl
{

// Packs four characters into one integer, first character in the top byte. For example, "abcd"
// gives 0x61626364. Exactly four bytes are read from code.
static uint32_t FourCC(const char *code)
{
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 |
           uint32_t(uint8_t(code[2])) << 8 | uint8_t(code[3]);
}

void MP4File::AddIsmacrypSinf(MP4TrackId trackId, const char *dataFormat, mp4v2_ismacrypParams *icPp)
{
    // The 'sinf' under 'encv' must already exist. This method adds 'schm', and 'schi' with its
    // 'iKMS' and 'iSFM' children, then fills in their fields.
    MP4Atom &trak = GetTrack(trackId)->GetTrakAtom();
    MP4Atom *sinf = trak.FindAtom("mdia.minf.stbl.stsd.encv.sinf");
    if (!sinf) MP4_THROW("'encv' without 'sinf'");
    // The atoms are added before any property is set, because each setter below finds its field by
    // this dotted path.
    AddChildAtom(sinf, "schm");
    MP4Atom *schi = AddChildAtom(sinf, "schi");
    AddChildAtom(schi, "iKMS");
    AddChildAtom(schi, "iSFM");
    std::string base = "mdia.minf.stbl.stsd.encv.sinf.";
    // 'frma' is not added here, so it must already be a child of 'sinf'.
    SetTrackIntegerProperty(trackId, (base + "frma.data-format").c_str(), FourCC(dataFormat));
    SetTrackIntegerProperty(trackId, (base + "schm.scheme_type").c_str(), icPp->scheme_type);
    SetTrackIntegerProperty(trackId, (base + "schm.scheme_version").c_str(), icPp->scheme_version);
    MP4Property *uri;
    // The URI is a string field, so it is set through its property rather than through the integer
    // setter. A missing field throws.
    if (!trak.FindProperty((base + "schi.iKMS.kms_URI").c_str(), &uri)) MP4_THROW("'iKMS' without kms_URI");
    static_cast<MP4StringProperty *>(uri)->SetValue(icPp->kms_uri);
    SetTrackIntegerProperty(trackId, (base + "schi.iSFM.selective-encryption").c_str(), icPp->selective_enc);
    SetTrackIntegerProperty(trackId, (base + "schi.iSFM.key-indicator-length").c_str(), icPp->key_ind_len);
    SetTrackIntegerProperty(trackId, (base + "schi.iSFM.IV-length").c_str(), icPp->iv_len);
}

// Each property of the source's header and tables into the same-named one of the generated destination.
static void CopyProperties(MP4Atom &src, MP4Atom &dst)
{
    // Properties are paired by their position in each atom, not by name, and only as many as both
    // atoms have.
    for (uint32_t i = 0; i < src.GetNumberOfProperties() && i < dst.GetNumberOfProperties(); i++) {
        MP4Property *s = src.GetProperty(i), *d = dst.GetProperty(i);
        // A type mismatch at any position throws, and the properties before it stay copied.
        if (s->GetType() != d->GetType()) MP4_THROW(MP4Format("property %s differs", s->GetName()));
        if (s->GetType() == TableProperty) {
            MP4TableProperty *st = static_cast<MP4TableProperty *>(s),
                             *dt = static_cast<MP4TableProperty *>(d);
            for (uint32_t c = 0; c < st->GetNumberOfProperties(); c++) {
                MP4Property *sc = st->GetProperty(c), *dc = dt->GetProperty(c);
                // The row count is set first, so the SetValue calls below have rows to write into;
                // out-of-range rows would throw.
                dc->SetCount(sc->GetCount());
                for (uint32_t row = 0; row < sc->GetCount(); row++) {
                    // Bytes columns are copied row by row. Every other column is treated as an
                    // integer column.
                    if (sc->GetType() == BytesProperty) {
                        const std::vector<uint8_t> &b = static_cast<MP4BytesProperty *>(sc)->GetBytes(row);
                        static_cast<MP4BytesProperty *>(dc)->SetValue(b.data(), uint32_t(b.size()), row);
                    } else {
                        static_cast<MP4IntegerProperty *>(dc)->SetValue(
                            static_cast<MP4IntegerProperty *>(sc)->GetValue(row), row);
                    }
                }
            }
        } else if (s->GetType() <= BitfieldProperty) {
            // Types ordered at or below BitfieldProperty are copied as integers. Any other
            // non-table type keeps its generated value.
            static_cast<MP4IntegerProperty *>(d)->SetValue(static_cast<MP4IntegerProperty *>(s)->GetValue());
        }
    }
}

MP4TrackId MP4File::AddEncH264VideoTrack(uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                         uint16_t height, MP4Atom *srcAtom, mp4v2_ismacrypParams *icPp)
{
    // Both inputs are checked before a track is created, so this failure leaves the file's tracks
    // unchanged.
    if (!srcAtom || !icPp) MP4_THROW("no source 'avcC' or no ISMACryp parameters");
    // The track gets an 'encv' sample entry. Its new 'avcC' child is filled from the source, and
    // its 'sinf' is set up with data format "264b".
    MP4TrackId trackId = AddVideoTrackDefault(timeScale, sampleDuration, width, height, "encv");
    MP4Atom *encv = GetTrack(trackId)->GetTrakAtom().FindAtom("mdia.minf.stbl.stsd.encv");
    CopyProperties(*srcAtom, *AddChildAtom(encv, "avcC"));
    AddIsmacrypSinf(trackId, "264b", icPp);
    return trackId;
}

} // namespace impl
} // namespace mp4v2
