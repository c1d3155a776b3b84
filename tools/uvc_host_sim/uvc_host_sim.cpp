// uvc-host-sim: the USB video application on the host emulation with a scripted USB host, as a Linux host
// would drive it. Streams frames of one format and size into a file, or downloads a firmware image through
// the extension unit.
//
//   uvc-host-sim --format MJPG|NV12|H264|H265 --size 640x480 [--interval 333333] --frames N --out FILE
//   uvc-host-sim --download IMAGE
//
// Prints the probe and commit answers in hexadecimal ("GET_CUR probe: ..."), then "frames N" or the
// extension unit's version and "status 0xNN" after the update. Exit status 0 when the session ran.
#include "host/uvc_gadget_fake.h"
#include "uvc/st_uvc.h"
#include "uvc/tavo_uvc.h"
#include "video/tavo_codec.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include "core/program_usage.h"

namespace
{

const uint8_t kClassIn = 0xA1, kClassOut = 0x21;

std::string hex(const uvc_gadget_data &r)
{
    std::string s;
    char b[4];
    for (int i = 0; i < r.length && i < 60; i++) {
        snprintf(b, sizeof(b), "%02x", r.data[i]);
        s += b;
    }
    return s;
}

// Sends a request and answers its response (a stall has a negative length).
uvc_gadget_data request(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length)
{
    size_t before = uvc_fake_responses(0, 0).size();
    uvc_fake_setup(type, req, value, index, length);
    std::vector<uvc_gadget_data> r = uvc_fake_responses(before + 1, 5000);
    if (r.size() <= before) return {-1, {}};
    return r.back();
}

// SET_CUR with its data phase; false when the data phase was stalled.
bool set_cur(uint16_t value, uint16_t index, const void *data, uint16_t length)
{
    uvc_gadget_data r = request(kClassOut, 0x01, value, index, length);
    if (r.length < 0) return false;
    size_t before = uvc_fake_responses(0, 0).size();
    uvc_fake_data(data, length);
    // A data phase taken is answered by nothing; a refused one by a stall, once the device is done with it.
    return uvc_fake_wait_idle(10000) && uvc_fake_responses(0, 0).size() == before;
}

int stream(const char *format, uint32_t width, uint32_t height, uint32_t interval, int frames,
           const char *out)
{
    static const char *const names[] = {"YUYV", "NV12", "MJPG", "H264", "H265"};
    int iformat = -1, iframe = -1;
    for (int i = 1; i < UVC_FORMATS; i++) // YUYV cannot be asked for: index 1 gives H265
        if (!strcmp(format, names[i])) iformat = i;
    for (int i = 0; i < UVC_FRAMES; i++) {
        uint32_t w, h;
        UVC_FrameSize(i, &w, &h);
        if (w == width && h == height) iframe = i;
    }
    if (iformat < 0 || iframe < 0) {
        fprintf(stderr, "no such format or size\n");
        return 2;
    }
    UVC_StreamingControl probe = {};
    probe.bmHint = 1;
    probe.bFormatIndex = uint8_t(iformat + 1);
    probe.bFrameIndex = uint8_t(iframe + 1);
    probe.dwFrameInterval = interval;
    uvc_fake_connect();
    const uint16_t vs = 1; // the streaming interface
    if (!set_cur(1 << 8, vs, &probe, sizeof(probe))) return 1;
    static const struct {
        const char *name;
        uint8_t req;
    } gets[] = {{"GET_CUR", 0x81}, {"GET_MIN", 0x82}, {"GET_MAX", 0x83}};
    UVC_StreamingControl cur = {};
    for (const auto &g : gets) {
        uvc_gadget_data r = request(kClassIn, g.req, 1 << 8, vs, sizeof(UVC_StreamingControl));
        printf("%s probe: %s\n", g.name, hex(r).c_str());
        if (g.req == 0x81) memcpy(&cur, r.data, sizeof(cur));
    }
    if (!set_cur(2 << 8, vs, &cur, sizeof(cur))) return 1;
    printf("GET_CUR commit: %s\n", hex(request(kClassIn, 0x81, 2 << 8, vs, sizeof(cur))).c_str());
    uvc_fake_streamon();
    FILE *f = fopen(out, "wb");
    if (!f) return 1;
    int taken = 0;
    std::vector<uint8_t> frame;
    for (; taken < frames; taken++) {
        uint32_t more = 0;
        if (!uvc_fake_take_frame(&frame, &more, 10000)) break;
        fwrite(frame.data(), 1, frame.size(), f);
    }
    fclose(f);
    uvc_fake_streamoff();
    printf("frames %d\n", taken);
    return taken == frames ? 0 : 1;
}

int download(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) return 2;
    std::vector<uint8_t> image;
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
        image.insert(image.end(), buf, buf + n);
    fclose(f);
    uvc_fake_connect();
    const uint16_t xu = 6 << 8; // entity 6 on the control interface
    uint8_t version_cmd[8] = {11};
    set_cur(1 << 8, xu, version_cmd, 8);
    printf("version: %s\n", hex(request(kClassIn, 0x81, 2 << 8, xu, 8)).c_str());
    printf("identity: %s\n", hex(request(kClassIn, 0x81, 10 << 8, xu, 16)).c_str());
    uint32_t size = uint32_t(image.size());
    uint8_t begin[8] = {
        1, 0, 0, 0, uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    if (!set_cur(4 << 8, xu, begin, 8)) printf("begin refused\n");
    for (size_t off = 0; off < image.size(); off += 32) {
        uint16_t n = uint16_t(image.size() - off < 32 ? image.size() - off : 32);
        if (!set_cur(3 << 8, xu, image.data() + off, n)) {
            printf("chunk at %zu refused\n", off);
            break;
        }
    }
    uint8_t end[8] = {1, 1};
    if (!set_cur(4 << 8, xu, end, 8)) printf("end refused\n");
    uint8_t status = 0;
    for (int i = 0; i < 600; i++) {
        status = request(kClassIn, 0x81, 5 << 8, xu, 8).data[0];
        if (status >= 0x02 && status != 0x80) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    printf("status 0x%02x\n", status);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (program_usage(
            argc, argv,
            "usage: uvc-host-sim --format MJPG|NV12|H264|H265 --size WxH [--interval 333333] --frames N "
            "--out FILE\n       uvc-host-sim --download IMAGE\nThe USB video application on the host "
            "emulation (under CAMERA_ROOT) driven by a scripted USB host.\n"))
        return 0;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *format = "MJPG", *out = "uvc.out", *image = nullptr;
    uint32_t width = 640, height = 480, interval = 333333;
    int frames = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--format")
            format = argv[i + 1];
        else if (k == "--size")
            sscanf(argv[i + 1], "%ux%u", &width, &height);
        else if (k == "--interval")
            interval = uint32_t(strtoul(argv[i + 1], nullptr, 0));
        else if (k == "--frames")
            frames = atoi(argv[i + 1]);
        else if (k == "--out")
            out = argv[i + 1];
        else if (k == "--download")
            image = argv[i + 1];
    }
    if (!image && CODEC_BaseModuleInit(CODEC_GetModuleArgs()) != 0) {
        fprintf(stderr, "capture front end failed\n");
        return 1;
    }
    if (UVC_Start() != 0) {
        fprintf(stderr, "UVC_Start failed\n");
        return 1;
    }
    int ret = image ? download(image) : stream(format, width, height, interval, frames, out);
    if (UVC_Stop() != 0) ret = 1;
    fflush(stdout);
    _exit(ret); // the emulated pipeline's threads run on
}
