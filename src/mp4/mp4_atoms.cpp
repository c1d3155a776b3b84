/*
 * Builds the tree of atoms for an MP4 file. Each known four-character type gets a class that
 * declares its properties in file order and the children it expects. CreateAtom picks that class
 * from the ATOMS table, then from EXTRA_ATOMS, and otherwise keeps the payload as opaque bytes.
 * Reading starts at the root, which reads children up to the end of the data and requires 'moov';
 * timed headers and 'stsz' read their leading fields first because those fields decide the rest of
 * the layout. Writing goes through the root: BeginWrite lays down 'ftyp', a padding 'free' atom
 * and the 'mdat' header, and FinishWrite rewrites 'ftyp' in place, closes 'mdat' and writes the
 * atoms behind it.
 */
#include "mp4_atoms.h"

#include "mp4_extra_atoms.h"
#include "mp4_file.h"
#include "mp4_hevc_atoms.h"
#include "mp4_log.h"

#include <cinttypes>
#include <cstring>

namespace mp4v2
{
namespace impl
{

// ---- root

MP4RootAtom::MP4RootAtom(MP4File &file) : MP4Atom(file)
{
    // The root expects one mandatory 'moov' and at most one 'ftyp'; 'mdat' and 'free' are optional
    // and may repeat.
    ExpectChildAtom("moov", true, true);
    ExpectChildAtom("ftyp", false, true);
    ExpectChildAtom("mdat", false, false);
    ExpectChildAtom("free", false, false);
}

void MP4RootAtom::Read()
{
    // The root spans the whole data, from byte 0 up to the size the file reports.
    m_start = 0;
    m_end = m_File.GetSize();
    {
        // The limit is scoped so that it ends before the 'moov' check. Each pass needs at least 8
        // bytes, the size of one atom header, so trailing bytes shorter than that are not read as
        // an atom.
        MP4ReadLimit limit(m_File, m_end);
        // A caller's provider gives no size: the atoms run up to where the data ends.
        while (m_File.BytesLeft() >= 8 &&
               (m_File.GetSize() != uint64_t(File::SIZE_UNKNOWN) || m_File.HasMore()))
            AddChildAtom(ReadAtom(m_File, nullptr));
    }
    // A file without 'moov' is rejected, but only after all top-level atoms have been read.
    if (!FindChildAtom("moov")) MP4_THROW("no 'moov' atom");
}

uint32_t MP4RootAtom::GetLastMdatIndex()
{
    // The loop counts down from the child count and tests i - 1, so it stops at 0 without an
    // unsigned wrap. The last 'mdat' wins: for example, children ftyp, mdat, moov, mdat give index
    // 3.
    for (uint32_t i = GetNumberOfChildAtoms(); i > 0; i--)
        if (strcmp(GetChildAtom(i - 1)->GetType(), "mdat") == 0) return i - 1;
    MP4_THROW("no 'mdat' atom");
}

void MP4RootAtom::BeginWrite(bool)
{
    // The cast relies on CreateAtom making every 'ftyp' an MP4FtypAtom. Without an 'ftyp', no
    // padding is added here and FinishWrite skips the in-place rewrite.
    m_rewrite_ftyp = static_cast<MP4FtypAtom *>(FindChildAtom("ftyp"));
    if (m_rewrite_ftyp) {
        m_rewrite_free = static_cast<MP4FreeAtom *>(CreateAtom(m_File, this, "free"));
        // The padding gets FREE_PAYLOAD bytes of payload, which is the room 'ftyp' may later grow
        // into.
        m_rewrite_free->SetSize(FREE_PAYLOAD);
        AddChildAtom(m_rewrite_free);
        // Each position is taken just before its write, so FinishWrite can seek back to 'ftyp' and
        // knows where the first 'ftyp' ended, which is where 'free' starts.
        m_rewrite_ftypPosition = m_File.GetPosition();
        m_rewrite_ftyp->Write();
        m_rewrite_freePosition = m_File.GetPosition();
        m_rewrite_free->Write();
    }
    // In split-mdat mode no header is written here. Otherwise the last 'mdat' gets its header now,
    // 64-bit if the file asks for that on 'mdat', before any samples follow.
    if (!m_File.IsSplitMdat()) GetChildAtom(GetLastMdatIndex())->BeginWrite(m_File.Use64Bits("mdat"));
}

void MP4RootAtom::FinishWrite(bool)
{
    // Real-time mode has its own finishing path and skips the in-place rewrite below.
    if (m_File.GetRealtimeMode()) {
        FinishWriteRealtime();
        return;
    }
    if (m_rewrite_ftyp) {
        // The 'free' atom behind 'ftyp' gives up what 'ftyp' grew, so that 'mdat' stays where it is.
        uint64_t oldEnd = m_rewrite_freePosition;
        // Example: an 'ftyp' first written at 0 with 24 bytes puts 'free' at 24 with 128 bytes of
        // payload. If 'ftyp' now needs 32 bytes, newEnd is 32, which fits within 24 + 128, and the
        // payload shrinks to 128 + 24 - 32 = 120, so 'free' still ends at 160. If 'ftyp' shrinks,
        // the difference goes to 'free' instead.
        uint64_t newEnd = m_rewrite_ftypPosition + m_rewrite_ftyp->GetWriteSize();
        uint64_t room = m_rewrite_free->GetSize();
        // The 8-byte 'free' header must stay in place, so 'ftyp' may grow by at most the payload,
        // which would leave an empty 'free'. When the growth does not fit, nothing is rewritten,
        // an error is logged and writing goes on.
        if (newEnd > oldEnd + room) {
            log.errorf("%s: 'ftyp' grew by %" PRIu64 " bytes, more than the %" PRIu64
                       " bytes of the 'free' atom behind it: left as it was",
                       __FUNCTION__, newEnd - oldEnd, room);
        } else {
            // The position is saved and restored so that the tail atoms below are written where
            // the file stood, not behind the rewritten 'free'.
            uint64_t savepos = m_File.GetPosition();
            m_File.SetPosition(m_rewrite_ftypPosition);
            m_rewrite_ftyp->Write();
            m_rewrite_free->SetSize(room + oldEnd - newEnd);
            m_rewrite_free->Write();
            m_File.SetPosition(savepos);
        }
    }
    // A child is closed as 'mdat' only if it sits directly before the tail index; with tail 0 no
    // 'mdat' is finished.
    uint32_t tail = GetTailIndex();
    if (tail > 0 && !strcmp(GetChildAtom(tail - 1)->GetType(), "mdat"))
        GetChildAtom(tail - 1)->FinishWrite(m_File.Use64Bits("mdat"));
    // Every child from the tail index onward is written in order at the current position.
    for (uint32_t i = tail; i < GetNumberOfChildAtoms(); i++)
        GetChildAtom(i)->Write();
}

// ---- ftyp, free, mdat

template <class T> static T &Add(std::vector<MP4Property *> &list, T *p)
{
    // Returning a reference lets constructors bind reference members while the same call appends
    // the property. This keeps m_pProperties in file order.
    list.push_back(p);
    return *p;
}

static MP4TableProperty *MakeBrandTable(MP4Atom &atom, MP4Integer32Property *count)
{
    // Each row holds one 4-character brand. The row count is read from count, so that property
    // must exist before the table is read or written.
    MP4TableProperty *table = new MP4TableProperty(atom, "compatibleBrands", count);
    MP4StringProperty *brand = new MP4StringProperty(atom, "brand");
    brand->SetFixedLength(4);
    table->AddProperty(brand);
    return table;
}

// Members are initialized in declaration order, which fixes both the order in m_pProperties and
// the field order in the file. compatibleBrandsCount is built before the table that points at it.
MP4FtypAtom::MP4FtypAtom(MP4File &file)
    : MP4Atom(file, "ftyp"), majorBrand(Add(m_pProperties, new MP4StringProperty(*this, "majorBrand"))),
      minorVersion(Add(m_pProperties, new MP4Integer32Property(*this, "minorVersion"))),
      compatibleBrandsCount(Add(m_pProperties, new MP4Integer32Property(*this, "compatibleBrandsCount"))),
      compatibleBrands(Add(m_pProperties, MakeBrandTable(*this, &compatibleBrandsCount)))
{
    majorBrand.SetFixedLength(4);
    // The count is implicit: it is not stored in the atom but derived from the atom size in Read.
    compatibleBrandsCount.SetImplicit();
}

void MP4FtypAtom::Generate()
{
    MP4Atom::Generate();
    majorBrand.SetValue("mp42");
    minorVersion.SetValue(0);
    // Property 0 of the table is its only column, the brand string. Its count must be set to 2
    // before values 0 and 1 are assigned.
    MP4StringProperty *brand = static_cast<MP4StringProperty *>(compatibleBrands.GetProperty(0));
    brand->SetCount(2);
    brand->SetValue("mp42", 0);
    brand->SetValue("isom", 1);
    compatibleBrandsCount.SetValue(2);
}

void MP4FtypAtom::Read()
{
    if (m_size < 8) MP4_THROW(MP4Format("'ftyp' of %" PRIu64 " bytes", m_size));
    // m_size is the payload here. The major brand and minor version take 8 bytes, so a 24-byte
    // payload holds (24 - 8) / 4 = 4 brands, and a remainder under 4 bytes is not counted.
    compatibleBrandsCount.SetValue((m_size - 8) / 4);
    MP4Atom::Read();
}

uint64_t MP4FtypAtom::GetWriteSize()
{
    // The size is 8 bytes of header, 8 of major brand and minor version, and 4 per brand, so two
    // brands give 24.
    return 8 + 8 + 4 * compatibleBrandsCount.GetValue();
}

void MP4FreeAtom::Read()
{
    // The contents are not read; the position jumps to the atom's end.
    m_File.SetPosition(m_end);
}

void MP4FreeAtom::Write()
{
    // The 64-bit form is used only when payload plus the 8-byte header would exceed 32 bits. A
    // payload of 0xFFFFFFF7 still fits; 0xFFFFFFF8 does not.
    bool use64 = m_size > 0xFFFFFFFF - 8;
    BeginWrite(use64);
    // In real-time mode the payload comes from RealtimePayload instead of zeros.
    if (m_File.GetRealtimeMode()) {
        std::vector<uint8_t> payload = RealtimePayload();
        m_File.WriteBytes(payload.data(), payload.size());
    } else {
        m_File.WriteZeros(m_size);
    }
    FinishWrite(use64);
}

void MP4MdatAtom::Read()
{
    // Samples are not read here; the position jumps past the payload to the atom's end.
    m_File.SetPosition(m_end);
}

void MP4MdatAtom::Write()
{
    // Writing the atom as a whole always throws; it is written only through BeginWrite and
    // FinishWrite.
    MP4_THROW("'mdat' is written by the tracks");
}

void MP4MdatAtom::BeginWrite(bool use64)
{
    if (!m_File.IsSplitMdat()) {
        MP4Atom::BeginWrite(use64);
        return;
    }
    // In split mode the size field comes from the file's m_ui64CurSize. A 32-bit header cannot
    // hold more than 0xFFFFFFFF, so such a packet throws unless 64-bit data is in use.
    uint64_t size = m_File.m_ui64CurSize;
    if (!use64 && size > 0xFFFFFFFF)
        MP4_THROW(MP4Format("packet of %" PRIu64 " bytes needs MP4_CREATE_64BIT_DATA", size));
    // With use64, the 32-bit size field holds 1, the ISO base media marker meaning that a 64-bit
    // size follows the type.
    m_File.WriteUInt(use64 ? 1 : size, 4);
    m_File.WriteBytes(reinterpret_cast<const uint8_t *>(m_type), 4);
    if (use64) m_File.WriteUInt(size, 8);
}

// ---- movie, track and media headers

void MP4TimedAtom::Generate()
{
    // The version follows whether the file wants 64-bit fields for this type. The properties for
    // that version are added before the base Generate runs over them.
    uint8_t version = m_File.Use64Bits(m_type) ? 1 : 0;
    SetVersion(version);
    AddProperties(version);
    MP4Atom::Generate();
    uint64_t now = MP4CreationTime();
    // Indices 2 and 3 are creationTime and modificationTime: version and flags come first from the
    // constructor, and each AddProperties starts with AddTimes. Both get the same stamp.
    static_cast<MP4IntegerProperty *>(m_pProperties[2])->SetValue(now);
    static_cast<MP4IntegerProperty *>(m_pProperties[3])->SetValue(now);
}

void MP4TimedAtom::Read()
{
    {
        // The version is read on its own first, because it decides which properties exist. Only
        // then are they added and the rest read from index 1, the flags, onward. A version above 1
        // throws.
        MP4ReadLimit limit(m_File, m_end);
        ReadProperties(0, 1);
        uint8_t version = GetVersion();
        if (version > 1) MP4_THROW(MP4Format("'%s' of version %u", m_type, version));
        AddProperties(version);
        ReadProperties(1);
    }
    // Once the limit ends, the position moves to the atom's end, so any bytes not covered by
    // properties are skipped.
    m_File.SetPosition(m_end);
}

void MP4TimedAtom::AddTimes(uint8_t version)
{
    // Version 1 takes 64-bit time stamps; any other version takes 32-bit ones.
    if (version == 1) {
        AddProperty(new MP4Integer64Property(*this, "creationTime"));
        AddProperty(new MP4Integer64Property(*this, "modificationTime"));
    } else {
        AddProperty(new MP4Integer32Property(*this, "creationTime"));
        AddProperty(new MP4Integer32Property(*this, "modificationTime"));
    }
}

void MP4TimedAtom::AddMatrix()
{
    AddProperty(new MP4BytesProperty(*this, "matrix", 36, true));
}

static void SetUnityMatrix(MP4Atom &atom)
{
    static const uint8_t unity[36] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    1,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0};
    MP4Property *p;
    // The matrix is set only if the atom has a property named "matrix"; otherwise nothing happens.
    if (atom.FindProperty("matrix", &p)) static_cast<MP4BytesProperty *>(p)->SetValue(unity, sizeof(unity));
}

static void SetFloat(MP4Atom &atom, const char *name, float value)
{
    MP4Property *p;
    // Does nothing, silently, when the property is missing or is not a 32-bit float.
    if (atom.FindProperty(name, &p) && p->GetType() == Float32Property)
        static_cast<MP4Float32Property *>(p)->SetValue(value);
}

static void SetInteger(MP4Atom &atom, const char *name, uint64_t value)
{
    MP4Property *p;
    // Every property type up to BitfieldProperty in the type enumeration is treated as an integer.
    // A missing name or any other type throws, naming both property and atom.
    if (!atom.FindProperty(name, &p) || p->GetType() > BitfieldProperty)
        MP4_THROW(MP4Format("no integer property %s in '%s'", name, atom.GetType()));
    static_cast<MP4IntegerProperty *>(p)->SetValue(value);
}

// Properties are added in file order. AddTimes must stay first because MP4TimedAtom::Generate sets
// indices 2 and 3.
void MP4MvhdAtom::AddProperties(uint8_t version)
{
    AddTimes(version);
    AddProperty(new MP4Integer32Property(*this, "timeScale"));
    if (version == 1)
        AddProperty(new MP4Integer64Property(*this, "duration"));
    else
        AddProperty(new MP4Integer32Property(*this, "duration"));
    AddProperty(new MP4Float32Property(*this, "rate"));
    MP4Float32Property *volume = new MP4Float32Property(*this, "volume");
    volume->SetFixed16Format();
    AddProperty(volume);
    AddReserved(*this, "reserved", 10);
    AddMatrix();
    AddReserved(*this, "predefined", 24);
    AddProperty(new MP4Integer32Property(*this, "nextTrackId"));
}

void MP4MvhdAtom::Generate()
{
    MP4TimedAtom::Generate();
    // A new movie gets time scale 1000, rate and volume 1.0, the matrix from SetUnityMatrix, and
    // next track id 1. SetInteger throws on a missing name, whereas SetFloat skips it.
    SetInteger(*this, "timeScale", 1000);
    SetFloat(*this, "rate", 1.0f);
    SetFloat(*this, "volume", 1.0f);
    SetUnityMatrix(*this);
    SetInteger(*this, "nextTrackId", 1);
}

void MP4TkhdAtom::AddProperties(uint8_t version)
{
    AddTimes(version);
    AddProperty(new MP4Integer32Property(*this, "trackId"));
    AddReserved(*this, "reserved1", 4);
    // Only the duration changes width with the version here; trackId stays 32-bit.
    if (version == 1)
        AddProperty(new MP4Integer64Property(*this, "duration"));
    else
        AddProperty(new MP4Integer32Property(*this, "duration"));
    AddReserved(*this, "reserved2", 8);
    AddProperty(new MP4Integer16Property(*this, "layer"));
    AddProperty(new MP4Integer16Property(*this, "alternate_group"));
    MP4Float32Property *volume = new MP4Float32Property(*this, "volume");
    volume->SetFixed16Format();
    AddProperty(volume);
    AddReserved(*this, "reserved3", 2);
    AddMatrix();
    AddProperty(new MP4Float32Property(*this, "width"));
    AddProperty(new MP4Float32Property(*this, "height"));
}

void MP4TkhdAtom::Generate()
{
    MP4TimedAtom::Generate();
    SetFlags(1); // enabled
    SetUnityMatrix(*this);
}

void MP4MdhdAtom::AddProperties(uint8_t version)
{
    AddTimes(version);
    AddProperty(new MP4Integer32Property(*this, "timeScale"));
    if (version == 1)
        AddProperty(new MP4Integer64Property(*this, "duration"));
    else
        AddProperty(new MP4Integer32Property(*this, "duration"));
    AddProperty(new MP4LanguageCodeProperty(*this, "language"));
    AddReserved(*this, "reserved", 2);
}

void MP4MdhdAtom::Generate()
{
    MP4TimedAtom::Generate();
    MP4Property *p;
    // New media headers get the language "und".
    if (FindProperty("language", &p)) static_cast<MP4LanguageCodeProperty *>(p)->SetValue("und");
}

SizeTableProperty *MakeParameterSets(MP4Atom &atom, const char *name, const char *length, const char *unit,
                                     MP4IntegerProperty *count)
{
    // Each row is a 16-bit length followed by a bytes value; count gives the number of rows.
    SizeTableProperty *table = new SizeTableProperty(atom, name, count);
    table->AddProperty(new MP4Integer16Property(atom, length));
    table->AddProperty(new MP4BytesProperty(atom, unit));
    return table;
}

// ---- containers and small atoms

namespace
{

// An atom of children only (or of nothing it knows: its payload kept as bytes).
class MP4ContainerAtom : public MP4Atom
{
  public:
    // Children with an empty name are none.
    MP4ContainerAtom(MP4File &file, const char *type, const MP4AtomInfo *children, size_t n)
        : MP4Atom(file, type)
    {
        for (size_t i = 0; i < n; i++)
            if (children[i].name[0])
                ExpectChildAtom(children[i].name, children[i].mandatory, children[i].onlyOne);
    }
    MP4ContainerAtom(MP4File &file, const char *type, std::initializer_list<MP4AtomInfo> children)
        : MP4ContainerAtom(file, type, children.begin(), children.size())
    {
    }
};

class MP4OpaqueAtom : public MP4Atom
{
  public:
    // Any type without a maker becomes this class, with its whole payload held in the single
    // "data" property.
    MP4OpaqueAtom(MP4File &file, const char *type) : MP4Atom(file, type)
    {
        SetUnknownType();
        AddProperty(new MP4BytesProperty(*this, "data"));
    }
};

class MP4IodsAtom : public MP4Atom
{
  public:
    explicit MP4IodsAtom(MP4File &file) : MP4Atom(file, "iods")
    {
        AddVersionAndFlags();
        AddProperty(new MP4DescriptorProperty(*this, "iodDescr", MP4FileIODescrTag, 0, true, true));
    }
};

class MP4HdlrAtom : public MP4Atom
{
  public:
    explicit MP4HdlrAtom(MP4File &file) : MP4Atom(file, "hdlr")
    {
        AddVersionAndFlags();
        AddReserved(*this, "reserved1", 4);
        // The handler type is exactly 4 characters; the name string follows 12 reserved bytes.
        MP4StringProperty *type = new MP4StringProperty(*this, "handlerType");
        type->SetFixedLength(4);
        AddProperty(type);
        AddReserved(*this, "reserved2", 12);
        AddProperty(new MP4StringProperty(*this, "name"));
    }
};

class MP4VmhdAtom : public MP4Atom
{
  public:
    explicit MP4VmhdAtom(MP4File &file) : MP4Atom(file, "vmhd")
    {
        AddVersionAndFlags();
        AddReserved(*this, "reserved", 8);
    }
    void Generate() override
    {
        MP4Atom::Generate();
        // New video media headers get flags 1.
        SetFlags(1);
    }
};

class MP4DrefAtom : public MP4Atom
{
  public:
    explicit MP4DrefAtom(MP4File &file) : MP4Atom(file, "dref")
    {
        AddVersionAndFlags();
        AddProperty(new MP4Integer32Property(*this, "entryCount"));
        ExpectChildAtom("url ", false, false);
    }
    void Generate() override
    {
        MP4Atom::Generate();
        // One 'url ' entry is created, attached and generated, and entryCount is set to 1 to match
        // it.
        MP4Atom *url = CreateAtom(m_File, this, "url ");
        AddChildAtom(url);
        url->Generate();
        SetInteger(*this, "entryCount", 1);
    }
};

// Self-contained (flag 1): the data is in this file and no location follows.
class MP4UrlAtom : public MP4Atom
{
  public:
    explicit MP4UrlAtom(MP4File &file) : MP4Atom(file, "url ")
    {
        AddVersionAndFlags();
        AddProperty(new MP4StringProperty(*this, "location"));
    }
    void Generate() override
    {
        MP4Atom::Generate();
        SetFlags(1);
        // Index 2 is location, after version and flags. Making it implicit leaves it out of the
        // written atom.
        m_pProperties[2]->SetImplicit();
    }
    void Read() override
    {
        // A payload of 4 bytes or less holds only version and flags, so location is skipped. For
        // example, m_size 4 skips it and m_size 12 reads it.
        m_pProperties[2]->SetImplicit(m_size <= 4);
        MP4Atom::Read();
    }
};

// version, flags, entry count and the table of rows counted by it.
class MP4TableAtom : public MP4Atom
{
  public:
    // Null columns are none.
    MP4TableAtom(MP4File &file, const char *type, const char *const columns[3], uint8_t bits)
        : MP4Atom(file, type)
    {
        AddVersionAndFlags();
        MP4Integer32Property *count = new MP4Integer32Property(*this, "entryCount");
        AddProperty(count);
        MP4TableProperty *table = new MP4TableProperty(*this, "entries", count);
        // The loop stops at the first null column, so rows naming fewer columns, such as 'stss'
        // with one, get fewer columns. All columns share the same bit width.
        for (int i = 0; i < 3 && columns[i]; i++)
            table->AddProperty(new MP4IntegerProperty(*this, columns[i], bits));
        AddProperty(table);
    }
};

class MP4Avc1Atom : public MP4Atom
{
  public:
    explicit MP4Avc1Atom(MP4File &file) : MP4Atom(file, "avc1")
    {
        AddReserved(*this, "reserved1", 6);
        AddProperty(new MP4Integer16Property(*this, "dataReferenceIndex"));
        AddReserved(*this, "reserved2", 16);
        AddProperty(new MP4Integer16Property(*this, "width"));
        AddProperty(new MP4Integer16Property(*this, "height"));
        AddProperty(new MP4Float32Property(*this, "hor"));
        AddProperty(new MP4Float32Property(*this, "ver"));
        AddReserved(*this, "reserved3", 4);
        AddProperty(new MP4Integer16Property(*this, "frameCount"));
        MP4StringProperty *compressor = new MP4StringProperty(*this, "compressorName", true);
        compressor->SetFixedLength(32);
        AddProperty(compressor);
        AddProperty(new MP4Integer16Property(*this, "depth"));
        AddProperty(new MP4Integer16Property(*this, "colorTable"));
        ExpectChildAtom("avcC", true, true);
        ExpectChildAtom("btrt", false, true);
    }
    void Generate() override
    {
        MP4Atom::Generate();
        SetInteger(*this, "dataReferenceIndex", 1);
        SetFloat(*this, "hor", 72.0f);
        SetFloat(*this, "ver", 72.0f);
        SetInteger(*this, "frameCount", 1);
        // Index 9 is compressorName in the order the constructor adds properties. It is set by
        // index because SetInteger and SetFloat handle only integers and floats.
        static_cast<MP4StringProperty *>(m_pProperties[9])->SetValue("AVC Coding");
        // A depth of 0x18 is 24.
        SetInteger(*this, "depth", 0x18);
        SetInteger(*this, "colorTable", 0xFFFF);
    }
};

class MP4AvcCAtom : public MP4Atom
{
  public:
    explicit MP4AvcCAtom(MP4File &file) : MP4Atom(file, "avcC")
    {
        AddProperty(new MP4Integer8Property(*this, "configurationVersion"));
        AddProperty(new MP4Integer8Property(*this, "AVCProfileIndication"));
        AddProperty(new MP4Integer8Property(*this, "profile_compatibility"));
        AddProperty(new MP4Integer8Property(*this, "AVCLevelIndication"));
        // The 6- and 2-bit fields share one byte, as do the 3- and 5-bit ones. So numSps ranges
        // from 0 to 31, while numPps takes a whole byte.
        AddProperty(new MP4BitfieldProperty(*this, "reserved", 6));
        AddProperty(new MP4BitfieldProperty(*this, "lengthSizeMinusOne", 2));
        AddProperty(new MP4BitfieldProperty(*this, "reserved1", 3));
        MP4BitfieldProperty *numSps = new MP4BitfieldProperty(*this, "numOfSequenceParameterSets", 5);
        AddProperty(numSps);
        AddProperty(MakeParameterSets(*this, "sequenceEntries", "sequenceParameterSetLength",
                                      "sequenceParameterSetNALUnit", numSps));
        MP4Integer8Property *numPps = new MP4Integer8Property(*this, "numOfPictureParameterSets");
        AddProperty(numPps);
        AddProperty(MakeParameterSets(*this, "pictureEntries", "pictureParameterSetLength",
                                      "pictureParameterSetNALUnit", numPps));
    }
    void Generate() override
    {
        MP4Atom::Generate();
        SetInteger(*this, "configurationVersion", 1);
        // Reserved bits are set to all ones (0x3F over 6 bits, 0x7 over 3). A lengthSizeMinusOne
        // of 3 gives NAL unit lengths of 3 + 1 = 4 bytes.
        SetInteger(*this, "reserved", 0x3F);
        SetInteger(*this, "lengthSizeMinusOne", 3);
        SetInteger(*this, "reserved1", 0x7);
    }
};

class MP4StblAtom : public MP4ContainerAtom
{
  public:
    explicit MP4StblAtom(MP4File &file)
        : MP4ContainerAtom(file, "stbl",
                           {{"stsd", true, true},
                            {"stts", true, true},
                            {"ctts", false, true},
                            {"stss", false, true},
                            {"stsz", true, true},
                            {"stsc", true, true},
                            {"stco", false, true},
                            {"co64", false, true}})
    {
    }
    void Generate() override
    {
        MP4Atom::Generate();
        // The chunk offset table is 'co64' when 64-bit offsets are wanted for 'stbl', and 'stco'
        // otherwise; only one of them is generated.
        MP4Atom *offsets = CreateAtom(m_File, this, m_File.Use64Bits("stbl") ? "co64" : "stco");
        AddChildAtom(offsets);
        offsets->Generate();
    }
};

} // namespace

MP4StsdAtom::MP4StsdAtom(MP4File &file) : MP4Atom(file, "stsd")
{
    AddVersionAndFlags();
    AddProperty(new MP4Integer32Property(*this, "entryCount"));
    ExpectChildAtom("avc1", false, false);
    ExpectChildAtom("hev1", false, false);
    ExpectChildAtom("hvc1", false, false);
    ExpectChildAtom("encv", false, false);
}

void MP4StsdAtom::Read()
{
    MP4Atom::Read();
    // Property 2 is entryCount. A mismatch with the number of children only logs a warning, and
    // the atom is kept.
    if (GetNumberOfChildAtoms() != static_cast<MP4IntegerProperty *>(m_pProperties[2])->GetValue())
        log.warningf("'stsd': entry count %" PRIu64 ", %u sample entries",
                     static_cast<MP4IntegerProperty *>(m_pProperties[2])->GetValue(),
                     GetNumberOfChildAtoms());
}

MP4StszAtom::MP4StszAtom(MP4File &file) : MP4Atom(file, "stsz")
{
    AddVersionAndFlags();
    AddProperty(new MP4Integer32Property(*this, "sampleSize"));
    MP4Integer32Property *count = new MP4Integer32Property(*this, "sampleCount");
    AddProperty(count);
    MP4TableProperty *table = new MP4TableProperty(*this, "entries", count);
    table->AddProperty(new MP4Integer32Property(*this, "entrySize"));
    AddProperty(table);
}

// With a fixed sample size the table of sizes is absent.
void MP4StszAtom::Read()
{
    {
        MP4ReadLimit limit(m_File, m_end);
        ReadProperties(0, 4);
        // Property 2 is sampleSize and property 4 is the size table. The first four properties
        // (version, flags, sampleSize, sampleCount) are read, then a nonzero sampleSize marks the
        // table implicit so that it is not read. For example, sampleSize 512 with 100 samples
        // reads no rows.
        m_pProperties[4]->SetImplicit(static_cast<MP4IntegerProperty *>(m_pProperties[2])->GetValue() != 0);
        ReadProperties(4);
    }
    m_File.SetPosition(m_end);
}

void MP4StszAtom::Write()
{
    // This is the same rule as in Read, so the current sampleSize decides whether the table is
    // written.
    m_pProperties[4]->SetImplicit(static_cast<MP4IntegerProperty *>(m_pProperties[2])->GetValue() != 0);
    MP4Atom::Write();
}

namespace
{

template <class T> MP4Atom *Make(MP4File &file, const char *)
{
    return new T(file);
}
// The classes whose constructor takes the type they stand for.
template <class T> MP4Atom *MakeTyped(MP4File &file, const char *type)
{
    return new T(file, type);
}
// The children each container expects, in the order they are generated.
const struct {
    // Each container lists up to three children; shorter rows are filled with default entries.
    const char *type;
    MP4AtomInfo children[3];
} CONTAINERS[] = {
    {"moov", {{"mvhd", true, true}, {"iods", false, true}, {"trak", false, false}}},
    {"trak", {{"tkhd", true, true}, {"edts", false, true}, {"mdia", true, true}}},
    {"mdia", {{"mdhd", true, true}, {"hdlr", true, true}, {"minf", true, true}}},
    {"minf", {{"vmhd", false, true}, {"dinf", true, true}, {"stbl", true, true}}},
    {"dinf", {{"dref", true, true}}},
};

// The columns of each table atom and their width.
const struct {
    const char *type;
    const char *columns[3];
    uint8_t bits;
} TABLES[] = {
    {"stts", {"sampleCount", "sampleDelta"}, 32},
    {"ctts", {"sampleCount", "sampleOffset"}, 32},
    {"stss", {"sampleNumber"}, 32},
    {"stsc", {"firstChunk", "samplesPerChunk", "sampleDescriptionIndex"}, 32},
    {"stco", {"chunkOffset"}, 32},
    {"co64", {"chunkOffset"}, 64},
};

// Every container is built with 3 entries; shorter rows rely on MP4ContainerAtom skipping entries
// with an empty name.
MP4Atom *MakeContainer(MP4File &file, const char *type)
{
    for (const auto &c : CONTAINERS)
        if (!strcmp(c.type, type)) return new MP4ContainerAtom(file, type, c.children, 3);
    // A type routed here but missing from CONTAINERS throws.
    MP4_THROW(MP4Format("no container '%s'", type));
}

MP4Atom *MakeTable(MP4File &file, const char *type)
{
    for (const auto &t : TABLES)
        if (!strcmp(t.type, type)) return new MP4TableAtom(file, type, t.columns, t.bits);
    MP4_THROW(MP4Format("no table '%s'", type));
}

// The atoms of a video file with H.264 and H.265 tracks; "avc1" only as a sample entry.
const MP4AtomMaker ATOMS[] = {
    {"ftyp", nullptr, Make<MP4FtypAtom>},
    {"free", nullptr, MakeTyped<MP4FreeAtom>},
    {"skip", nullptr, MakeTyped<MP4FreeAtom>},
    {"mdat", nullptr, Make<MP4MdatAtom>},
    {"moov", nullptr, MakeContainer},
    {"mvhd", nullptr, Make<MP4MvhdAtom>},
    {"iods", nullptr, Make<MP4IodsAtom>},
    {"trak", nullptr, MakeContainer},
    {"tkhd", nullptr, Make<MP4TkhdAtom>},
    {"mdia", nullptr, MakeContainer},
    {"mdhd", nullptr, Make<MP4MdhdAtom>},
    {"hdlr", nullptr, Make<MP4HdlrAtom>},
    {"minf", nullptr, MakeContainer},
    {"vmhd", nullptr, Make<MP4VmhdAtom>},
    {"dinf", nullptr, MakeContainer},
    {"dref", nullptr, Make<MP4DrefAtom>},
    {"url ", nullptr, Make<MP4UrlAtom>},
    {"stbl", nullptr, Make<MP4StblAtom>},
    {"stsd", nullptr, Make<MP4StsdAtom>},
    {"stts", nullptr, MakeTable},
    {"ctts", nullptr, MakeTable},
    {"stss", nullptr, MakeTable},
    {"stsz", nullptr, Make<MP4StszAtom>},
    {"stsc", nullptr, MakeTable},
    {"stco", nullptr, MakeTable},
    {"co64", nullptr, MakeTable},
    {"avc1", "stsd", Make<MP4Avc1Atom>},
    {"avcC", nullptr, Make<MP4AvcCAtom>},
    {"hvc1", nullptr, Make<MP4Hev1Atom>},
    {"hev1", nullptr, Make<MP4Hev1Atom>},
    {"hvcC", nullptr, Make<MP4HvcCAtom>},
};

} // namespace

const MP4AtomMaker *FindAtomMaker(const MP4AtomMaker *table, size_t n, const char *type, const char *parent)
{
    // The first match wins. A null parent matches under any parent, so 'avc1' is made as
    // MP4Avc1Atom only inside 'stsd'.
    for (size_t i = 0; i < n; i++)
        if (!strcmp(table[i].type, type) && (!table[i].parent || !strcmp(table[i].parent, parent)))
            return &table[i];
    return nullptr;
}

MP4Atom *MP4Atom::CreateAtom(MP4File &file, MP4Atom *pParentAtom, const char *type)
{
    // Top-level atoms see the parent "", which matches only rows without a parent.
    const char *parent = pParentAtom ? pParentAtom->GetType() : "";
    MP4Atom *atom;
    const MP4AtomMaker *maker;
    // A null or empty type builds the root. ATOMS is searched before EXTRA_ATOMS, so a type in
    // both gets the ATOMS class, and a type in neither becomes an opaque atom holding its bytes.
    if (!type || !*type)
        atom = new MP4RootAtom(file);
    else if ((maker = FindAtomMaker(ATOMS, sizeof(ATOMS) / sizeof(ATOMS[0]), type, parent)) ||
             (maker = FindAtomMaker(EXTRA_ATOMS, EXTRA_ATOMS_COUNT, type, parent)))
        atom = maker->make(file, type);
    else
        atom = new MP4OpaqueAtom(file, type);
    // Every atom gets its parent set here, including the root, whose parent is whatever the caller
    // passed.
    atom->SetParentAtom(pParentAtom);
    return atom;
}

} // namespace impl
} // namespace mp4v2
