/*
 * Runs the stream side of the USB video device. UVC_Start opens one device with these callbacks.
 * When the host commits a format, UVC_StartCapture builds a media pipeline: a VPE port, optionally
 * a DIVP channel, and for compressed formats a VENC channel, recording each built step in the
 * entry's built bits. The fill callbacks then pull raw frames from the source port, or encoded
 * packs from the encoder, and either copy them into device buffers or hand them out by pointer.
 * UVC_StopCapture and a failed start both go through teardown, which undoes only the recorded
 * steps. The channel rows, the device table and the frame counter are file-wide state that all
 * these calls share.
 */
#include "uvc/tavo_uvc.h"

#include "chip/mi_divp.h"
#include "chip/mi_isp.h"
#include "chip/mi_sys.h"
#include "core/log.h"
#include "video/st_common.h"
#include "video/st_venc.h"
#include "video/st_vpe.h"

#include <cstring>

// Packs four characters into a 32-bit code with the first character in the low byte; build and the
// fill calls compare the host's committed fcc against these codes.
#define FOURCC(a, b, c, d)                                                                                   \
    ((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24))

namespace
{

const uint32_t kYUYV = FOURCC('Y', 'U', 'Y', 'V'), kNV12 = FOURCC('N', 'V', '1', '2'),
               kMJPG = FOURCC('M', 'J', 'P', 'G'), kH264 = FOURCC('H', '2', '6', '4'),
               kH265 = FOURCC('H', '2', '6', '5');

// Per-row pipeline settings, indexed by UVC_AppDevice::row. Both rows use the direct VENC pipe
// kind with DIVP channel 0, and UVC_StartCapture and build overwrite the enable, size and bind
// fields at each start.
UVC_ChannelRow g_rows[UVC_CHANNEL_ROWS] = {
    {{1,
      CODEC_PIPE_VENC,
      0,
      2,
      2,
      E_MI_VENC_MODTYPE_H265E,
      1.57f,
      1280,
      720,
      0,
      0,
      0,
      0,
      0,
      "UVC_STREAM0",
      E_MI_SYS_BIND_TYPE_FRAME_BASE,
      0,
      {0, 0},
      {0, 0}},
     0,
     0},
    {{0,
      CODEC_PIPE_VENC,
      0,
      3,
      3,
      E_MI_VENC_MODTYPE_H264E,
      4.0f,
      1920,
      1080,
      0,
      0,
      0,
      0,
      0,
      "UVC_STREAM1",
      E_MI_SYS_BIND_TYPE_FRAME_BASE,
      0,
      {0, 0},
      {0, 0}},
     0,
     0},
};
UVC_DeviceTable g_table;
UVC_Config g_config;
const uint32_t kHwRing = 1; // H.265 takes its pictures through the hardware ring
uint64_t g_frames;          // under the device lock

// Pipeline steps, in the order they are built.
enum {
    // Each bit is ORed into UVC_AppDevice::built once its step succeeds, and teardown tests them
    // in reverse. A step that has no bit here (output attributes, queue depth, enable parameters)
    // needs no undoing.
    BUILT_VPE_PORT = 1,
    BUILT_DIVP = 2,
    BUILT_VPE_DIVP = 4,
    BUILT_DIVP_START = 8,
    BUILT_VENC = 16,
    BUILT_TO_VENC = 32,
    BUILT_VENC_START = 64,
};

// Logs the step's outcome with function and line, in red on failure, and reports whether the step
// returned MI_SUCCESS.
bool step_ok(const char *fn, int line, MI_S32 ret)
{
    if (ret != MI_SUCCESS)
        log_printf("\033[1;31m[%s][%s][%d][ERROR][%s %d]exec function failed, error:%x\n\033[m",
                   "tavo_uvc.cpp", fn, line, fn, line, (unsigned)ret);
    else
        log_printf("[%s][%s][%d](%s %d)exec function pass\n", "tavo_uvc.cpp", fn, line, fn, line);
    return ret == MI_SUCCESS;
}
#define STEP(fn, call) step_ok(fn, __LINE__, (MI_S32)(call))

bool encoded(uint32_t fcc)
{
    return fcc == kMJPG || fcc == kH264 || fcc == kH265;
}

MI_SYS_ChnPort vpe_port(const UVC_ChannelRow &r)
{
    return {E_MI_MODULE_ID_VPE, 0, r.info.vpe_chn, r.info.vpe_port};
}

MI_SYS_ChnPort divp_port(const UVC_ChannelRow &r)
{
    return {E_MI_MODULE_ID_DIVP, 0, r.divp_chn, 0};
}

// Takes the device id from the encoder channel, so that a bind or unbind addresses the device that
// owns it; dev stays 0 if the lookup does not fill it.
MI_SYS_ChnPort venc_port(const UVC_ChannelRow &r)
{
    MI_U32 dev = 0;
    MI_VENC_GetChnDevid(MI_VENC_CHN(r.info.venc_chn), &dev);
    return {E_MI_MODULE_ID_VENC, dev, r.info.venc_chn, 0};
}

// The input and output frame rates are both set to fps.
ST_Sys_BindInfo_T bind_of(MI_SYS_ChnPort src, MI_SYS_ChnPort dst, uint32_t fps, uint32_t type, uint32_t param)
{
    return {src, dst, fps, fps, type, param};
}

// Takes down the steps standing, last built first, each even after a failing one so that the next start
// finds nothing in its way; the first error.
MI_S32 teardown(UVC_AppDevice *e, const char *fn)
{
    UVC_ChannelRow &r = g_rows[e->row];
    MI_S32 first = 0;
    // note keeps only the first nonzero result while every later step still runs.
    auto note = [&](int line, MI_S32 ret) {
        step_ok(fn, line, ret);
        if (ret && !first) first = ret;
    };
    const uint32_t b = e->built;
    const MI_SYS_ChnPort venc = venc_port(r);
    // Picks the encoder's input the same way build does: the DIVP output when the row's pipe goes
    // through DIVP, otherwise the VPE port.
    const MI_SYS_ChnPort to_venc_src = r.info.pipe_kind == CODEC_PIPE_DIVP ? divp_port(r) : vpe_port(r);
    // Bindings are removed before the ports and channels they join are stopped or destroyed.
    if (b & BUILT_TO_VENC) {
        ST_Sys_BindInfo_T bind = bind_of(to_venc_src, venc, e->frame_rate, 0, 0);
        note(__LINE__, ST_Sys_UnBind(&bind));
    }
    if (b & BUILT_VPE_DIVP) {
        ST_Sys_BindInfo_T bind = bind_of(vpe_port(r), divp_port(r), e->frame_rate, 0, 0);
        note(__LINE__, ST_Sys_UnBind(&bind));
    }
    if (b & BUILT_VPE_PORT) note(__LINE__, ST_Vpe_StopPort(r.info.vpe_chn, r.info.vpe_port));
    if (b & BUILT_DIVP_START) note(__LINE__, MI_DIVP_StopChn(r.divp_chn));
    if (b & BUILT_DIVP) note(__LINE__, MI_DIVP_DestroyChn(r.divp_chn));
    if (b & BUILT_VENC_START) note(__LINE__, ST_Venc_StopChannel(MI_VENC_CHN(r.info.venc_chn)));
    if (b & BUILT_VENC) note(__LINE__, ST_Venc_DestoryChannel(MI_VENC_CHN(r.info.venc_chn)));
    // Cleared so that a second teardown, such as a stop after a failed start, touches nothing.
    e->built = 0;
    return first;
}

// Fills the encoder attributes from the entry's format. MJPEG uses fixed quality 80; H.264 and
// H.265 use constant bit rate with a GOP of 30 and one reference frame.
void venc_attributes(const UVC_AppDevice *e, uint32_t bitrate, MI_VENC_ChnAttr *a)
{
    *a = MI_VENC_ChnAttr{};
    const uint32_t w = e->width, h = e->height;
    if (e->fcc == kMJPG) {
        a->stVeAttr.eType = E_MI_VENC_MODTYPE_JPEGE;
        MI_VENC_AttrJpeg &j = a->stVeAttr.stAttrJpeg;
        j.u32MaxPicWidth = w;
        // Example at 1920x1080: the maximum height rounds up to 1088, and the buffer is
        // 1920*1080*3/4 = 1555200, already a multiple of 16.
        j.u32MaxPicHeight = (h + 15) & ~15u;
        j.u32BufSize = (w * h * 3 / 4 + 15) & ~15u;
        j.bByFrame = 1;
        j.u32PicWidth = w;
        j.u32PicHeight = h;
        a->stRcAttr.eRcMode = E_MI_VENC_RC_MODE_MJPEGFIXQP;
        a->stRcAttr.stAttrMjpegFixQp.u32SrcFrmRateNum = e->frame_rate;
        a->stRcAttr.stAttrMjpegFixQp.u32SrcFrmRateDen = 1;
        a->stRcAttr.stAttrMjpegFixQp.u32Qfactor = 80;
        return;
    }
    const bool h264 = e->fcc == kH264;
    a->stVeAttr.eType = h264 ? E_MI_VENC_MODTYPE_H264E : E_MI_VENC_MODTYPE_H265E;
    MI_VENC_AttrH26x &v = h264 ? a->stVeAttr.stAttrH264e : a->stVeAttr.stAttrH265e;
    v.u32MaxPicWidth = w;
    v.u32MaxPicHeight = h;
    // At 1920x1080 this gives 3110400 bytes, the size of one 4:2:0 semi-planar frame.
    v.u32BufSize = w * h * 3 / 2;
    v.bByFrame = 1;
    v.u32PicWidth = w;
    v.u32PicHeight = h;
    v.u32RefNum = 1;
    a->stRcAttr.eRcMode = h264 ? E_MI_VENC_RC_MODE_H264CBR : E_MI_VENC_RC_MODE_H265CBR;
    MI_VENC_RcH26xCbr &rc = h264 ? a->stRcAttr.stAttrH264Cbr : a->stRcAttr.stAttrH265Cbr;
    rc.u32Gop = 30;
    rc.u32SrcFrmRateNum = e->frame_rate;
    rc.u32SrcFrmRateDen = 1;
    rc.u32BitRate = bitrate;
}

// Builds the source for the entry's format; the error of the first failing step, the built steps kept in
// e->built.
MI_S32 build(UVC_AppDevice *e)
{
    static const char fn[] = "UVC_StartCapture";
    UVC_ChannelRow &r = g_rows[e->row];
    const uint32_t kind = r.info.pipe_kind;
    // Rejects a pipe kind or format the builder has no path for, before anything is built, so
    // nothing needs taking down.
    if (kind != CODEC_PIPE_VENC && kind != CODEC_PIPE_DIVP) return -22;
    if (e->fcc != kYUYV && !encoded(e->fcc) && e->fcc != kNV12) return -22;
    bool small = false;
    // small is computed here and later picks the H.265 ring settings.
    const uint32_t bitrate = UVC_BitRate(e->width, e->height, &small);
    const uint32_t pixfmt =
        e->fcc == kYUYV ? E_MI_SYS_PIXEL_FRAME_YUV422_YUYV : E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
    const bool direct = kind == CODEC_PIPE_VENC;

    // A direct pipe has the VPE port output the host's size. A DIVP pipe takes a 1920x1080 port
    // and lets DIVP produce the requested size from the full crop.
    ST_VPE_PortInfo_T port = {r.info.vpe_chn, MI_U16(direct ? e->width : 1920),
                              MI_U16(direct ? e->height : 1080), pixfmt, 0};
    MI_S32 ret;
#define BUILD(bit, call)                                                                                     \
    do {                                                                                                     \
        ret = (MI_S32)(call);                                                                                \
        if (!step_ok(fn, __LINE__, ret)) return ret;                                                         \
        e->built |= (bit);                                                                                   \
    } while (0)
    BUILD(BUILT_VPE_PORT, ST_Vpe_StartPort(r.info.vpe_port, &port));
    if (!direct) {
        MI_DIVP_ChnAttr attr = {};
        attr.u32MaxWidth = 1920;
        attr.u32MaxHeight = 1080;
        attr.stCropRect = {0, 0, 1920, 1080};
        BUILD(BUILT_DIVP, MI_DIVP_CreateChn(r.divp_chn, &attr));
        MI_DIVP_OutputPortAttr out = {e->width, e->height, pixfmt, 0};
        // Uses bit 0 because output attributes need no undoing, only a failure check.
        BUILD(0, MI_DIVP_SetOutputPortAttr(r.divp_chn, &out));
        ST_Sys_BindInfo_T bind =
            bind_of(vpe_port(r), divp_port(r), e->frame_rate, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0);
        BUILD(BUILT_VPE_DIVP, ST_Sys_Bind(&bind));
        BUILD(BUILT_DIVP_START, MI_DIVP_StartChn(r.divp_chn));
    }
    // Raw formats stop here. The source is the last built port, and its queue depth is raised past
    // the buffer count so the fill calls have frames to take.
    if (!encoded(e->fcc)) {
        e->source = direct ? vpe_port(r) : divp_port(r);
        BUILD(0, MI_SYS_SetChnOutputPortDepth(&e->source, UVC_BUFFER_COUNT + 1, UVC_BUFFER_COUNT + 2));
        return 0;
    }
    // Marked before the channel exists; if a later step fails, UVC_StartCapture clears the flag
    // again.
    r.venc_in_use = 1;
    const MI_VENC_CHN chn = MI_VENC_CHN(r.info.venc_chn);
    MI_VENC_ChnAttr attr;
    venc_attributes(e, bitrate, &attr);
    ret = ST_Venc_CreateChannel(chn, &attr);
    if (!step_ok(fn, __LINE__, ret)) {
        // The wrapper sets parameters after creating the channel: a later step's failure leaves it standing.
        if ((MI_U32(ret) & 0xFF) != E_MI_ERR_EXIST) MI_VENC_DestroyChn(chn);
        return ret;
    }
    // Set only after creation succeeded, so teardown never destroys a channel this call failed to
    // create.
    e->built |= BUILT_VENC;
    if (e->fcc == kH264) {
        MI_VENC_ChnEnableParam enable = {1, 17};
        BUILD(0, MI_VENC_SetChnEnableParam(chn, &enable));
    }
    MI_U32 venc_dev = 0;
    BUILD(0, MI_VENC_GetChnDevid(chn, &venc_dev));
    const MI_SYS_ChnPort venc = {E_MI_MODULE_ID_VENC, venc_dev, r.info.venc_chn, 0};
    uint32_t bind_type = E_MI_SYS_BIND_TYPE_FRAME_BASE, bind_param = 0;
    // H.265 on a direct pipe binds through the hardware ring. Example: 1280x720 is not small, so
    // the input source config is 2 and the ring parameter is 360, half the height; below 640x480
    // the config is 1 and the full height is used.
    if (e->fcc == kH265 && direct && kHwRing) {
        MI_VENC_InputSourceConfig source = {small ? 1u : 2u};
        BUILD(0, MI_VENC_SetInputSourceConfig(chn, &source));
        bind_type = E_MI_SYS_BIND_TYPE_HW_RING;
        bind_param = small ? e->height : e->height / 2;
    }
    // Copies the chosen bind type and parameter into the row of the channel table.
    r.info.bind_type = bind_type;
    r.info.bind_param = bind_param;
    ST_Sys_BindInfo_T bind =
        bind_of(direct ? vpe_port(r) : divp_port(r), venc, e->frame_rate, bind_type, bind_param);
    BUILD(BUILT_TO_VENC, ST_Sys_Bind(&bind));
    // The encoder keeps at most one stream more than the device has buffers.
    BUILD(0, MI_VENC_SetMaxStreamCnt(chn, UVC_BUFFER_COUNT + 1));
    BUILD(BUILT_VENC_START, ST_Venc_StartChannel(chn));
#undef BUILD
    // Encoded formats are read from the encoder port, not from the VPE or DIVP port.
    e->source = venc;
    return 0;
}

const char *format_name(uint32_t fcc)
{
    return fcc == kYUYV   ? "YUYV"
           : fcc == kNV12 ? "NV12"
           : fcc == kMJPG ? "MJPEG"
           : fcc == kH264 ? "H264"
                          : "H265";
}

// Frames after a start begin with IDRs, so that a host that joins late still decodes from the first.
void count_frame(MI_VENC_CHN chn)
{
    // UVC_StartCapture resets the counter, so the first five frames after each start request an
    // IDR.
    if (g_frames++ < 5) MI_VENC_RequestIdr(chn, 1);
}

// Raw frame size: one stride-wide line per row for YUYV, plus a half-height chroma plane for NV12.
// Example: 1080 rows at stride 1920 give 2073600 bytes, or 3110400 for NV12.
uint32_t raw_size(const MI_SYS_FrameData &f, uint32_t fcc, uint32_t height)
{
    uint32_t size = height * f.u32Stride[0];
    if (fcc == kNV12) size += height * f.u32Stride[1] / 2;
    return size;
}

} // namespace

UVC_ChannelRow *UVC_GetChannelTable(void)
{
    return g_rows;
}

UVC_DeviceTable *UVC_GetDeviceTable(void)
{
    return &g_table;
}

uint64_t UVC_FrameCount(void)
{
    return g_frames;
}

// Examples: 320x240 is small and gets 512000. 640x480 (307200 pixels) gets 1646264. 1920x1080 gets
// 0x400000, and so does exactly 2560x1440, since that bound is inclusive. Anything larger gets
// 0x800000.
uint32_t UVC_BitRate(uint32_t width, uint32_t height, bool *small)
{
    const uint64_t pixels = uint64_t(width) * height;
    *small = pixels < 640u * 480u;
    if (*small) return 512000;
    if (pixels < 1920u * 1080u) return 1646264;
    if (pixels <= 2560u * 1440u) return 0x400000;
    return 0x800000;
}

void UVC_InitConfig(UVC_Config *config)
{
    *config = {{0, 0, 1, 0, 0, 0, 1}};
}

// Matches by name against the device table, not by pointer; nullptr for a null or unknown device.
UVC_AppDevice *UVC_GetDevice(const ST_UVC_Device *dev)
{
    if (!dev) return nullptr;
    for (uint32_t i = 0; i < g_table.count; i++)
        if (strcmp(g_table.devices[i].name, dev->name) == 0) return &g_table.devices[i];
    return nullptr;
}

int UVC_StartCapture(ST_UVC_Device *dev, const UVC_StreamFormat *format)
{
    UVC_AppDevice *e = UVC_GetDevice(dev);
    if (!e) return -1;
    UVC_ChannelRow &r = g_rows[e->row];
    e->fcc = format->fcc;
    e->width = format->width;
    e->height = format->height;
    // The frame rate is truncated to whole frames per second.
    e->frame_rate = uint32_t(format->frame_rate);
    r.info.enable = 1;
    r.venc_in_use = 0;
    r.info.width = e->width;
    r.info.height = e->height;
    printf("1111111111with = %d, height = %d \n", e->width, e->height);
    printf("1111111111frame rate = %d \n", e->frame_rate);
    printf("1111111111fcc = %ld \n", long(e->fcc));
    printf("V4L2_PIX_FMT_H265 = %ld \n", long(kH265));
    if (e->fcc == kH265) printf("V4L2_PIX_FMT_H265 set\n");
    // Slots are allocated at the first start and kept across restarts until a stop frees them.
    if (!e->slots) e->slots = new UVC_StreamSlot[UVC_BUFFER_COUNT]();
    // Restarts the IDR burst that count_frame counts.
    g_frames = 0;
    MI_S32 ret = build(e);
    // On failure the partial pipeline is taken down and the row is marked idle. The call returns
    // build's error, not teardown's.
    if (ret != 0) {
        teardown(e, "UVC_StartCapture");
        r.venc_in_use = 0;
        r.info.enable = 0;
        return ret;
    }
    MI_ISP_API_CmdLoadBinFile(0, "/customer/day_gc4663.bin", CODEC_GetTuningArgs()->isp_user_key);
    printf("Capture u32Width: %d, u32height: %d, format: %s\n", e->width, e->height, format_name(e->fcc));
    return 0;
}

int UVC_StopCapture(ST_UVC_Device *dev)
{
    UVC_AppDevice *e = UVC_GetDevice(dev);
    if (!e) return -1;
    UVC_ChannelRow &r = g_rows[e->row];
    // Marks the row idle before freeing the slots and taking the pipeline down; returns teardown's
    // first error.
    r.venc_in_use = 0;
    r.info.enable = 0;
    delete[] e->slots;
    e->slots = nullptr;
    return teardown(e, "UVC_StopCapture");
}

int UVC_MM_FillBuffer(ST_UVC_Device *dev, UVC_FillInfo *info)
{
    UVC_AppDevice *e = UVC_GetDevice(dev);
    if (!e) return -1;
    // In copy mode, raw frames come from the source port and are copied only into the device
    // buffer of info->length bytes.
    if (!encoded(e->fcc)) {
        if (e->fcc != kYUYV && e->fcc != kNV12) {
            printf("unknown format %d\n", int(e->fcc));
            return -22;
        }
        MI_SYS_BufInfo buf;
        MI_SYS_BUF_HANDLE handle;
        if (MI_SYS_ChnOutputPortGetBuf(&e->source, &buf, &handle) != MI_SUCCESS) return -22;
        const MI_SYS_FrameData &f = buf.stFrameData;
        info->bytesused = raw_size(f, e->fcc, e->height);
        if (info->bytesused <= info->length) { // a larger frame is reported, not copied
            // The NV12 chroma plane is copied right after the luma plane, so the buffer holds both
            // planes back to back.
            uint32_t plane0 = e->height * f.u32Stride[0];
            memcpy(info->data, f.pVirAddr[0], plane0);
            if (e->fcc == kNV12)
                memcpy(static_cast<uint8_t *>(info->data) + plane0, f.pVirAddr[1], info->bytesused - plane0);
        }
        // A failure to return the buffer is only logged; the frame still counts as filled.
        if (MI_SYS_ChnOutputPortPutBuf(handle) != MI_SUCCESS)
            printf("%s Release Frame Failed\n", "UVC_MM_FillBuffer");
        return 0;
    }
    const MI_VENC_CHN chn = MI_VENC_CHN(g_rows[e->row].info.venc_chn);
    MI_VENC_ChnStat stat = {};
    // Returns an error when the encoder has no packs ready, so GetStream is never called with an
    // empty array.
    if (MI_VENC_QueryChnStatus(chn, &stat) != MI_SUCCESS || stat.u32CurPacks == 0) return -22;
    // The pack array is sized from the status so that GetStream can fill every pack of the frame;
    // 40 is GetStream's wait argument.
    std::vector<MI_VENC_Pack> packs(stat.u32CurPacks);
    MI_VENC_Stream stream = {packs.data(), stat.u32CurPacks, 0};
    if (MI_VENC_GetStream(chn, &stream, 40) != MI_SUCCESS) return -22;
    uint32_t total = 0;
    // Sums the payload of each pack past its offset; the copy below then places the packs back to
    // back.
    for (uint32_t i = 0; i < stream.u32PackCount; i++)
        total += packs[i].u32Len - packs[i].u32Offset;
    if (total <= info->length) {
        uint8_t *dst = static_cast<uint8_t *>(info->data);
        for (uint32_t i = 0; i < stream.u32PackCount; i++) {
            uint32_t n = packs[i].u32Len - packs[i].u32Offset;
            memcpy(dst, packs[i].pu8Addr + packs[i].u32Offset, n);
            dst += n;
        }
    }
    // bytesused is the frame's full size even when the frame was too large to copy, and every
    // encoded fill is marked as end of frame.
    info->bytesused = total;
    info->is_eof = 1;
    // The stream is released in both cases, so an oversized frame is dropped after being reported.
    if (MI_VENC_ReleaseStream(chn, &stream) != MI_SUCCESS)
        printf("%s Release Frame Failed\n", "UVC_MM_FillBuffer");
    count_frame(chn);
    return 0;
}

// User-pointer mode hands out frame memory instead of copying it. Each handout stays held until
// UVC_UP_FinishBuffer releases it through info->handle.
int UVC_UP_FillBuffer(ST_UVC_Device *dev, UVC_FillInfo *info)
{
    UVC_AppDevice *e = UVC_GetDevice(dev);
    if (!e) return -1;
    if (!encoded(e->fcc)) {
        MI_SYS_BufInfo buf;
        MI_SYS_BUF_HANDLE handle;
        if (MI_SYS_ChnOutputPortGetBuf(&e->source, &buf, &handle) != MI_SUCCESS) return -22;
        // Points at the first plane, while bytesused covers both planes for NV12.
        info->data = buf.stFrameData.pVirAddr[0];
        info->bytesused = raw_size(buf.stFrameData, e->fcc, e->height);
        info->handle = handle;
        return 0;
    }
    UVC_StreamSlot *slot = nullptr;
    // Looks for a free slot among the UVC_BUFFER_COUNT slots. There is none when every slot is
    // out, or before a first start has allocated them.
    for (int i = 0; e->slots && i < UVC_BUFFER_COUNT && !slot; i++)
        if (!e->slots[i].in_use) slot = &e->slots[i];
    if (!slot) return -22;
    const MI_VENC_CHN chn = MI_VENC_CHN(g_rows[e->row].info.venc_chn);
    MI_VENC_ChnStat stat = {};
    if (MI_VENC_QueryChnStatus(chn, &stat) != MI_SUCCESS || stat.u32CurPacks == 0) return -22;
    // The pack array lives in the slot, so the stream stays valid until the finish call releases
    // it.
    slot->packs.assign(stat.u32CurPacks, MI_VENC_Pack{});
    slot->stream = {slot->packs.data(), stat.u32CurPacks, 0};
    if (MI_VENC_GetStream(chn, &slot->stream, 40) != MI_SUCCESS) return -22;
    // The device is given the payload of the first pack.
    const MI_VENC_Pack &p = slot->packs[0];
    info->data = p.pu8Addr + p.u32Offset;
    info->bytesused = p.u32Len - p.u32Offset;
    info->handle = slot;
    // The slot is marked taken only after GetStream succeeded; the earlier returns leave it free.
    slot->in_use = 1;
    count_frame(chn);
    return 0;
}

int UVC_UP_FinishBuffer(ST_UVC_Device *dev, UVC_FillInfo *info)
{
    UVC_AppDevice *e = UVC_GetDevice(dev);
    if (!e) return -1;
    MI_S32 ret;
    if (!encoded(e->fcc)) {
        ret = MI_SYS_ChnOutputPortPutBuf(info->handle);
    } else {
        // For encoded formats the handle is the slot that UVC_UP_FillBuffer handed out; for raw
        // formats it is the system buffer handle.
        UVC_StreamSlot *slot = static_cast<UVC_StreamSlot *>(info->handle);
        ret = MI_VENC_ReleaseStream(MI_VENC_CHN(g_rows[e->row].info.venc_chn), &slot->stream);
        slot->in_use = 0;
    }
    if (ret != MI_SUCCESS) printf("%s Release Frame Failed\n", "UVC_UP_FinishBuffer");
    return ret;
}

static int app_nothing(ST_UVC_Device *)
{
    return 0;
}

// Opens the named device and registers the callbacks. io_method 0 chooses copy filling with no
// finish call; any other value chooses user-pointer filling with UVC_UP_FinishBuffer. Stops at the
// first failing step and returns its code.
int ST_UvcInitDev(UVC_AppDevice *entry, uint32_t max_packet, uint8_t mult, uint8_t burst,
                  uint8_t control_intf, uint8_t streaming_intf, uint32_t io_method, uint32_t transfer_mode)
{
    printf(
        "\033[1;33mST_UvcInitDev: name:%s bufcnt:%d mult:%d burst:%d ci:%d si:%d, Mode:%s, Type:%s\033[0m\n",
        entry->name, UVC_BUFFER_COUNT, mult, burst, control_intf, streaming_intf,
        io_method == 0 ? "mmap" : "userptr", transfer_mode == 0 ? "isoc" : "bulk");
    int ret = ST_UVC_Init(entry->name, &entry->dev);
    if (ret < 0) return ret;
    ST_UVC_Setting s = {UVC_BUFFER_COUNT,
                        max_packet,
                        mult,
                        burst,
                        control_intf,
                        streaming_intf,
                        io_method,
                        transfer_mode,
                        {app_nothing, app_nothing, io_method == 0 ? UVC_MM_FillBuffer : UVC_UP_FillBuffer,
                         io_method == 0 ? nullptr : UVC_UP_FinishBuffer, UVC_StartCapture, UVC_StopCapture}};
    ret = ST_UVC_CreateDev(entry->dev, &s);
    if (ret < 0) return ret;
    return ST_UVC_StartDev(entry->dev);
}

int ST_UvcInit(uint32_t count, uint32_t max_packet, uint8_t mult, uint8_t burst, uint8_t control_intf,
               uint8_t streaming_intf, uint32_t io_method, uint32_t transfer_mode)
{
    // The table is allocated only once, with a count of 0 becoming 1; later calls reuse it and
    // ignore count.
    if (!g_table.devices) {
        g_table.count = count ? count : 1;
        g_table.devices = new UVC_AppDevice[g_table.count]();
    }
    // Only the first entry is set up, always as /dev/video0 on channel row 0.
    UVC_AppDevice *entry = &g_table.devices[0];
    snprintf(entry->name, sizeof(entry->name), "/dev/video0");
    entry->row = 0;
    return ST_UvcInitDev(entry, max_packet, mult, burst, control_intf, streaming_intf, io_method,
                         transfer_mode);
}

int ST_UvcDeinit(void)
{
    if (!g_table.devices) return -1;
    // Each opened device is stopped, destroyed and uninitialised, in that order. The first failure
    // returns at once, leaving that entry's dev set and later entries untouched.
    for (uint32_t i = 0; i < g_table.count; i++) {
        UVC_AppDevice &e = g_table.devices[i];
        if (!e.dev) continue;
        int ret = ST_UVC_StopDev(e.dev);
        if (ret == 0) ret = ST_UVC_DestroyDev(e.dev);
        if (ret == 0) ret = ST_UVC_Uninit(e.dev);
        if (ret < 0) return ret;
        e.dev = nullptr;
    }
    return 0;
}

int UVC_Start(void)
{
    UVC_InitConfig(&g_config);
    return ST_UvcInit(1, 1024, 2, 0, 0, 0, 0, 0);
}

int UVC_Stop(void)
{
    return ST_UvcDeinit();
}
