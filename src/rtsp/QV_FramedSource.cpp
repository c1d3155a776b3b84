/*
 * Filters sit between a byte-stream input and a sink. QV_FramedFilter owns its input and routes
 * the pump thread's frames through afterGettingFrame into deliver, which stamps each frame
 * relative to the first and paces calls to real time; it also forwards the stream's end to
 * on_end_. QV_WrappedSource chains onto an inner source by registering its own frame and end
 * trampolines. The destructor stops the filter before deleting the input, so the pump thread is
 * joined first.
 */
#include "rtsp/QV_FramedSource.h"

#include "rtsp/qv_os.h"

#include <algorithm>

enum { PACING_STEP_US = 10000 }; // a stop is seen within this

QV_FramedFilter::QV_FramedFilter(QV_ByteStreamFileSource *input) : input_(input) {}

QV_FramedFilter::~QV_FramedFilter()
{
    stop();
    delete input_;
}

int QV_FramedFilter::start(FrameFunc sink, EndFunc on_end, void *client)
{
    sink_ = sink;
    on_end_ = on_end;
    client_ = client;
    stopping_.store(false);
    return input_->startGettingFrames(afterGetting, onClosure, this);
}

void QV_FramedFilter::stop()
{
    // stopping_ is set before the join so that a pacing wait in deliver, which runs on the pump
    // thread, ends within 10 ms instead of the join waiting out the whole frame.
    stopping_.store(true);
    input_->doStopGettingFrames();
}

void QV_FramedFilter::afterGetting(void *self, const uint8_t *data, uint32_t size, struct timeval pts)
{
    static_cast<QV_FramedFilter *>(self)->afterGettingFrame(data, size, pts);
}

void QV_FramedFilter::onClosure(void *self)
{
    QV_FramedFilter *f = static_cast<QV_FramedFilter *>(self);
    if (f->on_end_) f->on_end_(f->client_);
}

static int64_t ns_between(const struct timespec &a, const struct timespec &b)
{
    return (int64_t(b.tv_sec) - a.tv_sec) * 1000000000 + (b.tv_nsec - a.tv_nsec);
}

void QV_FramedFilter::deliver(const uint8_t *data, uint32_t size, struct timeval pts, uint64_t duration_us)
{
    if (first_) {
        first_ = false;
        first_pts_ = pts;
        clock_gettime(CLOCK_MONOTONIC, &next_read_);
    }
    int64_t rel_us = (int64_t(pts.tv_sec) - first_pts_.tv_sec) * 1000000 + (pts.tv_usec - first_pts_.tv_usec);
    // Times are passed on in nanoseconds; a frame stamped before the first one gets 0.
    if (sink_) sink_(client_, data, size, rel_us > 0 ? uint64_t(rel_us) * 1000 : 0, duration_us * 1000);
    if (duration_us == 0) return;
    // The deadline advances from the previous deadline rather than from now, so a pump that falls
    // behind skips its sleeps until it catches up; for example, tv_nsec 990000000 plus 21333 µs
    // carries one second and leaves 11333000.
    uint64_t ns = uint64_t(next_read_.tv_nsec) + duration_us * 1000;
    next_read_.tv_sec += time_t(ns / 1000000000);
    next_read_.tv_nsec = long(ns % 1000000000);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t wait = ns_between(now, next_read_);
    while (wait > 0 && !stopping_.load()) {
        // Each sleep is the remaining wait rounded up by a microsecond, capped at 10 ms.
        QV_SleepUs(unsigned(std::min<int64_t>(PACING_STEP_US, wait / 1000 + 1)));
        clock_gettime(CLOCK_MONOTONIC, &now);
        wait = ns_between(now, next_read_);
    }
}

QV_WrappedSource::~QV_WrappedSource()
{
    delete inner_; // stops it first
}

int QV_WrappedSource::start(FrameFunc sink, EndFunc on_end, void *client)
{
    sink_ = sink;
    on_end_ = on_end;
    client_ = client;
    return inner_->start(frame, end, this);
}

void QV_WrappedSource::frame(void *self, const uint8_t *data, uint32_t size, uint64_t pts_ns,
                             uint64_t duration_ns)
{
    static_cast<QV_WrappedSource *>(self)->onFrame(data, size, pts_ns, duration_ns);
}

void QV_WrappedSource::end(void *self)
{
    QV_WrappedSource *w = static_cast<QV_WrappedSource *>(self);
    if (w->on_end_) w->on_end_(w->client_);
}
