// The MP4 reader on any bytes, through MP4ReadProvider over memory: it either fails with its failure value
// or answers what a caller asks of the tracks; never a read outside the data, a crash or a leak.
#include <mp4v2/mp4v2.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

struct memory_file {
    const uint8_t *data;
    int64_t size, pos;
};
// The only open file: mem_open hands out its address as the handle, and each run points it at new
// bytes.
static memory_file g_file;

static void *mem_open(const char *, MP4FileMode mode)
{
    g_file.pos = 0;
    // Any mode other than reading fails the open, so the reader gets nothing it could write
    // through.
    return mode == FILEMODE_READ ? &g_file : nullptr;
}

static int mem_seek(void *h, int64_t pos)
{
    // Any position is accepted here, even negative or past the end; mem_read refuses to read from
    // such a position.
    static_cast<memory_file *>(h)->pos = pos;
    return 0;
}

static int mem_read(void *h, void *buf, int64_t size, int64_t *nin, int64_t)
{
    memory_file *m = static_cast<memory_file *>(h);
    // The check is written as a subtraction so that a huge size cannot overflow pos + size; for
    // example, with 100 bytes, pos 90 and size 20, 20 > 10 fails with 1 and nothing is copied.
    if (m->pos < 0 || m->pos > m->size || size > m->size - m->pos) return 1;
    memcpy(buf, m->data + m->pos, size_t(size));
    m->pos += size;
    *nin = size;
    return 0;
}

static int mem_write(void *, const void *, int64_t, int64_t *, int64_t)
{
    abort(); // a reader never writes
}

static int mem_close(void *)
{
    return 0;
}

// The functions are listed in the struct's field order: open, seek, read, write, close.
static const MP4FileProvider g_provider = {mem_open, mem_seek, mem_read, mem_write, mem_close};

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    MP4LogSetLevel(MP4_LOG_NONE); // errors are expected here; printing them would only slow the run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_file = {data, int64_t(size), 0};
    MP4FileHandle f = MP4ReadProvider("memory", &g_provider);
    // A null handle is the reader's failure value, and there is nothing to close.
    if (!f) return 0;
    for (uint32_t i = 0; i < MP4GetNumberOfTracks(f); i++) {
        MP4TrackId t = MP4FindTrackId(f, uint16_t(i));
        MP4GetTrackType(f, t);
        MP4GetTrackMediaDataName(f, t);
        MP4GetTrackTimeScale(f, t);
        MP4GetTrackFixedSampleDuration(f, t);
        MP4GetTrackNumberOfSamples(f, t);
        MP4GetTrackVideoWidth(f, t);
        MP4GetTrackVideoHeight(f, t);
        uint8_t profile, level;
        MP4GetTrackH264ProfileLevel(f, t, &profile, &level);
        uint32_t length;
        MP4GetTrackH264LengthSize(f, t, &length);
        uint8_t **seq, **pict;
        uint32_t *seqSize, *pictSize;
        // Each list is a null-terminated array of buffers that the caller must free, along with
        // the arrays and their size arrays.
        if (MP4GetTrackH264SeqPictHeaders(f, t, &seq, &seqSize, &pict, &pictSize)) {
            for (uint32_t j = 0; seq[j]; j++)
                free(seq[j]);
            for (uint32_t j = 0; pict[j]; j++)
                free(pict[j]);
            free(seq);
            free(seqSize);
            free(pict);
            free(pictSize);
        }
        MP4GetTrackH265ProfileLevel(f, t, &profile, &level);
        MP4GetTrackH265LengthSize(f, t, &length);
        uint8_t **vps, **sps, **pps;
        uint32_t *vpsSize, *spsSize, *ppsSize;
        if (MP4GetTrackH265SeqPictHeaders(f, t, &vps, &vpsSize, &sps, &spsSize, &pps, &ppsSize)) {
            // The null check lets an absent list be skipped.
            for (uint8_t **list : {vps, sps, pps})
                for (uint32_t j = 0; list && list[j]; j++)
                    free(list[j]);
            for (void *p :
                 {(void *)vps, (void *)vpsSize, (void *)sps, (void *)spsSize, (void *)pps, (void *)ppsSize})
                free(p);
        }
        uint64_t v;
        // These path lookups, with a wildcard and an index, walk whatever atoms the input holds;
        // their results are ignored.
        MP4GetTrackIntegerProperty(f, t, "mdia.minf.stbl.stsd.*[0].avcC.AVCProfileIndication", &v);
        MP4GetTrackIntegerProperty(f, t, "mdia.minf.stbl.stts.entries[1].sampleDelta", &v);
    }
    MP4GetTimeScale(f);
    MP4GetVideoProfileLevel(f);
    MP4Close(f);
    return 0;
}
