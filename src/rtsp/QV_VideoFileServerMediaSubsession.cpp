/*
 * Constructs the shared H.264/H.265 subsession and builds each client's framer: the codec's
 * bitrate is recorded, then a new callback source is wrapped by the codec's createFramer.
 */
#include "rtsp/QV_VideoFileServerMediaSubsession.h"

QV_VideoFileServerMediaSubsession::QV_VideoFileServerMediaSubsession(
    MediaServerEnv *env, const char *stream_name, QV_OpenFunc open, QV_ReadFunc read, double frame_rate,
    QV_CloseFunc close, void *extra_data, int extra_data_size, bool copy_extra_data, bool reuse_first_source)
    : QV_OnDemandServerMediaSubsession(env, stream_name, open, read, close, extra_data, extra_data_size,
                                       copy_extra_data, reuse_first_source),
      frame_rate_(frame_rate)
{
}

QV_VideoStreamFramer *QV_VideoFileServerMediaSubsession::createNewStreamSource()
{
    // Set first, so the estimate holds even when no source can be made.
    est_bitrate_ = bitrateKbps();
    QV_ByteStreamFileSource *source = createInputSource();
    return source ? createFramer(source) : nullptr;
}
