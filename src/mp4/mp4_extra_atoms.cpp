/*
 * Defines the atoms for encrypted sample entries ('encv' and its protection info: 'sinf', 'frma',
 * 'schm', 'schi', 'iKMS', 'iSFM'), along with pixel aspect, colour and sample dependency atoms.
 * Each class declares its properties in file order and the children it expects. EXTRA_ATOMS maps
 * each type to a factory; MP4Atom::CreateAtom consults it only after the main table finds no
 * match. No row names a parent, so each entry applies under any parent.
 */
#include "mp4_extra_atoms.h"

#include "mp4_hevc_atoms.h"

#include <cstring>

namespace mp4v2
{
namespace impl
{

namespace
{

class MP4EncvAtom : public MP4VisualEntryAtom
{
  public:
    // 'sinf' is mandatory, while the codec configuration ('esds', 'avcC' or 'hvcC') is optional;
    // each may appear at most once.
    explicit MP4EncvAtom(MP4File &file) : MP4VisualEntryAtom(file, "encv")
    {
        ExpectChildAtom("esds", false, true);
        ExpectChildAtom("sinf", true, true);
        ExpectChildAtom("avcC", false, true);
        ExpectChildAtom("hvcC", false, true);
    }
};

class MP4SinfAtom : public MP4Atom
{
  public:
    explicit MP4SinfAtom(MP4File &file) : MP4Atom(file, "sinf")
    {
        // 'frma' must be present; the other children are optional and single.
        ExpectChildAtom("frma", true, true);
        ExpectChildAtom("imif", false, true);
        ExpectChildAtom("schm", false, true);
        ExpectChildAtom("schi", false, true);
    }
};

// The original sample entry type of the encrypted track.
class MP4FrmaAtom : public MP4Atom
{
  public:
    explicit MP4FrmaAtom(MP4File &file) : MP4Atom(file, "frma")
    {
        AddProperty(new MP4Integer32Property(*this, "data-format"));
    }
};

class MP4SchmAtom : public MP4Atom
{
  public:
    explicit MP4SchmAtom(MP4File &file) : MP4Atom(file, "schm")
    {
        AddVersionAndFlags();
        AddProperty(new MP4Integer32Property(*this, "scheme_type"));
        AddProperty(new MP4Integer16Property(*this, "scheme_version"));
    }
};

class MP4SchiAtom : public MP4Atom
{
  public:
    explicit MP4SchiAtom(MP4File &file) : MP4Atom(file, "schi")
    {
        ExpectChildAtom("iKMS", false, true);
        ExpectChildAtom("iSFM", false, true);
    }
};

class MP4IKMSAtom : public MP4Atom
{
  public:
    explicit MP4IKMSAtom(MP4File &file) : MP4Atom(file, "iKMS")
    {
        AddVersionAndFlags();
        AddProperty(new MP4StringProperty(*this, "kms_URI"));
    }
};

class MP4ISFMAtom : public MP4Atom
{
  public:
    explicit MP4ISFMAtom(MP4File &file) : MP4Atom(file, "iSFM")
    {
        AddVersionAndFlags();
        // The 1-bit flag and 7 reserved bits together fill one byte.
        AddProperty(new MP4BitfieldProperty(*this, "selective-encryption", 1));
        AddProperty(new MP4BitfieldProperty(*this, "reserved", 7));
        AddProperty(new MP4Integer8Property(*this, "key-indicator-length"));
        AddProperty(new MP4Integer8Property(*this, "IV-length"));
    }
};

class MP4PaspAtom : public MP4Atom
{
  public:
    explicit MP4PaspAtom(MP4File &file) : MP4Atom(file, "pasp")
    {
        AddProperty(new MP4Integer32Property(*this, "hSpacing"));
        AddProperty(new MP4Integer32Property(*this, "vSpacing"));
    }
    void Generate() override
    {
        MP4Atom::Generate();
        // New atoms get square pixels, a spacing of 1 : 1.
        static_cast<MP4IntegerProperty *>(m_pProperties[0])->SetValue(1);
        static_cast<MP4IntegerProperty *>(m_pProperties[1])->SetValue(1);
    }
};

// Colour information of the "nclc" form.
class MP4ColrAtom : public MP4Atom
{
  public:
    explicit MP4ColrAtom(MP4File &file) : MP4Atom(file, "colr")
    {
        MP4StringProperty *type = new MP4StringProperty(*this, "colorParameterType");
        type->SetFixedLength(4);
        AddProperty(type);
        AddProperty(new MP4Integer16Property(*this, "primariesIndex"));
        AddProperty(new MP4Integer16Property(*this, "transferFunctionIndex"));
        AddProperty(new MP4Integer16Property(*this, "matrixIndex"));
    }
    void Generate() override
    {
        MP4Atom::Generate();
        // New atoms take the "nclc" form with all three indices set to 1.
        static_cast<MP4StringProperty *>(m_pProperties[0])->SetValue("nclc");
        for (int i = 1; i <= 3; i++)
            static_cast<MP4IntegerProperty *>(m_pProperties[i])->SetValue(1);
    }
};

// One dependency byte per sample.
class MP4SdtpAtom : public MP4Atom
{
  public:
    explicit MP4SdtpAtom(MP4File &file) : MP4Atom(file, "sdtp")
    {
        AddVersionAndFlags();
        // All the per-sample bytes are kept together in this one property.
        AddProperty(new MP4BytesProperty(*this, "data"));
    }
};

// Internal linkage keeps this Make separate from the one in mp4_atoms.cpp.
template <class T> MP4Atom *Make(MP4File &file, const char *)
{
    return new T(file);
}

} // namespace

const MP4AtomMaker EXTRA_ATOMS[] = {
    {"encv", nullptr, Make<MP4EncvAtom>}, {"sinf", nullptr, Make<MP4SinfAtom>},
    {"frma", nullptr, Make<MP4FrmaAtom>}, {"schm", nullptr, Make<MP4SchmAtom>},
    {"schi", nullptr, Make<MP4SchiAtom>}, {"iKMS", nullptr, Make<MP4IKMSAtom>},
    {"iSFM", nullptr, Make<MP4ISFMAtom>}, {"pasp", nullptr, Make<MP4PaspAtom>},
    {"colr", nullptr, Make<MP4ColrAtom>}, {"sdtp", nullptr, Make<MP4SdtpAtom>},
};
// The count is derived from the array size, so adding a row updates it.
const size_t EXTRA_ATOMS_COUNT = sizeof(EXTRA_ATOMS) / sizeof(EXTRA_ATOMS[0]);

} // namespace impl
} // namespace mp4v2
