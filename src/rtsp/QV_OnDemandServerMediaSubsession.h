// The common part of every on-demand subsession: one stream of a session, fed by the open/read/close
// callbacks of QV_ByteStreamFileSource.
//
// Each time the media server builds the session's media it asks the subsession for a new stream source
// and a new RTP sink: a payloader named "pay<index>" behind an appsrc carrying sourceCaps(), or, for a
// subsession without payloader (payloaderName() null), the appsrc itself, named "pay<index>", carrying the
// RTP packets the source makes. With reuse-first-source set, the session's media is shared: one source,
// and so one open call, serves every client. Server ports come from 6970 up, RTCP on its own port next to
// RTP. The SDP of each stream gets "b=AS:<estimated kbps>" and the subsession's auxiliary lines.
#pragma once

#include "rtsp/QV_FramedSource.h"

#include <atomic>
#include <cstdint>
#include <string>

typedef struct _GstElement GstElement;

class QV_OnDemandServerMediaSubsession
{
  public:
    enum { INITIAL_PORT = 6970, DYNAMIC_PAYLOAD_TYPE = 96 };
    // Frees the copied extra data.
    virtual ~QV_OnDemandServerMediaSubsession();

    // A new stream source (the open callback runs here), or null when it cannot be made.
    virtual QV_FramedSource *createNewStreamSource() = 0;
    // The payloader "pay<index>" with payloadType(index); null when there is none to make.
    GstElement *createNewRTPSink(unsigned index);
    // Caps of what the source of the stream at index delivers.
    virtual std::string sourceCaps(unsigned index) const = 0;
    // For a subsession without payloader: wraps the source in the sink that makes its RTP packets.
    virtual QV_FramedSource *createOwnRTPSink(QV_FramedSource *source, unsigned index) { return source; }
    // The payloader's element name, or null when the source delivers RTP packets itself.
    virtual const char *payloaderName() const = 0;
    // The RTP payload type of the stream at index: the dynamic 96 + index unless a static one applies.
    virtual unsigned payloadType(unsigned index) const { return DYNAMIC_PAYLOAD_TYPE + index; }
    // Extra SDP lines ("x=...\r\n" each) for the stream whose sink has payload_type and whose source is
    // source (a source of this subsession, prepared); null for none.
    virtual const char *getAuxSDPLine(unsigned payload_type, QV_FramedSource *source) { return nullptr; }
    // The bit rate the last createNewStreamSource estimated, in kbps.
    unsigned estimatedBitrate() const { return est_bitrate_; }

    bool reuseFirstSource() const { return reuse_first_source_; }
    unsigned short initialPortNum() const { return INITIAL_PORT; }
    bool multiplexRTCPWithRTP() const { return false; }
    const char *streamName() const { return stream_name_; }
    const void *extraData() const { return extra_data_; }

  protected:
    // The extra data is copied into a zeroed block of its size when copy_extra_data is set and it has one.
    QV_OnDemandServerMediaSubsession(MediaServerEnv *env, const char *stream_name, QV_OpenFunc open,
                                     QV_ReadFunc read, QV_CloseFunc close, void *extra_data,
                                     int extra_data_size, bool copy_extra_data, bool reuse_first_source);
    // A callback source over the stored name, callbacks and extra data, or null.
    QV_ByteStreamFileSource *createInputSource();
    MediaServerEnv *envir() const { return env_; }

    // Written as a client thread builds its media, read as another sets up its SDP.
    std::atomic<unsigned> est_bitrate_{0};

  private:
    MediaServerEnv *env_;
    char stream_name_[1024];
    QV_OpenFunc open_;
    QV_ReadFunc read_;
    QV_CloseFunc close_;
    void *extra_data_;
    int extra_data_size_;
    bool copy_extra_data_;
    bool reuse_first_source_;
};
