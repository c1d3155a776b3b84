// Properties: the typed fields of atoms and descriptors. Every property holds one value per row (one row
// outside tables), reads and writes itself through the MP4File, and is found by dotted name.
#pragma once

#include "mp4_util.h"

#include <string>
#include <vector>

namespace mp4v2
{
namespace impl
{

class MP4File;
class MP4Atom;
class MP4Descriptor;

enum MP4PropertyType {
    Integer8Property,
    Integer16Property,
    Integer24Property,
    Integer32Property,
    Integer64Property,
    BitfieldProperty,
    Float32Property,
    StringProperty,
    BytesProperty,
    TableProperty,
    DescriptorProperty,
    LanguageCodeProperty,
};

class MP4Property
{
  public:
    MP4Property(MP4Atom &parentAtom, const char *name);
    virtual ~MP4Property() {}

    MP4Atom &GetParentAtom() { return m_parentAtom; }
    const char *GetName() const { return m_name.c_str(); }
    virtual MP4PropertyType GetType() const = 0;
    bool IsReadOnly() const { return m_readOnly; }
    void SetReadOnly(bool value = true) { m_readOnly = value; }
    // An implicit property is neither read nor written: its value comes from elsewhere (a row count).
    bool IsImplicit() const { return m_implicit; }
    void SetImplicit(bool value = true) { m_implicit = value; }

    virtual uint32_t GetCount() const = 0;
    virtual void SetCount(uint32_t count) = 0;
    // The fewest bytes one row takes in a file: bounds row counts read from a file by the bytes left.
    virtual uint64_t GetMinSize() const = 0;

    virtual void Generate() {}
    virtual void Read(MP4File &file, uint32_t index = 0) = 0;
    virtual void Write(MP4File &file, uint32_t index = 0) = 0;
    virtual void Dump(uint8_t indent, bool dumpImplicits, uint32_t index = 0) = 0;
    // Matches name ("sampleSize", "entries.sampleCount", "entries[2].sampleCount"); the row index goes to
    // pIndex.
    virtual bool FindProperty(const char *name, MP4Property **ppProperty, uint32_t *pIndex = nullptr);

  protected:
    MP4Atom &m_parentAtom;
    std::string m_name;
    bool m_readOnly = false;
    bool m_implicit = false;
};

class MP4IntegerProperty : public MP4Property
{
  public:
    MP4IntegerProperty(MP4Atom &parentAtom, const char *name, uint8_t bits);
    MP4PropertyType GetType() const override;
    uint8_t GetNumBits() const { return m_bits; }

    uint64_t GetValue(uint32_t index = 0) const;
    // The value is kept whole; a narrower field takes its low bits when written.
    void SetValue(uint64_t value, uint32_t index = 0);
    void AddValue(uint64_t value);
    void IncrementValue(int64_t increment = 1, uint32_t index = 0);
    void DeleteValue(uint32_t index);
    // A value before row index (at the end when index is past it).
    void InsertValue(uint64_t value, uint32_t index);

    uint32_t GetCount() const override { return uint32_t(m_values.size()); }
    void SetCount(uint32_t count) override { m_values.resize(count); }
    uint64_t GetMinSize() const override { return m_bits / 8; }
    void Read(MP4File &file, uint32_t index = 0) override;
    void Write(MP4File &file, uint32_t index = 0) override;
    void Dump(uint8_t indent, bool dumpImplicits, uint32_t index = 0) override;

  protected:
    uint8_t m_bits;
    std::vector<uint64_t> m_values;
};

class MP4Integer8Property : public MP4IntegerProperty
{
  public:
    MP4Integer8Property(MP4Atom &parentAtom, const char *name) : MP4IntegerProperty(parentAtom, name, 8) {}
};

class MP4Integer16Property : public MP4IntegerProperty
{
  public:
    MP4Integer16Property(MP4Atom &parentAtom, const char *name) : MP4IntegerProperty(parentAtom, name, 16) {}
};

class MP4Integer24Property : public MP4IntegerProperty
{
  public:
    MP4Integer24Property(MP4Atom &parentAtom, const char *name) : MP4IntegerProperty(parentAtom, name, 24) {}
};

class MP4Integer32Property : public MP4IntegerProperty
{
  public:
    MP4Integer32Property(MP4Atom &parentAtom, const char *name) : MP4IntegerProperty(parentAtom, name, 32) {}
};

class MP4Integer64Property : public MP4IntegerProperty
{
  public:
    MP4Integer64Property(MP4Atom &parentAtom, const char *name) : MP4IntegerProperty(parentAtom, name, 64) {}
};

// A field of 1 to 64 bits, read and written through the file's bit position.
class MP4BitfieldProperty : public MP4IntegerProperty
{
  public:
    MP4BitfieldProperty(MP4Atom &parentAtom, const char *name, uint8_t numBits)
        : MP4IntegerProperty(parentAtom, name, numBits)
    {
    }
    MP4PropertyType GetType() const override { return BitfieldProperty; }
    uint64_t GetMinSize() const override { return 0; }
    void Read(MP4File &file, uint32_t index = 0) override;
    void Write(MP4File &file, uint32_t index = 0) override;
};

// Fixed point: 16.16 (32 bits, the default) or 8.8 (16 bits).
class MP4Float32Property : public MP4Property
{
  public:
    MP4Float32Property(MP4Atom &parentAtom, const char *name) : MP4Property(parentAtom, name), m_values(1) {}
    MP4PropertyType GetType() const override { return Float32Property; }
    void SetFixed16Format() { m_fixed16 = true; }
    void SetFixed32Format() { m_fixed16 = false; }
    float GetValue(uint32_t index = 0) const;
    void SetValue(float value, uint32_t index = 0);

    uint32_t GetCount() const override { return uint32_t(m_values.size()); }
    void SetCount(uint32_t count) override { m_values.resize(count); }
    uint64_t GetMinSize() const override { return m_fixed16 ? 2 : 4; }
    void Read(MP4File &file, uint32_t index = 0) override;
    void Write(MP4File &file, uint32_t index = 0) override;
    void Dump(uint8_t indent, bool dumpImplicits, uint32_t index = 0) override;

  private:
    bool m_fixed16 = false;
    std::vector<float> m_values;
};

// Null-terminated (the default; ends at the atom's end at the latest), counted (a length byte first) or of
// a fixed length (padded with zeros; counted and fixed together: the length byte is part of the length).
class MP4StringProperty : public MP4Property
{
  public:
    MP4StringProperty(MP4Atom &parentAtom, const char *name, bool useCountedFormat = false);
    MP4PropertyType GetType() const override { return StringProperty; }
    void SetFixedLength(uint32_t fixedLength) { m_fixedLength = fixedLength; }
    const char *GetValue(uint32_t index = 0) const;
    void SetValue(const char *value, uint32_t index = 0);

    uint32_t GetCount() const override { return uint32_t(m_values.size()); }
    void SetCount(uint32_t count) override { m_values.resize(count); }
    uint64_t GetMinSize() const override;
    void Read(MP4File &file, uint32_t index = 0) override;
    void Write(MP4File &file, uint32_t index = 0) override;
    void Dump(uint8_t indent, bool dumpImplicits, uint32_t index = 0) override;

  private:
    bool m_useCountedFormat;
    uint32_t m_fixedLength = 0;
    std::vector<std::string> m_values;
};

// Raw bytes: a fixed size, a size per row (set before reading), or, with neither, the rest of the atom.
class MP4BytesProperty : public MP4Property
{
  public:
    MP4BytesProperty(MP4Atom &parentAtom, const char *name, uint32_t valueSize = 0, bool fixedSize = false);
    MP4PropertyType GetType() const override { return BytesProperty; }
    void GetValue(uint8_t **ppValue, uint32_t *pValueSize, uint32_t index = 0) const;
    const std::vector<uint8_t> &GetBytes(uint32_t index = 0) const;
    void SetValue(const uint8_t *pValue, uint32_t valueSize, uint32_t index = 0);
    void SetValueSize(uint32_t valueSize, uint32_t index = 0);
    uint32_t GetValueSize(uint32_t index = 0) const;
    bool IsRestOfAtom() const { return m_restOfAtom; }
    // Off for rows whose size another property gives.
    void SetRestOfAtom(bool value) { m_restOfAtom = value; }

    uint32_t GetCount() const override { return uint32_t(m_values.size()); }
    void SetCount(uint32_t count) override { m_values.resize(count); }
    uint64_t GetMinSize() const override { return m_fixedSize; }
    void Read(MP4File &file, uint32_t index = 0) override;
    void Write(MP4File &file, uint32_t index = 0) override;
    void Dump(uint8_t indent, bool dumpImplicits, uint32_t index = 0) override;

  private:
    uint32_t m_fixedSize;
    bool m_restOfAtom;
    std::vector<std::vector<uint8_t>> m_values;
};

// Rows of sub-properties; the row count is another (integer) property of the atom.
class MP4TableProperty : public MP4Property
{
  public:
    MP4TableProperty(MP4Atom &parentAtom, const char *name, MP4IntegerProperty *pCountProperty);
    ~MP4TableProperty() override;
    MP4PropertyType GetType() const override { return TableProperty; }
    virtual void AddProperty(MP4Property *pProperty);
    MP4Property *GetProperty(uint32_t index) const { return m_pProperties[index]; }
    uint32_t GetNumberOfProperties() const { return uint32_t(m_pProperties.size()); }
    MP4IntegerProperty *GetCountProperty() const { return m_pCountProperty; }

    uint32_t GetCount() const override { return uint32_t(m_pCountProperty->GetValue()); }
    void SetCount(uint32_t count) override { m_pCountProperty->SetValue(count); }
    uint64_t GetMinSize() const override;
    void Read(MP4File &file, uint32_t index = 0) override;
    void Write(MP4File &file, uint32_t index = 0) override;
    void Dump(uint8_t indent, bool dumpImplicits, uint32_t index = 0) override;
    bool FindProperty(const char *name, MP4Property **ppProperty, uint32_t *pIndex = nullptr) override;

  protected:
    virtual void ReadEntry(MP4File &file, uint32_t index);
    virtual void WriteEntry(MP4File &file, uint32_t index);

    MP4IntegerProperty *m_pCountProperty;
    std::vector<MP4Property *> m_pProperties;
};

// Rows of {u16 length, bytes of that length} (parameter sets).
class SizeTableProperty : public MP4TableProperty
{
  public:
    SizeTableProperty(MP4Atom &parentAtom, const char *name, MP4IntegerProperty *pCountProperty)
        : MP4TableProperty(parentAtom, name, pCountProperty)
    {
    }
    // Its bytes are sized by the length column.
    void AddProperty(MP4Property *pProperty) override;

  protected:
    void ReadEntry(MP4File &file, uint32_t index) override;
};

// Descriptors (ISO/IEC 14496-1) of the given tags, up to the end of the atom or the enclosing descriptor.
class MP4DescriptorProperty : public MP4Property
{
  public:
    MP4DescriptorProperty(MP4Atom &parentAtom, const char *name, uint8_t tagsStart, uint8_t tagsEnd = 0,
                          bool mandatory = false, bool onlyOne = false);
    ~MP4DescriptorProperty() override;
    MP4PropertyType GetType() const override { return DescriptorProperty; }
    MP4Descriptor *AddDescriptor(uint8_t tag);
    void DeleteDescriptor(uint32_t index);
    MP4Descriptor *GetDescriptor(uint32_t index) const { return m_pDescriptors[index]; }

    uint32_t GetCount() const override { return uint32_t(m_pDescriptors.size()); }
    void SetCount(uint32_t count) override {}
    uint64_t GetMinSize() const override { return 0; }
    void Generate() override;
    void Read(MP4File &file, uint32_t index = 0) override;
    void Write(MP4File &file, uint32_t index = 0) override;
    void Dump(uint8_t indent, bool dumpImplicits, uint32_t index = 0) override;
    bool FindProperty(const char *name, MP4Property **ppProperty, uint32_t *pIndex = nullptr) override;

  private:
    uint8_t m_tagsStart, m_tagsEnd;
    bool m_mandatory, m_onlyOne;
    std::vector<MP4Descriptor *> m_pDescriptors;
};

// ISO 639-2/T code packed into 16 bits (a pad bit and three 5-bit letters).
class MP4LanguageCodeProperty : public MP4Property
{
  public:
    MP4LanguageCodeProperty(MP4Atom &parentAtom, const char *name)
        : MP4Property(parentAtom, name), m_values(1)
    {
    }
    MP4PropertyType GetType() const override { return LanguageCodeProperty; }
    const std::string &GetValue(uint32_t index = 0) const { return m_values.at(index); }
    void SetValue(const std::string &code, uint32_t index = 0) { m_values.at(index) = code; }

    uint32_t GetCount() const override { return uint32_t(m_values.size()); }
    void SetCount(uint32_t count) override { m_values.resize(count); }
    uint64_t GetMinSize() const override { return 2; }
    void Read(MP4File &file, uint32_t index = 0) override;
    void Write(MP4File &file, uint32_t index = 0) override;
    void Dump(uint8_t indent, bool dumpImplicits, uint32_t index = 0) override;

  private:
    std::vector<std::string> m_values;
};

} // namespace impl
} // namespace mp4v2
