/*
 * Maps the gadget seam's plain records onto the V4L2 and UVC gadget ioctls. Each call builds the
 * kernel struct from the caller's record, issues the ioctl and copies the kernel's answer back.
 * The USB SETUP fields are converted from little-endian along the way. Waiting uses select() on
 * the descriptor, and the link speed is read from sysfs. As in the other seams, an atomic pointer
 * chosen by uvc_gadget_set_ops overrides the build's default table.
 */
#include "uvc_gadget.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/g_uvc.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

// Defined by the build's platform folder: the back-end used unless a test replaces it.
const uvc_gadget_ops *uvc_gadget_default_ops(void);

static int linux_open(const char *path)
{
    // Non-blocking, so dqbuf and dqevent fail with EAGAIN instead of sleeping; callers wait
    // through wait_event or wait_writable.
    return open(path, O_RDWR | O_NONBLOCK);
}

static int linux_querycap(int fd, uint32_t *capabilities)
{
    v4l2_capability cap = {};
    if (ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) return -1;
    *capabilities = cap.capabilities & V4L2_CAP_VIDEO_OUTPUT ? UVC_GADGET_CAP_VIDEO_OUTPUT : 0;
    return 0;
}

static int format_call(int fd, unsigned long request, uvc_gadget_format *fmt)
{
    v4l2_format f = {};
    f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    // G_FMT sends only the buffer type. In both cases the driver's answer is copied back, so
    // s_fmt's caller sees the values the driver adjusted.
    if (request == VIDIOC_S_FMT) {
        f.fmt.pix.pixelformat = fmt->pixelformat;
        f.fmt.pix.width = fmt->width;
        f.fmt.pix.height = fmt->height;
        f.fmt.pix.sizeimage = fmt->sizeimage;
        f.fmt.pix.field = V4L2_FIELD_NONE;
    }
    if (ioctl(fd, request, &f) < 0) return -1;
    *fmt = {f.fmt.pix.pixelformat, f.fmt.pix.width, f.fmt.pix.height, f.fmt.pix.sizeimage};
    return 0;
}

static int linux_g_fmt(int fd, uvc_gadget_format *fmt)
{
    return format_call(fd, VIDIOC_G_FMT, fmt);
}

static int linux_s_fmt(int fd, uvc_gadget_format *fmt)
{
    return format_call(fd, VIDIOC_S_FMT, fmt);
}

static int linux_reqbufs(int fd, uint32_t memory, uint32_t *count)
{
    v4l2_requestbuffers rb = {};
    rb.count = *count;
    rb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    rb.memory = memory;
    // The driver may grant fewer buffers than asked, and the granted number is written back; a
    // count of 0 releases the buffers.
    if (ioctl(fd, VIDIOC_REQBUFS, &rb) < 0) return -1;
    *count = rb.count;
    return 0;
}

static v4l2_buffer to_v4l2(const uvc_gadget_buffer *b)
{
    v4l2_buffer v = {};
    v.index = b->index;
    v.type = b->type;
    v.bytesused = b->bytesused;
    v.memory = b->memory;
    // The offset field carries the user pointer for USERPTR memory; otherwise it is the mmap
    // offset, cut to V4L2's 32-bit field.
    if (b->memory == V4L2_MEMORY_USERPTR)
        v.m.userptr = b->offset;
    else
        v.m.offset = uint32_t(b->offset);
    v.length = b->length;
    v.reserved = b->reserved;
    return v;
}

static void from_v4l2(const v4l2_buffer &v, uvc_gadget_buffer *b)
{
    b->index = v.index;
    b->type = v.type;
    b->bytesused = v.bytesused;
    b->memory = v.memory;
    b->offset = v.memory == V4L2_MEMORY_USERPTR ? v.m.userptr : v.m.offset;
    b->length = v.length;
    b->reserved = v.reserved;
}

static int linux_querybuf(int fd, uvc_gadget_buffer *buf)
{
    v4l2_buffer v = to_v4l2(buf);
    if (ioctl(fd, VIDIOC_QUERYBUF, &v) < 0) return -1;
    from_v4l2(v, buf);
    return 0;
}

static void *linux_map(int fd, uint32_t length, uintptr_t offset)
{
    // MAP_SHARED makes writes into the mapping land in the driver's buffer; MAP_FAILED is turned
    // into the nullptr that map's contract promises.
    void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
    return p == MAP_FAILED ? nullptr : p;
}

static int linux_unmap(void *addr, uint32_t length)
{
    return munmap(addr, length);
}

static int linux_qbuf(int fd, const uvc_gadget_buffer *buf)
{
    v4l2_buffer v = to_v4l2(buf);
    return ioctl(fd, VIDIOC_QBUF, &v) < 0 ? -1 : 0;
}

static int linux_dqbuf(int fd, uvc_gadget_buffer *buf)
{
    // The caller's type and memory are passed in, since the driver matches them against the queue.
    v4l2_buffer v = to_v4l2(buf);
    if (ioctl(fd, VIDIOC_DQBUF, &v) < 0) return -1;
    from_v4l2(v, buf);
    return 0;
}

static int linux_stream(int fd, unsigned long request)
{
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    return ioctl(fd, request, &type) < 0 ? -1 : 0;
}

static int linux_streamon(int fd)
{
    return linux_stream(fd, VIDIOC_STREAMON);
}

static int linux_streamoff(int fd)
{
    return linux_stream(fd, VIDIOC_STREAMOFF);
}

static int linux_subscribe_event(int fd, uint32_t type)
{
    v4l2_event_subscription sub = {};
    sub.type = type;
    return ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub) < 0 ? -1 : 0;
}

// These asserts guard the field-by-field copies and the fixed-size memcpy calls below.
static_assert(sizeof(uvc_gadget_setup) == sizeof(usb_ctrlrequest), "SETUP packet is 8 bytes");
static_assert(sizeof(uvc_gadget_data) == sizeof(uvc_request_data), "request data is 64 bytes");

static int linux_dqevent(int fd, uvc_gadget_event *event)
{
    v4l2_event v = {};
    if (ioctl(fd, VIDIOC_DQEVENT, &v) < 0) return -1;
    *event = {};
    event->type = v.type;
    const uvc_event *u = reinterpret_cast<const uvc_event *>(v.u.data);
    if (v.type == UVC_EVENT_SETUP) {
        event->setup.bRequestType = u->req.bRequestType;
        event->setup.bRequest = u->req.bRequest;
        // The 16-bit fields arrive little-endian from the USB wire; the single bytes above need no
        // conversion.
        event->setup.wValue = __le16_to_cpu(u->req.wValue);
        event->setup.wIndex = __le16_to_cpu(u->req.wIndex);
        event->setup.wLength = __le16_to_cpu(u->req.wLength);
    } else if (v.type == UVC_EVENT_DATA) {
        event->data.length = u->data.length;
        memcpy(event->data.data, u->data.data, sizeof(event->data.data));
    }
    return 0;
}

static int linux_send_response(int fd, const uvc_gadget_data *response)
{
    uvc_request_data r = {};
    r.length = response->length;
    // All 60 bytes are copied whatever the length; the length alone tells the driver how much to
    // send, or to stall.
    memcpy(r.data, response->data, sizeof(r.data));
    return ioctl(fd, UVCIOC_SEND_RESPONSE, &r) < 0 ? -1 : 0;
}

static int wait_fd(int fd, bool writable, int timeout_ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // For example, 1500 ms becomes 1 s and 500000 µs.
    timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    // The read set is never used: a writable wait puts the descriptor in the write set, and an
    // event wait puts it in the exception set, where V4L2 reports pending events. The answer is
    // select's own: 1 when ready, 0 on time-out, -1 on error.
    return select(fd + 1, nullptr, writable ? &set : nullptr, writable ? nullptr : &set, &tv);
}

static int linux_wait_event(int fd, int timeout_ms)
{
    return wait_fd(fd, false, timeout_ms);
}

static int linux_wait_writable(int fd, int timeout_ms)
{
    return wait_fd(fd, true, timeout_ms);
}

// Read straight from sysfs: the speed file of the USB 3 controller when it exists, else the USB 2 one.
static int linux_udc_speed(char *speed, size_t size)
{
    static const char *const files[] = {"/sys/class/udc/1f344200.dwc3/current_speed",
                                        "/sys/class/udc/soc:Sstar-udc/current_speed"};
    // The first file that opens decides the answer. An empty read leaves "" in speed, and the line
    // end is cut, so "high-speed\n" becomes "high-speed".
    for (int i = 0; i < 2; i++) {
        FILE *f = fopen(files[i], "r");
        if (!f) continue;
        if (!fgets(speed, int(size), f)) speed[0] = 0;
        fclose(f);
        speed[strcspn(speed, "\r\n")] = 0;
        return i == 0 ? 1 : 0;
    }
    return -1;
}

// The entries are positional and must follow the field order of uvc_gadget_ops; close is the libc
// call itself.
const uvc_gadget_ops uvc_gadget_linux_ops = {linux_open,       close,
                                             linux_querycap,   linux_g_fmt,
                                             linux_s_fmt,      linux_reqbufs,
                                             linux_querybuf,   linux_map,
                                             linux_unmap,      linux_qbuf,
                                             linux_dqbuf,      linux_streamon,
                                             linux_streamoff,  linux_subscribe_event,
                                             linux_dqevent,    linux_send_response,
                                             linux_wait_event, linux_wait_writable,
                                             linux_udc_speed};

// nullptr selects the build's default table; the release/acquire pair publishes a replaced table
// fully built.
static std::atomic<const uvc_gadget_ops *> g_ops{nullptr};

const uvc_gadget_ops *uvc_gadget_get_ops(void)
{
    const uvc_gadget_ops *ops = g_ops.load(std::memory_order_acquire);
    return ops ? ops : uvc_gadget_default_ops();
}

void uvc_gadget_set_ops(const uvc_gadget_ops *ops)
{
    g_ops.store(ops, std::memory_order_release);
}
