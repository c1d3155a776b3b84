/*
 * Holds what every on-demand subsession shares. The constructor stores the callbacks and, when
 * asked, its own copy of the extra data. createInputSource hands these to a new callback source on
 * each call, and createNewRTPSink makes the named payloader.
 */
#include "rtsp/QV_OnDemandServerMediaSubsession.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gst/gst.h>

QV_OnDemandServerMediaSubsession::QV_OnDemandServerMediaSubsession(
    MediaServerEnv *env, const char *stream_name, QV_OpenFunc open, QV_ReadFunc read, QV_CloseFunc close,
    void *extra_data, int extra_data_size, bool copy_extra_data, bool reuse_first_source)
    : env_(env), open_(open), read_(read), close_(close), extra_data_(extra_data),
      extra_data_size_(extra_data_size), copy_extra_data_(false), reuse_first_source_(reuse_first_source)
{
    // A null name becomes empty, and longer names are cut to 1023 characters.
    snprintf(stream_name_, sizeof(stream_name_), "%s", stream_name ? stream_name : "");
    if (copy_extra_data && extra_data && extra_data_size > 0) {
        extra_data_ = calloc(1, size_t(extra_data_size));
        if (extra_data_) {
            memcpy(extra_data_, extra_data, size_t(extra_data_size));
            // Set only once the copy exists, so the destructor frees only a block it allocated.
            copy_extra_data_ = true;
        }
    }
}

QV_OnDemandServerMediaSubsession::~QV_OnDemandServerMediaSubsession()
{
    if (copy_extra_data_) free(extra_data_);
}

QV_ByteStreamFileSource *QV_OnDemandServerMediaSubsession::createInputSource()
{
    return QV_ByteStreamFileSource::createNew(env_, stream_name_, open_, read_, close_, extra_data_);
}

GstElement *QV_OnDemandServerMediaSubsession::createNewRTPSink(unsigned index)
{
    if (!payloaderName()) return nullptr;
    char name[32];
    snprintf(name, sizeof(name), "pay%u", index);
    GstElement *pay = gst_element_factory_make(payloaderName(), name);
    // The payload type comes from the virtual payloadType, so index 1 gets 97 unless a subclass
    // overrides it.
    if (pay) g_object_set(pay, "pt", guint(payloadType(index)), nullptr);
    return pay;
}
