// Video pipeline: the channel table, its start-up configuration, the start and stop of single rows as
// chains of SDK stages, and the pipeline start thread.
//
// Locks, never held together: g_pipe_lock (the channel table's rows and what is built for them; the
// capture and motion detection take it too, through CODEC_PipeLineLock) and g_start_lock (whether the
// start thread still runs).
#include "video/tavo_codec.h"
#include "video/tavo_codec_settings.h"

#include "chip/mi_divp.h"
#include "chip/mi_rgn.h"
#include "chip/mi_venc.h"
#include "core/settings.h"
#include "core/wake_signal.h"
#include "video/st_common.h"
#include "video/st_rgn.h"
#include "video/st_venc.h"
#include "video/st_vpe.h"
#include "video/tavo_codec_md.h"
#include "video/tavo_codec_reader.h"

#include <mutex>
#include <pthread.h>
#include <unistd.h>

static CODEC_ChannelInfo_s CODEC_ChannelTable[CODEC_CHANNEL_ROWS] = {
    {1,
     CODEC_PIPE_VENC,
     0,
     0,
     0,
     E_MI_VENC_MODTYPE_JPEGE,
     12.0f,
     1920,
     1080,
     0,
     0,
     0,
     0,
     1,
     "sub_stream0",
     E_MI_SYS_BIND_TYPE_REALTIME,
     0,
     {1, 2},
     {0, 0}},
    {1,
     CODEC_PIPE_VENC,
     0,
     1,
     1,
     E_MI_VENC_MODTYPE_H265E,
     1.57f,
     1920,
     1080,
     0,
     0,
     0,
     0,
     1,
     "main_stream",
     E_MI_SYS_BIND_TYPE_HW_RING,
     1080,
     {3, 4},
     {0, 0}},
    {0,
     CODEC_PIPE_VENC,
     0,
     2,
     2,
     E_MI_VENC_MODTYPE_JPEGE,
     2.0f,
     2560,
     1440,
     0,
     0,
     0,
     0,
     1,
     "sub_stream1",
     E_MI_SYS_BIND_TYPE_REALTIME,
     0,
     {5, 6},
     {0, 0}},
};

CODEC_ChannelInfo_s *CODEC_GetChannelTable(void)
{
    return CODEC_ChannelTable;
}

static std::mutex g_pipe_lock;

void CODEC_PipeLineLock(void)
{
    g_pipe_lock.lock();
}
void CODEC_PipeLineUnlock(void)
{
    g_pipe_lock.unlock();
}

namespace
{

struct pipe_lock_guard {
    pipe_lock_guard() { CODEC_PipeLineLock(); }
    ~pipe_lock_guard() { CODEC_PipeLineUnlock(); }
};

// What is built for a row; only the pipeline lock's holder touches it.
struct row_state {
    bool started;
    MI_U32 venc_dev;
};
row_state g_rows[CODEC_CHANNEL_ROWS];

// One row under construction or teardown.
struct row_build {
    MI_U32 row;
    const CODEC_ChannelInfo_s *info;
    MI_U32 kind;
    MI_U32 width, height;
    MI_U32 crop_x, crop_y, crop_width, crop_height;
    MI_U32 venc_dev;
    bool h26x_only; // the restart variant: H.264/H.265 attributes only, VENC channel = row, GOP 30
};

MI_U32 venc_channel(const row_build *b)
{
    return b->h26x_only ? b->row : b->info->venc_chn;
}

MI_U32 divp_channel(const row_build *b)
{
    return b->row + 3;
}

MI_SYS_ChnPort vpe_port(const row_build *b)
{
    return {E_MI_MODULE_ID_VPE, 0, b->info->vpe_chn, b->info->vpe_port};
}
MI_SYS_ChnPort divp_port(const row_build *b)
{
    return {E_MI_MODULE_ID_DIVP, 0, divp_channel(b), 0};
}
MI_SYS_ChnPort venc_port(const row_build *b)
{
    return {E_MI_MODULE_ID_VENC, b->venc_dev, venc_channel(b), 0};
}

// The encoder attributes of a row; a DIVP row's H.265 group of pictures is always 30, a direct row's is 60
// on the live channel.
MI_VENC_ChnAttr venc_attr(const row_build *b)
{
    const MI_U32 w = b->width, h = b->height;
    MI_VENC_ChnAttr a = {};
    const bool h264 = b->info->codec == E_MI_VENC_MODTYPE_H264E;
    if (b->h26x_only) {
        if (!h264 && b->info->codec != E_MI_VENC_MODTYPE_H265E) return a;
        printf("------------------------------------this is %s-----------------------\n",
               h264 ? "h264" : "h265");
    }
    a.stVeAttr.eType = b->info->codec;
    if (b->info->codec == E_MI_VENC_MODTYPE_JPEGE) {
        MI_VENC_AttrJpeg &j = a.stVeAttr.stAttrJpeg;
        j.u32MaxPicWidth = w;
        j.u32MaxPicHeight = h;
        j.bByFrame = 1;
        j.u32PicWidth = w;
        j.u32PicHeight = h;
        a.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_MJPEGFIXQP;
        return a;
    }
    MI_VENC_AttrH26x &v = h264 ? a.stVeAttr.stAttrH264e : a.stVeAttr.stAttrH265e;
    v.u32MaxPicWidth = w;
    v.u32MaxPicHeight = h;
    v.bByFrame = 1;
    v.u32PicWidth = w;
    v.u32PicHeight = h;
    v.u32RefNum = h264 ? 2 : 0;
    a.stRcAttr.eRcMode = h264 ? E_MI_VENC_RC_MODE_H264CBR : E_MI_VENC_RC_MODE_H265CBR;
    MI_VENC_RcH26xCbr &rc = h264 ? a.stRcAttr.stAttrH264Cbr : a.stRcAttr.stAttrH265Cbr;
    rc.u32Gop = !h264 && b->kind == CODEC_PIPE_VENC && !b->h26x_only && b->info->venc_chn == 1 ? 60 : 30;
    rc.u32SrcFrmRateNum = 30;
    rc.u32SrcFrmRateDen = 1;
    rc.u32BitRate = MI_U32(b->info->bitrate * 1024.0f * 1024.0f);
    return a;
}

MI_S32 vpe_port_start(row_build *b)
{
    printf("Vpe create port w %d h %d\n", (int)b->width, (int)b->height);
    if (b->crop_width && b->crop_height) {
        const MI_SYS_WindowRect crop = {MI_U16(b->crop_x), MI_U16(b->crop_y), MI_U16(b->crop_width),
                                        MI_U16(b->crop_height)};
        ST_CHECK(MI_VPE_SetPortCrop(b->info->vpe_chn, b->info->vpe_port, &crop));
    }
    const bool yuyv = b->kind == CODEC_PIPE_VENC && b->info->codec == E_MI_VENC_MODTYPE_JPEGE &&
                      b->info->bind_type == E_MI_SYS_BIND_TYPE_REALTIME;
    const ST_VPE_PortInfo_T port = {b->info->vpe_chn, MI_U16(b->width), MI_U16(b->height),
                                    yuyv ? E_MI_SYS_PIXEL_FRAME_YUV422_YUYV
                                         : E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420,
                                    E_MI_SYS_COMPRESS_MODE_NONE};
    ST_CHECK(ST_Vpe_StartPort(b->info->vpe_port, &port));
    return MI_SUCCESS;
}

MI_S32 vpe_port_stop(row_build *b)
{
    return ST_Vpe_StopPort(b->info->vpe_chn, b->info->vpe_port);
}

MI_S32 divp_create(row_build *b)
{
    MI_DIVP_ChnAttr attr = {};
    attr.u32MaxWidth = b->width;
    attr.u32MaxHeight = b->height;
    ST_CHECK(MI_DIVP_CreateChn(divp_channel(b), &attr));
    return MI_SUCCESS;
}

MI_S32 divp_destroy(row_build *b)
{
    ST_CHECK(MI_DIVP_DestroyChn(divp_channel(b)));
    return MI_SUCCESS;
}

MI_S32 divp_start(row_build *b)
{
    ST_CHECK(MI_DIVP_StartChn(divp_channel(b)));
    return MI_SUCCESS;
}

MI_S32 divp_stop(row_build *b)
{
    ST_CHECK(MI_DIVP_StopChn(divp_channel(b)));
    return MI_SUCCESS;
}

MI_S32 divp_output(row_build *b)
{
    const MI_DIVP_OutputPortAttr out = {b->width, b->height, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420,
                                        E_MI_SYS_COMPRESS_MODE_NONE};
    ST_CHECK(MI_DIVP_SetOutputPortAttr(divp_channel(b), &out));
    return MI_SUCCESS;
}

// The channel with its device id and input mode. A channel that the wrapper created before a later call of
// it failed is destroyed again here, as this stage counts as not built.
MI_S32 venc_create(row_build *b)
{
    const MI_VENC_CHN chn = MI_VENC_CHN(venc_channel(b));
    const MI_VENC_ChnAttr attr = venc_attr(b);
    MI_S32 err = ST_Venc_CreateChannel(chn, &attr);
    if (err == MI_SUCCESS) {
        err = MI_VENC_GetChnDevid(chn, &b->venc_dev);
        if (err != MI_SUCCESS) ST_LOG_FAIL(err);
    }
    if (err != MI_SUCCESS) {
        if ((MI_U32(err) & 0xFF) != E_MI_ERR_EXIST) MI_VENC_DestroyChn(chn);
        return err;
    }
    const MI_VENC_InputSourceConfig input = {b->info->bind_type == E_MI_SYS_BIND_TYPE_HW_RING ? 1u : 0u};
    ST_LOG_RESULT(MI_VENC_SetInputSourceConfig(chn, &input));
    return MI_SUCCESS;
}

MI_S32 venc_destroy(row_build *b)
{
    return ST_Venc_DestoryChannel(MI_VENC_CHN(venc_channel(b)));
}
MI_S32 venc_start(row_build *b)
{
    return ST_Venc_StartChannel(MI_VENC_CHN(venc_channel(b)));
}
MI_S32 venc_stop(row_build *b)
{
    return ST_Venc_StopChannel(MI_VENC_CHN(venc_channel(b)));
}

ST_Sys_BindInfo_T vpe_venc_bind(const row_build *b)
{
    const MI_U32 param = b->info->bind_type == E_MI_SYS_BIND_TYPE_HW_RING ? b->height : 0;
    return {vpe_port(b), venc_port(b), 30, 30, b->info->bind_type, param};
}
ST_Sys_BindInfo_T vpe_divp_bind(const row_build *b)
{
    return {vpe_port(b), divp_port(b), 30, 30, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0};
}
ST_Sys_BindInfo_T divp_venc_bind(const row_build *b)
{
    return {divp_port(b), venc_port(b), 30, 30, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0};
}

// A row is a chain of stages: building runs them in order, taking it down runs the undo steps in reverse.
// A bind stage names only the bind it makes.
struct row_stage {
    MI_S32 (*build)(row_build *b);
    MI_S32 (*undo)(row_build *b); // null: nothing to take down
    ST_Sys_BindInfo_T (*bind)(const row_build *b);
};

const row_stage direct_stages[] = {
    {vpe_port_start, vpe_port_stop, nullptr},
    {venc_create, venc_destroy, nullptr},
    {venc_start, venc_stop, nullptr},
    {nullptr, nullptr, vpe_venc_bind},
};
const row_stage divp_stages[] = {
    {vpe_port_start, vpe_port_stop, nullptr}, {divp_create, divp_destroy, nullptr},
    {divp_start, divp_stop, nullptr},         {divp_output, nullptr, nullptr},
    {venc_create, venc_destroy, nullptr},     {venc_start, venc_stop, nullptr},
    {nullptr, nullptr, vpe_divp_bind},        {nullptr, nullptr, divp_venc_bind},
};

MI_S32 build_stage(const row_stage &stage, row_build *b)
{
    if (!stage.bind) return stage.build(b);
    const ST_Sys_BindInfo_T bind = stage.bind(b);
    if (stage.bind == vpe_venc_bind)
        printf("Bind type %d, para %d\n", (int)bind.eBindType, (int)bind.u32BindParam);
    return ST_Sys_Bind(&bind);
}

MI_S32 undo_stage(const row_stage &stage, row_build *b)
{
    if (stage.bind) {
        const ST_Sys_BindInfo_T bind = stage.bind(b);
        return ST_Sys_UnBind(&bind);
    }
    return stage.undo ? stage.undo(b) : MI_SUCCESS;
}

void row_stages(MI_U32 kind, const row_stage **stages, size_t *count)
{
    *stages = kind == CODEC_PIPE_DIVP ? divp_stages : direct_stages;
    *count = kind == CODEC_PIPE_DIVP ? sizeof(divp_stages) / sizeof(divp_stages[0])
                                     : sizeof(direct_stages) / sizeof(direct_stages[0]);
}

// Runs the undo steps of the first `built` stages in reverse order; the first error, the rest still run.
MI_S32 undo_stages(const row_stage *stages, size_t built, row_build *b)
{
    MI_S32 first = MI_SUCCESS;
    for (size_t i = built; i-- > 0;) {
        const MI_S32 err = undo_stage(stages[i], b);
        if (err != MI_SUCCESS && first == MI_SUCCESS) first = err;
    }
    return first;
}

MI_S32 start_row(MI_U32 row, MI_U32 kind, MI_U32 width, MI_U32 height, MI_U32 crop_width, MI_U32 crop_height,
                 MI_U32 crop_x, MI_U32 crop_y, bool h26x_only = false)
{
    pipe_lock_guard lock;
    if (row >= CODEC_CHANNEL_ROWS) {
        ST_ERR("index is out of bounds!\n");
        return 1;
    }
    if (g_rows[row].started) {
        LOG_ERR("row %u is already started\n", row);
        return -1;
    }
    row_build b = {
        row,      &CODEC_ChannelTable[row], kind, width, height, crop_x, crop_y, crop_width, crop_height, 0,
        h26x_only};
    const row_stage *stages;
    size_t count;
    row_stages(kind, &stages, &count);
    for (size_t i = 0; i < count; i++) {
        const MI_S32 err = build_stage(stages[i], &b);
        if (err != MI_SUCCESS) {
            // Built stages would make every later start of this row fail on the first one that exists.
            undo_stages(stages, i, &b);
            return err;
        }
    }
    g_rows[row] = {true, b.venc_dev};
    return MI_SUCCESS;
}

// The OSD clean-up before a row's stop (pipeline lock held): the row's two regions, region 0 on its VPE port
// and its motion-box region. A region that does not exist is no failure; the first other error.
MI_S32 stop_row_osd(MI_U32 row)
{
    const CODEC_ChannelInfo_s &info = CODEC_ChannelTable[row];
    MI_S32 first = MI_SUCCESS;
    auto note = [&first](MI_S32 err) {
        if (err != MI_SUCCESS && (MI_U32(err) & 0xFF) != E_MI_ERR_UNEXIST && first == MI_SUCCESS) first = err;
    };
    for (MI_U32 handle : info.osd_handle)
        note(MI_RGN_Destroy(handle));
    const MI_RGN_ChnPort port = {E_MI_MODULE_ID_VPE, 0, info.vpe_chn, info.vpe_port};
    if (info.vpe_port != 2) note(MI_RGN_DetachFromChn(0, &port));
    if (CODEC_GetModuleArgs()->osd_switch) {
        const MI_U32 handle = CODEC_MdGetRowOsd(row);
        if (handle != CODEC_MD_NO_OSD) {
            note(MI_RGN_DetachFromChn(handle, &port));
            note(ST_OSD_Destroy(handle));
        }
    }
    return first;
}

// with_osd: the OSD clean-up first; the row's own stop runs whatever it gives.
MI_S32 stop_row(MI_U32 row, MI_U32 kind, bool with_osd)
{
    LOG_INFO("i=%d\n", (int)row);
    pipe_lock_guard lock;
    if (row >= CODEC_CHANNEL_ROWS) {
        ST_ERR("index is out of bounds!\n");
        return 1;
    }
    const MI_S32 osd_err = with_osd ? stop_row_osd(row) : MI_SUCCESS;
    // Marks the row's region as none and forgets its boxes (after the OSD clean-up has read the handle).
    if (kind == CODEC_PIPE_VENC && CODEC_GetModuleArgs()->osd_switch) CODEC_MdClearRow(row);
    if (!g_rows[row].started) return osd_err;
    const CODEC_ChannelInfo_s &info = CODEC_ChannelTable[row];
    LOG_INFO("VencChn=%d\n", (int)info.venc_chn);
    row_build b = {row, &info, kind, info.width, info.height, 0, 0, 0, 0, g_rows[row].venc_dev, false};
    const row_stage *stages;
    size_t count;
    row_stages(kind, &stages, &count);
    g_rows[row].started = false;
    const MI_S32 err = undo_stages(stages, count, &b);
    return osd_err != MI_SUCCESS ? osd_err : err;
}

} // namespace

MI_S32 ST_StartPipeLine(MI_U32 row, MI_U32 width, MI_U32 height, MI_U32 crop_width, MI_U32 crop_height,
                        MI_U32 crop_x, MI_U32 crop_y)
{
    return start_row(row, CODEC_PIPE_VENC, width, height, crop_width, crop_height, crop_x, crop_y);
}

MI_S32 ST_StartPipeLineWithDip(MI_U32 row, MI_U32 width, MI_U32 height, MI_U32 crop_width, MI_U32 crop_height,
                               MI_U32 crop_x, MI_U32 crop_y)
{
    return start_row(row, CODEC_PIPE_DIVP, width, height, crop_width, crop_height, crop_x, crop_y);
}

MI_S32 SY_ST_StartPipeLine(MI_U32 row, MI_U32 width, MI_U32 height, MI_U32 crop_width, MI_U32 crop_height,
                           MI_U32 crop_x, MI_U32 crop_y)
{
    return start_row(row, CODEC_PIPE_VENC, width, height, crop_width, crop_height, crop_x, crop_y, true);
}

MI_S32 ST_StopPipeLine(MI_U32 row)
{
    return stop_row(row, CODEC_PIPE_VENC, false);
}
MI_S32 ST_StopPipeLineWithDip(MI_U32 row)
{
    return stop_row(row, CODEC_PIPE_DIVP, false);
}
MI_S32 ST_SY_StopPipeLine(MI_U32 row)
{
    return stop_row(row, CODEC_PIPE_VENC, true);
}

MI_S32 CODEC_StartRow(MI_U32 row)
{
    if (row >= CODEC_CHANNEL_ROWS) return ST_StartPipeLine(row, 0, 0, 0, 0, 0, 0);
    const CODEC_ChannelInfo_s &r = CODEC_ChannelTable[row];
    switch (r.pipe_kind) {
    case CODEC_PIPE_VENC:
        return ST_StartPipeLine(row, r.width, r.height, r.crop_width, r.crop_height, r.crop_x, r.crop_y);
    case CODEC_PIPE_DIVP:
        return ST_StartPipeLineWithDip(row, r.width, r.height, r.crop_width, r.crop_height, r.crop_x,
                                       r.crop_y);
    default:
        return -1;
    }
}

MI_S32 CODEC_StopRow(MI_U32 row)
{
    if (row >= CODEC_CHANNEL_ROWS) return ST_StopPipeLine(row);
    switch (CODEC_ChannelTable[row].pipe_kind) {
    case CODEC_PIPE_VENC:
        return ST_StopPipeLine(row);
    case CODEC_PIPE_DIVP:
        return ST_StopPipeLineWithDip(row);
    default:
        return -1;
    }
}

int CODEC_StartPipeLines(void)
{
    for (MI_U32 row = 0; row < CODEC_CHANNEL_ROWS; row++) {
        const CODEC_ChannelInfo_s &r = CODEC_ChannelTable[row];
        if (!r.enable || (r.pipe_kind != CODEC_PIPE_VENC && r.pipe_kind != CODEC_PIPE_DIVP)) continue;
        const MI_S32 err = CODEC_StartRow(row);
        if (err == MI_SUCCESS)
            LOG_INFO("row %u \"%s\": VENC %u codec %u %ux%u %u bit/s started\n", row, r.name, r.venc_chn,
                     r.codec, r.width, r.height, MI_U32(r.bitrate * 1024.0f * 1024.0f));
        else
            LOG_ERR("row %u \"%s\": start failed, error:%x\n", row, r.name, (unsigned)err);
    }
    CODEC_GetModuleState()->pipeline_started = 1;
    return 0;
}

int CODEC_StopPipeLines(void)
{
    for (MI_U32 row = 0; row < CODEC_CHANNEL_ROWS; row++)
        if (CODEC_ChannelTable[row].enable) CODEC_StopRow(row);
    return 0;
}

uint8_t CODEC_IsPipeLineStarted(void)
{
    return CODEC_GetModuleState()->pipeline_started;
}

void CODEC_DefaultArgs(void)
{
    CODEC_ModuleArgs_s *args = CODEC_GetModuleArgs();
    *args = CODEC_ModuleArgs_s{};
    args->osd_switch = 1;
    args->hdr_type = 0;
    args->sensor_orien = 0;
    args->vpe_chn_option = 1;
    CODEC_MdResetOsd();

    video_config cfg = {};
    video_config_read(&cfg);
    LOG_INFO("rec_width:%u\n", cfg.rec_width);
    LOG_INFO("rec_height:%u\n", cfg.rec_height);
    LOG_INFO("RES_Width:%u\n", cfg.width);
    LOG_INFO("RES_Heigh:%u\n", cfg.height);
    LOG_INFO("BitRate:%u\n", cfg.bitrate_kbps);
    LOG_INFO("Codec:%u\n", cfg.codec);
    LOG_INFO("Fps:%u\n", cfg.fps);
    // Nothing in the settings selects HDR and the front end starts the sensor in linear mode, so the day
    // tuning file is the one that fits.
    const uint32_t hdr_mode = 0;
    LOG_INFO("hdr_mdoe:%u\n", hdr_mode);
    CODEC_GetModuleState()->hdr = uint8_t(hdr_mode);

    CODEC_ChannelInfo_s &rec = CODEC_ChannelTable[0];
    rec.enable = 1;
    rec.pipe_kind = CODEC_PIPE_DIVP;
    rec.codec = E_MI_VENC_MODTYPE_H265E;
    rec.width = cfg.rec_width;
    rec.height = cfg.rec_height;
    rec.bind_type = E_MI_SYS_BIND_TYPE_FRAME_BASE;
    rec.bind_param = cfg.rec_height;

    CODEC_ChannelInfo_s &live = CODEC_ChannelTable[1];
    live.enable = 1;
    live.codec = cfg.codec;
    live.width = cfg.width;
    live.height = cfg.height;
    live.bind_type = E_MI_SYS_BIND_TYPE_FRAME_BASE;
    live.bind_param = cfg.height;
    live.bitrate = float(cfg.bitrate_kbps) / 1000.0f;

    CODEC_ChannelInfo_s &off = CODEC_ChannelTable[2];
    off.enable = 0;
    off.pipe_kind = CODEC_PIPE_DIVP;
    off.codec = E_MI_VENC_MODTYPE_H264E;
    off.width = 1280;
    off.height = 720;
    off.bind_type = E_MI_SYS_BIND_TYPE_FRAME_BASE;
    off.bind_param = 0;
}

// The start thread's life, so that CODEC_Uninit can wait for its end, and the raise that ends it.
static std::mutex g_start_lock;
static bool g_start_running;
static wake_signal g_start_end;

static int CODEC_MediaInit(void)
{
    CODEC_GetModuleState()->codec_running = 1;
    CODEC_DefaultArgs();
    const MI_S32 err = CODEC_BaseModuleInit(CODEC_GetModuleArgs());
    if (err != MI_SUCCESS) {
        ST_LOG_FAIL(err);
        return err;
    }
    ST_LOG_PASS();
    CODEC_StartPipeLines();
    ST_LOG_PASS();
    CODEC_RestartStream();
    return 0;
}

static void *CODEC_InitThread(void *)
{
    CODEC_MediaInit();
    CODEC_CreateMainThread();
    // CODEC_Uninit raises the signal after it clears the flag, so the thread ends at once.
    while (CODEC_GetModuleState()->codec_running)
        wake_signal_wait_idle(&g_start_end);
    std::lock_guard<std::mutex> lock(g_start_lock);
    g_start_running = false;
    return nullptr;
}

int CODEC_Init(void)
{
    LOG_INFO("\n");
    {
        std::lock_guard<std::mutex> lock(g_start_lock);
        g_start_running = true;
    }
    pthread_attr_t attr;
    pthread_t thread;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int err = pthread_create(&thread, &attr, CODEC_InitThread, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        LOG_ERR("pipeline start thread: %d\n", err);
        std::lock_guard<std::mutex> lock(g_start_lock);
        g_start_running = false;
    }
    return 0;
}

static bool start_thread_running(void)
{
    std::lock_guard<std::mutex> lock(g_start_lock);
    return g_start_running;
}

int CODEC_Uninit(void)
{
    CODEC_ModuleState_s *state = CODEC_GetModuleState();
    if (state->codec_running != 1) {
        LOG_ERR("Repeated operation \n");
        return -1;
    }
    state->codec_running = 0;
    state->pipeline_started = 0;
    wake_signal_raise(&g_start_end);
    // The start thread sees the flag at once; the reader within its 1 s wait. Nothing may read the
    // caches or the encoders once they are freed and stopped.
    while (start_thread_running())
        usleep(10 * 1000);
    CODEC_ReaderUninit();
    CODEC_StopPipeLines();
    ST_LOG_PASS();
    const MI_S32 err = ST_BaseModuleUnInit();
    if (err != MI_SUCCESS) {
        ST_LOG_FAIL(err);
        return err;
    }
    ST_LOG_PASS();
    return 0;
}
