// uvc-host-sim: the USB video application on the host emulation with a scripted USB host, as a Linux host
// would drive it. Streams frames of one format and size into a file, or downloads a firmware image through
// the extension unit.
//
//   uvc-host-sim --format MJPG|NV12|H264|H265 --size 640x480 [--interval 333333] --frames N --out FILE
//   uvc-host-sim --download IMAGE
//
// Prints the probe and commit answers in hexadecimal ("GET_CUR probe: ..."), then "frames N" or the
// extension unit's version and "status 0xNN" after the update. Exit status 0 when every frame was written
// or the image was written (status 0x02); otherwise a line "uvc-host-sim: ..." on standard error says what
// failed and why, and the status is 1 (2 for a wrong command line). Every wait on the device is bounded.
#include "host/uvc_gadget_fake.h"
#include "uvc/st_uvc.h"
#include "uvc/st_uvc_xu.h"
#include "uvc/tavo_uvc.h"
#include "video/tavo_codec.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include "core/program_usage.h"
#include "root_path.h"

namespace
{

const uint8_t kClassIn = 0xA1, kClassOut = 0x21;
// Bounds of the waits on the device: an answer to a request, a data phase, a frame of the stream, and the
// outcome of a firmware update (erasing and writing the partitions).
const int kAnswerMs = 5000, kDataMs = 10000, kFrameMs = 10000, kUpdateMs = 120000;

const char USAGE[] =
    "usage: uvc-host-sim --format MJPG|NV12|H264|H265 --size WxH [--interval 333333] --frames N --out FILE\n"
    "       uvc-host-sim --download IMAGE\n"
    "The USB video application on the host emulation (under CAMERA_ROOT) driven by a scripted USB host.\n"
    "Exit status: 0 when every frame or the whole image was written, 1 when not (the reason on standard\n"
    "error), 2 for a wrong command line. CAMERA_ROOT names the folder that holds the system's fixed paths\n"
    "(emu/emu.conf, proc/mtd, dev/mtdN, customer/fw_update_pub.pem).\n";

// A line that says what failed and why; false, so that callers can return it.
bool fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
bool fail(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fputs("uvc-host-sim: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
    return false;
}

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

// Sends a request and takes its response into *r; false, with the line, when none came or it was a stall
// (a negative length).
bool request(const char *name, uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
             uvc_gadget_data *r)
{
    size_t before = uvc_fake_responses(0, 0).size();
    uvc_fake_setup(type, req, value, index, length);
    std::vector<uvc_gadget_data> got = uvc_fake_responses(before + 1, kAnswerMs);
    if (got.size() <= before)
        return fail("%s: no answer from the device within %d s", name, kAnswerMs / 1000);
    *r = got.back();
    if (r->length < 0) return fail("%s: refused by the device (stall)", name);
    return true;
}

// A GET_CUR whose answer is printed as "<name>: <hex>".
bool get_cur(const char *name, uint16_t value, uint16_t index, uint16_t length, uvc_gadget_data *r)
{
    if (!request(name, kClassIn, 0x81, value, index, length, r)) return false;
    printf("%s: %s\n", name, hex(*r).c_str());
    return true;
}

// SET_CUR with its data phase; false, with the line, when the request or its data was refused.
bool set_cur(const char *name, uint16_t value, uint16_t index, const void *data, uint16_t length)
{
    uvc_gadget_data r;
    if (!request(name, kClassOut, 0x01, value, index, length, &r)) return false;
    size_t before = uvc_fake_responses(0, 0).size();
    uvc_fake_data(data, length);
    // A data phase taken is answered by nothing; a refused one by a stall, once the device is done with it.
    if (!uvc_fake_wait_idle(kDataMs))
        return fail("%s: the device did not take the data within %d s", name, kDataMs / 1000);
    if (uvc_fake_responses(0, 0).size() != before)
        return fail("%s: data refused by the device (stall)", name);
    return true;
}

// The indexes of the format and frame size a host can ask for; false, with the line, for others.
bool stream_indexes(const char *format, uint32_t width, uint32_t height, int *iformat, int *iframe)
{
    static const char *const names[] = {"YUYV", "NV12", "MJPG", "H264", "H265"};
    *iformat = *iframe = -1;
    for (int i = 1; i < UVC_FORMATS; i++) // YUYV cannot be asked for: index 1 gives H265
        if (!strcmp(format, names[i])) *iformat = i;
    std::string sizes;
    for (int i = 0; i < UVC_FRAMES; i++) {
        uint32_t w, h;
        UVC_FrameSize(i, &w, &h);
        if (w == width && h == height) *iframe = i;
        sizes += (i ? ", " : "") + std::to_string(w) + "x" + std::to_string(h);
    }
    if (*iformat < 0) return fail("no format %s: MJPG, NV12, H264 or H265", format);
    if (*iframe < 0) return fail("no frame size %ux%u: %s", width, height, sizes.c_str());
    return true;
}

// Streams into f, the open file out (closed here).
int stream(int iformat, int iframe, uint32_t interval, int frames, FILE *f, const char *out)
{
    UVC_StreamingControl probe = {};
    probe.bmHint = 1;
    probe.bFormatIndex = uint8_t(iformat + 1);
    probe.bFrameIndex = uint8_t(iframe + 1);
    probe.dwFrameInterval = interval;
    uvc_fake_connect();
    const uint16_t vs = 1; // the streaming interface
    if (!set_cur("SET_CUR probe", 1 << 8, vs, &probe, sizeof(probe))) return 1;
    static const struct {
        const char *name;
        uint8_t req;
    } gets[] = {{"GET_CUR probe", 0x81}, {"GET_MIN probe", 0x82}, {"GET_MAX probe", 0x83}};
    UVC_StreamingControl cur = {};
    for (const auto &g : gets) {
        uvc_gadget_data r;
        if (!request(g.name, kClassIn, g.req, 1 << 8, vs, sizeof(UVC_StreamingControl), &r)) return 1;
        printf("%s: %s\n", g.name, hex(r).c_str());
        if (g.req == 0x81) memcpy(&cur, r.data, sizeof(cur));
    }
    if (!set_cur("SET_CUR commit", 2 << 8, vs, &cur, sizeof(cur))) return 1;
    uvc_gadget_data commit;
    if (!get_cur("GET_CUR commit", 2 << 8, vs, sizeof(cur), &commit)) return 1;
    uvc_fake_streamon();
    int taken = 0;
    bool written = true;
    std::vector<uint8_t> frame;
    for (; taken < frames && written; taken++) {
        uint32_t more = 0;
        if (!uvc_fake_take_frame(&frame, &more, kFrameMs)) {
            fail("frame %d: none from the device within %d s", taken + 1, kFrameMs / 1000);
            break;
        }
        if (fwrite(frame.data(), 1, frame.size(), f) != frame.size())
            written = fail("write %s: %s", out, strerror(errno));
    }
    if (fclose(f) != 0 && written) written = fail("write %s: %s", out, strerror(errno));
    uvc_fake_streamoff();
    printf("frames %d\n", taken);
    return taken == frames && written ? 0 : 1;
}

// The file's bytes; false, with the line, when it cannot be read.
bool read_image(const char *path, std::vector<uint8_t> *image)
{
    FILE *f = fopen(path, "rb");
    if (!f) return fail("cannot read %s: %s", path, strerror(errno));
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
        image->insert(image->end(), buf, buf + n);
    bool ok = !ferror(f);
    int err = errno;
    fclose(f);
    if (!ok) return fail("cannot read %s: %s", path, strerror(err));
    if (image->size() > UINT32_MAX)
        return fail("%s: %zu bytes, more than a download can announce", path, image->size());
    return true;
}

// What a final status byte of selector 5 means.
const char *outcome(uint8_t status)
{
    switch (status) {
    case UVC_FW_IMAGE_REFUSED:
        return "the image was refused (its blocks do not fit the partition list)";
    case UVC_FW_SIGNATURE_REFUSED:
        return "the signature was refused (no key, or not signed with it)";
    case UVC_FW_FLASH_ERROR:
        return "the flash could not be written or read back";
    default:
        return "unknown status";
    }
}

int download(const std::vector<uint8_t> &image)
{
    uvc_fake_connect();
    const uint16_t xu = 6 << 8; // entity 6 on the control interface
    uint8_t version_cmd[8] = {11};
    uvc_gadget_data r;
    if (!set_cur("version command", 1 << 8, xu, version_cmd, 8) || !get_cur("version", 2 << 8, xu, 8, &r) ||
        !get_cur("identity", 10 << 8, xu, 16, &r))
        return 1;
    uint32_t size = uint32_t(image.size());
    uint8_t begin[8] = {
        1, 0, 0, 0, uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    if (!set_cur("download begin", 4 << 8, xu, begin, 8)) {
        fail("the device refused to begin a download of %u bytes (its reason on the lines before)", size);
        return 1;
    }
    for (size_t off = 0; off < image.size(); off += 32) {
        uint16_t n = uint16_t(image.size() - off < 32 ? image.size() - off : 32);
        if (!set_cur("download chunk", 3 << 8, xu, image.data() + off, n)) {
            fail("the device refused the chunk at byte %zu", off);
            return 1;
        }
    }
    uint8_t end[8] = {1, 1};
    if (!set_cur("download end", 4 << 8, xu, end, 8)) return 1;
    // The update thread checks and writes the image; selector 5 tells when it is done.
    uint8_t status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUpdateMs);
    for (;;) {
        if (!request("download status", kClassIn, 0x81, 5 << 8, xu, 8, &r)) return 1;
        status = r.data[0];
        if (status >= UVC_FW_WRITTEN && status != UVC_FW_OTHER_COMMAND) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            printf("status 0x%02x\n", status);
            fail("no outcome of the update within %d s", kUpdateMs / 1000);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    printf("status 0x%02x\n", status);
    if (status == UVC_FW_WRITTEN) return 0;
    fail("download failed: %s", outcome(status));
    return 1;
}

// The whole text as a number in [min, max]; false when it is not one.
bool number(const char *text, unsigned long min, unsigned long max, unsigned long *out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    if (errno || end == text || *end || *text == '-' || v < min || v > max) return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (program_usage(argc, argv, USAGE)) return 0;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *format = "MJPG", *out = "uvc.out", *image = nullptr;
    uint32_t width = 640, height = 480, interval = 333333;
    int frames = 30;
    for (int i = 1; i < argc; i += 2) {
        std::string k = argv[i];
        if (i + 1 >= argc) {
            fail("%s needs a value", argv[i]);
            fputs(USAGE, stderr);
            return 2;
        }
        const char *v = argv[i + 1];
        unsigned long n = 0;
        bool ok = true;
        if (k == "--format") {
            format = v;
        } else if (k == "--size") {
            unsigned long w = 0, h = 0;
            std::string text = v;
            size_t x = text.find('x');
            ok = x != std::string::npos && number(text.substr(0, x).c_str(), 1, 65535, &w) &&
                 number(text.substr(x + 1).c_str(), 1, 65535, &h);
            width = uint32_t(w);
            height = uint32_t(h);
        } else if (k == "--interval") {
            ok = number(v, 1, UINT32_MAX, &n);
            interval = uint32_t(n);
        } else if (k == "--frames") {
            ok = number(v, 1, 1000000, &n);
            frames = int(n);
        } else if (k == "--out") {
            out = v;
        } else if (k == "--download") {
            image = v;
        } else {
            fail("unknown option %s", argv[i]);
            fputs(USAGE, stderr);
            return 2;
        }
        if (!ok) {
            fail("%s %s: not a valid value", argv[i], v);
            fputs(USAGE, stderr);
            return 2;
        }
    }
    // Without a root folder the emulation and the flash would be this machine's own (/proc/mtd, /dev/mtdN).
    if (root_check_program("uvc-host-sim", USAGE) < 0) return 2;
    int iformat = -1, iframe = -1;
    if (!image && !stream_indexes(format, width, height, &iformat, &iframe)) return 2;
    // The image is read and the output opened first, so that a file that cannot be read or written fails
    // before the session starts.
    std::vector<uint8_t> image_bytes;
    if (image && !read_image(image, &image_bytes)) return 1;
    FILE *f = image ? nullptr : fopen(out, "wb");
    if (!image && !f) {
        fail("cannot write %s: %s", out, strerror(errno));
        return 1;
    }
    if (!image && CODEC_BaseModuleInit(CODEC_GetModuleArgs()) != 0) {
        fail("the capture front end did not start (the lines before say why)");
        return 1;
    }
    if (UVC_Start() != 0) {
        fail("UVC_Start failed (the lines before say why)");
        return 1;
    }
    int ret = image ? download(image_bytes) : stream(iformat, iframe, interval, frames, f, out);
    if (UVC_Stop() != 0) {
        fail("UVC_Stop failed");
        if (ret == 0) ret = 1;
    }
    fflush(stdout);
    _exit(ret); // the emulated pipeline's threads run on
}
