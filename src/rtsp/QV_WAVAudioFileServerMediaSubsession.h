// On-demand PCM audio subsession: a QV_WAVAudioFileSource over the callbacks, sent as
//   format 1 (PCM): 16 bits L16 (rtpL16pay, payload type 10 for 44100 Hz stereo, 11 for 44100 Hz mono),
//                   24 bits L24 (rtpL24pay), 8 bits L8 (rtpL8pay), 20 bits L20 and 4 bits L8 (simple sink);
//   format 7 PCMU (rtppcmupay, 0 at 8000 Hz mono), format 6 PCMA (rtppcmapay, 8 at 8000 Hz mono),
//   format 17 DVI4 (simple sink; mono 5, 6, 16, 17 at 8000, 16000, 11025, 22050 Hz);
// other payload types dynamic; other formats have no sink. The media is live: its duration stays 0.
#pragma once

#include "rtsp/QV_OnDemandServerMediaSubsession.h"
#include "rtsp/QV_WAVAudioFileSource.h"

class QV_WAVAudioFileServerMediaSubsession : public QV_OnDemandServerMediaSubsession
{
  public:
    // Null for bits per sample other than 4, 8, 16, 20 and 24 ("The input file contains <bits>
    // bit-per-sample audio, which we don't handle"), without frequency or channels, or without the three
    // callbacks.
    static QV_WAVAudioFileServerMediaSubsession *
    createNew(MediaServerEnv *env, const char *stream_name, int audio_format, int frequency, int channels,
              int bits_per_sample, QV_OpenFunc open, QV_ReadFunc read, QV_CloseFunc close, void *extra_data,
              int extra_data_size, bool copy_extra_data, bool reuse_first_source);

    // The source (behind the endian swap for 16-, 20- and 24-bit PCM); null for a format without sink.
    QV_FramedSource *createNewStreamSource() override;
    std::string sourceCaps(unsigned index) const override;
    const char *payloaderName() const override;
    unsigned payloadType(unsigned index) const override;
    QV_FramedSource *createOwnRTPSink(QV_FramedSource *source, unsigned index) override;
    // The encoding name of the RTP stream, or null for a format without sink.
    const char *encodingName() const;

    // 1 while the duration is 0 or less (always: the media is live), else scale rounded, at least 1.
    float testScaleFactor(float scale) const;
    float duration() const { return duration_; }

  private:
    QV_WAVAudioFileServerMediaSubsession(MediaServerEnv *env, const char *stream_name, int audio_format,
                                         int frequency, int channels, int bits, QV_OpenFunc open,
                                         QV_ReadFunc read, QV_CloseFunc close, void *extra_data,
                                         int extra_data_size, bool copy_extra_data, bool reuse_first_source);

    int format_;
    int frequency_;
    int channels_;
    int bits_;
    float duration_ = 0;
};
