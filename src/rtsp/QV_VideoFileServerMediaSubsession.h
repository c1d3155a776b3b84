// On-demand H.264 and H.265 subsessions fed by the callbacks of QV_ByteStreamFileSource: each stream
// source is a framer over a callback source, each sink the codec's payloader.
#pragma once

#include "rtsp/QV_OnDemandServerMediaSubsession.h"
#include "rtsp/QV_VideoStreamFramer.h"

#include <cstdint>

class QV_VideoFileServerMediaSubsession : public QV_OnDemandServerMediaSubsession
{
  public:
    // A framer over a new callback source (the open callback runs here), or null when the source
    // cannot be made.
    QV_VideoStreamFramer *createNewStreamSource() override;
    double frameRate() const { return frame_rate_; }

    // Abstract: made through the createNew of an H.264 or H.265 subsession.
    QV_VideoFileServerMediaSubsession(MediaServerEnv *env, const char *stream_name, QV_OpenFunc open,
                                      QV_ReadFunc read, double frame_rate, QV_CloseFunc close,
                                      void *extra_data, int extra_data_size, bool copy_extra_data,
                                      bool reuse_first_source);

  private:
    virtual QV_VideoStreamFramer *createFramer(QV_ByteStreamFileSource *source) = 0;
    virtual unsigned bitrateKbps() const = 0;

    double frame_rate_;
};

// The creator and the framer of one codec's subsession.
template <class Self, class Framer> class QV_VideoSubsessionOf : public QV_VideoFileServerMediaSubsession
{
  public:
    // Null when open, read or close is missing.
    static Self *createNew(MediaServerEnv *env, const char *stream_name, QV_OpenFunc open, QV_ReadFunc read,
                           double frame_rate, QV_CloseFunc close, void *extra_data, int extra_data_size,
                           bool copy_extra_data, bool reuse_first_source)
    {
        if (!open || !read || !close) return nullptr;
        return new Self(env, stream_name, open, read, frame_rate, close, extra_data, extra_data_size,
                        copy_extra_data, reuse_first_source);
    }
    QV_VideoSubsessionOf(MediaServerEnv *env, const char *stream_name, QV_OpenFunc open, QV_ReadFunc read,
                         double frame_rate, QV_CloseFunc close, void *extra_data, int extra_data_size,
                         bool copy_extra_data, bool reuse_first_source)
        : QV_VideoFileServerMediaSubsession(env, stream_name, open, read, frame_rate, close, extra_data,
                                            extra_data_size, copy_extra_data, reuse_first_source)
    {
    }

  private:
    QV_VideoStreamFramer *createFramer(QV_ByteStreamFileSource *source) override
    {
        return Framer::createNew(nullptr, source, false, frameRate());
    }
};

class QV_H264VideoFileServerMediaSubsession
    : public QV_VideoSubsessionOf<QV_H264VideoFileServerMediaSubsession, QV_H264VideoStreamFramer>
{
  public:
    using QV_VideoSubsessionOf::QV_VideoSubsessionOf;
    std::string sourceCaps(unsigned) const override
    {
        return "video/x-h264,stream-format=byte-stream,alignment=au";
    }

    const char *payloaderName() const override { return "rtph264pay"; }

  private:
    unsigned bitrateKbps() const override { return 4000; }
};

class QV_H265VideoFileServerMediaSubsession
    : public QV_VideoSubsessionOf<QV_H265VideoFileServerMediaSubsession, QV_H265VideoStreamFramer>
{
  public:
    using QV_VideoSubsessionOf::QV_VideoSubsessionOf;
    std::string sourceCaps(unsigned) const override
    {
        return "video/x-h265,stream-format=byte-stream,alignment=au";
    }

    const char *payloaderName() const override { return "rtph265pay"; }

  private:
    unsigned bitrateKbps() const override { return 500; }
};
