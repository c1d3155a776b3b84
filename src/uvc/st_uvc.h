// USB video class device: opens the UVC gadget's video output device, answers the host's class requests
// (probe and commit, canned standard controls, the extension unit), negotiates format, frame, interval and
// payload size, and runs the V4L2 output buffers that an application fills through a table of operations.
// Three threads serve a device: gadget events, video buffers and firmware updates (st_uvc_xu.h).
#pragma once

#include "uvc_gadget.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <semaphore.h>
#include <thread>

#define UVC_MAGIC 0xEFDBAE00u

// Status bits of a device.
enum {
    UVC_STATUS_OPEN = 0x80,
    UVC_STATUS_REQUEST = 0x40,
    UVC_STATUS_BUFFERS = 0x20,
    UVC_STATUS_STREAMING = 0x10,
    UVC_STATUS_APP_INIT = 0x08,
    UVC_STATUS_THREADS = 0x04,
    UVC_STATUS_CAPTURE = 0x02,
};

// The 34-byte video probe and commit control, little-endian.
#pragma pack(push, 1)
struct UVC_StreamingControl {
    uint16_t bmHint;
    uint8_t bFormatIndex;
    uint8_t bFrameIndex;
    uint32_t dwFrameInterval;
    uint16_t wKeyFrameRate;
    uint16_t wPFrameRate;
    uint16_t wCompQuality;
    uint16_t wCompWindowSize;
    uint16_t wDelay;
    uint32_t dwMaxVideoFrameSize;
    uint32_t dwMaxPayloadTransferSize;
    uint32_t dwClockFrequency;
    uint8_t bmFramingInfo;
    uint8_t bPreferedVersion;
    uint8_t bMinVersion;
    uint8_t bMaxVersion;
};
#pragma pack(pop)
static_assert(sizeof(UVC_StreamingControl) == 34, "probe and commit are 34 bytes");

enum { UVC_BUF_IDLE = 1, UVC_BUF_FILLING = 2, UVC_BUF_QUEUED = 3 };

struct UVC_Buffer {
    uvc_gadget_buffer buf;
    void *data;   // the mapping, or where the user pointer is kept
    void *handle; // the application's
    uint32_t length;
    uint8_t state;
    uint8_t is_eof;
};

// What the fill operation reports for one buffer. length is the buffer's capacity: a frame longer than it
// is not copied, only its size reported in bytesused.
struct UVC_FillInfo {
    uint32_t bytesused;
    void *data;
    void *handle;
    uint8_t is_eof; // preset to 1
    uint32_t length;
};

struct UVC_StreamFormat {
    uint32_t fcc;
    int32_t iformat; // 0-based
    int32_t iframe;
    uint32_t width;
    uint32_t height;
    double frame_rate;
    uint32_t max_frame_size;
};

struct ST_UVC_Device;
struct UVC_Ops {
    int (*init)(ST_UVC_Device *dev);
    int (*deinit)(ST_UVC_Device *dev);
    int (*fill)(ST_UVC_Device *dev, UVC_FillInfo *info);
    int (*finish)(ST_UVC_Device *dev, UVC_FillInfo *info);
    int (*start)(ST_UVC_Device *dev, const UVC_StreamFormat *format);
    int (*stop)(ST_UVC_Device *dev);
};

struct ST_UVC_Setting {
    uint32_t buffer_count;
    uint32_t max_packet;
    uint8_t mult, burst, control_intf, streaming_intf;
    uint32_t io_method;     // 0 mmap, 1 user pointer
    uint32_t transfer_mode; // 0 isochronous, 1 bulk
    UVC_Ops ops;
};

// A control answered from its record: supported requests (bit 1 GET_CUR ... bit 7 GET_DEF), info, length.
struct UVC_ControlRecord {
    uint8_t supported;
    uint16_t info;
    uint16_t length;
};

// The firmware download under way (guarded by the device lock).
struct UVC_Download {
    uint8_t *image;
    uint32_t size;
    uint32_t received;
    uint32_t chunks;
    uint32_t state;     // 0 idle, 1 begun, 2 receiving, 3 complete
    uint8_t cmd_status; // selector 5: 0x80 other command, 0x01 writing, 0x02 written, 0x81..0x83 refused
    uint8_t version[8]; // selector 2
};

struct ST_UVC_Device {
    uint32_t magic;
    int32_t fd;
    char name[20];
    std::thread threads[3];
    std::mutex lock;
    sem_t update_signal;
    uint32_t buffer_count;
    uint32_t max_packet;
    uint8_t mult, burst;
    uint8_t control_intf, streaming_intf;
    uint32_t io_method;
    uint32_t transfer_mode;
    UVC_Ops ops;
    UVC_StreamFormat format;
    UVC_StreamingControl probe, commit;
    uint32_t request_kind; // 0 control, 1 streaming
    uint8_t selector;
    uint8_t entity;
    uint8_t length;
    uint32_t error_valid;
    uint8_t error_code;
    std::atomic<uint8_t> status;
    UVC_Download download;
    std::atomic<uint32_t> connected;
    UVC_Buffer *buffers;
    // Beyond the wire records: a SET_CUR waits for its data phase; the white balance temperature.
    bool data_expected;
    uint16_t wb_temperature;
    bool lock_ready;
};

// Trace levels: 1 error, 2 warn (initial), 3 info, 4 debug, 5 trace, 6 all.
int ST_UVC_SetTraceLevel(int level);
int ST_UVC_GetTraceLevel(void);

int ST_UVC_Init(const char *path, ST_UVC_Device **dev);
int ST_UVC_CreateDev(ST_UVC_Device *dev, const ST_UVC_Setting *setting);
int ST_UVC_StartDev(ST_UVC_Device *dev);
int ST_UVC_StopDev(ST_UVC_Device *dev);
int ST_UVC_DestroyDev(ST_UVC_Device *dev);
int ST_UVC_Uninit(ST_UVC_Device *dev);

// Format and frame tables.
enum { UVC_FORMATS = 5, UVC_FRAMES = 7 };
uint32_t UVC_FormatFourcc(int iformat);
void UVC_FrameSize(int iframe, uint32_t *width, uint32_t *height);

// The steps, for the application module and the tests.
// Runs the application's init operation once: status 0x08 when it succeeds; a second call does nothing
// (0). The operation's result otherwise.
int _UVC_SYS_Init(ST_UVC_Device *dev);
int _UVC_Fill_Streaming_Control(ST_UVC_Device *dev, UVC_StreamingControl *ctrl, int iformat, int iframe,
                                const UVC_StreamingControl *received, int commit);
// commit: -1 an answer only, 0 a probe (the stream format follows it), 1 a commit (bulk: capture starts).
int _UVC_Events_Process(ST_UVC_Device *dev);
// Answers a GET or SET_CUR from a control record: 0, or 7 for an unknown request.
int UVC_Record_Answer(const UVC_ControlRecord *rec, const uint8_t *current, uint8_t request, uint16_t wlength,
                      uvc_gadget_data *resp);
int _UVC_Events_Process_Setup(ST_UVC_Device *dev, const uvc_gadget_setup *setup, uvc_gadget_data *resp);
int _UVC_Events_Process_Class(ST_UVC_Device *dev, const uvc_gadget_setup *setup, uvc_gadget_data *resp);
// Capture, stream and buffer steps run with the device lock held.
int _UVC_StartCapture(ST_UVC_Device *dev);
int _UVC_StopCapture(ST_UVC_Device *dev);
int _UVC_Video_Stream_on_off(ST_UVC_Device *dev, int on);
int _UVC_SetFormat(ST_UVC_Device *dev);
int _UVC_Video_ReqBufs(ST_UVC_Device *dev, int alloc);
int _UVC_QBuf(ST_UVC_Device *dev, UVC_Buffer *buf);
int _UVC_FillBuffer(ST_UVC_Device *dev, UVC_Buffer *buf);
int _UVC_FinishBuf(ST_UVC_Device *dev, UVC_Buffer *buf);
UVC_Buffer *_UVC_DQBuf(ST_UVC_Device *dev);
int _UVC_DumpFrame(const void *data, uint32_t length, int mode);
void _UVC_PrintFormat(uint32_t fcc);

// The module's line forms, each printed at or above its trace level.
#define UVC_PRINT(min_level, head, dev, fmt, ...)                                                            \
    do {                                                                                                     \
        if (ST_UVC_GetTraceLevel() >= (min_level))                                                           \
            printf(head fmt "\033[0m\n", (dev) ? (dev)->name : "", __func__, __LINE__, ##__VA_ARGS__);       \
    } while (0)
#define UVC_ERR(dev, fmt, ...) UVC_PRINT(1, "\033[1;31m[APP ERR][dev:%s]: %s[%d]: ", dev, fmt, ##__VA_ARGS__)
#define UVC_WRN(dev, fmt, ...) UVC_PRINT(2, "\033[1;33m[APP WRN][dev:%s]: %s[%d]: ", dev, fmt, ##__VA_ARGS__)
#define UVC_INFO(dev, fmt, ...) UVC_PRINT(3, "\033[1;32m[APP INFO][dev:%s]:%s[%d]: ", dev, fmt, ##__VA_ARGS__)
#define UVC_TRACE(dev, fmt, ...)                                                                             \
    UVC_PRINT(5, "\033[1;32m[APP TRACE][dev:%s]:%s[%d]: ", dev, fmt, ##__VA_ARGS__)
