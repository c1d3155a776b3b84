// On-demand JPEG video subsession: a QV_JPEGVideoStreamSource over a callback source, sent by rtpjpegpay.
// Its SDP tells the bandwidth, the frame rate and the picture size of the first picture sent.
#pragma once

#include "rtsp/QV_JPEGVideoStreamFramer.h"
#include "rtsp/QV_OnDemandServerMediaSubsession.h"

#include <string>

class QV_JPEGVideoFileServerMediaSubsession : public QV_OnDemandServerMediaSubsession
{
  public:
    enum { SDP_BANDWIDTH_KBPS = 4096, SDP_FRAME_RATE = 30, ESTIMATED_KBPS = 500 };
    // Null when open, read or close is missing.
    static QV_JPEGVideoFileServerMediaSubsession *createNew(MediaServerEnv *env, const char *stream_name,
                                                            QV_OpenFunc open, QV_ReadFunc read,
                                                            double frame_rate, QV_CloseFunc close,
                                                            void *extra_data, int extra_data_size,
                                                            bool copy_extra_data, bool reuse_first_source);

    QV_JPEGVideoStreamSource *createNewStreamSource() override;
    // The payloader wants a size in its caps; it takes the real one from each picture's SOF.
    std::string sourceCaps(unsigned) const override { return "image/jpeg,width=8,height=8"; }
    const char *payloaderName() const override { return "rtpjpegpay"; }
    // "b=AS:4096\r\na=framerate:30\r\na=framesize:<payload type> <width>-<height>\r\n", formed once.
    const char *getAuxSDPLine(unsigned payload_type, QV_FramedSource *source) override;
    double frameRate() const { return frame_rate_; }

  private:
    using QV_OnDemandServerMediaSubsession::QV_OnDemandServerMediaSubsession;

    double frame_rate_ = 0;
    std::string aux_sdp_line_;
};
