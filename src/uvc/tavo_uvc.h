// USB video capture application: opens the UVC device and supplies its operations; for the format, size
// and frame rate the host commits it builds a picture source on the media pipeline (a VPE output port,
// optionally a DIVP channel, and a VENC channel for compressed formats), fills the device's buffers with
// raw or encoded frames, and takes the source down again. The camera program does not start it.
#pragma once

#include "chip/mi_venc.h"
#include "uvc/st_uvc.h"
#include "video/tavo_codec.h"

#include <cstdint>
#include <vector>

// One encoded frame held for a user-pointer buffer.
struct UVC_StreamSlot {
    uint8_t in_use;
    MI_VENC_Stream stream;
    std::vector<MI_VENC_Pack> packs; // as many as the channel's frame has
};

struct UVC_AppDevice {
    char name[20];
    uint32_t row; // into the UVC channel table
    ST_UVC_Device *dev;
    uint32_t fcc, width, height, frame_rate;
    MI_SYS_ChnPort source;
    UVC_StreamSlot *slots; // UVC_BUFFER_COUNT, from the first start to the stop
    uint32_t built;        // pipeline steps standing, so that a stop or a failed start takes down just those
};

struct UVC_DeviceTable {
    uint32_t count;
    UVC_AppDevice *devices;
};

// A row of the UVC channel table: the channel-table row type, its DIVP channel and encoder-in-use flag.
struct UVC_ChannelRow {
    CODEC_ChannelInfo_s info;
    uint32_t divp_chn;
    uint8_t venc_in_use;
};
enum { UVC_CHANNEL_ROWS = 2, UVC_BUFFER_COUNT = 3 };
UVC_ChannelRow *UVC_GetChannelTable(void);
UVC_DeviceTable *UVC_GetDeviceTable(void);

// The default settings record, seven words (nothing reads them).
struct UVC_Config {
    uint32_t word[7];
};
void UVC_InitConfig(UVC_Config *config);

// Opens /dev/video0 as a memory-mapped isochronous device (max packet 1024, mult 2, burst 0) and starts it;
// 0 or the failing step's code.
int UVC_Start(void);
int UVC_Stop(void);

int ST_UvcInit(uint32_t count, uint32_t max_packet, uint8_t mult, uint8_t burst, uint8_t control_intf,
               uint8_t streaming_intf, uint32_t io_method, uint32_t transfer_mode);
int ST_UvcInitDev(UVC_AppDevice *entry, uint32_t max_packet, uint8_t mult, uint8_t burst,
                  uint8_t control_intf, uint8_t streaming_intf, uint32_t io_method, uint32_t transfer_mode);
int ST_UvcDeinit(void);
UVC_AppDevice *UVC_GetDevice(const ST_UVC_Device *dev);

// The device's operations.
int UVC_MM_FillBuffer(ST_UVC_Device *dev, UVC_FillInfo *info);
int UVC_UP_FillBuffer(ST_UVC_Device *dev, UVC_FillInfo *info);
int UVC_UP_FinishBuffer(ST_UVC_Device *dev, UVC_FillInfo *info);
int UVC_StartCapture(ST_UVC_Device *dev, const UVC_StreamFormat *format);
int UVC_StopCapture(ST_UVC_Device *dev);

// Encoder bit rate for a picture size; small is set below 640 x 480 pixels.
uint32_t UVC_BitRate(uint32_t width, uint32_t height, bool *small);
// Frames delivered since the last start.
uint64_t UVC_FrameCount(void);
