/*
 * Plays the USB host for the UVC gadget seam, with one scripted device kept in g_dev and all its
 * state guarded by g_lock. The host-side calls (uvc_fake_connect, uvc_fake_setup and the rest)
 * push events onto the device's queue and make its eventfd readable; the device takes them with
 * fake_dqevent and answers with fake_send_response. Buffers move from queued (fake_qbuf) to done
 * (uvc_fake_take_frame) and back to the device (fake_dqbuf), and done_fd is readable while any
 * buffer is done. g_cv wakes every host-side waiter after each change, so each wait re-checks its
 * condition under the lock.
 */
#include "host/uvc_gadget_fake.h"

#include "host/emu_config.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <unistd.h>

namespace
{

struct fake_buffer {
    std::vector<uint8_t> data;
    uvc_gadget_buffer record;
};

struct fake_device {
    int fd = -1;      // eventfd: readable while an event waits
    int done_fd = -1; // eventfd: readable while a done buffer waits for VIDIOC_DQBUF
    uvc_gadget_format format = {};
    uint32_t subscribed = 0; // bit (type - CONNECT)
    bool streaming = false;
    bool busy = false; // an event taken, and the device not yet back for the next
    std::deque<uvc_gadget_event> events;
    // Indexed by buffer index; queued and done hold indices into it, and reqbufs grants at most 8.
    std::vector<fake_buffer> buffers;
    std::deque<uint32_t> queued, done;
    std::vector<uvc_gadget_data> responses;
};

std::mutex g_lock;
std::condition_variable g_cv;
fake_device g_dev;
int g_extra_fd = -1; // a second device: opened and counted, never scripted

// Makes efd's readability match ready. The reads drain the nonblocking eventfd's counter until a
// read fails, and then one write of 1 arms it, so the fd reports a state rather than a count of
// waiting items.
void set_ready(int efd, bool ready)
{
    uint64_t v;
    while (read(efd, &v, sizeof(v)) > 0) {
    }
    if (ready) {
        v = 1;
        if (write(efd, &v, sizeof(v)) < 0) perror("eventfd");
    }
}

void push_event(const uvc_gadget_event &e)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // The event is dropped when no device is open or its type was not subscribed. For example, a
    // SETUP event is kept only after fake_subscribe_event has set the SETUP bit.
    if (g_dev.fd < 0 || !(g_dev.subscribed & (1u << (e.type - UVC_GADGET_EVENT_CONNECT)))) return;
    g_dev.events.push_back(e);
    set_ready(g_dev.fd, true);
}

fake_device *device(int fd)
{
    // The scripted device is matched by its descriptor. The silent second device gets ENOTTY from
    // every call that goes through here, and any other descriptor gets EBADF.
    if (fd >= 0 && fd == g_dev.fd) return &g_dev;
    errno = fd == g_extra_fd && fd >= 0 ? ENOTTY : EBADF;
    return nullptr;
}

void free_buffers(fake_device *d)
{
    d->buffers.clear();
    d->queued.clear();
    d->done.clear();
    set_ready(d->done_fd, false);
}

int fake_open(const char *path)
{
    if (!path || strncmp(path, "/dev/video", 10) != 0) {
        errno = ENOENT;
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    // The eventfd doubles as the device's descriptor, so select in fake_wait_event watches it
    // directly.
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return -1;
    // A second open gets a device that is opened but never scripted; a third fails with EBUSY
    // while both are open.
    if (g_dev.fd >= 0) {
        if (g_extra_fd >= 0) {
            close(fd);
            errno = EBUSY;
            return -1;
        }
        g_extra_fd = fd;
        return fd;
    }
    // The first open starts from a fresh device, which drops any responses kept from a previous
    // close.
    g_dev = fake_device{};
    g_dev.fd = fd;
    g_dev.done_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

int fake_close(int fd)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (fd >= 0 && fd == g_extra_fd) {
        g_extra_fd = -1;
        return close(fd);
    }
    fake_device *d = device(fd);
    if (!d) return -1;
    close(d->done_fd);
    close(d->fd);
    std::vector<uvc_gadget_data> kept = std::move(d->responses);
    *d = fake_device{};
    d->responses = std::move(kept); // tests read them after the device has gone
    g_cv.notify_all();
    return 0;
}

int fake_querycap(int fd, uint32_t *capabilities)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // The second device also reports the output capability here, so it passes a capability check
    // but fails every later call.
    if (!device(fd) && fd != g_extra_fd) return -1;
    *capabilities = UVC_GADGET_CAP_VIDEO_OUTPUT;
    return 0;
}

int fake_g_fmt(int fd, uvc_gadget_format *fmt)
{
    std::lock_guard<std::mutex> guard(g_lock);
    fake_device *d = device(fd);
    if (!d) return -1;
    *fmt = d->format;
    return 0;
}

int fake_s_fmt(int fd, uvc_gadget_format *fmt)
{
    std::lock_guard<std::mutex> guard(g_lock);
    fake_device *d = device(fd);
    if (!d) return -1;
    // The format is fixed once buffers exist (EBUSY), and a zero width, height or image size is
    // refused with EINVAL.
    if (!d->buffers.empty() || !fmt->width || !fmt->height || !fmt->sizeimage) {
        errno = d->buffers.empty() ? EINVAL : EBUSY;
        return -1;
    }
    d->format = *fmt;
    return 0;
}

int fake_reqbufs(int fd, uint32_t memory, uint32_t *count)
{
    std::lock_guard<std::mutex> guard(g_lock);
    fake_device *d = device(fd);
    if (!d) return -1;
    // Only memory kinds 1 and 2 are accepted. For kind 1 the fake holds each buffer's bytes; for
    // kind 2 the device passes its own bytes' address in fake_qbuf.
    if (memory != 1 && memory != 2) {
        errno = EINVAL;
        return -1;
    }
    if (*count == 0) {
        free_buffers(d);
        return 0;
    }
    if (!d->buffers.empty() || d->streaming) {
        errno = EBUSY;
        return -1;
    }
    // The count is clamped and written back, so asking for 10 grants 8.
    if (*count > 8) *count = 8;
    d->buffers.resize(*count);
    for (uint32_t i = 0; i < *count; i++) {
        fake_buffer &b = d->buffers[i];
        if (memory == 1) b.data.assign(d->format.sizeimage, 0);
        // Each kind-1 buffer gets offset index << 24 (buffer 3 gets 0x3000000), which is the key
        // fake_map looks it up by; its length is the format's sizeimage.
        b.record = {i, 2, 0, memory, memory == 1 ? uintptr_t(i) << 24 : 0, d->format.sizeimage, 0};
    }
    return 0;
}

int fake_querybuf(int fd, uvc_gadget_buffer *buf)
{
    std::lock_guard<std::mutex> guard(g_lock);
    fake_device *d = device(fd);
    if (!d) return -1;
    if (buf->index >= d->buffers.size()) {
        errno = EINVAL;
        return -1;
    }
    *buf = d->buffers[buf->index].record;
    return 0;
}

void *fake_map(int fd, uint32_t length, uintptr_t offset)
{
    std::lock_guard<std::mutex> guard(g_lock);
    fake_device *d = device(fd);
    if (!d) return nullptr;
    // Only kind-1 buffers can be mapped, found by the offset fake_querybuf reported. The pointer
    // is into the fake's vector and stays valid until the buffers are freed.
    for (fake_buffer &b : d->buffers)
        if (b.record.memory == 1 && b.record.offset == offset && length <= b.data.size())
            return b.data.data();
    errno = EINVAL;
    return nullptr;
}

// There is nothing to undo, because the mapped bytes belong to the fake's buffer.
int fake_unmap(void *, uint32_t)
{
    return 0;
}

int fake_qbuf(int fd, const uvc_gadget_buffer *buf)
{
    std::lock_guard<std::mutex> guard(g_lock);
    fake_device *d = device(fd);
    if (!d) return -1;
    // bytesused may not exceed the length passed. A kind-2 buffer also needs a nonzero address in
    // offset and a nonzero size.
    if (buf->index >= d->buffers.size() || buf->bytesused > buf->length ||
        (buf->memory == 2 && (!buf->offset || !buf->bytesused))) {
        errno = EINVAL;
        return -1;
    }
    fake_buffer &b = d->buffers[buf->index];
    b.record.bytesused = buf->bytesused;
    b.record.reserved = buf->reserved;
    // For kind 2 the offset carries the address of the device's bytes, which uvc_fake_take_frame
    // copies from.
    if (buf->memory == 2) b.record.offset = buf->offset;
    d->queued.push_back(buf->index);
    g_cv.notify_all();
    return 0;
}

int fake_dqbuf(int fd, uvc_gadget_buffer *buf)
{
    std::lock_guard<std::mutex> guard(g_lock);
    fake_device *d = device(fd);
    if (!d) return -1;
    // No buffer is done until uvc_fake_take_frame has moved one there.
    if (d->done.empty()) {
        errno = EAGAIN;
        return -1;
    }
    *buf = d->buffers[d->done.front()].record;
    d->done.pop_front();
    // done_fd stays readable only while more done buffers wait.
    set_ready(d->done_fd, !d->done.empty());
    return 0;
}

int fake_stream(int fd, bool on)
{
    std::lock_guard<std::mutex> guard(g_lock);
    fake_device *d = device(fd);
    if (!d) return -1;
    d->streaming = on;
    if (!on) { // the driver hands every queued buffer back
        d->queued.clear();
        d->done.clear();
        set_ready(d->done_fd, false);
    }
    g_cv.notify_all();
    return 0;
}

int fake_streamon(int fd)
{
    return fake_stream(fd, true);
}

int fake_streamoff(int fd)
{
    return fake_stream(fd, false);
}

int fake_subscribe_event(int fd, uint32_t type)
{
    std::lock_guard<std::mutex> guard(g_lock);
    fake_device *d = device(fd);
    if (!d) return -1;
    // Only types from CONNECT to DATA can be subscribed; each one sets bit type - CONNECT.
    if (type < UVC_GADGET_EVENT_CONNECT || type > UVC_GADGET_EVENT_DATA) {
        errno = EINVAL;
        return -1;
    }
    d->subscribed |= 1u << (type - UVC_GADGET_EVENT_CONNECT);
    return 0;
}

int fake_dqevent(int fd, uvc_gadget_event *event)
{
    std::lock_guard<std::mutex> guard(g_lock);
    fake_device *d = device(fd);
    if (!d) return -1;
    if (d->events.empty()) {
        errno = ENOENT;
        return -1;
    }
    *event = d->events.front();
    d->events.pop_front();
    // busy stays set until the device calls fake_wait_event again. This keeps uvc_fake_wait_idle
    // from reporting idle while the event is still being handled.
    d->busy = true;
    set_ready(d->fd, !d->events.empty());
    g_cv.notify_all();
    return 0;
}

int fake_send_response(int fd, const uvc_gadget_data *response)
{
    std::lock_guard<std::mutex> guard(g_lock);
    fake_device *d = device(fd);
    if (!d) return -1;
    d->responses.push_back(*response);
    g_cv.notify_all();
    return 0;
}

int wait_readable(int efd, int timeout_ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(efd, &set);
    // The milliseconds are split for select; for example, 1500 becomes 1 s and 500000 µs.
    timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return select(efd + 1, &set, nullptr, nullptr, &tv);
}

int fake_wait_event(int fd, int timeout_ms)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        fake_device *d = device(fd);
        if (!d) return -1;
        d->busy = false; // the last event is done with
        g_cv.notify_all();
    }
    // Returns select's answer: above 0 when an event waits, 0 on time-out and -1 on error. The
    // wait runs outside the lock so the host can push events meanwhile.
    return wait_readable(fd, timeout_ms);
}

int fake_wait_writable(int fd, int timeout_ms)
{
    int done_fd;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        fake_device *d = device(fd);
        if (!d) return -1;
        done_fd = d->done_fd;
    }
    // done_fd is copied under the lock and waited on outside it, so uvc_fake_take_frame can take
    // the lock and make it readable.
    return wait_readable(done_fd, timeout_ms);
}

int fake_udc_speed(char *speed, size_t size)
{
    const emu_config *cfg = emu_get_config();
    snprintf(speed, size, "%s", cfg->udc_speed);
    // speed receives udc_speed, cut to size. The answer is 1 only when udc_controller is "dwc3",
    // and 0 otherwise.
    return strcmp(cfg->udc_controller, "dwc3") == 0 ? 1 : 0;
}

} // namespace

const uvc_gadget_ops uvc_gadget_fake_ops = {
    fake_open,          fake_close,      fake_querycap,      fake_g_fmt,           fake_s_fmt,
    fake_reqbufs,       fake_querybuf,   fake_map,           fake_unmap,           fake_qbuf,
    fake_dqbuf,         fake_streamon,   fake_streamoff,     fake_subscribe_event, fake_dqevent,
    fake_send_response, fake_wait_event, fake_wait_writable, fake_udc_speed};

const uvc_gadget_ops *uvc_gadget_default_ops(void)
{
    return &uvc_gadget_fake_ops;
}

// Only the recorded responses are cleared; the rest of the device is rebuilt by the next
// fake_open.
void uvc_fake_reset(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_dev.responses.clear();
}

static void simple_event(uint32_t type)
{
    uvc_gadget_event e = {};
    e.type = type;
    push_event(e);
}

void uvc_fake_connect(void)
{
    simple_event(UVC_GADGET_EVENT_CONNECT);
}

void uvc_fake_disconnect(void)
{
    simple_event(UVC_GADGET_EVENT_DISCONNECT);
}

void uvc_fake_streamon(void)
{
    simple_event(UVC_GADGET_EVENT_STREAMON);
}

void uvc_fake_streamoff(void)
{
    simple_event(UVC_GADGET_EVENT_STREAMOFF);
}

void uvc_fake_setup(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    uvc_gadget_event e = {};
    e.type = UVC_GADGET_EVENT_SETUP;
    e.setup = {request_type, request, value, index, length};
    push_event(e);
}

void uvc_fake_data(const void *data, int32_t length)
{
    uvc_gadget_event e = {};
    e.type = UVC_GADGET_EVENT_DATA;
    e.data.length = length;
    // The stored length is the caller's, but at most 60 bytes are copied; for example, a length of
    // 100 copies 60.
    if (data && length > 0) memcpy(e.data.data, data, size_t(length) < 60 ? size_t(length) : 60);
    push_event(e);
}

std::vector<uvc_gadget_data> uvc_fake_responses(size_t count, int timeout_ms)
{
    std::unique_lock<std::mutex> guard(g_lock);
    // Returns whatever has arrived, even when it times out with fewer than count.
    g_cv.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                  [&] { return g_dev.responses.size() >= count; });
    return g_dev.responses;
}

bool uvc_fake_wait_idle(int timeout_ms)
{
    std::unique_lock<std::mutex> guard(g_lock);
    // Idle means every queued event was taken and the device came back to fake_wait_event after
    // the last one.
    return g_cv.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                         [] { return g_dev.events.empty() && !g_dev.busy; });
}

bool uvc_fake_take_frame(std::vector<uint8_t> *data, uint32_t *more, int timeout_ms)
{
    std::unique_lock<std::mutex> guard(g_lock);
    // Waits only while the device streams and has a buffer queued; fake_streamoff empties the
    // queue.
    if (!g_cv.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                       [] { return g_dev.streaming && !g_dev.queued.empty(); }))
        return false;
    uint32_t index = g_dev.queued.front();
    g_dev.queued.pop_front();
    const fake_buffer &b = g_dev.buffers[index];
    // For kind 2, the queued offset is read as the address of the device's own bytes.
    const uint8_t *src =
        b.record.memory == 1 ? b.data.data() : reinterpret_cast<const uint8_t *>(b.record.offset);
    data->assign(src, src + b.record.bytesused);
    // reserved is the word the device set in fake_qbuf.
    if (more) *more = b.record.reserved;
    // The buffer becomes done, so fake_dqbuf can hand it back and done_fd wakes
    // fake_wait_writable.
    g_dev.done.push_back(index);
    set_ready(g_dev.done_fd, true);
    return true;
}

bool uvc_fake_streaming(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_dev.streaming;
}

uint32_t uvc_fake_buffer_count(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return uint32_t(g_dev.buffers.size());
}

uvc_gadget_format uvc_fake_format(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_dev.format;
}
