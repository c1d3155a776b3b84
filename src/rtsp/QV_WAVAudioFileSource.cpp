/*
 * Turns callback-read audio bytes into timed frames, and supplies two stages that may follow them.
 * QV_WAVAudioFileSource sizes reads to whole samples within one packet and times each frame by its
 * byte count. QV_EndianSwapFilter reverses each sample's bytes and packs 20-bit ones.
 * QV_SimpleRTPSink prefixes each frame with an RTP header and advances its counters per frame.
 */
#include "rtsp/QV_WAVAudioFileSource.h"

#include <algorithm>
#include <cmath>
#include <random>

// Bits a sample takes in the frames read: a 20-bit sample sits in 3 bytes.
static int container_bits(int bits)
{
    return bits == 20 ? 24 : bits;
}

QV_WAVAudioFileSource *QV_WAVAudioFileSource::createNew(MediaServerEnv *env, const char *stream_name,
                                                        int audio_format, int frequency, int channels,
                                                        int bits_per_sample, QV_OpenFunc open,
                                                        QV_ReadFunc read, QV_CloseFunc close, void *user_data)
{
    if (frequency <= 0 || channels <= 0 || bits_per_sample <= 0) return nullptr;
    return createNew(env, QV_ByteStreamFileSource::createNew(env, stream_name, open, read, close, user_data),
                     audio_format, frequency, channels, bits_per_sample);
}

QV_WAVAudioFileSource *QV_WAVAudioFileSource::createNew(MediaServerEnv *, QV_ByteStreamFileSource *input,
                                                        int audio_format, int frequency, int channels,
                                                        int bits_per_sample)
{
    if (!input) return nullptr;
    // No frequency would divide by zero, no channels make empty reads for ever; the stream is closed again.
    if (frequency <= 0 || channels <= 0 || bits_per_sample <= 0) {
        delete input;
        return nullptr;
    }
    return new QV_WAVAudioFileSource(input, audio_format, frequency, channels, bits_per_sample);
}

QV_WAVAudioFileSource::QV_WAVAudioFileSource(QV_ByteStreamFileSource *input, int format, int frequency,
                                             int channels, int bits)
    : QV_FramedFilter(input), format_(format), frequency_(frequency), channels_(channels), bits_(bits),
      us_per_sample_(1000000.0 / frequency),
      preferred_frame_size_(unsigned(std::max<int64_t>(1, int64_t(frequency) * bits * channels / 16)))
{
    // For 44100 Hz, 16-bit stereo the preferred 88200 bytes are cut to 1388, a multiple of the
    // 4-byte sample; 24-bit stereo gives 1386. 4-bit mono rounds to 0 bytes a sample, raised to 1.
    unsigned sample_bytes = unsigned(std::max(1, container_bits(bits) * channels / 8));
    unsigned size = std::min<unsigned>(preferred_frame_size_, SINK_MAX_FRAME);
    input->setReadSize(std::max(sample_bytes, size / sample_bytes * sample_bytes));
}

uint64_t QV_WAVAudioFileSource::frameDuration(uint32_t bytes) const
{
    // For 44100 Hz, 16-bit stereo, 1388 bytes are 347 samples of 22.676 us, 7868 after rounding.
    return uint64_t(std::llround(us_per_sample_ * bytes * 8 / (container_bits(bits_) * channels_)));
}

void QV_WAVAudioFileSource::afterGettingFrame(const uint8_t *data, uint32_t size, struct timeval pts)
{
    deliver(data, size, pts, frameDuration(size));
}

void QV_EndianSwapFilter::onFrame(const uint8_t *data, uint32_t size, uint64_t pts_ns, uint64_t duration_ns)
{
    uint32_t width = bits_ == 16 ? 2 : 3;
    // A trailing partial sample is dropped.
    uint32_t samples = size / width;
    out_.resize(samples * width);
    for (uint32_t i = 0; i < samples; i++) {
        const uint8_t *in = data + i * width;
        uint8_t *o = out_.data() + i * width;
        if (width == 2) {
            o[0] = in[1];
            o[1] = in[0];
        } else {
            o[0] = in[2];
            o[1] = in[1];
            o[2] = in[0];
        }
    }
    if (bits_ == 20) { // upper 20 bits of each big-endian 24-bit sample, packed
        // Packing runs in place: after sample i at most 2.5 x (i + 1) bytes are written, behind
        // sample i + 1 at byte 3 x (i + 1), and each sample is read before its bytes are emitted.
        uint32_t n = 0;
        uint64_t acc = 0;
        int acc_bits = 0;
        for (uint32_t i = 0; i < samples; i++) {
            const uint8_t *s = out_.data() + i * 3;
            // The shift by 4 keeps the top 20 of 24 bits; older bits fall off acc's top, and only
            // its low acc_bits matter.
            acc = acc << 20 | ((uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2]) >> 4);
            for (acc_bits += 20; acc_bits >= 8; acc_bits -= 8)
                out_[n++] = uint8_t(acc >> (acc_bits - 8));
        }
        // An odd sample count leaves 4 bits, zero-padded into a last byte: one sample gives 3
        // bytes, two give 5.
        if (acc_bits > 0) out_[n++] = uint8_t(acc << (8 - acc_bits));
        out_.resize(n);
    }
    deliver(out_.data(), uint32_t(out_.size()), pts_ns, duration_ns);
}

// Masked to 7 bits because that byte's top bit is the marker; bits_per_frame of at least 1 keeps
// the timestamp step from dividing by zero.
QV_SimpleRTPSink::QV_SimpleRTPSink(QV_FramedSource *inner, unsigned payload_type, unsigned bits_per_frame)
    : QV_WrappedSource(inner), payload_type_(uint8_t(payload_type & 0x7F)),
      bits_per_frame_(std::max(1u, bits_per_frame))
{
    std::random_device rd;
    seq_ = uint16_t(rd());
    timestamp_ = rd();
    ssrc_ = rd();
}

void QV_SimpleRTPSink::onFrame(const uint8_t *data, uint32_t size, uint64_t pts_ns, uint64_t duration_ns)
{
    packet_.resize(RTP_HEADER_LEN + size);
    uint8_t *h = packet_.data();
    // 0x80 is version 2 with no padding, extension or CSRC entries; the multi-byte fields go out
    // big-endian.
    h[0] = 0x80;
    h[1] = uint8_t(payload_type_ | (first_ ? 0x80 : 0));
    h[2] = uint8_t(seq_ >> 8);
    h[3] = uint8_t(seq_);
    for (int i = 0; i < 4; i++) {
        h[4 + i] = uint8_t(timestamp_ >> (24 - 8 * i));
        h[8 + i] = uint8_t(ssrc_ >> (24 - 8 * i));
    }
    std::copy(data, data + size, h + RTP_HEADER_LEN);
    first_ = false;
    seq_++;
    // For 20-bit mono at 48000 Hz, 1386 read bytes are 462 samples, packed to 1155 bytes, and 1155
    // x 8 / 20 moves the timestamp by 462.
    timestamp_ += uint32_t(uint64_t(size) * 8 / bits_per_frame_);
    deliver(packet_.data(), uint32_t(packet_.size()), pts_ns, duration_ns);
}
