/*
 * Turns AAC frames from a byte-stream input into timed deliveries. The frequency index and config
 * helpers derive the configuration text, and createNew validates the format and takes ownership of
 * the input. afterGettingFrame runs once for each read on the input's pump thread: it strips a
 * matching ADTS header and passes the payload to deliver with a fixed duration per frame.
 */
#include "rtsp/QV_ADTSAudioFileSource.h"

#include "rtsp/qv_adts.h"

#include <cstdio>

int QV_AACFrequencyIndex(int f)
{
    static const int above[] = {92016, 75131, 55425, 46008, 37565, 27712, 23003, 18782, 13855, 11501, 9390};
    // The first threshold that f exceeds sets the index: 48000 exceeds 46008 but none before it,
    // giving 3, and 44100 gives 4; below 9390 the result is 11, or 12 under 7900.
    for (int i = 0; i < int(sizeof(above) / sizeof(above[0])); i++)
        if (f > above[i]) return i;
    return f < 7900 ? 12 : 11;
}

void QV_AACConfigString(int profile, int frequency, int channels, char out[5])
{
    int index = QV_AACFrequencyIndex(frequency);
    // With profile 1, 48000 Hz and 2 channels: (2 << 3 | 1) gives 0x11 and (384 | 16) & 0xFF gives
    // 0x90, so out is "1190"; masking each part to a byte keeps out to four hex digits plus the
    // terminator.
    snprintf(out, 5, "%02X%02x", unsigned(((profile + 1) << 3 | index >> 1) & 0xFF),
             unsigned((index << 7 | channels << 3) & 0xFF));
}

QV_ADTSAudioFileSource *QV_ADTSAudioFileSource::createNew(MediaServerEnv *env, const char *stream_name,
                                                          int frequency, int channels, QV_OpenFunc open,
                                                          QV_ReadFunc read, QV_CloseFunc close,
                                                          void *user_data, int profile)
{
    if (frequency <= 0 || channels <= 0) return nullptr;
    return createNew(env, QV_ByteStreamFileSource::createNew(env, stream_name, open, read, close, user_data),
                     frequency, channels, profile);
}

QV_ADTSAudioFileSource *QV_ADTSAudioFileSource::createNew(MediaServerEnv *, QV_ByteStreamFileSource *input,
                                                          int frequency, int channels, int profile)
{
    if (!input) return nullptr;
    if (frequency <= 0 || channels <= 0) { // no frequency would divide by zero
        delete input;
        return nullptr;
    }
    return new QV_ADTSAudioFileSource(input, frequency, channels, profile);
}

QV_ADTSAudioFileSource::QV_ADTSAudioFileSource(QV_ByteStreamFileSource *input, int frequency, int channels,
                                               int profile)
    : QV_FramedFilter(input), frequency_(frequency), channels_(channels),
      us_per_frame_(unsigned(1024000000u / unsigned(frequency)))
{
    QV_AACConfigString(profile, frequency, channels, config_);
}

void QV_ADTSAudioFileSource::afterGettingFrame(const uint8_t *data, uint32_t size, struct timeval pts)
{
    qv_adts_header h;
    // The header is stripped only when it parses, its frame length equals the whole read, and
    // bytes remain after it; anything else is delivered as raw AAC.
    if (QV_ADTSReadHeader(data, size, &h) == 0 && h.frame_length == size && size > QV_ADTSHeaderSize(&h)) {
        uint32_t header = QV_ADTSHeaderSize(&h);
        data += header;
        size -= header;
    }
    deliver(data, size, pts, us_per_frame_);
}
