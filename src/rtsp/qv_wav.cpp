/*
 * Builds and reads the 44-byte RIFF WAVE header and writes WAV files: the writer puts a header of
 * data size 0 first, counts the audio bytes each write appends, and on close seeks back to rewrite
 * the header with that count, so the file's sizes are right only after close.
 */
#include "rtsp/qv_wav.h"

#include "core/byte_order.h"

#include <cstdlib>
#include <cstring>

// The bytes of the header after the RIFF size field (44 - 8), added to the data size; and how much
// the header reader reads.
enum { WAV_RIFF_OVERHEAD = 36, WAV_READ_LEN = 100 };

struct qv_wav_writer {
    FILE *fp;
    uint32_t data_size;
    qv_wav_format fmt;
};

void QV_WavMakeHeader(uint8_t out[QV_WAV_HEADER_LEN], uint32_t data_size, int format, int channels,
                      int frequency, int bits)
{
    uint32_t align;
    switch (format) {
    case QV_WAV_ALAW:
    case QV_WAV_MULAW:
        bits = 8;
        align = uint32_t(channels);
        break;
    case QV_WAV_IMA_ADPCM:
        bits = 4;
        align = 1024;
        break;
    case QV_WAV_G726:
        channels = 1;
        bits = 4;
        frequency = 8000;
        align = 1;
        break;
    default:
        align = uint32_t(bits * channels / 8);
        break;
    }
    memcpy(out, "RIFF", 4);
    put_le32(out + 4, data_size + WAV_RIFF_OVERHEAD);
    memcpy(out + 8, "WAVEfmt ", 8);
    put_le32(out + 16, 16);
    put_le16(out + 20, uint32_t(format));
    put_le16(out + 22, uint32_t(channels));
    put_le32(out + 24, uint32_t(frequency));
    // Widened to 64 bits before multiplying; e.g. 16-bit stereo at 44100 Hz gives 16 x 44100 x 2 /
    // 8 = 176400.
    put_le32(out + 28, uint32_t(int64_t(bits) * frequency * channels / 8));
    put_le16(out + 32, align);
    put_le16(out + 34, uint32_t(bits));
    memcpy(out + 36, "data", 4);
    put_le32(out + 40, data_size);
}

static int write_header(qv_wav_writer *w)
{
    uint8_t h[QV_WAV_HEADER_LEN];
    QV_WavMakeHeader(h, w->data_size, w->fmt.format, w->fmt.channels, w->fmt.frequency, w->fmt.bits);
    return fwrite(h, 1, sizeof(h), w->fp) == sizeof(h) ? 0 : -1;
}

int QV_WavWriterOpen(qv_wav_writer **out, const char *path, int frequency, int channels, int bits, int format)
{
    if (!out || !path) return -1;
    FILE *fp = fopen(path, "wb");
    if (!fp) return -2;
    qv_wav_writer *w = static_cast<qv_wav_writer *>(calloc(1, sizeof(qv_wav_writer)));
    if (!w) {
        fclose(fp);
        return -2;
    }
    w->fp = fp;
    w->fmt = {format, channels, frequency, bits};
    if (write_header(w) < 0) {
        fclose(fp);
        free(w);
        return -2;
    }
    *out = w;
    return 0;
}

long QV_WavWriterWrite(qv_wav_writer *w, const void *data, uint32_t size)
{
    if (!w || !w->fp) return -1;
    // Refused before anything is written; e.g. data_size 0xFFFFFFD0 and size 32 give 0x100000014,
    // past 32 bits.
    if (uint64_t(w->data_size) + size + WAV_RIFF_OVERHEAD > 0xFFFFFFFFull) return -3;
    size_t n = size && data ? fwrite(data, 1, size, w->fp) : 0;
    // Only the bytes fwrite took are counted, so the final header matches the file after a short
    // write.
    w->data_size += uint32_t(n);
    return long(n);
}

int QV_WavWriterClose(qv_wav_writer *w)
{
    if (!w) return -1;
    // The header is rewritten only when the seek succeeds; fclose and free run either way.
    int ret = QV_WavSeek(w->fp, 0, SEEK_SET) == 0 && write_header(w) == 0 ? 0 : -2;
    if (fclose(w->fp) != 0) ret = -2;
    free(w);
    return ret;
}

int QV_WavSeek(FILE *fp, int64_t offset, int whence)
{
    if (!fp) return -1;
    return fseeko(fp, off_t(offset), whence) == 0 ? 0 : -1;
}

int QV_WavReadHeader(FILE *fp, qv_wav_format *out)
{
    if (!fp || !out) return -1;
    off_t saved = ftello(fp);
    if (saved < 0 || QV_WavSeek(fp, 0, SEEK_SET) < 0) return -1;
    uint8_t h[WAV_READ_LEN];
    size_t n = fread(h, 1, sizeof(h), fp);
    // Clears the end-of-file flag that a file under 100 bytes leaves before the position is
    // restored.
    clearerr(fp);
    QV_WavSeek(fp, saved, SEEK_SET);
    if (n < QV_WAV_HEADER_LEN || memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0 ||
        memcmp(h + 12, "fmt ", 4) != 0)
        return -1;
    out->format = int(get_le16(h + 20));
    out->channels = int(get_le16(h + 22));
    out->frequency = int(get_le32(h + 24));
    out->bits = int(get_le16(h + 34));
    return 0;
}
