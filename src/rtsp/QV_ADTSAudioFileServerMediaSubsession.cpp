/*
 * Builds the on-demand AAC subsession. createNew checks the callbacks, frequency and channels
 * before constructing, and the constructor passes the callbacks and extra data to
 * QV_OnDemandServerMediaSubsession while keeping frequency, channels and profile. Those three
 * values then drive both the source made for each stream and the caps text given to the payloader.
 */
#include "rtsp/QV_ADTSAudioFileServerMediaSubsession.h"

#include <cstdio>

QV_ADTSAudioFileServerMediaSubsession *
QV_ADTSAudioFileServerMediaSubsession::createNew(MediaServerEnv *env, const char *stream_name, int frequency,
                                                 int channels, QV_OpenFunc open, QV_ReadFunc read,
                                                 QV_CloseFunc close, void *extra_data, int extra_data_size,
                                                 bool copy_extra_data, int profile, bool reuse_first_source)
{
    if (!open || !read || !close || frequency <= 0 || channels <= 0) return nullptr;
    return new QV_ADTSAudioFileServerMediaSubsession(env, stream_name, frequency, channels, open, read, close,
                                                     extra_data, extra_data_size, copy_extra_data, profile,
                                                     reuse_first_source);
}

QV_ADTSAudioFileServerMediaSubsession::QV_ADTSAudioFileServerMediaSubsession(
    MediaServerEnv *env, const char *stream_name, int frequency, int channels, QV_OpenFunc open,
    QV_ReadFunc read, QV_CloseFunc close, void *extra_data, int extra_data_size, bool copy_extra_data,
    int profile, bool reuse_first_source)
    : QV_OnDemandServerMediaSubsession(env, stream_name, open, read, close, extra_data, extra_data_size,
                                       copy_extra_data, reuse_first_source),
      frequency_(frequency), channels_(channels), profile_(profile)
{
}

QV_ADTSAudioFileSource *QV_ADTSAudioFileServerMediaSubsession::createNewStreamSource()
{
    // The 96 kbps estimate is recorded each time a source is made; the source wraps the input that
    // createInputSource returns, and a null input gives a null source.
    est_bitrate_ = ESTIMATED_KBPS;
    return QV_ADTSAudioFileSource::createNew(envir(), createInputSource(), frequency_, channels_, profile_);
}

std::string QV_ADTSAudioFileServerMediaSubsession::sourceCaps(unsigned) const
{
    char config[5], caps[192];
    // The index argument is ignored, so every index gets the same caps; for example, profile 1 at
    // 48000 Hz with 2 channels gives codec_data 1190.
    QV_AACConfigString(profile_, frequency_, channels_, config);
    snprintf(caps, sizeof(caps),
             "audio/mpeg,mpegversion=4,stream-format=raw,codec_data=(buffer)%s,rate=%d,channels=%d", config,
             frequency_, channels_);
    return caps;
}
