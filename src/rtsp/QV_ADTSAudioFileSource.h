// AAC audio from application callbacks, one frame a read (an ADTS frame, whose header is stripped, or a
// raw one), each lasting 1024 samples. The configuration is the two-byte audio specific configuration of
// the profile, frequency and channels, as hex text.
#pragma once

#include "rtsp/QV_FramedSource.h"

#include <cstdint>

// The sampling-frequency index of the AAC configuration for a frequency.
int QV_AACFrequencyIndex(int frequency);
// "%02X%02x" of ((profile + 1) << 3 | index >> 1) and (index << 7 | channels << 3) into out (5 bytes).
void QV_AACConfigString(int profile, int frequency, int channels, char out[5]);

class QV_ADTSAudioFileSource : public QV_FramedFilter
{
  public:
    // Null without frequency or channels, or when the callbacks give no stream.
    static QV_ADTSAudioFileSource *createNew(MediaServerEnv *env, const char *stream_name, int frequency,
                                             int channels, QV_OpenFunc open, QV_ReadFunc read,
                                             QV_CloseFunc close, void *user_data, int profile);
    // The same over an input source made already (deleted when refused); null without input.
    static QV_ADTSAudioFileSource *createNew(MediaServerEnv *env, QV_ByteStreamFileSource *input,
                                             int frequency, int channels, int profile);
    ~QV_ADTSAudioFileSource() override { stop(); }

    int samplingFrequency() const { return frequency_; }
    int numChannels() const { return channels_; }
    const char *configStr() const { return config_; }
    unsigned microsecondsPerFrame() const { return us_per_frame_; }

  private:
    QV_ADTSAudioFileSource(QV_ByteStreamFileSource *input, int frequency, int channels, int profile);
    void afterGettingFrame(const uint8_t *data, uint32_t size, struct timeval pts) override;

    int frequency_;
    int channels_;
    unsigned us_per_frame_;
    char config_[5];
};
