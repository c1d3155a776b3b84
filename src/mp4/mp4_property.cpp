/*
 * Implements the kinds of property that make up atoms and descriptors: integers and bitfields, 8.8
 * and 16.16 fixed point, strings, byte arrays, tables, descriptor lists and packed language codes.
 * Each property keeps one value per table row in a vector. It reads and writes the value at a
 * given row through MP4File and dumps it to the log. When Read is given a row one past the end, it
 * appends that row, so tables grow only as their bytes are parsed. Tables own their column
 * properties and descriptor lists own their descriptors. FindProperty resolves dotted names, with
 * an optional [n] row or descriptor index, down through these containers.
 */
#include "mp4_property.h"

#include "mp4_atom.h"
#include "mp4_file.h"
#include "mp4_log.h"

#include <cinttypes>
#include <cmath>
#include <cstring>

namespace mp4v2
{
namespace impl
{

// A null name becomes empty, so later comparisons on m_name see a string.
MP4Property::MP4Property(MP4Atom &parentAtom, const char *name)
    : m_parentAtom(parentAtom), m_name(name ? name : "")
{
}

bool MP4Property::FindProperty(const char *name, MP4Property **ppProperty, uint32_t *pIndex)
{
    // Only the exact full name matches, and the index given back for a plain property is 0.
    if (m_name != name) return false;
    *ppProperty = this;
    if (pIndex) *pIndex = 0;
    return true;
}

// ---- integers

MP4IntegerProperty::MP4IntegerProperty(MP4Atom &parentAtom, const char *name, uint8_t bits)
    : MP4Property(parentAtom, name), m_bits(bits), m_values(1)
{
}

MP4PropertyType MP4IntegerProperty::GetType() const
{
    // The type follows the bit width; any width other than 8, 16, 24 or 32 is reported as 64-bit.
    switch (m_bits) {
    case 8:
        return Integer8Property;
    case 16:
        return Integer16Property;
    case 24:
        return Integer24Property;
    case 32:
        return Integer32Property;
    default:
        return Integer64Property;
    }
}

uint64_t MP4IntegerProperty::GetValue(uint32_t index) const
{
    // An out-of-range row throws instead of reading past the vector.
    if (index >= m_values.size())
        MP4_THROW(MP4Format("index %u of property %s out of range", index, GetName()));
    return m_values[index];
}

void MP4IntegerProperty::SetValue(uint64_t value, uint32_t index)
{
    if (index >= m_values.size())
        MP4_THROW(MP4Format("index %u of property %s out of range", index, GetName()));
    m_values[index] = value;
}

void MP4IntegerProperty::AddValue(uint64_t value)
{
    m_values.push_back(value);
}

void MP4IntegerProperty::IncrementValue(int64_t increment, uint32_t index)
{
    // The increment is added in unsigned arithmetic, so a negative one wraps into a subtraction;
    // for example, 10 with -3 gives 7.
    SetValue(GetValue(index) + uint64_t(increment), index);
}

void MP4IntegerProperty::DeleteValue(uint32_t index)
{
    // An index past the end is ignored.
    if (index < m_values.size()) m_values.erase(m_values.begin() + index);
}

void MP4IntegerProperty::InsertValue(uint64_t value, uint32_t index)
{
    // An index past the end is clamped to the end, so the value is appended.
    if (index > m_values.size()) index = uint32_t(m_values.size());
    m_values.insert(m_values.begin() + index, value);
}

void MP4IntegerProperty::Read(MP4File &file, uint32_t index)
{
    // Implicit properties take no bytes in the file, so they are neither read nor written.
    if (m_implicit) return;
    // m_bits / 8 gives the byte width; for example, 24 bits read 3 bytes.
    uint64_t value = file.ReadUInt(m_bits / 8);
    if (index < m_values.size())
        m_values[index] = value;
    else
        m_values.push_back(value); // table rows grow as they are read, never ahead of the bytes
}

void MP4IntegerProperty::Write(MP4File &file, uint32_t index)
{
    if (m_implicit) return;
    file.WriteUInt(GetValue(index), m_bits / 8);
}

void MP4IntegerProperty::Dump(uint8_t indent, bool dumpImplicits, uint32_t index)
{
    if (m_implicit && !dumpImplicits) return;
    // The value is dumped both in decimal and in hex.
    log.dump(indent, MP4_LOG_VERBOSE1, "%s = %" PRIu64 " (0x%" PRIx64 ")", GetName(), GetValue(index),
             GetValue(index));
}

void MP4BitfieldProperty::Read(MP4File &file, uint32_t index)
{
    if (m_implicit) return;
    // A bitfield reads m_bits bits from the bit reader rather than whole bytes.
    uint64_t value = file.ReadBits(m_bits);
    if (index < m_values.size())
        m_values[index] = value;
    else
        m_values.push_back(value);
}

void MP4BitfieldProperty::Write(MP4File &file, uint32_t index)
{
    if (m_implicit) return;
    file.WriteBits(GetValue(index), m_bits);
}

// ---- fixed point

float MP4Float32Property::GetValue(uint32_t index) const
{
    // A missing row throws std::out_of_range from at(), not the MP4_THROW of the integer property.
    return m_values.at(index);
}

void MP4Float32Property::SetValue(float value, uint32_t index)
{
    m_values.at(index) = value;
}

void MP4Float32Property::Read(MP4File &file, uint32_t index)
{
    if (m_implicit) return;
    // 8.8 values divide a 16-bit integer by 256, and 16.16 values divide a 32-bit one by 65536.
    // For example, 0x00018000 reads as 1.5.
    float value = m_fixed16 ? float(file.ReadUInt(2)) / 256.0f : float(double(file.ReadUInt(4)) / 65536.0);
    if (index < m_values.size())
        m_values[index] = value;
    else
        m_values.push_back(value);
}

void MP4Float32Property::Write(MP4File &file, uint32_t index)
{
    if (m_implicit) return;
    double v = GetValue(index);
    // The value is rounded to the nearest step and masked to the field width. For example, 1.5 in
    // 16.16 gives 0x18000, and -1.0 in 8.8 gives 0xFF00.
    if (m_fixed16)
        file.WriteUInt(uint64_t(llround(v * 256.0)) & 0xFFFF, 2);
    else
        file.WriteUInt(uint64_t(llround(v * 65536.0)) & 0xFFFFFFFF, 4);
}

void MP4Float32Property::Dump(uint8_t indent, bool dumpImplicits, uint32_t index)
{
    if (m_implicit && !dumpImplicits) return;
    log.dump(indent, MP4_LOG_VERBOSE1, "%s = %f", GetName(), double(GetValue(index)));
}

// ---- strings

MP4StringProperty::MP4StringProperty(MP4Atom &parentAtom, const char *name, bool useCountedFormat)
    : MP4Property(parentAtom, name), m_useCountedFormat(useCountedFormat), m_values(1)
{
}

const char *MP4StringProperty::GetValue(uint32_t index) const
{
    return m_values.at(index).c_str();
}

void MP4StringProperty::SetValue(const char *value, uint32_t index)
{
    // Read-only strings throw when set, and null is stored as the empty string.
    if (m_readOnly) MP4_THROW(MP4Format("property %s is read-only", GetName()));
    m_values.at(index) = value ? value : "";
}

uint64_t MP4StringProperty::GetMinSize() const
{
    // This is the fewest bytes the string takes on disk: the fixed length, or 1 for the
    // terminating zero. Table reads use it to bound their row count.
    if (m_fixedLength) return m_fixedLength;
    return 1;
}

void MP4StringProperty::Read(MP4File &file, uint32_t index)
{
    if (m_implicit) return;
    std::string value;
    // In counted format a length byte comes first, then the text, padded to m_fixedLength with the
    // length byte included. For example, fixed length 32 and length 5 read 5 bytes and skip 26.
    // The clamp keeps the skip from going negative.
    if (m_useCountedFormat) {
        uint32_t length = file.ReadUInt8();
        if (m_fixedLength && length >= m_fixedLength) length = m_fixedLength - 1;
        std::vector<uint8_t> bytes;
        file.ReadBytes(bytes, length);
        value.assign(bytes.begin(), bytes.end());
        if (m_fixedLength) file.SkipBytes(m_fixedLength - 1 - length);
    } else if (m_fixedLength) {
        std::vector<uint8_t> bytes;
        file.ReadBytes(bytes, m_fixedLength);
        value.assign(bytes.begin(), bytes.end());
        // The text ends at the first zero byte inside the fixed field, which drops the zero
        // padding.
        value.resize(strnlen(value.c_str(), value.size()));
    } else {
        // Up to the terminator, or the end of the atom for writers that leave it out.
        while (file.BytesLeft() > 0) {
            char c = char(file.ReadUInt8());
            if (c == '\0') break;
            value += c;
        }
    }
    if (index < m_values.size())
        m_values[index] = value;
    else
        m_values.push_back(value);
}

void MP4StringProperty::Write(MP4File &file, uint32_t index)
{
    if (m_implicit) return;
    const std::string &value = m_values.at(index);
    if (m_useCountedFormat) {
        size_t length = value.size();
        // The length is capped at 255 to fit its one byte, then at m_fixedLength - 1, the same as
        // when reading.
        if (length > 255) length = 255;
        if (m_fixedLength && length >= m_fixedLength) length = m_fixedLength - 1;
        file.WriteUInt(length, 1);
        file.WriteBytes(reinterpret_cast<const uint8_t *>(value.data()), length);
        if (m_fixedLength) file.WriteZeros(m_fixedLength - 1 - length);
    } else if (m_fixedLength) {
        // Longer text is cut to the field and shorter text is padded with zeros. Text that fills
        // the field exactly gets no terminator.
        size_t length = value.size() < m_fixedLength ? value.size() : m_fixedLength;
        file.WriteBytes(reinterpret_cast<const uint8_t *>(value.data()), length);
        file.WriteZeros(m_fixedLength - length);
    } else {
        // Writing size() + 1 bytes includes the terminating zero of c_str().
        file.WriteBytes(reinterpret_cast<const uint8_t *>(value.c_str()), value.size() + 1);
    }
}

void MP4StringProperty::Dump(uint8_t indent, bool dumpImplicits, uint32_t index)
{
    if (m_implicit && !dumpImplicits) return;
    log.dump(indent, MP4_LOG_VERBOSE1, "%s = %s", GetName(), GetValue(index));
}

// ---- bytes

MP4BytesProperty::MP4BytesProperty(MP4Atom &parentAtom, const char *name, uint32_t valueSize, bool fixedSize)
    : MP4Property(parentAtom, name), m_fixedSize(fixedSize ? valueSize : 0),
      m_restOfAtom(!fixedSize && valueSize == 0), m_values(1, std::vector<uint8_t>(valueSize))
{
}

void MP4BytesProperty::GetValue(uint8_t **ppValue, uint32_t *pValueSize, uint32_t index) const
{
    const std::vector<uint8_t> &v = m_values.at(index);
    *pValueSize = uint32_t(v.size());
    // Never null, even for no bytes: callers walk arrays of these up to a null entry.
    *ppValue = static_cast<uint8_t *>(MP4Malloc(v.empty() ? 1 : v.size()));
    if (!v.empty()) memcpy(*ppValue, v.data(), v.size());
}

const std::vector<uint8_t> &MP4BytesProperty::GetBytes(uint32_t index) const
{
    return m_values.at(index);
}

void MP4BytesProperty::SetValue(const uint8_t *pValue, uint32_t valueSize, uint32_t index)
{
    if (m_readOnly) MP4_THROW(MP4Format("property %s is read-only", GetName()));
    // Fixed-size properties accept only values of exactly that size; an m_fixedSize of 0 accepts
    // any size.
    if (m_fixedSize && valueSize != m_fixedSize)
        MP4_THROW(MP4Format("value size %u of property %s is not %u", valueSize, GetName(), m_fixedSize));
    // The row's bytes are replaced by a copy of valueSize bytes from pValue.
    m_values.at(index).assign(pValue, pValue + valueSize);
}

void MP4BytesProperty::SetValueSize(uint32_t valueSize, uint32_t index)
{
    m_values.at(index).resize(valueSize);
}

uint32_t MP4BytesProperty::GetValueSize(uint32_t index) const
{
    return uint32_t(m_values.at(index).size());
}

void MP4BytesProperty::Read(MP4File &file, uint32_t index)
{
    if (m_implicit) return;
    // Rows are added up to index first. The size read is then the rest of the atom, the fixed
    // size, or the size the row already has, as SizeTableProperty sets through SetValueSize.
    if (index >= m_values.size()) m_values.resize(index + 1);
    uint64_t size = m_restOfAtom ? file.BytesLeft() : m_fixedSize ? m_fixedSize : m_values[index].size();
    file.ReadBytes(m_values[index], size);
}

void MP4BytesProperty::Write(MP4File &file, uint32_t index)
{
    if (m_implicit) return;
    const std::vector<uint8_t> &v = m_values.at(index);
    file.WriteBytes(v.data(), v.size());
}

void MP4BytesProperty::Dump(uint8_t indent, bool dumpImplicits, uint32_t index)
{
    if (m_implicit && !dumpImplicits) return;
    log.dump(indent, MP4_LOG_VERBOSE1, "%s = <%u bytes>", GetName(), GetValueSize(index));
}

// ---- tables

MP4TableProperty::MP4TableProperty(MP4Atom &parentAtom, const char *name, MP4IntegerProperty *pCountProperty)
    : MP4Property(parentAtom, name), m_pCountProperty(pCountProperty)
{
}

MP4TableProperty::~MP4TableProperty()
{
    for (MP4Property *p : m_pProperties)
        delete p;
}

void MP4TableProperty::AddProperty(MP4Property *pProperty)
{
    // A column is emptied when it is added, so the table's rows start at zero and are filled by
    // Read or by callers.
    pProperty->SetCount(0);
    m_pProperties.push_back(pProperty);
}

// The columns' minimum sizes add up to the fewest bytes one row can take.
uint64_t MP4TableProperty::GetMinSize() const
{
    uint64_t size = 0;
    for (MP4Property *p : m_pProperties)
        size += p->GetMinSize();
    return size;
}

void MP4TableProperty::Read(MP4File &file, uint32_t)
{
    if (m_implicit) return;
    uint64_t count = GetCount();
    uint64_t rowSize = GetMinSize();
    if (rowSize == 0) rowSize = 1;
    // The row count is checked against the bytes left before anything is parsed. For example, 1000
    // rows of at least 8 bytes need 8000 bytes, so with fewer left the table throws. A row size of
    // 0 counts as 1, which keeps the division defined.
    if (count > file.BytesLeft() / rowSize)
        MP4_THROW(MP4Format("table %s: %" PRIu64 " rows do not fit the %" PRIu64 " bytes left", GetName(),
                            count, file.BytesLeft()));
    // Columns are emptied so that each ReadEntry appends its row in order.
    for (MP4Property *p : m_pProperties)
        p->SetCount(0);
    for (uint32_t i = 0; i < count; i++)
        ReadEntry(file, i);
}

void MP4TableProperty::ReadEntry(MP4File &file, uint32_t index)
{
    for (MP4Property *p : m_pProperties)
        p->Read(file, index);
}

void MP4TableProperty::Write(MP4File &file, uint32_t)
{
    if (m_implicit) return;
    uint32_t count = GetCount();
    // Every column must hold exactly the table's row count. On a mismatch the table throws before
    // writing anything.
    for (MP4Property *p : m_pProperties)
        if (p->GetCount() != count)
            MP4_THROW(MP4Format("table %s: %u rows, property %s has %u", GetName(), count, p->GetName(),
                                p->GetCount()));
    for (uint32_t i = 0; i < count; i++)
        WriteEntry(file, i);
}

void MP4TableProperty::WriteEntry(MP4File &file, uint32_t index)
{
    for (MP4Property *p : m_pProperties)
        p->Write(file, index);
}

void MP4TableProperty::Dump(uint8_t indent, bool dumpImplicits, uint32_t)
{
    uint32_t count = GetCount();
    // Rows are dumped one level deeper than the table, each row's columns in order.
    for (uint32_t i = 0; i < count; i++)
        for (MP4Property *p : m_pProperties)
            p->Dump(indent + 1, dumpImplicits, i);
}

bool MP4TableProperty::FindProperty(const char *name, MP4Property **ppProperty, uint32_t *pIndex)
{
    size_t len = m_name.size();
    if (strncmp(name, m_name.c_str(), len) != 0) return false;
    const char *rest = name + len;
    // The table accepts "name", "name.column" or "name[n].column". For example,
    // "entries[2].sampleSize" yields that column with index 2 when it has at least 3 rows.
    if (*rest == '\0') return MP4Property::FindProperty(name, ppProperty, pIndex);
    uint32_t index = 0;
    bool indexed = *rest == '[';
    if (indexed) {
        char *end;
        unsigned long n = strtoul(rest + 1, &end, 10);
        // The index must be decimal digits closed by ']' and must fit in 32 bits.
        if (end == rest + 1 || *end != ']' || n > UINT32_MAX) return false;
        index = uint32_t(n);
        rest = end + 1;
    }
    if (*rest != '.') return false;
    for (MP4Property *p : m_pProperties) {
        if (strcmp(p->GetName(), rest + 1) == 0) {
            // An unindexed name skips this row check and gives index 0.
            if (indexed && index >= p->GetCount()) return false;
            *ppProperty = p;
            if (pIndex) *pIndex = index;
            return true;
        }
    }
    return false;
}

void SizeTableProperty::AddProperty(MP4Property *pProperty)
{
    // Bytes columns in a size table take their length from the column before them, not from the
    // rest of the atom.
    if (pProperty->GetType() == BytesProperty)
        static_cast<MP4BytesProperty *>(pProperty)->SetRestOfAtom(false);
    MP4TableProperty::AddProperty(pProperty);
}

void SizeTableProperty::ReadEntry(MP4File &file, uint32_t index)
{
    // The length comes first and gives the size of the bytes behind it.
    MP4IntegerProperty *length = static_cast<MP4IntegerProperty *>(m_pProperties[0]);
    MP4BytesProperty *bytes = static_cast<MP4BytesProperty *>(m_pProperties[1]);
    length->Read(file, index);
    bytes->SetCount(index + 1);
    // The bytes column is grown to this row and sized to the length just read before it reads. For
    // example, a length of 12 makes the next 12 bytes this row's value.
    bytes->SetValueSize(uint32_t(length->GetValue(index)), index);
    bytes->Read(file, index);
}

// ---- descriptors

MP4DescriptorProperty::MP4DescriptorProperty(MP4Atom &parentAtom, const char *name, uint8_t tagsStart,
                                             uint8_t tagsEnd, bool mandatory, bool onlyOne)
    : MP4Property(parentAtom, name), m_tagsStart(tagsStart), m_tagsEnd(tagsEnd ? tagsEnd : tagsStart),
      m_mandatory(mandatory), m_onlyOne(onlyOne)
{
}

MP4DescriptorProperty::~MP4DescriptorProperty()
{
    for (MP4Descriptor *d : m_pDescriptors)
        delete d;
}

MP4Descriptor *MP4DescriptorProperty::AddDescriptor(uint8_t tag)
{
    MP4Descriptor *d = MP4Descriptor::CreateDescriptor(m_parentAtom, tag);
    m_pDescriptors.push_back(d);
    return d;
}

void MP4DescriptorProperty::DeleteDescriptor(uint32_t index)
{
    if (index >= m_pDescriptors.size()) return;
    delete m_pDescriptors[index];
    m_pDescriptors.erase(m_pDescriptors.begin() + index);
}

void MP4DescriptorProperty::Generate()
{
    // A mandatory property without descriptors gets one generated descriptor of the first tag in
    // its range.
    if (m_mandatory && m_pDescriptors.empty()) AddDescriptor(m_tagsStart)->Generate();
}

void MP4DescriptorProperty::Read(MP4File &file, uint32_t)
{
    if (m_implicit) return;
    // Existing descriptors are deleted first, so a read replaces the list instead of adding to it.
    for (MP4Descriptor *d : m_pDescriptors)
        delete d;
    m_pDescriptors.clear();
    // Descriptors of other tags behind ours belong to the next property.
    while (file.BytesLeft() > 0) {
        uint8_t tag = file.PeekUInt8();
        // Tags are accepted from m_tagsStart to m_tagsEnd inclusive; a tagsEnd of 0 at
        // construction narrows the range to the start tag alone.
        if (tag < m_tagsStart || tag > m_tagsEnd) break;
        // With m_onlyOne set, a second matching descriptor is left for whatever reads next.
        if (m_onlyOne && !m_pDescriptors.empty()) break;
        // The tag byte was only peeked, so it is consumed here before the descriptor reads its own
        // body.
        file.ReadUInt8();
        file.CountReadObject();
        MP4Descriptor *d = MP4Descriptor::CreateDescriptor(m_parentAtom, tag);
        m_pDescriptors.push_back(d);
        d->Read(file);
    }
    // This is checked after the loop, so a mandatory property that found no tag in its range
    // throws.
    if (m_mandatory && m_pDescriptors.empty())
        MP4_THROW(MP4Format("mandatory descriptor %s missing", GetName()));
}

void MP4DescriptorProperty::Write(MP4File &file, uint32_t)
{
    if (m_implicit) return;
    for (MP4Descriptor *d : m_pDescriptors)
        d->Write(file);
}

void MP4DescriptorProperty::Dump(uint8_t indent, bool dumpImplicits, uint32_t)
{
    for (MP4Descriptor *d : m_pDescriptors)
        d->Dump(indent, dumpImplicits);
}

bool MP4DescriptorProperty::FindProperty(const char *name, MP4Property **ppProperty, uint32_t *pIndex)
{
    // The bare name matches the property itself. "name.x" or "name[n].x" passes the rest of the
    // path to descriptor n, or to descriptor 0 when no index is given.
    if (MP4Property::FindProperty(name, ppProperty, pIndex)) return true;
    size_t len = m_name.size();
    if (strncmp(name, m_name.c_str(), len) != 0) return false;
    const char *rest = name + len;
    uint32_t index = 0;
    if (*rest == '[') {
        char *end;
        unsigned long n = strtoul(rest + 1, &end, 10);
        if (end == rest + 1 || *end != ']' || n > UINT32_MAX) return false;
        index = uint32_t(n);
        rest = end + 1;
    }
    // An index past the descriptor list fails the lookup instead of throwing.
    if (*rest != '.' || index >= m_pDescriptors.size()) return false;
    return m_pDescriptors[index]->FindProperty(rest + 1, ppProperty, pIndex);
}

// ---- language code

void MP4LanguageCodeProperty::Read(MP4File &file, uint32_t index)
{
    if (m_implicit) return;
    // Three letters are packed into 15 bits, 5 each from the top, each stored as the letter minus
    // 0x60. The top bit of the 16 is ignored. For example, 0x15C7 reads as "eng".
    uint64_t bits = file.ReadUInt(2);
    std::string code;
    for (int shift = 10; shift >= 0; shift -= 5)
        code += char(((bits >> shift) & 0x1F) + 0x60);
    if (index < m_values.size())
        m_values[index] = code;
    else
        m_values.push_back(code);
}

void MP4LanguageCodeProperty::Write(MP4File &file, uint32_t index)
{
    if (m_implicit) return;
    const std::string &code = m_values.at(index);
    uint64_t bits = 0;
    for (size_t i = 0; i < 3; i++) {
        char c = i < code.size() ? code[i] : 0;
        // Missing letters and characters below 0x60 are written as 0, and the top bit of the 16
        // stays 0.
        bits = (bits << 5) | (c >= 0x60 ? uint64_t(c - 0x60) & 0x1F : 0);
    }
    file.WriteUInt(bits, 2);
}

void MP4LanguageCodeProperty::Dump(uint8_t indent, bool dumpImplicits, uint32_t index)
{
    log.dump(indent, MP4_LOG_VERBOSE1, "%s = %s", GetName(), GetValue(index).c_str());
}

} // namespace impl
} // namespace mp4v2
