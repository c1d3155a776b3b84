// PCM audio from application callbacks (a WAV file's data, typically), and the two filters behind it: the
// endian swap of 16- and 24-bit PCM (WAV is little-endian, RTP's linear PCM big-endian), and a simple RTP
// sink for the encodings GStreamer has no payloader for (L20, DVI4, 4-bit L8): one frame a packet, the
// timestamp counting samples.
//
// Reads are of the preferred frame size (frequency x bits x channels / 16 bytes) cut to what one RTP packet
// carries, in whole samples; each frame lasts microseconds per sample x bytes x 8 / (bits x channels). A
// 20-bit sample travels in 3 bytes up to the swap (as 24-bit), so its duration counts 24 bits.
#pragma once

#include "rtsp/QV_FramedSource.h"

#include <cstdint>
#include <vector>

class QV_WAVAudioFileSource : public QV_FramedFilter
{
  public:
    enum { SINK_MAX_FRAME = 1388 }; // RTP payload of one packet
    // Null without a frequency, channels or bits per sample, or when the callbacks give no stream.
    static QV_WAVAudioFileSource *createNew(MediaServerEnv *env, const char *stream_name, int audio_format,
                                            int frequency, int channels, int bits_per_sample,
                                            QV_OpenFunc open, QV_ReadFunc read, QV_CloseFunc close,
                                            void *user_data);
    // The same over an input source made already (deleted when refused); null without input.
    static QV_WAVAudioFileSource *createNew(MediaServerEnv *env, QV_ByteStreamFileSource *input,
                                            int audio_format, int frequency, int channels,
                                            int bits_per_sample);
    ~QV_WAVAudioFileSource() override { stop(); }

    unsigned maxFrameSize() const { return preferred_frame_size_; }
    bool setInputPort(int) { return true; }
    double getAverageLevel() const { return 0.0; }
    int audioFormat() const { return format_; }
    int samplingFrequency() const { return frequency_; }
    int numChannels() const { return channels_; }
    int bitsPerSample() const { return bits_; }
    // Microseconds a frame of bytes lasts.
    uint64_t frameDuration(uint32_t bytes) const;

  private:
    QV_WAVAudioFileSource(QV_ByteStreamFileSource *input, int format, int frequency, int channels, int bits);
    void afterGettingFrame(const uint8_t *data, uint32_t size, struct timeval pts) override;

    int format_;
    int frequency_;
    int channels_;
    int bits_;
    double us_per_sample_;
    unsigned preferred_frame_size_;
};

// Big-endian linear PCM from little-endian: bits 16 swaps 2-byte samples, 24 swaps 3-byte ones, 20 swaps
// 3-byte samples and packs their upper 20 bits, two samples in 5 bytes, as L20 has them on the wire.
class QV_EndianSwapFilter : public QV_WrappedSource
{
  public:
    QV_EndianSwapFilter(QV_FramedSource *inner, int bits) : QV_WrappedSource(inner), bits_(bits) {}
    ~QV_EndianSwapFilter() override { stop(); }

  private:
    void onFrame(const uint8_t *data, uint32_t size, uint64_t pts_ns, uint64_t duration_ns) override;

    int bits_;
    std::vector<uint8_t> out_;
};

// RTP packets of one frame each: version 2, the payload type, a sequence number, the timestamp in samples
// of the clock rate (the first packet's is random, as is the SSRC), the marker on the first packet.
class QV_SimpleRTPSink : public QV_WrappedSource
{
  public:
    enum { RTP_HEADER_LEN = 12 };
    // bits_per_frame: bits of one sample of every channel on the wire.
    QV_SimpleRTPSink(QV_FramedSource *inner, unsigned payload_type, unsigned bits_per_frame);
    ~QV_SimpleRTPSink() override { stop(); }

  private:
    void onFrame(const uint8_t *data, uint32_t size, uint64_t pts_ns, uint64_t duration_ns) override;

    uint8_t payload_type_;
    unsigned bits_per_frame_;
    uint16_t seq_;
    uint32_t timestamp_;
    uint32_t ssrc_;
    bool first_ = true;
    std::vector<uint8_t> packet_;
};
