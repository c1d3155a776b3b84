/*
 * Builds the JPEG subsession and its per-client sources. createNew checks the callbacks and stores
 * the frame rate. createNewStreamSource records the 500 kbps estimate and wraps a fresh callback
 * source in a JPEG source. getAuxSDPLine forms the bandwidth, rate and size lines once a source
 * has parsed a picture, then returns that stored text on every later call.
 */
#include "rtsp/QV_JPEGVideoFileServerMediaSubsession.h"

#include <cstdio>

QV_JPEGVideoFileServerMediaSubsession *QV_JPEGVideoFileServerMediaSubsession::createNew(
    MediaServerEnv *env, const char *stream_name, QV_OpenFunc open, QV_ReadFunc read, double frame_rate,
    QV_CloseFunc close, void *extra_data, int extra_data_size, bool copy_extra_data, bool reuse_first_source)
{
    if (!open || !read || !close) return nullptr;
    QV_JPEGVideoFileServerMediaSubsession *s =
        new QV_JPEGVideoFileServerMediaSubsession(env, stream_name, open, read, close, extra_data,
                                                  extra_data_size, copy_extra_data, reuse_first_source);
    // Set after construction, since the inherited base constructor takes no frame rate.
    s->frame_rate_ = frame_rate;
    return s;
}

QV_JPEGVideoStreamSource *QV_JPEGVideoFileServerMediaSubsession::createNewStreamSource()
{
    // Recorded before the input is made, so the estimate is set even when createInputSource
    // returns null.
    est_bitrate_ = ESTIMATED_KBPS;
    QV_ByteStreamFileSource *input = createInputSource();
    return input ? QV_JPEGVideoStreamSource::createNew(envir(), input) : nullptr;
}

const char *QV_JPEGVideoFileServerMediaSubsession::getAuxSDPLine(unsigned payload_type,
                                                                 QV_FramedSource *source)
{
    // Once formed, the line keeps the first parsed picture's size even if later pictures differ.
    if (!aux_sdp_line_.empty()) return aux_sdp_line_.c_str();
    QV_JPEGVideoStreamSource *jpeg = dynamic_cast<QV_JPEGVideoStreamSource *>(source);
    if (!jpeg || jpeg->widthPixels() == 0) return nullptr; // no picture went out yet
    char line[128];
    snprintf(line, sizeof(line), "b=AS:%d\r\na=framerate:%d\r\na=framesize:%u %u-%u\r\n", SDP_BANDWIDTH_KBPS,
             SDP_FRAME_RATE, payload_type, jpeg->widthPixels(), jpeg->heightPixels());
    aux_sdp_line_ = line;
    return aux_sdp_line_.c_str();
}
