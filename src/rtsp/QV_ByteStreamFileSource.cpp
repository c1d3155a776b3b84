/*
 * Runs one read thread per opened stream over the application's open, read and close callbacks.
 * createNew opens the handle, and the constructor sizes a single frame buffer once from the
 * current output packet buffer maximum. startGettingFrames launches pump, which calls
 * doGetNextFrame until stop_ is set or a read is negative, and doStopGettingFrames joins that
 * thread. The destructor joins before closing, so the pump's reads have ended before close runs.
 */
#include "rtsp/QV_ByteStreamFileSource.h"

#include "rtsp/qv_os.h"

#include <algorithm>

enum { QV_MAX_FRAME_SIZE = 1000000, QV_RETRY_MS = 1 };

static std::atomic<unsigned> g_out_packet_buffer_max{QV_MAX_FRAME_SIZE};

void QV_SetOutPacketBufferMax(unsigned size)
{
    g_out_packet_buffer_max.store(size);
}

QV_ByteStreamFileSource *QV_ByteStreamFileSource::createNew(MediaServerEnv *, const char *stream_name,
                                                            QV_OpenFunc open, QV_ReadFunc read,
                                                            QV_CloseFunc close, void *user_data)
{
    if (!open || !read || !close) return nullptr;
    void *handle = open(stream_name, user_data);
    if (!handle) return nullptr;
    return new QV_ByteStreamFileSource(open, read, close, user_data, handle);
}

QV_ByteStreamFileSource::QV_ByteStreamFileSource(QV_OpenFunc open, QV_ReadFunc read, QV_CloseFunc close,
                                                 void *user_data, void *handle)
    : open_(open), read_(read), close_(close), user_data_(user_data), handle_(handle), frame_(maxFrameSize()),
      read_size_(unsigned(frame_.size()))
{
}

void QV_ByteStreamFileSource::setReadSize(unsigned size)
{
    read_size_ = std::max(1u, std::min(size, unsigned(frame_.size())));
}

QV_ByteStreamFileSource::~QV_ByteStreamFileSource()
{
    doStopGettingFrames();
    if (handle_) close_(handle_, user_data_);
}

unsigned QV_ByteStreamFileSource::maxFrameSize() const
{
    // Example: a maximum of 0 gives 1, and a maximum of 2000000 gives 1000000.
    return std::max(1u, std::min(unsigned(QV_MAX_FRAME_SIZE), g_out_packet_buffer_max.load()));
}

int QV_ByteStreamFileSource::doGetNextFrame()
{
    struct timeval before = presentation_time_;
    int n = read_(handle_, frame_.data(), int(read_size_), &presentation_time_, user_data_);
    if (n <= 0) return n;
    // A read that reports more bytes than it was given is cut to read_size_ before delivery.
    n = std::min(n, int(read_size_));
    bool untouched =
        presentation_time_.tv_sec == before.tv_sec && presentation_time_.tv_usec == before.tv_usec;
    // A read that leaves the time as it was, or sets it to zero, gets the wall clock; a read that
    // repeats the previous frame's time therefore also counts as untouched.
    if (untouched || (presentation_time_.tv_sec == 0 && presentation_time_.tv_usec == 0))
        gettimeofday(&presentation_time_, nullptr);
    if (after_) after_(client_, frame_.data(), uint32_t(n), presentation_time_);
    return n;
}

void *QV_ByteStreamFileSource::pump(void *arg)
{
    QV_ByteStreamFileSource *s = static_cast<QV_ByteStreamFileSource *>(arg);
    while (!s->stop_.load(std::memory_order_acquire)) {
        int n = s->doGetNextFrame();
        if (n < 0) {
            if (s->on_close_) s->on_close_(s->client_);
            break;
        }
        // After a negative read the thread ends on its own, but thread_started_ stays set until
        // doStopGettingFrames joins it, so starting again fails until then.
        if (n == 0) QV_SleepMs(QV_RETRY_MS);
    }
    return nullptr;
}

int QV_ByteStreamFileSource::startGettingFrames(AfterGettingFunc after, OnCloseFunc on_close, void *client)
{
    if (thread_started_) return -1;
    after_ = after;
    on_close_ = on_close;
    client_ = client;
    stop_.store(false);
    if (pthread_create(&thread_, nullptr, pump, this) != 0) return -1;
    thread_started_ = true;
    return 0;
}

void QV_ByteStreamFileSource::doStopGettingFrames()
{
    if (!thread_started_) return;
    stop_.store(true, std::memory_order_release);
    pthread_join(thread_, nullptr);
    thread_started_ = false;
}
