// What the media server drives: a stream source that, once started, hands each frame to a sink with its
// time, and tells the end of the stream. Every subsession's createNewStreamSource makes one.
//
// QV_FramedFilter is the common part of the sources built on a QV_ByteStreamFileSource: the input's pump
// thread reads, the filter works on each frame and delivers it. A delivered frame with a duration paces the
// next read, as a sink paces a file: it waits until the durations delivered so far have passed since the
// first frame (a read that is late is not waited for).
#pragma once

#include "rtsp/QV_ByteStreamFileSource.h"

#include <atomic>
#include <cstdint>
#include <ctime>

class QV_FramedSource
{
  public:
    // A frame with its time in nanoseconds from the stream's first frame, and its duration.
    typedef void (*FrameFunc)(void *client, const uint8_t *data, uint32_t size, uint64_t pts_ns,
                              uint64_t duration_ns);
    typedef void (*EndFunc)(void *client);

    virtual ~QV_FramedSource() {}
    // Starts reading: frames go to sink, the end of the stream to on_end; 0, or -1 when it cannot start.
    virtual int start(FrameFunc sink, EndFunc on_end, void *client) = 0;
    // Stops reading (the pump is joined); idempotent.
    virtual void stop() = 0;
};

class QV_FramedFilter : public QV_FramedSource
{
  public:
    // Stops the input and deletes it.
    ~QV_FramedFilter() override;
    int start(FrameFunc sink, EndFunc on_end, void *client) override;
    void stop() override;
    QV_ByteStreamFileSource *inputSource() const { return input_; }

  protected:
    explicit QV_FramedFilter(QV_ByteStreamFileSource *input);
    // Each frame the input read, on its pump thread. Leaf classes stop() in their destructors, since the
    // pump calls this.
    virtual void afterGettingFrame(const uint8_t *data, uint32_t size, struct timeval pts) = 0;
    // Hands a frame to the sink; a duration above 0 paces the next read.
    void deliver(const uint8_t *data, uint32_t size, struct timeval pts, uint64_t duration_us);

  private:
    static void afterGetting(void *self, const uint8_t *data, uint32_t size, struct timeval pts);
    static void onClosure(void *self);

    QV_ByteStreamFileSource *input_;
    FrameFunc sink_ = nullptr;
    EndFunc on_end_ = nullptr;
    void *client_ = nullptr;
    bool first_ = true;
    struct timeval first_pts_ = {};
    struct timespec next_read_ = {};
    std::atomic<bool> stopping_{false};
};

// A source that works on the frames of another framed source (which it owns) before handing them on.
class QV_WrappedSource : public QV_FramedSource
{
  public:
    // Stops and deletes the inner source.
    ~QV_WrappedSource() override;
    int start(FrameFunc sink, EndFunc on_end, void *client) override;
    void stop() override { inner_->stop(); }

  protected:
    explicit QV_WrappedSource(QV_FramedSource *inner) : inner_(inner) {}
    // Each frame of the inner source, on its thread; hands results on with deliver.
    virtual void onFrame(const uint8_t *data, uint32_t size, uint64_t pts_ns, uint64_t duration_ns) = 0;
    void deliver(const uint8_t *data, uint32_t size, uint64_t pts_ns, uint64_t duration_ns)
    {
        if (sink_) sink_(client_, data, size, pts_ns, duration_ns);
    }

  private:
    static void frame(void *self, const uint8_t *data, uint32_t size, uint64_t pts_ns, uint64_t duration_ns);
    static void end(void *self);

    QV_FramedSource *inner_;
    FrameFunc sink_ = nullptr;
    EndFunc on_end_ = nullptr;
    void *client_ = nullptr;
};
