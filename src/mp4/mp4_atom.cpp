/*
 * Builds, parses, serialises and dumps the atom tree, along with the descriptors kept inside
 * atoms. Reading runs ReadAtom, then CreateAtom, then Read: Read bounds the file to the atom's
 * end, reads the properties in order and, if child atoms were declared, reads the children
 * recursively through ReadAtom. Writing runs BeginWrite with a placeholder size, then the
 * properties, then the children, then FinishWrite, which seeks back and patches the size. Each
 * atom owns its properties and child atoms and deletes them in its destructor. Dotted names such
 * as "stsd.*[0]" resolve one component at a time through ParseComponent and TypeMatches.
 */
#include "mp4_atom.h"

#include "mp4_file.h"
#include "mp4_log.h"

#include <cinttypes>
#include <cstring>

namespace mp4v2
{
namespace impl
{

MP4Atom::MP4Atom(MP4File &file, const char *type) : m_File(file)
{
    // Keeps at most four characters, zero-padded; a null type leaves all five bytes zero.
    SetType(type);
}

MP4Atom::~MP4Atom()
{
    for (MP4Property *p : m_pProperties)
        delete p;
    for (MP4Atom *a : m_pChildAtoms)
        delete a;
}

void MP4Atom::SetType(const char *type)
{
    memset(m_type, 0, sizeof(m_type));
    // strnlen caps the copy at 4, so a longer type is cut and m_type[4] stays the terminator.
    if (type) memcpy(m_type, type, strnlen(type, 4));
}

uint8_t MP4Atom::GetDepth() const
{
    uint8_t depth = 0;
    // Walks the parent chain, so an atom with no parent is at depth 0 and the cost grows with the
    // depth.
    for (MP4Atom *p = m_pParentAtom; p; p = p->m_pParentAtom)
        depth++;
    return depth;
}

void MP4Atom::AddChildAtom(MP4Atom *pChildAtom)
{
    // The parent link is set before insertion, and this atom now owns the child and deletes it in
    // its destructor.
    pChildAtom->SetParentAtom(this);
    m_pChildAtoms.push_back(pChildAtom);
}

void MP4Atom::InsertChildAtom(MP4Atom *pChildAtom, uint32_t index)
{
    pChildAtom->SetParentAtom(this);
    // An index past the end is clamped so the insert appends: with 3 children, index 7 becomes 3.
    if (index > m_pChildAtoms.size()) index = uint32_t(m_pChildAtoms.size());
    m_pChildAtoms.insert(m_pChildAtoms.begin() + index, pChildAtom);
}

void MP4Atom::DeleteChildAtom(MP4Atom *pChildAtom)
{
    // Only the first matching pointer is unlinked; the atom is neither deleted nor given a null
    // parent, so the caller owns it afterwards.
    for (size_t i = 0; i < m_pChildAtoms.size(); i++) {
        if (m_pChildAtoms[i] == pChildAtom) {
            m_pChildAtoms.erase(m_pChildAtoms.begin() + long(i));
            return;
        }
    }
}

// One component of a dotted name: a type (or "*") and an optional "[i]".
static bool ParseComponent(const char *name, size_t len, char type[5], uint32_t *index)
{
    // Examples: "trak[2]" gives type "trak" and index 2, and "stsd" gives index 0; "[2]" and
    // "abcde" fail on the type length, and "trak[2]x" fails because ']' must end the component.
    const char *bracket = static_cast<const char *>(memchr(name, '[', len));
    size_t typeLen = bracket ? size_t(bracket - name) : len;
    if (typeLen == 0 || typeLen > 4) return false;
    memset(type, 0, 5);
    memcpy(type, name, typeLen);
    *index = 0;
    if (bracket) {
        char *end;
        unsigned long n = strtoul(bracket + 1, &end, 10);
        // end == bracket + 1 rejects "[]" with no digits, and the length check catches digits that
        // strtoul reads past the component's end.
        if (end == bracket + 1 || *end != ']' || size_t(end + 1 - name) != len || n > UINT32_MAX)
            return false;
        *index = uint32_t(n);
    }
    return true;
}

static bool TypeMatches(const char *pattern, const char *type)
{
    // With a pattern shorter than four characters, "ur" does not match "url " because type[2] is
    // 'l', not a space.
    if (strcmp(pattern, "*") == 0) return true;
    // "url" stands for the type "url " with its trailing space.
    return strncmp(pattern, type, 4) == 0 ||
           (strlen(pattern) < 4 && strncmp(pattern, type, strlen(pattern)) == 0 &&
            type[strlen(pattern)] == ' ');
}

MP4Atom *MP4Atom::FindChildAtom(const char *name)
{
    // Only the first component is parsed here; the rest after the dot goes to the chosen child
    // recursively.
    const char *dot = strchr(name, '.');
    size_t len = dot ? size_t(dot - name) : strlen(name);
    char type[5];
    uint32_t index;
    if (!ParseComponent(name, len, type, &index)) return nullptr;
    for (MP4Atom *child : m_pChildAtoms) {
        if (!TypeMatches(type, child->GetType())) continue;
        // index counts down over matching children only, so "trak[1]" picks the second trak
        // whatever lies between. If the rest of the path fails under that child, the result is
        // null and later siblings are not tried.
        if (index-- == 0) return dot ? child->FindChildAtom(dot + 1) : child;
    }
    return nullptr;
}

MP4Atom *MP4Atom::FindAtom(const char *name)
{
    // A null or empty name gives the atom itself.
    if (!name || !*name) return this;
    return FindChildAtom(name);
}

bool MP4Atom::FindProperty(const char *name, MP4Property **ppProperty, uint32_t *pIndex)
{
    if (!name) return false;
    const char *dot = strchr(name, '.');
    // The text before the first dot is tried as a child type first. If the chosen child lacks the
    // rest, this atom's own properties are asked with the whole name, so dotted property names
    // inside descriptors can still resolve.
    if (dot) {
        char type[5];
        uint32_t index;
        if (ParseComponent(name, size_t(dot - name), type, &index)) {
            for (MP4Atom *child : m_pChildAtoms) {
                if (!TypeMatches(type, child->GetType())) continue;
                if (index-- == 0) {
                    if (child->FindProperty(dot + 1, ppProperty, pIndex)) return true;
                    break;
                }
            }
        }
    }
    for (MP4Property *p : m_pProperties)
        if (p->FindProperty(name, ppProperty, pIndex)) return true;
    return false;
}

uint8_t MP4Atom::GetVersion()
{
    MP4Property *p;
    // Gives 0 when there is no 8-bit "version", which cannot be told apart from a real version 0.
    if (!FindProperty("version", &p) || p->GetType() != Integer8Property) return 0;
    return uint8_t(static_cast<MP4IntegerProperty *>(p)->GetValue());
}

void MP4Atom::SetVersion(uint8_t version)
{
    MP4Property *p;
    // A missing or differently typed "version" is silently ignored.
    if (FindProperty("version", &p) && p->GetType() == Integer8Property)
        static_cast<MP4IntegerProperty *>(p)->SetValue(version);
}

uint32_t MP4Atom::GetFlags()
{
    MP4Property *p;
    if (!FindProperty("flags", &p) || p->GetType() != Integer24Property) return 0;
    return uint32_t(static_cast<MP4IntegerProperty *>(p)->GetValue());
}

void MP4Atom::SetFlags(uint32_t flags)
{
    MP4Property *p;
    if (FindProperty("flags", &p) && p->GetType() == Integer24Property)
        static_cast<MP4IntegerProperty *>(p)->SetValue(flags);
}

void MP4Atom::AddProperty(MP4Property *pProperty)
{
    m_pProperties.push_back(pProperty);
}

void MP4Atom::AddVersionAndFlags()
{
    // Properties are read and written in the order added, so the version byte and the three flag
    // bytes come before any property added later.
    AddProperty(new MP4Integer8Property(*this, "version"));
    AddProperty(new MP4Integer24Property(*this, "flags"));
}

void MP4Atom::AddReserved(MP4Atom &parentAtom, const char *name, uint32_t size)
{
    // The property belongs to the given parentAtom, but it is listed among this atom's properties.
    MP4BytesProperty *p = new MP4BytesProperty(parentAtom, name, size, true);
    p->SetReadOnly();
    AddProperty(p);
}

void MP4Atom::ExpectChildAtom(const char *name, bool mandatory, bool onlyOne)
{
    // The zeroed info keeps name terminated when the given name has four or more characters.
    MP4AtomInfo info = {};
    memcpy(info.name, name, strnlen(name, 4));
    info.mandatory = mandatory;
    info.onlyOne = onlyOne;
    m_pChildAtomInfos.push_back(info);
}

const MP4AtomInfo *MP4Atom::FindAtomInfo(const char *name) const
{
    for (const MP4AtomInfo &info : m_pChildAtomInfos)
        if (strncmp(info.name, name, 4) == 0) return &info;
    return nullptr;
}

// Properties come first. Then a child is created for each info that is both mandatory and onlyOne,
// in declared order, and each child generates recursively. Mandatory repeatable children are not
// created.
void MP4Atom::Generate()
{
    for (MP4Property *p : m_pProperties)
        p->Generate();
    for (const MP4AtomInfo &info : m_pChildAtomInfos) {
        if (!info.mandatory || !info.onlyOne) continue;
        MP4Atom *child = CreateAtom(m_File, this, info.name);
        AddChildAtom(child);
        child->Generate();
    }
}

MP4Atom *MP4Atom::ReadAtom(MP4File &file, MP4Atom *pParentAtom)
{
    uint64_t pos = file.GetPosition();
    // A size of 0 stretches to this end. For example, at pos 100 with parentEnd 1000, dataSize
    // becomes 900 and the payload is 892.
    uint64_t parentEnd = pParentAtom ? pParentAtom->GetEnd() : file.GetSize();
    uint8_t hdrSize = 8;
    uint64_t dataSize = file.ReadUInt(4);
    char type[5] = {};
    file.ReadBytes(reinterpret_cast<uint8_t *>(type), 4);
    // A size of 1 means a 64-bit size follows the type, making the header 16 bytes.
    if (dataSize == 1) {
        dataSize = file.ReadUInt(8);
        hdrSize += 8;
    } else if (dataSize == 0) {
        // Extends to the end of what holds it.
        dataSize = parentEnd - pos;
    }
    // A size smaller than its own header (for example 4) is refused before any payload is read.
    if (dataSize < hdrSize)
        MP4_THROW(
            MP4Format("atom '%s' at %" PRIu64 ": size %" PRIu64 " below its header", type, pos, dataSize));
    // For example, at pos 100 with parentEnd 150, a size of 60 exceeds the 50 bytes left and
    // throws.
    if (dataSize > parentEnd - pos)
        MP4_THROW(MP4Format("atom '%s' at %" PRIu64 ": size %" PRIu64 " beyond its parent's end %" PRIu64,
                            type, pos, dataSize, parentEnd));
    // When the file's size is unknown, the whole atom must be readable before it is built.
    if (file.GetSize() == uint64_t(File::SIZE_UNKNOWN)) file.CheckReadable(pos + dataSize);
    uint8_t depth = pParentAtom ? uint8_t(pParentAtom->GetDepth() + 1) : 1;
    // Bounds the recursion ReadAtom → Read → ReadChildAtoms, so deeply nested input cannot grow
    // the stack without limit.
    if (depth > MAX_DEPTH) MP4_THROW(MP4Format("atom '%s' at %" PRIu64 ": nested too deep", type, pos));
    file.CountReadObject();

    MP4Atom *atom = CreateAtom(file, pParentAtom, type);
    atom->SetParentAtom(pParentAtom);
    atom->SetStart(pos);
    atom->SetEnd(pos + dataSize);
    // m_size excludes the header: a 900-byte atom with an 8-byte header gets 892.
    atom->SetSize(dataSize - hdrSize);
    atom->m_largesizeMode = hdrSize == 16;
    // The atom is not yet attached to its parent, so it is deleted here before the error is
    // rethrown to the caller.
    try {
        atom->Read();
    } catch (...) {
        delete atom;
        throw;
    }
    return atom;
}

void MP4Atom::Read()
{
    {
        // The limit is scoped so it ends before the seek to m_end, which skips any unread bytes
        // and puts the next sibling at the right place.
        MP4ReadLimit limit(m_File, m_end);
        ReadProperties();
        if (!m_pChildAtomInfos.empty()) ReadChildAtoms();
        if (m_File.BytesLeft() > 0)
            log.verbose1f("atom '%s': %" PRIu64 " bytes left unread", m_type, m_File.BytesLeft());
    }
    m_File.SetPosition(m_end);
}

void MP4Atom::ReadProperties(uint32_t startIndex, uint32_t count)
{
    // The end is min(startIndex + count, size) without overflowing: with 10 properties, startIndex
    // 4 and count 3 give 7, and the default count gives 10.
    uint32_t end =
        count > m_pProperties.size() - startIndex ? uint32_t(m_pProperties.size()) : startIndex + count;
    for (uint32_t i = startIndex; i < end; i++) {
        m_pProperties[i]->Read(m_File);
        // A bit field ends at a byte boundary before the next property that is not one.
        if (m_pProperties[i]->GetType() != BitfieldProperty) m_File.FlushReadBits();
    }
    // A trailing bit field is still closed on a byte boundary.
    m_File.FlushReadBits();
}

void MP4Atom::ReadChildAtoms()
{
    // A child header needs 8 bytes; fewer trailing bytes are left for Read to report and skip.
    while (m_File.BytesLeft() >= 8) {
        MP4Atom *child = ReadAtom(m_File, this);
        AddChildAtom(child);
        const MP4AtomInfo *info = FindAtomInfo(child->GetType());
        // Duplicates of an onlyOne child are kept and only warned about; lookups such as
        // FindChildAtom return the first match.
        if (info && info->onlyOne) {
            uint32_t n = 0;
            for (MP4Atom *a : m_pChildAtoms)
                n += strncmp(a->GetType(), child->GetType(), 4) == 0;
            if (n > 1)
                log.warningf("atom '%s': more than one '%s', the first is used", m_type, child->GetType());
        }
    }
}

void MP4Atom::BeginWrite(bool use64)
{
    // The size slot holds 0, or 1 to mark a 64-bit size, and FinishWrite overwrites it; with use64
    // the 8-byte slot after the type is that placeholder.
    m_start = m_File.GetWritePosition();
    if (m_File.GetRealtimeMode()) log.infof("*tpye*-> %s.\n", m_type);
    m_largesizeMode = use64;
    m_File.WriteUInt(use64 ? 1 : 0, 4);
    m_File.WriteBytes(reinterpret_cast<const uint8_t *>(m_type), 4);
    if (use64) m_File.WriteUInt(0, 8);
}

void MP4Atom::Write()
{
    // m_largesizeMode comes from the read header or an earlier write, so the atom keeps its header
    // width.
    BeginWrite(m_largesizeMode);
    WriteProperties();
    WriteChildAtoms();
    FinishWrite(m_largesizeMode);
}

void MP4Atom::Rewrite()
{
    if (!m_end) return; // never written
    log.infof("!!!Warnning: If the function MP4Atom::Rewrite is called,need to deal specially.\n");
    // The position is saved and restored because Write leaves it at the atom's end.
    uint64_t pos = m_File.GetPosition();
    m_File.SetPosition(m_start);
    Write();
    m_File.SetPosition(pos);
}

void MP4Atom::FinishWrite(bool use64)
{
    m_end = m_File.GetWritePosition();
    // total includes the header. Starting at 1000 and ending at 1250 with a 32-bit size, 250 is
    // written at 1000 and m_size is 242; with a 64-bit size, it is written at 1008 and m_size is
    // 234.
    uint64_t total = m_end - m_start;
    m_size = total - (use64 ? 16 : 8);
    // The check comes after the payload is already out, so use64 must be chosen when writing
    // begins.
    if (!use64 && total > 0xFFFFFFFF)
        MP4_THROW(MP4Format("atom '%s' of %" PRIu64 " bytes does not fit a 32-bit size", m_type, total));
    m_File.SetPosition(m_start + (use64 ? 8 : 0));
    m_File.WriteUInt(total, use64 ? 8 : 4);
    m_File.SetPosition(m_end);
    log.infof("MP4Atom::FinishWrite end.\n");
}

void MP4Atom::WriteProperties(uint32_t startIndex, uint32_t count)
{
    // The same clamping as ReadProperties, with PadWriteBits filling a partial byte with zero
    // bits.
    uint32_t end =
        count > m_pProperties.size() - startIndex ? uint32_t(m_pProperties.size()) : startIndex + count;
    for (uint32_t i = startIndex; i < end; i++) {
        m_pProperties[i]->Write(m_File);
        if (m_pProperties[i]->GetType() != BitfieldProperty) m_File.PadWriteBits();
    }
    m_File.PadWriteBits();
}

void MP4Atom::WriteChildAtoms()
{
    for (MP4Atom *child : m_pChildAtoms)
        child->Write();
}

void MP4Atom::Dump(uint8_t indent, bool dumpImplicits)
{
    // Properties and children print one indent level deeper than the atom.
    log.dump(indent, MP4_LOG_VERBOSE1, "type %s (%" PRIu64 " bytes at %" PRIu64 ")", m_type, m_size, m_start);
    for (MP4Property *p : m_pProperties)
        p->Dump(uint8_t(indent + 1), dumpImplicits);
    for (MP4Atom *child : m_pChildAtoms)
        child->Dump(uint8_t(indent + 1), dumpImplicits);
}

// ---- descriptors

// The initial object descriptor of 'iods': its id, flags, the profile levels and one ES_ID_Inc per track.
class MP4IODescriptor : public MP4Descriptor
{
  public:
    // The four bit fields make 16 bits; ReadProperties and Generate use the indices fixed by this
    // order (1 URLFlag, 3 reserved, 4–8 profile levels).
    MP4IODescriptor(MP4Atom &parentAtom, uint8_t tag) : MP4Descriptor(parentAtom, tag)
    {
        AddProperty(new MP4BitfieldProperty(parentAtom, "objectDescriptorId", 10));
        AddProperty(new MP4BitfieldProperty(parentAtom, "URLFlag", 1));
        AddProperty(new MP4BitfieldProperty(parentAtom, "includeInlineProfileLevelFlag", 1));
        AddProperty(new MP4BitfieldProperty(parentAtom, "reserved", 4));
        AddProperty(new MP4Integer8Property(parentAtom, "ODProfileLevelId"));
        AddProperty(new MP4Integer8Property(parentAtom, "sceneProfileLevelId"));
        AddProperty(new MP4Integer8Property(parentAtom, "audioProfileLevelId"));
        AddProperty(new MP4Integer8Property(parentAtom, "visualProfileLevelId"));
        AddProperty(new MP4Integer8Property(parentAtom, "graphicsProfileLevelId"));
        AddProperty(new MP4DescriptorProperty(parentAtom, "esIds", MP4ESIDIncDescrTag));
    }
    // With a URL in place of the profile levels nothing more is kept: the rest stays unread.
    void ReadProperties(MP4File &file, uint32_t startIndex = 0, uint32_t count = UINT32_MAX) override
    {
        MP4Descriptor::ReadProperties(file, 0, 4);
        // Index 1 is URLFlag, so the profile levels and esIds are read only when it is 0.
        if (static_cast<MP4IntegerProperty *>(m_pProperties[1])->GetValue() == 0)
            MP4Descriptor::ReadProperties(file, 4);
    }
    void Generate() override
    {
        // The base Generate is not called, so the properties' own Generate never runs. The id
        // becomes 1, the reserved bits all ones, and the five profile levels 0xFF.
        static_cast<MP4IntegerProperty *>(m_pProperties[0])->SetValue(1);
        static_cast<MP4IntegerProperty *>(m_pProperties[3])->SetValue(0xF);
        for (int i = 4; i <= 8; i++)
            static_cast<MP4IntegerProperty *>(m_pProperties[i])->SetValue(0xFF);
    }
};

class MP4ESIDIncDescriptor : public MP4Descriptor
{
  public:
    MP4ESIDIncDescriptor(MP4Atom &parentAtom, uint8_t tag) : MP4Descriptor(parentAtom, tag)
    {
        AddProperty(new MP4Integer32Property(parentAtom, "trackId"));
    }
};

MP4Descriptor *MP4Descriptor::CreateDescriptor(MP4Atom &parentAtom, uint8_t tag)
{
    // Both initial descriptor tags share one class; any other tag gets a single "data" bytes
    // property.
    switch (tag) {
    case MP4IODescrTag:
    case MP4FileIODescrTag:
        return new MP4IODescriptor(parentAtom, tag);
    case MP4ESIDIncDescrTag:
        return new MP4ESIDIncDescriptor(parentAtom, tag);
    default: {
        MP4Descriptor *d = new MP4Descriptor(parentAtom, tag);
        d->AddProperty(new MP4BytesProperty(parentAtom, "data"));
        return d;
    }
    }
}

MP4Descriptor::MP4Descriptor(MP4Atom &parentAtom, uint8_t tag) : m_parentAtom(parentAtom), m_tag(tag) {}

MP4Descriptor::~MP4Descriptor()
{
    // Only the properties are owned; m_parentAtom is a reference and is not deleted.
    for (MP4Property *p : m_pProperties)
        delete p;
}

bool MP4Descriptor::FindProperty(const char *name, MP4Property **ppProperty, uint32_t *pIndex)
{
    for (MP4Property *p : m_pProperties)
        if (p->FindProperty(name, ppProperty, pIndex)) return true;
    return false;
}

void MP4Descriptor::Generate()
{
    for (MP4Property *p : m_pProperties)
        p->Generate();
}

void MP4Descriptor::Read(MP4File &file)
{
    uint32_t length = file.ReadMpegLength();
    // The length is checked against the bytes left under the enclosing limit, then reading is
    // bounded to it, and the seek skips whatever the properties left unread.
    if (length > file.BytesLeft())
        MP4_THROW(MP4Format("descriptor 0x%02x: length %u past its atom", m_tag, length));
    uint64_t end = file.GetPosition() + length;
    {
        MP4ReadLimit limit(file, end);
        ReadProperties(file);
    }
    file.SetPosition(end);
}

void MP4Descriptor::ReadProperties(MP4File &file, uint32_t startIndex, uint32_t count)
{
    // Comparing i - startIndex against count avoids the overflow of startIndex + count with the
    // UINT32_MAX default.
    for (uint32_t i = startIndex; i - startIndex < count && i < m_pProperties.size(); i++) {
        m_pProperties[i]->Read(file);
        if (m_pProperties[i]->GetType() != BitfieldProperty) file.FlushReadBits();
    }
    file.FlushReadBits();
}

void MP4Descriptor::Write(MP4File &file)
{
    file.WriteUInt(m_tag, 1);
    uint64_t lengthPos = file.GetWritePosition();
    // A zero placeholder reserves the length field; the later patch counts only the property
    // bytes, so 12 bytes of properties give a length of 12.
    file.WriteMpegLength(0);
    uint64_t start = file.GetWritePosition();
    for (MP4Property *p : m_pProperties) {
        p->Write(file);
        if (p->GetType() != BitfieldProperty) file.PadWriteBits();
    }
    file.PadWriteBits();
    uint64_t end = file.GetWritePosition();
    file.SetPosition(lengthPos);
    file.WriteMpegLength(uint32_t(end - start));
    file.SetPosition(end);
}

void MP4Descriptor::Dump(uint8_t indent, bool dumpImplicits)
{
    // The tag is printed in hex, matching the read error messages.
    log.dump(indent, MP4_LOG_VERBOSE1, "descriptor 0x%02x", m_tag);
    for (MP4Property *p : m_pProperties)
        p->Dump(uint8_t(indent + 1), dumpImplicits);
}

} // namespace impl
} // namespace mp4v2
