// WAV helpers: the 44-byte RIFF WAVE header, a WAV file writer, a seek helper and a header reader.
#pragma once

#include <cstdint>
#include <cstdio>

enum { QV_WAV_HEADER_LEN = 44 };

// Audio formats of the header's format field.
enum { QV_WAV_PCM = 1, QV_WAV_ALAW = 6, QV_WAV_MULAW = 7, QV_WAV_IMA_ADPCM = 17, QV_WAV_G726 = 69 };

struct qv_wav_format {
    int format;
    int channels;
    int frequency;
    int bits;
};

// Writes the header for data_size bytes of audio into out: RIFF size data_size + 36, a 16-byte format
// chunk, the data chunk. The format fixes what it implies: 6 and 7 are 8-bit (block align = channels),
// 17 is 4-bit (align 1024), 69 is 4-bit mono at 8000 Hz (align 1); others keep the caller's bits with
// align = bits x channels / 8. Byte rate = bits x frequency x channels / 8.
void QV_WavMakeHeader(uint8_t out[QV_WAV_HEADER_LEN], uint32_t data_size, int format, int channels,
                      int frequency, int bits);

struct qv_wav_writer;

// Creates the file ("wb") with a header of data size 0: 0, -1 without path or handle pointer, -2 when the
// file cannot be made.
int QV_WavWriterOpen(qv_wav_writer **out, const char *path, int frequency, int channels, int bits,
                     int format);
// Appends audio: the bytes written (all of them unless the disk fails), -1 without handle, -3 when the
// file's 32-bit RIFF size would pass 0xFFFFFFFF (nothing is written).
long QV_WavWriterWrite(qv_wav_writer *w, const void *data, uint32_t size);
// Rewrites the header with the data size written and closes the file: 0, -1 without handle, -2 when the
// header cannot be rewritten or the file not closed cleanly; the handle is freed in every case.
int QV_WavWriterClose(qv_wav_writer *w);

// fseek with a 64-bit offset: 0, or -1 without file or when the seek fails.
int QV_WavSeek(FILE *fp, int64_t offset, int whence);
// Reads format, channels, frequency and bits from the first 100 bytes of the file and puts the file
// position back where it was: 0, or -1 when fewer than 44 bytes are there or "RIFF", "WAVE" or "fmt " is
// missing.
int QV_WavReadHeader(FILE *fp, qv_wav_format *out);
