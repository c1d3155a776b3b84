// Atoms (boxes of ISO/IEC 14496-12) and descriptors (ISO/IEC 14496-1): a tree of typed properties and
// child atoms that generates, reads, writes and dumps itself.
#pragma once

#include "mp4_property.h"

#include <vector>

namespace mp4v2
{
namespace impl
{

class MP4File;

struct MP4AtomInfo {
    char name[5];
    bool mandatory;
    bool onlyOne;
};

// One row of the atom factory's tables: the type, the parent it is made for (null: any) and the
// constructor, which is given the type.
struct MP4AtomMaker {
    const char *type;
    const char *parent;
    MP4Atom *(*make)(MP4File &file, const char *type);
};
// The row of the type under the parent; null when the table has none.
const MP4AtomMaker *FindAtomMaker(const MP4AtomMaker *table, size_t n, const char *type, const char *parent);

class MP4Atom
{
  public:
    // Nesting deeper than this in a file read is refused.
    static const uint8_t MAX_DEPTH = 32;

    // The atom of the type: one of the catalogue, or an opaque atom whose payload is kept as bytes.
    static MP4Atom *CreateAtom(MP4File &file, MP4Atom *pParentAtom, const char *type);
    // Reads the atom at the file's position, inside the parent (null: the root's children).
    static MP4Atom *ReadAtom(MP4File &file, MP4Atom *pParentAtom);

    MP4Atom(MP4File &file, const char *type = nullptr);
    virtual ~MP4Atom();

    MP4File &GetFile() { return m_File; }
    const char *GetType() const { return m_type; }
    void SetType(const char *type);
    uint64_t GetStart() const { return m_start; }
    void SetStart(uint64_t pos) { m_start = pos; }
    uint64_t GetEnd() const { return m_end; }
    void SetEnd(uint64_t pos) { m_end = pos; }
    // The payload size, without the header.
    uint64_t GetSize() const { return m_size; }
    void SetSize(uint64_t size) { m_size = size; }
    uint8_t GetDepth() const;
    bool IsUnknownType() const { return m_unknownType; }
    void SetUnknownType(bool value = true) { m_unknownType = value; }

    MP4Atom *GetParentAtom() const { return m_pParentAtom; }
    void SetParentAtom(MP4Atom *pParentAtom) { m_pParentAtom = pParentAtom; }
    void AddChildAtom(MP4Atom *pChildAtom);
    void InsertChildAtom(MP4Atom *pChildAtom, uint32_t index);
    void DeleteChildAtom(MP4Atom *pChildAtom);
    uint32_t GetNumberOfChildAtoms() const { return uint32_t(m_pChildAtoms.size()); }
    MP4Atom *GetChildAtom(uint32_t index) const { return m_pChildAtoms.at(index); }
    uint32_t GetNumberOfProperties() const { return uint32_t(m_pProperties.size()); }
    MP4Property *GetProperty(uint32_t index) const { return m_pProperties.at(index); }

    // name: dotted child types below this atom ("mdia.minf.stbl", "stsd.*[0]"), "[i]" picking the i-th
    // child of the type and "*" any type.
    MP4Atom *FindAtom(const char *name);
    MP4Atom *FindChildAtom(const char *name);
    // name: child types then the property name ("mdhd.timeScale"), relative to this atom.
    bool FindProperty(const char *name, MP4Property **ppProperty, uint32_t *pIndex = nullptr);

    uint8_t GetVersion();
    void SetVersion(uint8_t version);
    uint32_t GetFlags();
    void SetFlags(uint32_t flags);

    virtual void Generate();
    virtual void Read();
    virtual void BeginWrite(bool use64 = false);
    virtual void Write();
    virtual void Rewrite();
    virtual void FinishWrite(bool use64 = false);
    virtual void Dump(uint8_t indent, bool dumpImplicits);
    // Media data in packets: the size of an 'mdat' packet, and the root beginning the first packet.
    virtual void SetPacketSize(uint64_t) {}
    virtual void BeginFirstPacket() {}

  protected:
    void AddProperty(MP4Property *pProperty);
    void AddVersionAndFlags();
    // A read-only run of zero bytes.
    void AddReserved(MP4Atom &parentAtom, const char *name, uint32_t size);
    // Children in the order they are generated; mandatory ones are made by Generate.
    void ExpectChildAtom(const char *name, bool mandatory, bool onlyOne = true);
    const MP4AtomInfo *FindAtomInfo(const char *name) const;

    void ReadProperties(uint32_t startIndex = 0, uint32_t count = 0xFFFFFFFF);
    void ReadChildAtoms();
    void WriteProperties(uint32_t startIndex = 0, uint32_t count = 0xFFFFFFFF);
    void WriteChildAtoms();

    MP4File &m_File;
    char m_type[5] = {};
    bool m_unknownType = false;
    uint64_t m_start = 0;
    uint64_t m_end = 0;
    uint64_t m_size = 0;
    bool m_largesizeMode = false; // written with a 64-bit size
    MP4Atom *m_pParentAtom = nullptr;
    std::vector<MP4Property *> m_pProperties;
    std::vector<MP4AtomInfo> m_pChildAtomInfos;
    std::vector<MP4Atom *> m_pChildAtoms;
};

enum {
    MP4ODescrTag = 0x01,
    MP4IODescrTag = 0x02,
    MP4ESIDIncDescrTag = 0x0E,
    MP4FileIODescrTag = 0x10,
};

// A descriptor: a tag, an expandable length and properties; unknown tags keep their payload as bytes.
class MP4Descriptor
{
  public:
    static MP4Descriptor *CreateDescriptor(MP4Atom &parentAtom, uint8_t tag);

    MP4Descriptor(MP4Atom &parentAtom, uint8_t tag);
    virtual ~MP4Descriptor();
    uint8_t GetTag() const { return m_tag; }
    void AddProperty(MP4Property *pProperty) { m_pProperties.push_back(pProperty); }
    MP4Property *GetProperty(uint32_t index) const { return m_pProperties.at(index); }
    bool FindProperty(const char *name, MP4Property **ppProperty, uint32_t *pIndex = nullptr);

    virtual void Generate();
    // The tag has been read already.
    virtual void Read(MP4File &file);
    // Tag, a 4-byte length written back once the properties are out, then the properties.
    virtual void Write(MP4File &file);
    virtual void Dump(uint8_t indent, bool dumpImplicits);

  protected:
    // count properties from startIndex on, in order.
    virtual void ReadProperties(MP4File &file, uint32_t startIndex = 0, uint32_t count = UINT32_MAX);

    MP4Atom &m_parentAtom;
    uint8_t m_tag;
    std::vector<MP4Property *> m_pProperties;
};

} // namespace impl
} // namespace mp4v2
