// The PC's form of the UVC gadget seam: a scripted USB host. For tests and uvc-host-sim.
//
// One device: the first path opened that starts with "/dev/video" (other paths fail with ENOENT; a second
// open of a video path gives a second, silent device). The host's actions are queued as gadget events and
// signalled on an eventfd, so the device's select loops run as on the camera. Every response the device
// sends is recorded. The fake owns the buffers: a queued buffer is the host's until it takes its frame,
// then it is done (writable) until the device dequeues it. The link speed and controller come from emu.conf
// ("udc_speed", default "high-speed"; "udc_controller", "dwc3" or "msb250x" (default)).
#pragma once

#include "uvc_gadget.h"

#include <cstdint>
#include <vector>

extern const uvc_gadget_ops uvc_gadget_fake_ops;

// Forgets everything (the device must be closed).
void uvc_fake_reset(void);

// The host's actions.
void uvc_fake_connect(void);
void uvc_fake_disconnect(void);
void uvc_fake_setup(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint16_t length);
void uvc_fake_data(const void *data, int32_t length);
void uvc_fake_streamon(void);
void uvc_fake_streamoff(void);

// The responses sent so far, in order; waits up to timeout_ms until there are at least count.
std::vector<uvc_gadget_data> uvc_fake_responses(size_t count, int timeout_ms);
// Waits up to timeout_ms until the device has taken every event and come back for the next one, so that
// whatever the events caused (responses, buffers, a stream) is in place; false on time-out.
bool uvc_fake_wait_idle(int timeout_ms);

// Takes the next frame the device queued (waiting up to timeout_ms while it streams): its bytes and the
// reserved word of the buffer (1: the frame goes on). False on time-out.
bool uvc_fake_take_frame(std::vector<uint8_t> *data, uint32_t *more, int timeout_ms);

// State seen by the host.
bool uvc_fake_streaming(void);        // VIDIOC_STREAMON without STREAMOFF
uint32_t uvc_fake_buffer_count(void); // buffers granted and not freed
uvc_gadget_format uvc_fake_format(void);
