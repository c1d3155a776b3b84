// The USB video device's event processing on any sequence of host actions from the scripted USB host:
// SETUP packets, data phases of any length, stream on and off, connect and disconnect. The first byte picks
// bulk or isochronous transfers. Every answer must be a stall or fit both the request's length and the 60
// bytes of a response; the stream format must stay inside the tables and a download inside its image.
#include "host/mtd_host.h"
#include "host/uvc_gadget_fake.h"
#include "uvc/st_uvc.h"
#include "../temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

uint8_t g_frame[64];

int nothing(ST_UVC_Device *)
{
    return 0;
}
int start(ST_UVC_Device *, const UVC_StreamFormat *)
{
    return 0;
}
// User pointers: the gadget stand-in allocates no frame memory, so a stream on costs nothing.
int fill(ST_UVC_Device *, UVC_FillInfo *info)
{
    info->data = g_frame;
    info->handle = g_frame;
    info->bytesused = sizeof(g_frame);
    return 0;
}
int finish(ST_UVC_Device *, UVC_FillInfo *)
{
    return 0;
}

// Runs the one waiting event and checks what the device answered.
void process(ST_UVC_Device *dev, int wlength)
{
    size_t before = uvc_fake_responses(0, 0).size();
    _UVC_Events_Process(dev);
    std::vector<uvc_gadget_data> r = uvc_fake_responses(0, 0);
    if (r.size() > before) {
        int32_t length = r.back().length;
        if (length != -51 && (length < 0 || length > 60 || (wlength >= 0 && length > wlength))) abort();
    }
    if (dev->format.iformat < 1 || dev->format.iformat >= UVC_FORMATS || dev->format.iframe < 0 ||
        dev->format.iframe >= UVC_FRAMES)
        abort();
    if (dev->download.received > dev->download.size) abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Logs go to stdout, which nobody reads here.
    if (!freopen("/dev/null", "w", stdout)) return 1;
    ST_UVC_SetTraceLevel(1);
    // A root folder of its own, removed when the fuzzer ends.
    static temp_dir root("uvc_class_fuzz");
    if (root.path().empty()) return 1;
    setenv("CAMERA_ROOT", root.path().c_str(), 1);
    // Partitions for a download to be announced against: up to 0x30000 bytes of data.
    return mtd_host_make({{"IPL", 0x10000, 0x1000}, {"KERNEL", 0x20000, 0x1000}}) == 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    ST_UVC_Device *dev = nullptr;
    if (ST_UVC_Init("/dev/video0", &dev) != 0) abort();
    ST_UVC_Setting s = {
        3, 1024, 2, 0, 0, 0, 1, uint32_t(data[0] & 1), {nothing, nothing, fill, finish, start, nothing}};
    if (ST_UVC_CreateDev(dev, &s) != 0) abort();
    uvc_fake_reset();
    for (size_t i = 1; i < size;) {
        const uint8_t op = data[i++] % 6;
        int wlength = -1;
        if (op == 0) { // SETUP: type, request, value, index, length (little-endian)
            uint8_t b[8] = {};
            size_t n = size - i < 8 ? size - i : 8;
            memcpy(b, data + i, n);
            i += n;
            wlength = b[6] | b[7] << 8;
            uvc_fake_setup(b[0], b[1], uint16_t(b[2] | b[3] << 8), uint16_t(b[4] | b[5] << 8),
                           uint16_t(wlength));
        } else if (op == 1) { // DATA: a length byte (-8 to 247), then as many bytes as there are, 60 at most
            int32_t length = i < size ? int32_t(data[i++]) - 8 : 0;
            size_t n = length > 0 ? size_t(length) : 0;
            if (n > 60) n = 60;
            if (n > size - i) n = size - i;
            uint8_t b[60] = {};
            memcpy(b, data + i, n);
            i += n;
            uvc_fake_data(b, length);
        } else if (op == 2) {
            uvc_fake_streamon();
        } else if (op == 3) {
            uvc_fake_streamoff();
        } else if (op == 4) {
            uvc_fake_connect();
        } else {
            uvc_fake_disconnect();
        }
        process(dev, wlength);
    }
    ST_UVC_DestroyDev(dev);
    ST_UVC_Uninit(dev);
    return 0;
}
