/*
 * Describes one WAV-style audio stream to the RTP server and builds its source chain. The server
 * asks encodingName, payloaderName, payloadType and sourceCaps to choose between a library
 * payloader and the own RTP sink. createNewStreamSource wraps the callbacks' byte stream in a
 * QV_WAVAudioFileSource, adds the endian swap for PCM of 16 bits or more, and records the
 * estimated bit rate; a null payloaderName routes its frames through createOwnRTPSink.
 */
#include "rtsp/QV_WAVAudioFileServerMediaSubsession.h"

#include "rtsp/qv_wav.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

QV_WAVAudioFileServerMediaSubsession *QV_WAVAudioFileServerMediaSubsession::createNew(
    MediaServerEnv *env, const char *stream_name, int audio_format, int frequency, int channels,
    int bits_per_sample, QV_OpenFunc open, QV_ReadFunc read, QV_CloseFunc close, void *extra_data,
    int extra_data_size, bool copy_extra_data, bool reuse_first_source)
{
    int b = bits_per_sample;
    // The depth is checked before the other arguments, so a bad depth prints its message even when
    // callbacks are missing too.
    if (b != 4 && b != 8 && b != 16 && b != 20 && b != 24) {
        printf("The input file contains %d bit-per-sample audio, which we don't handle\n", b);
        return nullptr;
    }
    if (frequency <= 0 || channels <= 0 || !open || !read || !close) return nullptr;
    return new QV_WAVAudioFileServerMediaSubsession(env, stream_name, audio_format, frequency, channels, b,
                                                    open, read, close, extra_data, extra_data_size,
                                                    copy_extra_data, reuse_first_source);
}

QV_WAVAudioFileServerMediaSubsession::QV_WAVAudioFileServerMediaSubsession(
    MediaServerEnv *env, const char *stream_name, int audio_format, int frequency, int channels, int bits,
    QV_OpenFunc open, QV_ReadFunc read, QV_CloseFunc close, void *extra_data, int extra_data_size,
    bool copy_extra_data, bool reuse_first_source)
    : QV_OnDemandServerMediaSubsession(env, stream_name, open, read, close, extra_data, extra_data_size,
                                       copy_extra_data, reuse_first_source),
      format_(audio_format), frequency_(frequency), channels_(channels), bits_(bits)
{
}

const char *QV_WAVAudioFileServerMediaSubsession::encodingName() const
{
    switch (format_) {
    case QV_WAV_PCM:
        // PCM depths other than 16, 20 and 24, that is 8 and 4, both map to L8.
        return bits_ == 16 ? "L16" : bits_ == 20 ? "L20" : bits_ == 24 ? "L24" : "L8";
    case QV_WAV_MULAW:
        return "PCMU";
    case QV_WAV_ALAW:
        return "PCMA";
    case QV_WAV_IMA_ADPCM:
        return "DVI4";
    default:
        return nullptr;
    }
}

const char *QV_WAVAudioFileServerMediaSubsession::payloaderName() const
{
    switch (format_) {
    case QV_WAV_PCM:
        // L20 and 4-bit PCM, like DVI4, get no payloader name, and a null here sends the stream
        // through createOwnRTPSink.
        return bits_ == 16 ? "rtpL16pay" : bits_ == 24 ? "rtpL24pay" : bits_ == 8 ? "rtpL8pay" : nullptr;
    case QV_WAV_MULAW:
        return "rtppcmupay";
    case QV_WAV_ALAW:
        return "rtppcmapay";
    default:
        return nullptr;
    }
}

unsigned QV_WAVAudioFileServerMediaSubsession::payloadType(unsigned index) const
{
    bool mono = channels_ == 1;
    // Only these combinations get a fixed number; 16-bit stereo at 48000 Hz, for example, falls
    // through to the base class.
    if (format_ == QV_WAV_PCM && bits_ == 16 && frequency_ == 44100) return mono ? 11 : 10;
    if (format_ == QV_WAV_MULAW && frequency_ == 8000 && mono) return 0;
    if (format_ == QV_WAV_ALAW && frequency_ == 8000 && mono) return 8;
    if (format_ == QV_WAV_IMA_ADPCM && mono) {
        switch (frequency_) {
        case 8000:
            return 5;
        case 16000:
            return 6;
        case 11025:
            return 16;
        case 22050:
            return 17;
        }
    }
    return QV_OnDemandServerMediaSubsession::payloadType(index);
}

std::string QV_WAVAudioFileServerMediaSubsession::sourceCaps(unsigned index) const
{
    char caps[256];
    // raw only matters for PCM with a payloader (8, 16 or 24 bits); the big-endian names match the
    // stream after the endian swap.
    const char *raw = bits_ == 16 ? "S16BE" : bits_ == 24 ? "S24BE" : "U8";
    // Without a payloader the appsrc receives finished RTP packets, so the caps describe RTP with
    // this stream's clock rate, payload type and channel count.
    if (!payloaderName())
        snprintf(caps, sizeof(caps),
                 "application/x-rtp,media=audio,clock-rate=%d,encoding-name=%s,payload=%u,encoding-params=%d",
                 frequency_, encodingName() ? encodingName() : "", payloadType(index), channels_);
    else if (format_ == QV_WAV_PCM)
        snprintf(caps, sizeof(caps), "audio/x-raw,format=%s,layout=interleaved,rate=%d,channels=%d", raw,
                 frequency_, channels_);
    else
        snprintf(caps, sizeof(caps), "audio/x-%s,rate=%d,channels=%d",
                 format_ == QV_WAV_MULAW ? "mulaw" : "alaw", frequency_, channels_);
    return caps;
}

QV_FramedSource *QV_WAVAudioFileServerMediaSubsession::createNewStreamSource()
{
    // Kilobits per second, rounded: 44100 Hz x 16 bits x 2 channels is 1411200, plus 500, divided
    // by 1000 gives 1411. It is set even when the format then has no sink.
    est_bitrate_ = unsigned((int64_t(frequency_) * bits_ * channels_ + 500) / 1000);
    if (!encodingName()) {
        printf("%s: WAV audio format %d has no RTP sink\n", streamName(), format_);
        return nullptr;
    }
    QV_ByteStreamFileSource *input = createInputSource();
    QV_FramedSource *source =
        QV_WAVAudioFileSource::createNew(envir(), input, format_, frequency_, channels_, bits_);
    if (!source) return nullptr;
    // 20-bit PCM passes the swap too, which packs its 3-byte samples for the simple sink.
    if (format_ == QV_WAV_PCM && bits_ >= 16) source = new QV_EndianSwapFilter(source, bits_);
    return source;
}

QV_FramedSource *QV_WAVAudioFileServerMediaSubsession::createOwnRTPSink(QV_FramedSource *source,
                                                                        unsigned index)
{
    // The sink advances its timestamp by bytes x 8 / (bits x channels): a 1388-byte frame of 4-bit
    // mono DVI4 moves it 2776.
    return new QV_SimpleRTPSink(source, payloadType(index), unsigned(bits_ * channels_));
}

float QV_WAVAudioFileServerMediaSubsession::testScaleFactor(float scale) const
{
    if (duration_ <= 0) return 1;
    // With a duration, a scale of 2.6 gives 3, and 0.3 rounds to 0 and is raised to 1.
    return std::max(1.0f, std::round(scale));
}
