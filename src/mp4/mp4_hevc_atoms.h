// The H.265 sample entry ('hvc1', also standing for 'hev1') and its decoder configuration ('hvcC').
#pragma once

#include "mp4_atom.h"

namespace mp4v2
{
namespace impl
{

// The 78 bytes of a visual sample entry without codec-specific fields (ISO/IEC 14496-12), as H.265 and
// encrypted entries have them.
class MP4VisualEntryAtom : public MP4Atom
{
  public:
    MP4VisualEntryAtom(MP4File &file, const char *type);
    void Generate() override;
};

// A visual sample entry of type "hvc1" whichever of "hvc1" and "hev1" it was made for.
class MP4Hev1Atom : public MP4VisualEntryAtom
{
  public:
    explicit MP4Hev1Atom(MP4File &file);
};

// The HEVCDecoderConfigurationRecord with three parameter-set arrays (VPS, SPS, PPS). Arrays missing in a
// file read as empty; arrays behind the third are kept as they were read and written back behind them.
class MP4HvcCAtom : public MP4Atom
{
  public:
    explicit MP4HvcCAtom(MP4File &file);
    void Generate() override;
    void Read() override;
    void Write() override;
    // The destination (generated) takes this atom's header and every row of its arrays.
    void Clone(MP4HvcCAtom *pDstAtom);

  private:
    std::vector<uint8_t> m_moreArrays;
};

} // namespace impl
} // namespace mp4v2
