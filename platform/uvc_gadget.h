// Seam to the USB device controller's UVC gadget function: its V4L2 video output device, the gadget's
// events and response call, and the controller's link speed.
//
// Paths given to open are the device paths the program uses ("/dev/video0"); the back-end resolves them.
// On the camera the operations are the V4L2 and UVC gadget ioctls on the device and select() on it; on a PC
// the back-end is a scripted USB host (host/uvc_gadget_fake.h) that queues the host's requests as events,
// records every response and takes the queued buffers as the host's frames.
#pragma once

#include <cstddef>
#include <cstdint>

// Gadget event types (base 0x08000000).
enum {
    UVC_GADGET_EVENT_CONNECT = 0x08000000,
    UVC_GADGET_EVENT_DISCONNECT,
    UVC_GADGET_EVENT_STREAMON,
    UVC_GADGET_EVENT_STREAMOFF,
    UVC_GADGET_EVENT_SETUP,
    UVC_GADGET_EVENT_DATA,
};

// The USB SETUP packet, in host byte order.
struct uvc_gadget_setup {
    uint8_t bRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

// A response or the data stage the host sent: a negative length stalls (response) or carries nothing.
struct uvc_gadget_data {
    int32_t length;
    uint8_t data[60];
};

struct uvc_gadget_event {
    uint32_t type;
    uvc_gadget_setup setup; // SETUP
    uvc_gadget_data data;   // DATA
};

// The V4L2 buffer record as the driver uses it: type 2 (video output), memory 1 (mmap) or 2 (user pointer).
struct uvc_gadget_buffer {
    uint32_t index;
    uint32_t type;
    uint32_t bytesused;
    uint32_t memory;
    uintptr_t offset; // mmap offset, or the user pointer
    uint32_t length;
    uint32_t reserved; // 1: the frame goes on in the next buffer
};

struct uvc_gadget_format {
    uint32_t pixelformat; // fourcc
    uint32_t width;
    uint32_t height;
    uint32_t sizeimage;
};

enum { UVC_GADGET_CAP_VIDEO_OUTPUT = 0x00000002 };

// Every operation but open and map answers 0 (or a count) on success and -1 with errno on failure.
struct uvc_gadget_ops {
    int (*open)(const char *path); // read-write, non-blocking; the descriptor or -1
    int (*close)(int fd);
    int (*querycap)(int fd, uint32_t *capabilities);
    int (*g_fmt)(int fd, uvc_gadget_format *fmt);
    int (*s_fmt)(int fd, uvc_gadget_format *fmt);
    int (*reqbufs)(int fd, uint32_t memory, uint32_t *count); // count in: wanted, out: granted
    int (*querybuf)(int fd, uvc_gadget_buffer *buf);
    void *(*map)(int fd, uint32_t length, uintptr_t offset); // nullptr on failure
    int (*unmap)(void *addr, uint32_t length);
    int (*qbuf)(int fd, const uvc_gadget_buffer *buf);
    int (*dqbuf)(int fd, uvc_gadget_buffer *buf); // -1 with EAGAIN when none is done
    int (*streamon)(int fd);
    int (*streamoff)(int fd);
    int (*subscribe_event)(int fd, uint32_t type);
    int (*dqevent)(int fd, uvc_gadget_event *event);
    int (*send_response)(int fd, const uvc_gadget_data *response);
    // 1 when an event waits (or the device is writable: a buffer is done), 0 on time-out, -1 with errno.
    int (*wait_event)(int fd, int timeout_ms);
    int (*wait_writable)(int fd, int timeout_ms);
    // The controller's current speed ("high-speed", "super-speed", ...) into speed; answers 1 for the dwc3
    // USB 3 controller, 0 for the USB 2 controller, -1 when neither speed file can be read.
    int (*udc_speed)(char *speed, size_t size);
};

// The camera's form: the ioctls on the public kernel headers.
extern const uvc_gadget_ops uvc_gadget_linux_ops;

// The back-end in use: the build's own (the scripted host on a PC) until uvc_gadget_set_ops replaces it;
// uvc_gadget_set_ops(nullptr) goes back to the build's own.
const uvc_gadget_ops *uvc_gadget_get_ops(void);
void uvc_gadget_set_ops(const uvc_gadget_ops *ops);
