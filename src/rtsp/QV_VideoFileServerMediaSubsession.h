// On-demand H.264 and H.265 subsessions fed by the callbacks of QV_ByteStreamFileSource.
//
// A subsession describes one stream of a session: each time the media server builds the session's
// media it asks for a new stream source (a framer over a callback source) and a new RTP sink (the
// payloader "pay<index>", dynamic payload type 96 + index). With reuse-first-source set, the session's
// media is shared: one source, and so one open call, serves every client. Server ports come from 6970
// up, RTCP on its own port next to RTP.
#pragma once

#include "rtsp/QV_VideoStreamFramer.h"

#include <cstdint>

typedef struct _GstElement GstElement;

class QV_VideoFileServerMediaSubsession
{
  public:
    enum { INITIAL_PORT = 6970 };
    // Frees the copied extra data.
    virtual ~QV_VideoFileServerMediaSubsession();

    // A framer over a new callback source (the open callback runs here), or null when the source
    // cannot be made.
    QV_VideoStreamFramer *createNewStreamSource();
    // The payloader, named "pay<index>"; null when the element is missing.
    GstElement *createNewRTPSink(unsigned index);
    // Caps of the access units the framer delivers.
    virtual const char *sourceCaps() const = 0;

    bool reuseFirstSource() const { return reuse_first_source_; }
    unsigned short initialPortNum() const { return INITIAL_PORT; }
    bool multiplexRTCPWithRTP() const { return false; }
    const char *streamName() const { return stream_name_; }
    double frameRate() const { return frame_rate_; }
    const void *extraData() const { return extra_data_; }

    // Abstract: made through the createNew of an H.264 or H.265 subsession.
    QV_VideoFileServerMediaSubsession(MediaServerEnv *env, const char *stream_name, QV_OpenFunc open,
                                      QV_ReadFunc read, double frame_rate, QV_CloseFunc close,
                                      void *extra_data, int extra_data_size, bool copy_extra_data,
                                      bool reuse_first_source);

  private:
    virtual QV_VideoStreamFramer *createFramer(QV_ByteStreamFileSource *source) = 0;
    virtual const char *payloaderName() const = 0;

    MediaServerEnv *env_;
    char stream_name_[1024];
    QV_OpenFunc open_;
    QV_ReadFunc read_;
    QV_CloseFunc close_;
    void *extra_data_;
    int extra_data_size_;
    bool copy_extra_data_;
    double frame_rate_;
    bool reuse_first_source_;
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
    const char *sourceCaps() const override { return "video/x-h264,stream-format=byte-stream,alignment=au"; }

  private:
    const char *payloaderName() const override { return "rtph264pay"; }
};

class QV_H265VideoFileServerMediaSubsession
    : public QV_VideoSubsessionOf<QV_H265VideoFileServerMediaSubsession, QV_H265VideoStreamFramer>
{
  public:
    using QV_VideoSubsessionOf::QV_VideoSubsessionOf;
    const char *sourceCaps() const override { return "video/x-h265,stream-format=byte-stream,alignment=au"; }

  private:
    const char *payloaderName() const override { return "rtph265pay"; }
};
