// Frame source fed by application callbacks instead of a file.
//
// The callback contract (the last argument of each is the subsession's extra data):
//   open:  stream name -> a non-null stream handle, or null when the stream cannot be opened;
//   read:  handle, buffer, size, presentation time -> bytes delivered (> 0), 0 when nothing is ready yet,
//          < 0 when the stream has ended; a read should come back within a short time (0 when nothing is
//          ready) so that a closing stream is not held up;
//   close: handle (result ignored).
// A pump thread per opened stream calls read: > 0 hands the bytes on, 0 retries after 1 ms, < 0 ends the
// stream. The handle is closed after the pump thread was joined.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <sys/time.h>
#include <vector>

struct MediaServerEnv;

typedef void *(*QV_OpenFunc)(const char *stream_name, void *user_data);
typedef int (*QV_ReadFunc)(void *handle, uint8_t *buf, int size, struct timeval *pts, void *user_data);
typedef int (*QV_CloseFunc)(void *handle, void *user_data);

class QV_ByteStreamFileSource
{
  public:
    // Where read frames go (pump thread) and what is told at the end of the stream.
    typedef void (*AfterGettingFunc)(void *client, const uint8_t *data, uint32_t size, struct timeval pts);
    typedef void (*OnCloseFunc)(void *client);

    // Null when a callback is missing or open gives no handle.
    static QV_ByteStreamFileSource *createNew(MediaServerEnv *env, const char *stream_name, QV_OpenFunc open,
                                              QV_ReadFunc read, QV_CloseFunc close, void *user_data);
    // Stops the pump, then closes the handle.
    ~QV_ByteStreamFileSource();

    // The largest frame a read may deliver: 1000000, or less when the media server's output packet
    // buffer maximum is smaller.
    unsigned maxFrameSize() const;
    // Limits each read to size bytes (at least 1, at most maxFrameSize); call before the pump starts.
    void setReadSize(unsigned size);
    // Starts the pump thread; 0, or -1 when it runs already or cannot start.
    int startGettingFrames(AfterGettingFunc after, OnCloseFunc on_close, void *client);
    // Stops and joins the pump thread; idempotent.
    void doStopGettingFrames();
    // One read into the frame buffer; its result. A positive result goes to the after-getting function
    // with a presentation time: the one read wrote, else the wall-clock time of the delivery.
    int doGetNextFrame();

  private:
    QV_ByteStreamFileSource(QV_OpenFunc open, QV_ReadFunc read, QV_CloseFunc close, void *user_data,
                            void *handle);
    static void *pump(void *arg);

    QV_OpenFunc open_;
    QV_ReadFunc read_;
    QV_CloseFunc close_;
    void *user_data_;
    void *handle_;
    struct timeval presentation_time_ = {};
    std::vector<uint8_t> frame_;
    unsigned read_size_;
    AfterGettingFunc after_ = nullptr;
    OnCloseFunc on_close_ = nullptr;
    void *client_ = nullptr;
    pthread_t thread_{};
    bool thread_started_ = false;
    std::atomic<bool> stop_{false};
};

// The process-wide output packet buffer maximum (set by MediaServer_CreateSession).
void QV_SetOutPacketBufferMax(unsigned size);
