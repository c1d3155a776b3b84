/*
 * Runs a USB video-class gadget device on top of a table of gadget operations. ST_UVC_Init opens
 * the node and subscribes to its events. ST_UVC_CreateDev stores the application's callbacks and
 * transfer settings and fills the probe and commit controls. ST_UVC_StartDev starts an event
 * thread that answers class requests (probe and commit, canned unit controls, records, the
 * extension unit) and turns STREAMON and STREAMOFF into capture start and stop. A video thread
 * fills idle buffers through ops.fill, queues them, and requeues each one the host has written.
 * The device's status bits gate both threads, and dev->lock guards capture and buffers; the order
 * is Init, CreateDev, StartDev, then StopDev, DestroyDev and Uninit.
 */
#include "uvc/st_uvc.h"

#include "core/byte_order.h"
#include "uvc/st_uvc_xu.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

// Packs four characters with the first in the lowest byte, so FOURCC('M','J','P','G') has 'M' in
// bits 0 to 7.
#define FOURCC(a, b, c, d)                                                                                   \
    ((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24))

namespace
{

// One row per format. The row's index is the 0-based iformat, and the bFormatIndex in the
// streaming controls is iformat + 1.
struct uvc_format_row {
    uint32_t fcc;
    // For example, NV12 (3/2) at 1920x1080 gives 1920*1080*3/2 = 3110400 bytes, and YUYV (2/1)
    // gives two bytes a pixel.
    uint32_t size_num, size_den; // maximum frame size = width x height x num / den
};
// The order matters: the iformat values used elsewhere, the forced index 4 and the names in
// _UVC_PrintFormat all index this table.
const uvc_format_row g_formats[UVC_FORMATS] = {{FOURCC('Y', 'U', 'Y', 'V'), 2, 1},
                                               {FOURCC('N', 'V', '1', '2'), 3, 2},
                                               {FOURCC('M', 'J', 'P', 'G'), 1, 1},
                                               {FOURCC('H', '2', '6', '4'), 1, 1},
                                               {FOURCC('H', '2', '6', '5'), 1, 1}};

struct uvc_frame_row {
    uint32_t width, height;
    // Frame intervals in 100 ns units, since fps is taken as 10000000 / interval: 333333 gives 30
    // fps, 666666 gives 15 and 1000000 gives 10.
    uint32_t intervals[8]; // ends at 0
};
// Every format has these frames; the table ends at a frame of width 0.
const uvc_frame_row g_frames[] = {
    {320, 240, {333333, 666666, 1000000}},   {640, 480, {333333, 666666, 1000000}},
    {1280, 720, {333333, 666666, 1000000}},  {1920, 1080, {333333, 666666, 1000000}},
    {2560, 1440, {333333, 666666, 1000000}}, {3840, 2160, {333333, 666666, 1000000}},
    {424, 240, {333333, 666666, 1000000}},   {0, 0, {0}}};

// Levels 1 to 6, set and read through ST_UVC_SetTraceLevel and ST_UVC_GetTraceLevel. The default 2
// names "warn" in g_level_names.
std::atomic<int> g_trace_level{2};
// Devices opened by ST_UVC_Init and not yet closed by ST_UVC_Uninit. link_payload caps the payload
// at 2048 bytes when more than one is open below super speed.
std::atomic<int> g_devices_open{0};

const char *const g_level_names[] = {"error", "warn", "Info", "debug", "trace", "all"};

bool valid(const ST_UVC_Device *dev)
{
    // ST_UVC_Init sets magic to UVC_MAGIC with a number taken from the path in its low byte, and
    // the difference test accepts that range. Uninit sets magic to 0 before deleting the device.
    return dev && dev->magic - UVC_MAGIC <= 255;
}

bool status_has(const ST_UVC_Device *dev, uint8_t bits)
{
    // Every requested bit must be set. Passing UVC_STATUS_BUFFERS | UVC_STATUS_CAPTURE is false if
    // either one is clear.
    return (dev->status.load() & bits) == bits;
}

const uvc_gadget_ops *gadget(void)
{
    // Every kernel-facing step (open, formats, buffers, events, responses) goes through this
    // operation table.
    return uvc_gadget_get_ops();
}

void set_name(pthread_t thread, const char *name)
{
    pthread_setname_np(thread, name);
}

} // namespace

uint32_t UVC_FormatFourcc(int iformat)
{
    // An index outside 0 to UVC_FORMATS - 1 gives 0 instead of reading past the table.
    return iformat >= 0 && iformat < UVC_FORMATS ? g_formats[iformat].fcc : 0;
}

void UVC_FrameSize(int iframe, uint32_t *width, uint32_t *height)
{
    *width = iframe >= 0 && iframe < UVC_FRAMES ? g_frames[iframe].width : 0;
    *height = iframe >= 0 && iframe < UVC_FRAMES ? g_frames[iframe].height : 0;
}

int ST_UVC_SetTraceLevel(int level)
{
    // -22 (-EINVAL) for anything outside 1 to 6. The accepted level selects g_level_names[level -
    // 1].
    if (level < 1 || level > 6) return -22;
    g_trace_level = level;
    printf("UVC Set Trace Level: %s\n", g_level_names[level - 1]);
    return 0;
}

int ST_UVC_GetTraceLevel(void)
{
    return g_trace_level;
}

int ST_UVC_Init(const char *path, ST_UVC_Device **pdev)
{
    // *pdev is read by valid(), so it must be null or point to a device from an earlier Init. An
    // initialised device makes the call return 0 and changes nothing.
    if (!pdev) return -1;
    if (valid(*pdev)) {
        UVC_WRN(*pdev, "UVC_Device already Init");
        return 0;
    }
    ST_UVC_Device *dev = new ST_UVC_Device();
    dev->fd = -1;
    // Only the indices count: CreateDev's fill with commit 0 overwrites dev->format from them.
    // Index 1 is NV12 and frame 1 is 640x480 at 30 fps.
    dev->format.iformat = 1;
    dev->format.iframe = 1;
    dev->format.fcc = FOURCC('M', 'J', 'P', 'G');
    dev->selector = 1;
    if (!path) {
        UVC_ERR(dev, "the dev:NULL can't be opened");
        delete dev;
        return -1;
    }
    // The context keeps the path in 20 characters: a longer one is refused rather than cut.
    if (strlen(path) >= sizeof(dev->name)) {
        UVC_ERR(dev, "device path %s too long", path);
        delete dev;
        return -22;
    }
    snprintf(dev->name, sizeof(dev->name), "%s", path);
    // The number starts at the sixth character of the path and is kept modulo 256. For "video12"
    // it is atoi("12") = 12; a path of five characters or fewer, or one whose sixth character is
    // not a digit, gives 0.
    dev->magic = UVC_MAGIC | uint8_t(strlen(path) > 5 ? atoi(path + 5) : 0);
    dev->fd = gadget()->open(path);
    if (dev->fd < 0) {
        UVC_ERR(dev, "device open failed: %s (%d).", strerror(errno), errno);
        delete dev;
        return -1;
    }
    uint32_t caps = 0;
    // A failed query or a missing video-output capability falls through to the close and delete
    // below, returning -1.
    if (gadget()->querycap(dev->fd, &caps) < 0) {
        UVC_ERR(dev, "unable to query uvc device: %s (%d)", strerror(errno), errno);
    } else if (!(caps & UVC_GADGET_CAP_VIDEO_OUTPUT)) {
        UVC_ERR(dev, "%s is no video output device", path);
    } else {
        dev->connected = 0;
        dev->download.state = 0;
        dev->ops = UVC_Ops{};
        // Subscribes each event type numbered from CONNECT through DATA. _UVC_Events_Process
        // handles each of them.
        for (uint32_t type = UVC_GADGET_EVENT_CONNECT; type <= UVC_GADGET_EVENT_DATA; type++)
            gadget()->subscribe_event(dev->fd, type);
        // The status is replaced, not added to, so a new device starts with OPEN alone. Uninit
        // undoes the increment.
        dev->status = UVC_STATUS_OPEN;
        g_devices_open++;
        *pdev = dev;
        return 0;
    }
    gadget()->close(dev->fd);
    delete dev;
    return -1;
}

int _UVC_SYS_Init(ST_UVC_Device *dev)
{
    // The application's init runs at most once. The APP_INIT bit is set only on success, so a
    // failed init is tried again by the next call, and StartDev refuses to start without it.
    if (status_has(dev, UVC_STATUS_APP_INIT)) return 0;
    const int ret = dev->ops.init(dev);
    if (ret == 0) dev->status |= UVC_STATUS_APP_INIT;
    return ret;
}

int ST_UVC_CreateDev(ST_UVC_Device *dev, const ST_UVC_Setting *s)
{
    if (!valid(dev)) {
        printf("Please Init UVC Device First\n");
        return -22;
    }
    // Five callbacks are required. finish is also required when io_method is 1, where buffers
    // carry application-owned memory that must be handed back.
    if (!s || !s->ops.init || !s->ops.deinit || !s->ops.start || !s->ops.stop || !s->ops.fill ||
        (s->io_method == 1 && !s->ops.finish)) {
        UVC_ERR(dev, "Err: Invalid Param");
        return -22;
    }
    dev->buffer_count = uint8_t(s->buffer_count);
    dev->max_packet = s->max_packet;
    dev->mult = s->mult;
    dev->burst = s->burst;
    // link_payload multiplies max_packet by (mult + 1) * (burst + 1). For example, 1024 with mult
    // 2 and burst 15 gives 1024*3*16 = 49152 bytes.
    if (dev->mult > 2) {
        UVC_WRN(dev, "Invalid Mult %d Reset to 2", dev->mult);
        dev->mult = 2;
    }
    if (dev->burst > 15) {
        UVC_WRN(dev, "Invalid Burst %d Reset to 15", dev->burst);
        dev->burst = 15;
    }
    dev->control_intf = s->control_intf;
    dev->streaming_intf = s->streaming_intf;
    dev->io_method = s->io_method;
    dev->transfer_mode = s->transfer_mode;
    dev->ops = s->ops;
    // Both fills run with commit 0. That sets dev->format as well, here to NV12 640x480 at 30 fps.
    _UVC_Fill_Streaming_Control(dev, &dev->probe, dev->format.iformat, dev->format.iframe, nullptr, 0);
    _UVC_Fill_Streaming_Control(dev, &dev->commit, dev->format.iformat, dev->format.iframe, nullptr, 0);
    UVC_INFO(dev, "( probe iformat %d iframe %d )", dev->format.iformat, dev->format.iframe);
    UVC_INFO(dev, "( Probe dwFrameInterval %d frameRate %f )", dev->probe.dwFrameInterval,
             dev->format.frame_rate);
    // The result is ignored, so CreateDev returns 0 even when init fails; the missing APP_INIT bit
    // then makes StartDev return -1.
    _UVC_SYS_Init(dev);
    // The semaphore is created once. lock_ready guards its later post in StopDev and its destroy
    // in DestroyDev.
    if (!dev->lock_ready) {
        sem_init(&dev->update_signal, 0, 0);
        dev->lock_ready = true;
    }
    // Matches the GET_DEF cell of the white balance control (0x1964 = 6500).
    dev->wb_temperature = 6500;
    return 0;
}

// --- Streaming controls ---------------------------------------------------------------------------------

static int link_payload(ST_UVC_Device *dev, uint32_t max_frame, uint32_t fps, int iformat)
{
    // Bytes the endpoint can carry per service interval.
    uint64_t base = uint64_t(dev->max_packet) * (dev->mult + 1u) * (dev->burst + 1u);
    char speed[100] = "";
    int dwc3 = gadget()->udc_speed(speed, sizeof(speed));
    bool super = strcmp(speed, "super-speed") == 0;
    if (dwc3 == 1 && super)
        UVC_INFO(dev, "This is dwc3 usb3.0 current_speed=%s", speed);
    else if (dwc3 == 1 && strcmp(speed, "high-speed") == 0)
        UVC_INFO(dev, "This is dwc3 usb2.0 current_speed=%s", speed);
    else if (dwc3 == 0 && strcmp(speed, "high-speed") == 0)
        UVC_INFO(dev, "This is udc-msb250x usb2.0 current_speed=%s", speed);
    // Below super speed the base is capped at 3072 bytes, three 1024-byte packets.
    if (!super) base = std::min<uint64_t>(base, 3072);
    // Bytes needed per 125 us slot. MJPG 1920x1080 at 30 fps needs 2073600*30/8000 = 7776; at high
    // speed that becomes min(3072, 7776) = 3072, or 2048 with two devices open.
    uint64_t need = uint64_t(max_frame) * fps / 8000;
    uint64_t payload = std::min(base, need);
    // On a super-speed controller reported as 1, formats 0 and 1 (YUYV, NV12) ask for the full
    // need, ignoring the endpoint base.
    if (dwc3 == 1 && super && iformat <= 1) payload = need;
    if (!super && g_devices_open > 1) payload = std::min<uint64_t>(payload, 2048);
    return int(std::min<uint64_t>(payload, UINT32_MAX));
}

int _UVC_Fill_Streaming_Control(ST_UVC_Device *dev, UVC_StreamingControl *ctrl, int iformat, int iframe,
                                const UVC_StreamingControl *received, int commit)
{
    if (received) {
        // Host indices are 1-based and are clamped into range first, so a bFormatIndex of 0
        // becomes format 0, which is then forced to 4.
        iformat = std::clamp<int>(received->bFormatIndex, 1, UVC_FORMATS) - 1;
        iframe = std::clamp<int>(received->bFrameIndex, 1, UVC_FRAMES) - 1;
    } else {
        // Negative indices count from the end. GET_MAX passes -1 and -1 for the last format and
        // the last frame row.
        if (iformat < 0) iformat += UVC_FORMATS;
        if (iframe < 0) iframe += UVC_FRAMES;
    }
    if (iformat == 0) iformat = 4; // the first format (YUYV) is never chosen: the descriptors expect this
    // ctrl is zeroed before the range check, so an unsupported index leaves an all-zero control.
    memset(ctrl, 0, sizeof(*ctrl));
    if (iformat < 0 || iformat >= UVC_FORMATS || iframe < 0 || iframe >= UVC_FRAMES) {
        UVC_ERR(dev, "No Support Format");
        return -22;
    }
    const uvc_frame_row &frame = g_frames[iframe];
    uint32_t interval = frame.intervals[0];
    // Picks the first listed interval not shorter than the one asked for, else the longest listed.
    // A request of 400000 gives 666666 (15 fps), 0 gives 333333, and 2000000 gives 1000000.
    if (received) {
        int n = 0;
        while (n < 8 && frame.intervals[n])
            n++;
        interval = frame.intervals[n - 1];
        for (int i = 0; i < n; i++)
            if (frame.intervals[i] >= received->dwFrameInterval) {
                interval = frame.intervals[i];
                break;
            }
    }
    const uvc_format_row &format = g_formats[iformat];
    // Widened to 64 bits before the multiply, then stored in the 32-bit field.
    uint32_t max_frame = uint32_t(uint64_t(frame.width) * frame.height * format.size_num / format.size_den);
    uint32_t fps = 10000000 / interval;
    ctrl->bmHint = 1;
    ctrl->bFormatIndex = uint8_t(iformat + 1);
    ctrl->bFrameIndex = uint8_t(iframe + 1);
    ctrl->dwFrameInterval = interval;
    ctrl->dwMaxVideoFrameSize = max_frame;
    // Transfer mode 1 (bulk) announces the whole frame as one payload; the other mode asks
    // link_payload.
    ctrl->dwMaxPayloadTransferSize =
        dev->transfer_mode == 1 ? max_frame : uint32_t(link_payload(dev, max_frame, fps, iformat));
    UVC_INFO(dev, "dwMaxPayloadTransferSize=%d, Frame=%dfps", ctrl->dwMaxPayloadTransferSize, fps);
    ctrl->bmFramingInfo = 3;
    ctrl->bPreferedVersion = 1;
    ctrl->bMaxVersion = 1;
    if (commit < 0) return 0; // answers to GET_MIN, GET_MAX and GET_DEF leave the stream format alone
    // Any commit value of 0 or more, including a probe, replaces the device's stream format.
    // frame_rate keeps the exact quotient, for example 30.00003 for 333333.
    dev->format = {format.fcc, iformat, iframe, frame.width, frame.height, 10000000.0 / interval, max_frame};
    if (commit == 1 && dev->transfer_mode == 1) { // bulk streaming has no streamon event
        // Called from the event thread with no lock held. _UVC_StartCapture expects dev->lock,
        // like the STREAMON path.
        std::lock_guard<std::mutex> guard(dev->lock);
        if (_UVC_StartCapture(dev) < 0) UVC_ERR(dev, "Some err Occur at _UVC_StartCapture");
    }
    return 0;
}

// --- Class requests -------------------------------------------------------------------------------------

enum {
    // Request codes of the class-specific requests, as they appear in bRequest.
    UVC_SET_CUR = 0x01,
    UVC_GET_CUR = 0x81,
    UVC_GET_MIN = 0x82,
    UVC_GET_MAX = 0x83,
    UVC_GET_RES = 0x84,
    UVC_GET_LEN = 0x85,
    UVC_GET_INFO = 0x86,
    UVC_GET_DEF = 0x87,
};
// Request error codes kept in error_code and reported through entity 254, selector 2.
enum { UVC_ERR_INVALID_CONTROL = 6, UVC_ERR_INVALID_REQUEST = 7 };

// Answers never exceed the request's length, the 60 bytes of the response, or the control's length.
static void answer_length(uvc_gadget_data *resp, uint16_t wlength, uint32_t control_length)
{
    // For example, a GET_INFO with wLength 1 answers 1 byte, and a 60-byte canned control asked
    // with wLength 4 answers 4.
    resp->length = int32_t(std::min<uint32_t>({wlength, sizeof(resp->data), control_length}));
}

static int streaming_request(ST_UVC_Device *dev, const uvc_gadget_setup *setup, uvc_gadget_data *resp)
{
    // The control selector is the high byte of wValue: 1 is probe and 2 is commit. Any other
    // returns -1, which becomes a stall.
    uint8_t cs = uint8_t(setup->wValue >> 8);
    if (cs != 1 && cs != 2) return -1; // stalled
    UVC_StreamingControl *stored = cs == 1 ? &dev->probe : &dev->commit;
    UVC_StreamingControl ctrl = {};
    uint32_t length = sizeof(ctrl);
    switch (setup->bRequest) {
    case UVC_SET_CUR:
        // SET_CUR only records the selector and arms data_expected. The negotiation happens when
        // events_process_data receives the data phase.
        dev->selector = cs;
        dev->data_expected = true;
        break;
    case UVC_GET_CUR:
        ctrl = *stored;
        break;
    case UVC_GET_MIN:
    case UVC_GET_DEF: {
        UVC_StreamingControl zero = {};
        // A zero control clamps to format 0, which is forced to 4, then frame 0 at the first
        // interval. MIN and DEF therefore both answer H.265 320x240 at 30 fps, without touching
        // dev->format.
        _UVC_Fill_Streaming_Control(dev, &ctrl, 0, 0, &zero, -1);
        break;
    }
    case UVC_GET_MAX:
        _UVC_Fill_Streaming_Control(dev, &ctrl, -1, -1, nullptr, -1);
        break;
    case UVC_GET_RES:
        break;
    case UVC_GET_LEN:
        // bmHint is the control's first field, so the two answered bytes carry the control's size.
        ctrl.bmHint = sizeof(ctrl);
        length = 2;
        break;
    case UVC_GET_INFO:
        // Bits 0 and 1 announce that the control supports GET and SET.
        ctrl.bmHint = 3;
        length = 1;
        break;
    default:
        return -1;
    }
    memcpy(resp->data, &ctrl, std::min<size_t>(sizeof(ctrl), sizeof(resp->data)));
    answer_length(resp, setup->wLength, length);
    return 0;
}

// One cell of the canned controls: length -1 refused (request not supported), 0 the request's length,
// else that many bytes; then the first bytes of the answer.
struct std_cell {
    int8_t length;
    uint8_t b0, b1;
};
// Cells in the order SET_CUR, GET_CUR, GET_MIN, GET_MAX, GET_RES, GET_INFO, GET_DEF.
struct std_control {
    uint8_t entity, selector;
    uint8_t control_length; // the most a wLength cell answers
    bool current;           // GET_CUR and SET_CUR answer the stored white balance temperature
    std_cell cells[7];
};
// Looked up by the entity (high byte of wIndex) and the selector. Entity 1 selector 9 refuses
// every request with error 7.
static const std_control g_std_controls[] = {
    {1, 2, 1, false, {{1, 1, 0}, {1, 2, 0}, {-1, 0, 0}, {-1, 0, 0}, {1, 2, 0}, {1, 3, 0}, {1, 2, 0}}},
    {1,
     4,
     60,
     false,
     {{0, 100, 0}, {0, 100, 0}, {0, 100, 0}, {0, 0x60, 0x09}, {0, 100, 0}, {0, 15, 0}, {0, 0x2C, 0x01}}},
    {1, 9, 60, false, {{-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}}},
    {1, 11, 60, false, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 1, 0}, {0, 11, 0}, {0, 0, 0}}},
    {3, 1, 60, false, {{0, 0, 0}, {2, 0, 0}, {2, 0, 0}, {2, 1, 0}, {2, 1, 0}, {1, 3, 0}, {2, 2, 0}}},
    {3, 2, 60, false, {{0, 0, 0}, {2, 0, 0}, {2, 0, 0}, {2, 0xFF, 0}, {2, 1, 0}, {1, 3, 0}, {2, 0x7F, 0}}},
    // White balance temperature, 16-bit: 2800 to 6500 K in steps of 1850, 6500 by default.
    {3,
     10,
     2,
     true,
     {{0, 0, 0}, {0, 0, 0}, {0, 0xF0, 0x0A}, {0, 0x64, 0x19}, {0, 0x3A, 0x07}, {0, 15, 0}, {0, 0x64, 0x19}}},
};

static int std_cell_index(uint8_t request)
{
    // Maps bRequest to a cell: GET_CUR to GET_RES (0x81 to 0x84) fall on cells 1 to 4. GET_LEN has
    // no cell, so canned controls refuse it.
    switch (request) {
    case UVC_SET_CUR:
        return 0;
    case UVC_GET_CUR:
    case UVC_GET_MIN:
    case UVC_GET_MAX:
    case UVC_GET_RES:
        return request - UVC_GET_CUR + 1;
    case UVC_GET_INFO:
        return 5;
    case UVC_GET_DEF:
        return 6;
    default:
        return -1; // GET_LEN and unknown requests
    }
}

// 0 accepted, or the UVC error code of the refusal.
static int standard_control(ST_UVC_Device *dev, const std_control &c, const uvc_gadget_setup *setup,
                            uvc_gadget_data *resp)
{
    int index = std_cell_index(setup->bRequest);
    // Both a GET_LEN and a cell marked -1 give UVC_ERR_INVALID_REQUEST, which control_request
    // turns into a refusal.
    if (index < 0 || c.cells[index].length < 0) return UVC_ERR_INVALID_REQUEST;
    const std_cell &cell = c.cells[index];
    resp->data[0] = cell.b0;
    resp->data[1] = cell.b1;
    // For the white balance row, SET_CUR and GET_CUR both answer the stored temperature low byte
    // first: 6500 gives 0x64, 0x19.
    if (c.current && index <= 1) {
        resp->data[0] = uint8_t(dev->wb_temperature);
        resp->data[1] = uint8_t(dev->wb_temperature >> 8);
    }
    answer_length(resp, setup->wLength, cell.length ? uint32_t(cell.length) : c.control_length);
    return 0;
}

int UVC_Record_Answer(const UVC_ControlRecord *rec, const uint8_t *current, uint8_t request, uint16_t wlength,
                      uvc_gadget_data *resp)
{
    // Unsupported requests are still answered, with zero bytes. Only an unknown request code is
    // refused.
    memset(resp->data, 0, sizeof(resp->data));
    // Bit n of supported stands for the request 0x81 + n - 1: bit 1 GET_CUR, bit 3 GET_MAX, bit 4
    // GET_RES, bit 5 GET_LEN, bit 6 GET_INFO.
    auto supported = [rec](int bit) { return (rec->supported >> bit) & 1; };
    switch (request) {
    case UVC_SET_CUR:
        break;
    case UVC_GET_CUR:
        if (supported(1) && current)
            memcpy(resp->data, current, std::min<size_t>(rec->length, sizeof(resp->data)));
        break;
    case UVC_GET_MIN:
    case UVC_GET_DEF:
        break; // 0
    case UVC_GET_MAX:
    case UVC_GET_RES:
        resp->data[0] = supported(request - UVC_GET_CUR + 1) ? 1 : 0;
        break;
    case UVC_GET_LEN:
        if (supported(5)) {
            resp->data[0] = uint8_t(rec->length);
            resp->data[1] = uint8_t(rec->length >> 8);
        }
        break;
    case UVC_GET_INFO:
        resp->data[0] = supported(6) ? 3 : 0;
        break;
    default:
        return UVC_ERR_INVALID_REQUEST;
    }
    // The answer's length is capped by wLength, the 60-byte buffer and the record's length, even
    // for the two-byte GET_LEN.
    answer_length(resp, wlength, rec->length);
    return 0;
}

// The processing unit's controls 1 and 2, answered from records; nothing they are set to is kept.
static const UVC_ControlRecord g_entity2[] = {{0xFC, 2, 4}, {0xFE, 1, 4}};
// All zero, so a GET_CUR of either record answers zeros whatever was set.
static const uint8_t g_entity2_current[4] = {0, 0, 0, 0};

static int control_request(ST_UVC_Device *dev, const uvc_gadget_setup *setup, uvc_gadget_data *resp)
{
    // The entity, selector and length are kept for the data phase, which events_process_data reads
    // after a SET_CUR.
    dev->entity = uint8_t(setup->wIndex >> 8);
    dev->selector = uint8_t(setup->wValue >> 8);
    dev->length = uint8_t(setup->wLength);
    dev->data_expected = false;
    // The stored error code of the previous control request. This branch returns before the code
    // is overwritten, so asking for it does not reset it.
    if (dev->entity == 254 && dev->selector == 2 && setup->bRequest == UVC_GET_CUR) {
        resp->data[0] = dev->error_code;
        answer_length(resp, setup->wLength, dev->error_valid);
        return 0;
    }
    // Stays at invalid control when the entity is unknown or no table row matches the selector.
    int refused = UVC_ERR_INVALID_CONTROL;
    if (dev->entity == 1 || dev->entity == 3) {
        // The search does not stop at a match; each pair appears once in the table, so at most one
        // row answers.
        for (const std_control &c : g_std_controls)
            if (c.entity == dev->entity && c.selector == dev->selector)
                refused = standard_control(dev, c, setup, resp);
    } else if (dev->entity == 2 && (dev->selector == 1 || dev->selector == 2)) {
        refused = UVC_Record_Answer(&g_entity2[dev->selector - 1], g_entity2_current, setup->bRequest,
                                    setup->wLength, resp);
    } else if (dev->entity == 6) {
        int r = _UVC_Xu_Process_Control(dev, dev->selector, setup->bRequest, setup->wLength, resp);
        // The extension unit's -1 becomes invalid control, while its other results pass through as
        // the error code (0 accepted).
        refused = r == -1 ? UVC_ERR_INVALID_CONTROL : r;
    } else if (dev->entity == 254 && dev->selector == 2) {
        refused = UVC_ERR_INVALID_REQUEST;
    }
    // Every control request except the read above records its outcome for that read.
    dev->error_valid = 1;
    dev->error_code = uint8_t(refused);
    if (refused) {
        UVC_INFO(dev, "refused request 0x%x to entity %d selector %d: error %d", setup->bRequest, dev->entity,
                 dev->selector, refused);
        // A refusal is still answered, with a zeroed buffer starting with 5, rather than stalled.
        memset(resp->data, 0, sizeof(resp->data));
        resp->data[0] = 5;
        answer_length(resp, setup->wLength, sizeof(resp->data));
        return 0;
    }
    // Only an accepted SET_CUR waits for a data phase; a refused one leaves data_expected false.
    dev->data_expected = setup->bRequest == UVC_SET_CUR;
    return 0;
}

int _UVC_Events_Process_Class(ST_UVC_Device *dev, const uvc_gadget_setup *setup, uvc_gadget_data *resp)
{
    // The low five bits of bRequestType are the recipient, and 1 is an interface. Other recipients
    // are stalled.
    if ((setup->bRequestType & 0x1F) != 1) return -1; // only to an interface
    dev->status |= UVC_STATUS_REQUEST;
    uint8_t intf = uint8_t(setup->wIndex);
    // When both interface numbers are 0, an odd wIndex counts as the streaming interface.
    // Otherwise any interface other than the control one is streaming.
    bool streaming =
        dev->control_intf == 0 && dev->streaming_intf == 0 ? (setup->wIndex & 1) : intf != dev->control_intf;
    // Kept for the data phase: events_process_data treats kind 1 as probe or commit data.
    dev->request_kind = streaming ? 1 : 0;
    if (streaming) return streaming_request(dev, setup, resp);
    return control_request(dev, setup, resp);
}

int _UVC_Events_Process_Setup(ST_UVC_Device *dev, const uvc_gadget_setup *setup, uvc_gadget_data *resp)
{
    UVC_TRACE(dev, "bRequestType %02x bRequest %02x wValue %04x wIndex %04x wLength %04x",
              setup->bRequestType, setup->bRequest, setup->wValue, setup->wIndex, setup->wLength);
    // Bits 5 and 6 of bRequestType give the request type, and 0x20 is a class request.
    if ((setup->bRequestType & 0x60) != 0x20) return -1; // standard and vendor requests: stalled
    return _UVC_Events_Process_Class(dev, setup, resp);
}

// The data phase of the last SET_CUR; -1 when it cannot be taken (the request is stalled).
static int events_process_data(ST_UVC_Device *dev, const uvc_gadget_data *data)
{
    // Returns -1 for data with no armed SET_CUR. _UVC_Events_Process then sends its stall
    // response.
    if (!dev->data_expected) {
        UVC_WRN(dev, "data phase without a SET_CUR, length = %d", data->length);
        return -1;
    }
    dev->data_expected = false;
    // Clamped to 0 through the size of the buffer, so a negative or oversized length cannot
    // overrun the copies below.
    uint32_t length = uint32_t(std::clamp<int32_t>(data->length, 0, sizeof(data->data)));
    if (dev->request_kind == 1) {
        if (dev->selector != 1 && dev->selector != 2) {
            UVC_INFO(dev, "unknown control, length = %d", data->length);
            return 0;
        }
        UVC_StreamingControl received = {}; // a short data phase leaves the rest zero
        memcpy(&received, data->data, std::min<size_t>(length, sizeof(received)));
        bool commit = dev->selector == 2;
        if (commit)
            UVC_INFO(dev, "Commit control, length = %d", data->length);
        else
            UVC_INFO(dev, "Probe control, length = %d", data->length);
        UVC_StreamingControl ctrl;
        // The host's values are fitted to the tables, so the stored probe or commit holds what the
        // device supports. Either one also rewrites dev->format, and a bulk commit starts capture.
        _UVC_Fill_Streaming_Control(dev, &ctrl, 0, 0, &received, commit ? 1 : 0);
        *(commit ? &dev->commit : &dev->probe) = ctrl;
        return 0;
    }
    if (dev->entity == 6) return _UVC_Xu_Process_Data(dev, dev->selector, data->data, length);
    // Two bytes, low first. Data for other entities and selectors is accepted and dropped.
    if (dev->entity == 3 && dev->selector == 10 && length >= 2) dev->wb_temperature = get_le16(data->data);
    return 0;
}

int _UVC_Events_Process(ST_UVC_Device *dev)
{
    uvc_gadget_event event;
    // Handles one event per call; event_task calls it each time the descriptor reports an event.
    if (gadget()->dqevent(dev->fd, &event) < 0) {
        UVC_ERR(dev, "VIDIOC_DQEVENT failed: %s (%d)", strerror(errno), errno);
        return -1;
    }
    uvc_gadget_data resp = {};
    resp.length = -51; // a stall unless answered
    bool send = true;
    switch (event.type) {
    case UVC_GADGET_EVENT_CONNECT:
        // Connection and stream events send no response.
        dev->connected = 0;
        UVC_INFO(dev, "UVC_EVENT_CONNECT");
        return 0;
    case UVC_GADGET_EVENT_DISCONNECT:
        dev->connected = 1;
        UVC_INFO(dev, "UVC_EVENT_DISCONNECT");
        return 0;
    case UVC_GADGET_EVENT_STREAMON: {
        // Capture start and stop run under dev->lock, like the video thread's buffer work.
        std::lock_guard<std::mutex> guard(dev->lock);
        _UVC_StartCapture(dev);
        return 0;
    }
    case UVC_GADGET_EVENT_STREAMOFF: {
        std::lock_guard<std::mutex> guard(dev->lock);
        _UVC_StopCapture(dev);
        return 0;
    }
    case UVC_GADGET_EVENT_SETUP:
        // A setup that is not answered keeps the stall length.
        if (_UVC_Events_Process_Setup(dev, &event.setup, &resp) < 0) resp.length = -51;
        break;
    case UVC_GADGET_EVENT_DATA:
        // A data phase that is taken sends nothing; only a refused one sends the stall response.
        send = events_process_data(dev, &event.data) < 0;
        break;
    default:
        // An unknown event type also sends the stall response.
        break;
    }
    if (send && gadget()->send_response(dev->fd, &resp) < 0)
        UVC_ERR(dev, "UVCIOC_S_EVENT failed: %s (%d)", strerror(errno), errno);
    return 0;
}

// --- Capture, stream and buffers ------------------------------------------------------------------------

int _UVC_StartCapture(ST_UVC_Device *dev)
{
    // The caller holds dev->lock. A capture that already runs is stopped first, so ops.start
    // always sees the newly committed format.
    if (!dev->ops.start) return -22;
    if (status_has(dev, UVC_STATUS_CAPTURE)) _UVC_StopCapture(dev);
    int ret = dev->ops.start(dev, &dev->format);
    if (ret < 0) {
        UVC_ERR(dev, "Failed to Start Stream, s32Ret: %d", ret);
        return ret;
    }
    // CAPTURE is set before stream-on because the buffer queueing inside it only fills while
    // CAPTURE is set. Stream-on failures are only logged.
    dev->status |= UVC_STATUS_CAPTURE;
    _UVC_Video_Stream_on_off(dev, 1);
    return 0;
}

int _UVC_StopCapture(ST_UVC_Device *dev)
{
    // Streaming stops and buffers are released (handing each held frame back) before CAPTURE is
    // cleared and ops.stop runs. Returns ops.stop's result.
    _UVC_Video_Stream_on_off(dev, 0);
    if (status_has(dev, UVC_STATUS_CAPTURE)) {
        dev->status &= uint8_t(~UVC_STATUS_CAPTURE);
        int ret = dev->ops.stop ? dev->ops.stop(dev) : 0;
        if (ret < 0) UVC_ERR(dev, "Failed to Stop Stream, s32Ret: %d", ret);
        return ret;
    }
    return 0;
}

int _UVC_SetFormat(ST_UVC_Device *dev)
{
    uvc_gadget_format fmt = {};
    // The first read is overwritten by the stored format, so only the set and the read-back decide
    // the result, which callers ignore.
    gadget()->g_fmt(dev->fd, &fmt);
    fmt = {dev->format.fcc, dev->format.width, dev->format.height, dev->format.max_frame_size};
    if (gadget()->s_fmt(dev->fd, &fmt) < 0) {
        UVC_ERR(dev, "Set V4l2 Param Failed ret=%d", -errno);
        return -1;
    }
    if (gadget()->g_fmt(dev->fd, &fmt) < 0) {
        UVC_ERR(dev, "GET Format Failed ret= %d", -errno);
        return -1;
    }
    return 0;
}

int _UVC_Video_Stream_on_off(ST_UVC_Device *dev, int on)
{
    if (on) {
        // The STREAMING bit makes both directions idempotent. When the buffers cannot be had the
        // stream stays off, but 0 is still returned.
        if (status_has(dev, UVC_STATUS_STREAMING)) return 0;
        _UVC_SetFormat(dev);
        if (_UVC_Video_ReqBufs(dev, 1) < 0) return 0;
        if (gadget()->streamon(dev->fd) < 0) {
            UVC_ERR(dev, "Unable to start streaming %s (%d).", strerror(errno), errno);
            return 0;
        }
        dev->status |= UVC_STATUS_STREAMING;
        UVC_INFO(dev, "UVC: Start video stream Successfully.");
        return 0;
    }
    if (!status_has(dev, UVC_STATUS_STREAMING)) return 0;
    // Cleared before the stream stops, so the video thread stops dequeuing from this device.
    dev->status &= uint8_t(~UVC_STATUS_STREAMING);
    if (gadget()->streamoff(dev->fd) < 0)
        UVC_ERR(dev, "VIDIOC_STREAMOFF failed: %s (%d).", strerror(errno), errno);
    _UVC_Video_ReqBufs(dev, 0);
    UVC_INFO(dev, "UVC: Stop video stream Successfully.");
    return 0;
}

static int release_buffers(ST_UVC_Device *dev)
{
    if (!status_has(dev, UVC_STATUS_BUFFERS)) {
        UVC_WRN(dev, "Already Release Buf");
        return 0;
    }
    // Cleared first so queue_idle and the video thread leave the buffers alone while they are
    // finished, unmapped and freed.
    dev->status &= uint8_t(~UVC_STATUS_BUFFERS);
    for (uint32_t i = 0; i < dev->buffer_count; i++) {
        _UVC_FinishBuf(dev, &dev->buffers[i]);
        if (dev->io_method == 0 && dev->buffers[i].data &&
            gadget()->unmap(dev->buffers[i].data, dev->buffers[i].length) < 0)
            UVC_ERR(dev, "munmap failed");
    }
    uint32_t count = 0;
    // A count of 0 frees the kernel's buffers. Memory 1 is mapped memory (io_method 0) and 2 is
    // user pointers (io_method 1).
    int ret = gadget()->reqbufs(dev->fd, dev->io_method == 0 ? 1 : 2, &count);
    if (ret < 0) UVC_ERR(dev, "Unable to free buffers: %s (%d).", strerror(errno), errno);
    delete[] dev->buffers;
    dev->buffers = nullptr;
    UVC_INFO(dev, "UVC: %u buffers %s. ", dev->buffer_count, "free");
    return ret < 0 ? -1 : 0;
}

int _UVC_Video_ReqBufs(ST_UVC_Device *dev, int alloc)
{
    if (!alloc) return release_buffers(dev);
    if (status_has(dev, UVC_STATUS_BUFFERS)) {
        UVC_ERR(dev, "Release BUF First");
        return -1;
    }
    // The kernel may grant a different count; fewer than 2 is refused. buffer_count then keeps the
    // granted number for the release.
    uint32_t count = dev->buffer_count;
    uint32_t memory = dev->io_method == 0 ? 1 : 2;
    if (gadget()->reqbufs(dev->fd, memory, &count) < 0) {
        if (errno == EINVAL)
            UVC_ERR(dev, "does not support memory mapping");
        else
            UVC_ERR(dev, "Unable to alloc buffers: %s (%d).", strerror(errno), errno);
        return errno == EINVAL ? -22 : -1;
    }
    if (count < 2) {
        UVC_ERR(dev, "Insufficient buffer memory.");
        return -22;
    }
    dev->buffer_count = count;
    // Value-initialised, so each handle starts null and each data pointer starts unset.
    dev->buffers = new (std::nothrow) UVC_Buffer[count]();
    if (!dev->buffers) {
        UVC_ERR(dev, "Out of memory");
        return -12;
    }
    for (uint32_t i = 0; i < count; i++) {
        UVC_Buffer &b = dev->buffers[i];
        b.state = UVC_BUF_IDLE;
        b.buf.index = i;
        // Type 2 is a video output buffer.
        b.buf.type = 2;
        b.buf.memory = memory;
        if (gadget()->querybuf(dev->fd, &b.buf) < 0) {
            UVC_ERR(dev, "VIDIOC_QUERYBUF failed for buf %d:%s (%d).", i, strerror(errno), errno);
            break;
        }
        b.length = b.buf.length;
        if (memory == 1) {
            b.data = gadget()->map(dev->fd, b.buf.length, b.buf.offset);
            if (!b.data) {
                UVC_ERR(dev, "Unable to map buffer %u: %s (%d). ", i, strerror(errno), errno);
                break;
            }
            UVC_INFO(dev, "UVC: Buffer %u mapped at address %p mem length %d. ", i, b.data, b.length);
        } else {
            // In user-pointer mode, data points at the offset field, where the pointer given by
            // ops.fill is stored.
            b.data = &b.buf.offset;
        }
        // BUFFERS is set and the buffers are queued only after the last one is queried and mapped.
        // Any earlier failure breaks out to the cleanup below.
        if (i + 1 == count) {
            dev->status |= UVC_STATUS_BUFFERS;
            // Queued under the device lock: the video thread serves the buffers as soon as they are there,
            // and a destroy must not free them under the queueing.
            for (uint32_t j = 0; j < count; j++)
                _UVC_QBuf(dev, &dev->buffers[j]);
            UVC_INFO(dev, "UVC: %u buffers %s. ", count, "alloc");
            return 0;
        }
    }
    // Unmaps what was mapped, frees the kernel buffers and the array, and returns -22.
    for (uint32_t i = 0; i < count; i++)
        if (memory == 1 && dev->buffers[i].data)
            gadget()->unmap(dev->buffers[i].data, dev->buffers[i].length);
    uint32_t none = 0;
    gadget()->reqbufs(dev->fd, memory, &none);
    delete[] dev->buffers;
    dev->buffers = nullptr;
    return -22;
}

int _UVC_FinishBuf(ST_UVC_Device *dev, UVC_Buffer *buf)
{
    // In user-pointer mode the application gets its frame back through ops.finish with the pointer
    // stored in offset. The handle is then cleared, so a second finish only marks the buffer idle.
    if (dev->io_method == 1 && buf->handle && dev->ops.finish) {
        UVC_FillInfo info = {buf->buf.bytesused, reinterpret_cast<void *>(buf->buf.offset), buf->handle, 1,
                             buf->length};
        int ret = dev->ops.finish(dev, &info);
        if (ret < 0) UVC_ERR(dev, "Fail %d", ret);
        buf->handle = nullptr;
        buf->buf.offset = 0;
    }
    buf->state = UVC_BUF_IDLE;
    return 0;
}

// A frame that does not come within this time gives the buffer back, so that a source that has stopped
// cannot hold the device lock.
static const int kFillPatienceMs = 200;

int _UVC_FillBuffer(ST_UVC_Device *dev, UVC_Buffer *buf)
{
    UVC_FillInfo info = {};
    // With mapped memory, a failing fill is tried again every 1 ms, up to 200 times; a
    // user-pointer fill gives up at once. The loop also ends with -1 once CAPTURE is cleared.
    for (int waited = 0; status_has(dev, UVC_STATUS_CAPTURE);) {
        info = {0, dev->io_method == 0 ? buf->data : nullptr, nullptr, 1, buf->length};
        int ret = dev->ops.fill(dev, &info);
        if (ret < 0) {
            if (dev->io_method == 1 || waited >= kFillPatienceMs) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            waited++;
            continue;
        }
        if (dev->io_method == 1) {
            buf->buf.offset = reinterpret_cast<uintptr_t>(info.data);
            buf->handle = info.handle;
        }
        // An oversized frame is dropped and finished, and another is asked for. The wait count is
        // not reset, so drops count against the same patience.
        if (info.bytesused > buf->length) {
            UVC_WRN(dev, "bytesused[%d] is bigger than buf length[%d] ,Drop it", info.bytesused, buf->length);
            _UVC_FinishBuf(dev, buf);
            buf->state = UVC_BUF_FILLING;
            continue;
        }
        buf->buf.bytesused = info.bytesused;
        buf->is_eof = info.is_eof;
        // A fill of 0 bytes returns 0, which _UVC_QBuf does not queue.
        return int(info.bytesused);
    }
    return -1;
}

int _UVC_QBuf(ST_UVC_Device *dev, UVC_Buffer *buf)
{
    // Only idle buffers are taken, so a buffer that is being filled or is queued cannot be queued
    // twice.
    if (buf->state != UVC_BUF_IDLE) return -22;
    buf->state = UVC_BUF_FILLING;
    if (_UVC_FillBuffer(dev, buf) > 0 && status_has(dev, UVC_STATUS_CAPTURE)) {
        buf->buf.reserved = 1 - buf->is_eof;
        if (gadget()->qbuf(dev->fd, &buf->buf) == 0) {
            buf->state = UVC_BUF_QUEUED;
            return 0;
        }
        UVC_ERR(dev, "Unable to queue buffer: %s (%d).", strerror(errno), errno);
    }
    // Any failure finishes the buffer back to idle, so queue_idle tries it again on its next pass.
    _UVC_FinishBuf(dev, buf);
    return -1;
}

UVC_Buffer *_UVC_DQBuf(ST_UVC_Device *dev)
{
    uvc_gadget_buffer b = {};
    b.type = 2;
    b.memory = dev->io_method == 0 ? 1 : 2;
    if (gadget()->dqbuf(dev->fd, &b) < 0) {
        UVC_ERR(dev, "VIDIOC_DQBUF Fail s32Ret: %d", -errno);
        return nullptr;
    }
    // An index beyond the current buffer count is ignored.
    if (b.index >= dev->buffer_count) return nullptr;
    UVC_Buffer *buf = &dev->buffers[b.index];
    uintptr_t user = buf->buf.offset;
    buf->buf = b;
    if (dev->io_method == 1) buf->buf.offset = user; // finish gives back the application's pointer
    // The buffer is finished to idle as soon as it comes back; the video thread then fills and
    // queues it again.
    _UVC_FinishBuf(dev, buf);
    return buf;
}

// --- Threads --------------------------------------------------------------------------------------------

static const uint8_t kRunning = UVC_STATUS_OPEN | UVC_STATUS_APP_INIT | UVC_STATUS_THREADS;

static void event_task(ST_UVC_Device *dev)
{
    set_name(pthread_self(), "UVC_Event_Handle_Task");
    // Runs while OPEN, APP_INIT and THREADS are all set. The two-second wait lets StopDev or
    // DestroyDev end the loop within about two seconds.
    while (status_has(dev, kRunning)) {
        int r = gadget()->wait_event(dev->fd, 2000);
        if (r < 0) {
            UVC_ERR(dev, "select error %d, %s", errno, strerror(errno));
            // An interrupted wait ends the thread; other errors are only logged.
            if (errno == EINTR) break;
            continue;
        }
        if (r == 0) {
            UVC_INFO(dev, "select timeout, device status %x", dev->status.load());
            continue;
        }
        _UVC_Events_Process(dev);
    }
}

// Fills and queues every idle buffer; -1 when none was idle.
static int queue_idle(ST_UVC_Device *dev)
{
    // The lock keeps release_buffers and capture changes out while idle buffers are filled, which
    // can wait up to 200 ms per buffer.
    std::lock_guard<std::mutex> guard(dev->lock);
    if (!status_has(dev, UVC_STATUS_BUFFERS | UVC_STATUS_CAPTURE)) return -1;
    int idle = 0;
    for (uint32_t i = 0; i < dev->buffer_count; i++)
        if (dev->buffers[i].state == UVC_BUF_IDLE) {
            idle++;
            _UVC_QBuf(dev, &dev->buffers[i]);
        }
    return idle ? 0 : -1;
}

static void video_task(ST_UVC_Device *dev)
{
    set_name(pthread_self(), "UVC_Video_Process_Task");
    // A written buffer is dequeued only after the host has sent at least one class request and
    // while buffers, streaming and capture are all up.
    const uint8_t dequeue =
        kRunning | UVC_STATUS_REQUEST | UVC_STATUS_BUFFERS | UVC_STATUS_STREAMING | UVC_STATUS_CAPTURE;
    while (status_has(dev, kRunning)) {
        if (!status_has(dev, UVC_STATUS_BUFFERS)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            continue;
        }
        // When nothing was idle, waits 1 ms before waiting on the descriptor.
        if (queue_idle(dev) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int r = gadget()->wait_writable(dev->fd, 2000);
        if (r < 0 && errno == EINTR) break;
        if (r <= 0) continue;
        std::lock_guard<std::mutex> guard(dev->lock);
        if (!status_has(dev, dequeue)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            continue;
        }
        UVC_Buffer *buf = _UVC_DQBuf(dev);
        // A buffer dequeued here is filled and queued again at once, under the same lock.
        if (buf) _UVC_QBuf(dev, buf);
    }
}

// --- Life cycle -----------------------------------------------------------------------------------------

int ST_UVC_StartDev(ST_UVC_Device *dev)
{
    if (!valid(dev)) {
        printf("Please Init UVC Device First\n");
        return -22;
    }
    // Needs the application's init to have succeeded, and refuses a second start while the threads
    // run.
    if (!status_has(dev, UVC_STATUS_APP_INIT) || status_has(dev, UVC_STATUS_THREADS)) return -1;
    dev->status |= UVC_STATUS_THREADS;
    dev->threads[0] = std::thread(event_task, dev);
    dev->threads[1] = std::thread(video_task, dev);
    dev->threads[2] = std::thread(UVC_Fw_Update_Task, dev);
    return 0;
}

int ST_UVC_StopDev(ST_UVC_Device *dev)
{
    if (!valid(dev)) {
        printf("Please Init UVC Device First\n");
        return -22;
    }
    // Clearing THREADS ends both loops within one wait. The joinable check lets StopDev run when
    // StartDev never did.
    dev->status &= uint8_t(~UVC_STATUS_THREADS);
    if (dev->lock_ready) sem_post(&dev->update_signal);
    for (std::thread &t : dev->threads)
        if (t.joinable()) t.join();
    return 0;
}

int ST_UVC_DestroyDev(ST_UVC_Device *dev)
{
    if (!valid(dev)) {
        printf("Please Init UVC Device First\n");
        return -22;
    }
    {
        std::lock_guard<std::mutex> guard(dev->lock);
        // Stops the stream and capture under the lock, then calls the application's deinit.
        _UVC_StopCapture(dev);
    }
    if (dev->ops.deinit && status_has(dev, UVC_STATUS_APP_INIT)) dev->ops.deinit(dev);
    // Clearing APP_INIT also ends the event and video loops.
    dev->status &= uint8_t(~UVC_STATUS_APP_INIT);
    if (dev->lock_ready) {
        sem_destroy(&dev->update_signal);
        dev->lock_ready = false;
    }
    return 0;
}

int ST_UVC_Uninit(ST_UVC_Device *dev)
{
    // Needs a device from Init that is still open. The device is deleted here, so its threads must
    // be stopped first.
    if (!valid(dev) || !status_has(dev, UVC_STATUS_OPEN)) return 0;
    gadget()->close(dev->fd);
    g_devices_open--;
    {
        std::lock_guard<std::mutex> guard(dev->lock);
        delete[] dev->download.image;
    }
    dev->magic = 0;
    delete dev;
    return 0;
}

// --- Debugging aids -------------------------------------------------------------------------------------

int _UVC_DumpFrame(const void *data, uint32_t length, int mode)
{
    // Mode 0 rewrites "myusb.img"; any other mode appends to "myusb.es". Both are in the working
    // directory.
    FILE *f = fopen(mode == 0 ? "myusb.img" : "myusb.es", mode == 0 ? "wb" : "ab");
    if (!f) return -1;
    size_t n = fwrite(data, 1, length, f);
    fclose(f);
    return n == length ? 0 : -1;
}

void _UVC_PrintFormat(uint32_t fcc)
{
    // The names follow g_formats' order, so a fourcc is named by its row.
    static const char *const names[UVC_FORMATS] = {"YUYV", "NV12", "MJPEG", "H264", "H265"};
    for (int i = 0; i < UVC_FORMATS; i++)
        if (g_formats[i].fcc == fcc) {
            printf("Format is %s\n", names[i]);
            return;
        }
    printf("unkonown format\n");
}
