// The atoms the library knows: those of a video file with H.264 tracks, each with its properties and
// expected children. MP4Atom::CreateAtom picks the class by type.
#pragma once

#include "mp4_atom.h"

namespace mp4v2
{
namespace impl
{

// The file itself. Writing begins with 'ftyp', the 'free' atom behind it and the 'mdat' header; finishing
// rewrites 'ftyp' in place (the 'free' atom takes up what it grew), ends 'mdat' and writes what follows
// it, the 'free' atom last once more.
class MP4RootAtom : public MP4Atom
{
  public:
    // Payload of the 'free' atom behind 'ftyp': room for 'ftyp' to grow.
    static const uint32_t FREE_PAYLOAD = 128;

    explicit MP4RootAtom(MP4File &file);
    void Read() override;
    void BeginWrite(bool use64 = false) override;
    void FinishWrite(bool use64 = false) override;
    // Packets: a new 'mdat' behind the last one with its header written; the last one closed; the first.
    void StartNewPacket(uint64_t size);
    void EndOldPacket();
    void BeginFirstPacket() override;

  private:
    uint32_t GetLastMdatIndex();
    // Where the children behind the media data begin: behind the last 'mdat', or behind 'ftyp' before
    // the first packet.
    uint32_t GetTailIndex();
    void FinishWriteRealtime();

    class MP4FtypAtom *m_rewrite_ftyp = nullptr;
    uint64_t m_rewrite_ftypPosition = 0;
    class MP4FreeAtom *m_rewrite_free = nullptr;
    uint64_t m_rewrite_freePosition = 0;
};

class MP4FtypAtom : public MP4Atom
{
  public:
    explicit MP4FtypAtom(MP4File &file);
    void Generate() override;
    void Read() override;
    // The size the atom takes when written now.
    uint64_t GetWriteSize();

    MP4StringProperty &majorBrand;
    MP4Integer32Property &minorVersion;
    MP4Integer32Property &compatibleBrandsCount;
    MP4TableProperty &compatibleBrands;
};

// Zeros; its size (the payload) is set by whoever adds it.
class MP4FreeAtom : public MP4Atom
{
  public:
    explicit MP4FreeAtom(MP4File &file, const char *type = "free") : MP4Atom(file, type) {}
    void Read() override;
    void Write() override;

  private:
    // The payload of a real-time stream's 'free' atom: the stream header (even count) or the tail's.
    std::vector<uint8_t> RealtimePayload();
};

// Only the header is written by the atom; the samples are written by the tracks between BeginWrite and
// FinishWrite. Reading skips the payload.
class MP4MdatAtom : public MP4Atom
{
  public:
    explicit MP4MdatAtom(MP4File &file) : MP4Atom(file, "mdat") {}
    void Read() override;
    void Write() override;
    // In packet mode the header carries the packet's final size and the finish fills the rest with zeros.
    void BeginWrite(bool use64 = false) override;
    void FinishWrite(bool use64 = false) override;
    void SetPacketSize(uint64_t size) override { m_packetSize = size; }

  private:
    uint64_t m_packetSize = 0;
};

// 'mvhd', 'tkhd' and 'mdhd': version 1 has 64-bit times and duration. New ones take the creation time of
// MP4SetAllCreateTime for both time stamps.
class MP4TimedAtom : public MP4Atom
{
  public:
    MP4TimedAtom(MP4File &file, const char *type) : MP4Atom(file, type) { AddVersionAndFlags(); }
    void Generate() override;
    void Read() override;

  protected:
    virtual void AddProperties(uint8_t version) = 0;
    void AddTimes(uint8_t version);
    void AddMatrix();
};

class MP4MvhdAtom : public MP4TimedAtom
{
  public:
    explicit MP4MvhdAtom(MP4File &file) : MP4TimedAtom(file, "mvhd") {}
    void Generate() override;

  protected:
    void AddProperties(uint8_t version) override;
};

class MP4TkhdAtom : public MP4TimedAtom
{
  public:
    explicit MP4TkhdAtom(MP4File &file) : MP4TimedAtom(file, "tkhd") {}
    void Generate() override;

  protected:
    void AddProperties(uint8_t version) override;
};

class MP4MdhdAtom : public MP4TimedAtom
{
  public:
    explicit MP4MdhdAtom(MP4File &file) : MP4TimedAtom(file, "mdhd") {}
    void Generate() override;

  protected:
    void AddProperties(uint8_t version) override;
};

class MP4StsdAtom : public MP4Atom
{
  public:
    explicit MP4StsdAtom(MP4File &file);
    void Read() override;
};

// A table of parameter sets: rows of a 16-bit length and that many bytes, counted by count.
SizeTableProperty *MakeParameterSets(MP4Atom &atom, const char *name, const char *length, const char *unit,
                                     MP4IntegerProperty *count);

class MP4StszAtom : public MP4Atom
{
  public:
    explicit MP4StszAtom(MP4File &file);
    void Read() override;
    void Write() override;
};

} // namespace impl
} // namespace mp4v2
