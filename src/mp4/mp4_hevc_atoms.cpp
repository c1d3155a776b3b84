/*
 * Defines the property layouts of the visual sample entry and of the hvcC atom, and how hvcC is
 * generated, read, written and copied. The visual entry is eight properties totalling 78 bytes.
 * Its Generate fills the reserved runs by property index, so the order of the constructor's calls
 * is fixed. The hvcC atom is 14 header properties (23 bytes) followed by three groups of type,
 * count and table. Read takes the header and then as many groups as the atom still has bytes for.
 * It keeps whatever follows as raw bytes, which Write appends unchanged after the properties.
 */
#include "mp4_hevc_atoms.h"

#include "mp4_atoms.h"
#include "mp4_file.h"

namespace mp4v2
{
namespace impl
{

// Equals the number of AddProperty calls in the hvcC constructor before the first array; Read's
// loop starts here.
static const uint32_t HEADER_PROPERTIES = 14;
// Equals the number of properties AddArray pushes for one array; Read steps by this amount.
static const uint32_t ARRAY_PROPERTIES = 3; // type byte, count, table

static MP4IntegerProperty &Integer(MP4Atom &atom, uint32_t index)
{
    // Used only with indices that the constructors fill with integer properties, which the static
    // cast takes as given.
    return *static_cast<MP4IntegerProperty *>(atom.GetProperty(index));
}

static void SetReservedBytes(MP4Atom &atom, uint32_t index, const uint8_t *bytes, uint32_t size)
{
    // Reserved properties are read-only, so the flag is lifted for this one write and then put
    // back.
    MP4BytesProperty *p = static_cast<MP4BytesProperty *>(atom.GetProperty(index));
    p->SetReadOnly(false);
    p->SetValue(bytes, size);
    p->SetReadOnly(true);
}

MP4VisualEntryAtom::MP4VisualEntryAtom(MP4File &file, const char *type) : MP4Atom(file, type)
{
    // Property indices are 0 reserved1, 1 dataReferenceIndex, 2 reserved2, 3 width, 4 height, 5
    // reserved3, 6 compressorName and 7 reserved4; Generate writes to 1, 5 and 7. The sizes
    // 6+2+16+2+2+14+32+4 add up to 78 bytes.
    AddReserved(*this, "reserved1", 6);
    AddProperty(new MP4Integer16Property(*this, "dataReferenceIndex"));
    AddReserved(*this, "reserved2", 16);
    AddProperty(new MP4Integer16Property(*this, "width"));
    AddProperty(new MP4Integer16Property(*this, "height"));
    AddReserved(*this, "reserved3", 14);
    MP4StringProperty *compressor = new MP4StringProperty(*this, "compressorName", true);
    compressor->SetFixedLength(32);
    AddProperty(compressor);
    AddReserved(*this, "reserved4", 4);
}

MP4Hev1Atom::MP4Hev1Atom(MP4File &file) : MP4VisualEntryAtom(file, "hvc1")
{
    ExpectChildAtom("hvcC", true, true);
    ExpectChildAtom("btrt", false, true);
    ExpectChildAtom("colr", false, true);
    ExpectChildAtom("pasp", false, true);
}

void MP4VisualEntryAtom::Generate()
{
    // The base generation runs first, and these values are set on top of it.
    MP4Atom::Generate();
    Integer(*this, 1).SetValue(1); // dataReferenceIndex
    // 72 dpi both ways, one frame per sample; depth 24, pre-defined -1.
    static const uint8_t reserved3[14] = {0x00, 0x48, 0, 0, 0, 0x48, 0, 0, 0, 0, 0, 0, 0, 0x01};
    static const uint8_t reserved4[4] = {0x00, 0x18, 0xFF, 0xFF};
    // reserved3 holds horizresolution 00 48 00 00, vertresolution 00 48 00 00, four zero bytes and
    // frame_count 00 01. reserved4 holds depth 00 18 and then pre_defined FF FF.
    SetReservedBytes(*this, 5, reserved3, sizeof(reserved3));
    SetReservedBytes(*this, 7, reserved4, sizeof(reserved4));
}

static void AddArray(MP4Atom &atom, const char *type, const char *count, const char *table,
                     const char *length, const char *unit, std::vector<MP4Property *> &properties)
{
    // Pushes the type byte, the 16-bit count and the table, in that order, onto the list passed
    // in. The count property is also handed to MakeParameterSets.
    properties.push_back(new MP4Integer8Property(atom, type));
    MP4BitfieldProperty *pCount = new MP4BitfieldProperty(atom, count, 16);
    properties.push_back(pCount);
    properties.push_back(MakeParameterSets(atom, table, length, unit, pCount));
}

MP4HvcCAtom::MP4HvcCAtom(MP4File &file) : MP4Atom(file, "hvcC")
{
    // The 14 header properties add up to 1+1+4+4+2+1+2+1+1+1+1+2+1+1 = 23 bytes, in the same
    // layout write_record serialises. The names stand as they are: for example, AVCLevelIndication
    // holds the top 32 constraint bits and lengthSizeMinusOne the packed byte.
    AddProperty(new MP4Integer8Property(*this, "configurationVersion"));
    AddProperty(new MP4Integer8Property(*this, "AVCProfileIndication"));
    AddProperty(new MP4Integer32Property(*this, "profile_compatibility"));
    AddProperty(new MP4Integer32Property(*this, "AVCLevelIndication"));
    AddProperty(new MP4Integer16Property(*this, "m_constraint_indicator_flags_2B"));
    AddProperty(new MP4Integer8Property(*this, "m_hvcC_level_idc_1B"));
    AddProperty(new MP4Integer16Property(*this, "m_hvcC_min_spatial_segmentation_idc_2B"));
    AddProperty(new MP4Integer8Property(*this, "m_hvcC_parallelismType_1B"));
    AddProperty(new MP4Integer8Property(*this, "m_hvcC_chromaFormat_1B"));
    AddProperty(new MP4Integer8Property(*this, "m_hvcC_bitDepthLumaMinus8_1B"));
    AddProperty(new MP4Integer8Property(*this, "m_hvcC_bitDepthChromaMinus8_1B"));
    AddProperty(new MP4Integer16Property(*this, "m_hvcC_avgFrameRate_2B"));
    AddProperty(new MP4Integer8Property(*this, "lengthSizeMinusOne"));
    AddProperty(new MP4Integer8Property(*this, "m_hvcC_numOfArrays_1B"));
    // The three arrays go straight into this atom's own property list, after the 14 header
    // properties.
    AddArray(*this, "typeOfVideoParameterSets", "numOfVideoParameterSets", "videoEntries",
             "videoParameterSetLength", "videoParameterSetNALUnit", m_pProperties);
    AddArray(*this, "typeOfSequenceParameterSets", "numOfSequenceParameterSets", "sequenceEntries",
             "sequenceParameterSetLength", "sequenceParameterSetNALUnit", m_pProperties);
    AddArray(*this, "typeOfPictureParameterSets", "numOfPictureParameterSets", "pictureEntries",
             "pictureParameterSetLength", "pictureParameterSetNALUnit", m_pProperties);
}

void MP4HvcCAtom::Generate()
{
    MP4Atom::Generate();
    // configurationVersion is property 0 and is set to 1 after the base generation.
    Integer(*this, 0).SetValue(1); // configurationVersion
}

void MP4HvcCAtom::Read()
{
    {
        // The limit lives only in this inner block, so it is destroyed before the position moves
        // to m_end.
        MP4ReadLimit limit(m_File, m_end);
        ReadProperties(0, HEADER_PROPERTIES);
        // A record may carry fewer arrays (parameter sets in band): the missing ones stay empty.
        for (uint32_t first = HEADER_PROPERTIES; first < GetNumberOfProperties(); first += ARRAY_PROPERTIES) {
            // An atom that ends after the header, or after one or two arrays, stops here; the
            // array properties not read keep their defaults.
            if (m_File.BytesLeft() == 0) break;
            ReadProperties(first, ARRAY_PROPERTIES);
        }
        // Whatever is left, such as arrays beyond the third, is kept raw in m_moreArrays.
        m_File.ReadBytes(m_moreArrays, m_File.BytesLeft());
    }
    // Puts the file at the atom's end, however much the reads consumed.
    m_File.SetPosition(m_end);
}

void MP4HvcCAtom::Write()
{
    BeginWrite(m_largesizeMode);
    WriteProperties();
    // The raw bytes follow the properties, matching the place Read took them from.
    m_File.WriteBytes(m_moreArrays.data(), m_moreArrays.size());
    WriteChildAtoms();
    FinishWrite(m_largesizeMode);
}

void MP4HvcCAtom::Clone(MP4HvcCAtom *pDstAtom)
{
    // Properties pair up by index because both atoms are built by the same constructor. Every
    // non-table property is taken as an integer property and copied by value.
    for (uint32_t i = 0; i < GetNumberOfProperties(); i++) {
        MP4Property *src = GetProperty(i);
        MP4Property *dst = pDstAtom->GetProperty(i);
        if (src->GetType() != TableProperty) {
            static_cast<MP4IntegerProperty *>(dst)->SetValue(
                static_cast<MP4IntegerProperty *>(src)->GetValue());
            continue;
        }
        MP4TableProperty *srcTable = static_cast<MP4TableProperty *>(src);
        MP4IntegerProperty *srcLength = static_cast<MP4IntegerProperty *>(srcTable->GetProperty(0));
        MP4BytesProperty *srcUnit = static_cast<MP4BytesProperty *>(srcTable->GetProperty(1));
        MP4TableProperty *dstTable = static_cast<MP4TableProperty *>(dst);
        MP4IntegerProperty *dstLength = static_cast<MP4IntegerProperty *>(dstTable->GetProperty(0));
        MP4BytesProperty *dstUnit = static_cast<MP4BytesProperty *>(dstTable->GetProperty(1));
        // The row count comes from the unit column, and both destination columns are resized to it
        // before any row is set.
        uint32_t rows = srcUnit->GetCount();
        dstLength->SetCount(rows);
        dstUnit->SetCount(rows);
        for (uint32_t row = 0; row < rows; row++) {
            dstLength->SetValue(srcLength->GetValue(row), row);
            const std::vector<uint8_t> &bytes = srcUnit->GetBytes(row);
            dstUnit->SetValue(bytes.data(), uint32_t(bytes.size()), row);
        }
    }
    // Copying the raw tail lets the destination's Write reproduce arrays beyond the third.
    pDstAtom->m_moreArrays = m_moreArrays;
}

} // namespace impl
} // namespace mp4v2
