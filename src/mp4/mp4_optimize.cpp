// MP4Optimize: a file rewritten with 'moov' in front of the media data, so that a player can start before
// it has the whole file. The chunks keep their order; their offsets are those of the new file.
#include "mp4_api.h"
#include "mp4_atoms.h"
#include "mp4_track.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

namespace mp4v2
{
namespace impl
{

namespace
{

// One chunk of a track: its place and size in the source, and the row of the offset table that names it.
struct Chunk {
    MP4IntegerProperty *offsets;
    uint32_t row;
    uint64_t from, size;
};

// The chunks of a track from its tables ('stco' or 'co64', 'stsc', 'stsz').
void AddChunks(MP4File &file, MP4Atom &trak, std::vector<Chunk> &chunks)
{
    const char *table = trak.FindAtom("mdia.minf.stbl.stco") ? "stco" : "co64";
    std::string stbl = "mdia.minf.stbl.";
    MP4IntegerProperty *offsets =
        file.FindIntegerProperty(&trak, (stbl + table + ".entries.chunkOffset").c_str(), nullptr);
    MP4IntegerProperty *first =
        file.FindIntegerProperty(&trak, "mdia.minf.stbl.stsc.entries.firstChunk", nullptr);
    MP4IntegerProperty *perChunk =
        file.FindIntegerProperty(&trak, "mdia.minf.stbl.stsc.entries.samplesPerChunk", nullptr);
    uint64_t fixed = file.FindIntegerProperty(&trak, "mdia.minf.stbl.stsz.sampleSize", nullptr)->GetValue();
    uint64_t samples =
        file.FindIntegerProperty(&trak, "mdia.minf.stbl.stsz.sampleCount", nullptr)->GetValue();
    MP4IntegerProperty *sizes =
        file.FindIntegerProperty(&trak, "mdia.minf.stbl.stsz.entries.entrySize", nullptr);
    if (!fixed && sizes->GetCount() < samples) MP4_THROW("'stsz' lists fewer sizes than samples");
    uint32_t run = 0, runs = first->GetCount();
    uint64_t sample = 0;
    for (uint32_t c = 0; c < offsets->GetCount(); c++) {
        while (run + 1 < runs && first->GetValue(run + 1) <= uint64_t(c) + 1)
            run++;
        uint64_t n = runs ? perChunk->GetValue(run) : 0, bytes = 0;
        if (n > samples - sample)
            MP4_THROW(MP4Format("chunk %u holds samples the track does not have", c + 1));
        for (uint64_t k = 0; k < n; k++, sample++)
            bytes += fixed ? fixed : sizes->GetValue(uint32_t(sample));
        chunks.push_back({offsets, c, offsets->GetValue(c), bytes});
    }
}

} // namespace

void MP4File::Optimize(const char *srcFileName, const char *dstFileName)
{
    Read(srcFileName);
    std::vector<Chunk> chunks;
    for (MP4Track *t : m_pTracks)
        AddChunks(*this, t->GetTrakAtom(), chunks);
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const Chunk &a, const Chunk &b) { return a.from < b.from; });

    // The atoms write to the new file; the chunks are copied from the source.
    std::unique_ptr<File> src(m_file);
    m_file = new File(dstFileName, platform::io::FileProvider::MODE_CREATE);
    struct Restore {
        MP4File &f;
        std::unique_ptr<File> &src;
        ~Restore()
        {
            delete f.m_file;
            f.m_file = src.release();
        }
    } restore{*this, src};
    if (m_file->open()) MP4_THROW(MP4Format("open(%s) failed", dstFileName));
    m_pModificationProperty->SetValue(MP4CreationTime());

    MP4Atom *moov = FindAtom("moov");
    if (MP4Atom *ftyp = m_pRootAtom->FindChildAtom("ftyp")) ftyp->Write();
    uint64_t moovPos = GetPosition();
    moov->Write();
    for (uint32_t i = 0; i < m_pRootAtom->GetNumberOfChildAtoms(); i++) {
        MP4Atom *a = m_pRootAtom->GetChildAtom(i);
        const char *type = a->GetType();
        if (strcmp(type, "ftyp") && strcmp(type, "moov") && strcmp(type, "mdat") && strcmp(type, "free") &&
            strcmp(type, "skip"))
            a->Write();
    }
    uint64_t data = 0;
    for (const Chunk &c : chunks)
        data += c.size;
    bool use64 = data > 0xFFFFFFFF - 8;
    WriteUInt(use64 ? 1 : data + 8, 4);
    WriteBytes(reinterpret_cast<const uint8_t *>("mdat"), 4);
    if (use64) WriteUInt(data + 16, 8);
    std::vector<uint8_t> buffer(1 << 20);
    for (const Chunk &c : chunks) {
        uint64_t pos = GetPosition();
        if (c.offsets->GetType() == Integer32Property && pos > 0xFFFFFFFF)
            MP4_THROW(MP4Format("chunk offset %" PRIu64 " beyond the 32 bits of 'stco'", pos));
        c.offsets->SetValue(pos, c.row);
        for (uint64_t done = 0; done < c.size;) {
            File::Size n = File::Size(std::min<uint64_t>(c.size - done, buffer.size())), nin = 0;
            if (src->seek(File::Size(c.from + done)) || src->read(buffer.data(), n, nin) || nin != n)
                MP4_THROW(MP4Format("read of the chunk at %" PRIu64 " failed", c.from));
            WriteBytes(buffer.data(), uint64_t(n));
            done += uint64_t(n);
        }
    }
    // The offsets are known now; 'moov' keeps its size.
    uint64_t end = GetPosition();
    SetPosition(moovPos);
    moov->Write();
    SetPosition(end);
    if (m_file->close()) MP4_THROW(MP4Format("close(%s) failed", dstFileName));
}

} // namespace impl
} // namespace mp4v2

using namespace mp4v2::impl;

extern "C" bool MP4Optimize(const char *fileName, const char *newFileName)
{
    if (!fileName) return false;
    // Without a new name the file is replaced once its rewrite is complete.
    std::string dst = newFileName ? newFileName : std::string(fileName) + ".optimize";
    bool ok = false;
    try {
        MP4File file;
        file.Optimize(fileName, dst.c_str());
        ok = newFileName || rename(dst.c_str(), fileName) == 0;
        if (!ok) log.errorf("%s: rename(%s) failed", __FUNCTION__, dst.c_str());
    } catch (const Exception &x) {
        log.errorf(x);
    } catch (...) {
        log.errorf("%s: failed", __FUNCTION__);
    }
    if (!ok) remove(dst.c_str());
    return ok;
}
