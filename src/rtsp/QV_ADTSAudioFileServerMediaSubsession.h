// On-demand AAC audio subsession: a QV_ADTSAudioFileSource over the callbacks, sent by rtpmp4gpay as
// "AAC-hbr" whose SDP "config=" is the source's configuration text.
#pragma once

#include "rtsp/QV_ADTSAudioFileSource.h"
#include "rtsp/QV_OnDemandServerMediaSubsession.h"

class QV_ADTSAudioFileServerMediaSubsession : public QV_OnDemandServerMediaSubsession
{
  public:
    enum { ESTIMATED_KBPS = 96 };
    // Null without the three callbacks, frequency or channels.
    static QV_ADTSAudioFileServerMediaSubsession *
    createNew(MediaServerEnv *env, const char *stream_name, int frequency, int channels, QV_OpenFunc open,
              QV_ReadFunc read, QV_CloseFunc close, void *extra_data, int extra_data_size,
              bool copy_extra_data, int profile, bool reuse_first_source);

    QV_ADTSAudioFileSource *createNewStreamSource() override;
    std::string sourceCaps(unsigned index) const override;
    const char *payloaderName() const override { return "rtpmp4gpay"; }

  private:
    QV_ADTSAudioFileServerMediaSubsession(MediaServerEnv *env, const char *stream_name, int frequency,
                                          int channels, QV_OpenFunc open, QV_ReadFunc read,
                                          QV_CloseFunc close, void *extra_data, int extra_data_size,
                                          bool copy_extra_data, int profile, bool reuse_first_source);

    int frequency_;
    int channels_;
    int profile_;
};
