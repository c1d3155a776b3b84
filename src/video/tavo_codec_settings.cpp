// Encoder settings.
#include "video/tavo_codec_settings.h"

#include "chip/mi_snr.h"
#include "chip/mi_venc.h"
#include "core/log.h"
#include "core/tem.h"
#include "video/st_common.h"
#include "video/st_vif.h"
#include "video/st_vpe.h"
#include "video/tavo_codec.h"

#include <atomic>
#include <cstdio>
#include <mutex>

// Serialises every attribute read-modify-write and every row stop and rebuild, so two settings
// calls cannot interleave.
static std::mutex g_settings_lock;
// Atomic so one thread can register a restart while another triggers it; null makes
// CODEC_RestartStream do nothing.
static std::atomic<void (*)(void)> g_stream_restart{nullptr};

void CODEC_SetStreamRestart(void (*restart)(void))
{
    g_stream_restart = restart;
}

void CODEC_RestartStream(void)
{
    if (void (*restart)(void) = g_stream_restart) restart();
}

namespace
{

// The channel's attributes into a zeroed record; false (logged) when the encoder cannot answer.
bool read_attr(int chn, MI_VENC_ChnAttr *attr)
{
    *attr = MI_VENC_ChnAttr{};
    const MI_S32 err = MI_VENC_GetChnAttr(chn, attr);
    if (err == MI_SUCCESS) return true;
    LOG_ERR("VENC %d: attributes not read, error:%x\n", chn, (unsigned)err);
    *attr = MI_VENC_ChnAttr{};
    return false;
}

// The frame-rate and bit-rate words sit in the same place in every rate-control mode.
MI_VENC_RcH26xCbr &rate_words(MI_VENC_ChnAttr &attr)
{
    return attr.stRcAttr.stAttrH265Cbr;
}

// Read, change and write the channel's attributes under the settings mutex; 0 or the error word.
template <typename Change> int change_attr(int chn, Change &&change)
{
    // The lock spans the read, the change and the write, so a concurrent setter cannot write back
    // stale attributes in between.
    std::lock_guard<std::mutex> lock(g_settings_lock);
    MI_VENC_ChnAttr attr;
    MI_S32 err = MI_VENC_GetChnAttr(chn, &attr);
    // When the read fails, the change is not applied and nothing is written.
    if (err != MI_SUCCESS) {
        LOG_ERR("VENC %d: attributes not read, error:%x\n", chn, (unsigned)err);
        return err;
    }
    change(attr);
    err = MI_VENC_SetChnAttr(chn, &attr);
    if (err != MI_SUCCESS) LOG_ERR("VENC %d: attributes not written, error:%x\n", chn, (unsigned)err);
    return err;
}

bool row_ok(int row)
{
    if (row >= 0 && row < CODEC_CHANNEL_ROWS) return true;
    LOG_ERR("row %d is not a row of the channel table\n", row);
    return false;
}

} // namespace

int CODEC_GetStreamFormat(int chn)
{
    MI_VENC_ChnAttr attr;
    // A failed read leaves a zeroed record, and the answer is whatever those zero fields give.
    read_attr(chn, &attr);
    switch (attr.stVeAttr.eType) {
    case E_MI_VENC_MODTYPE_H264E:
        return 0;
    case E_MI_VENC_MODTYPE_H265E:
        return 1;
    // JPEG and every other type answer 2.
    default:
        return 2;
    }
}

void CODEC_GetResolution(uint32_t result[2], int chn)
{
    MI_VENC_ChnAttr attr;
    read_attr(chn, &attr);
    // Height goes to result[0] and width to result[1]; every non-JPEG type is read through the
    // H.265 fields.
    if (attr.stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE) {
        result[0] = attr.stVeAttr.stAttrJpeg.u32PicHeight;
        result[1] = attr.stVeAttr.stAttrJpeg.u32PicWidth;
    } else {
        result[0] = attr.stVeAttr.stAttrH265e.u32PicHeight;
        result[1] = attr.stVeAttr.stAttrH265e.u32PicWidth;
    }
}

int CODEC_GetRateType(int chn)
{
    MI_VENC_ChnAttr attr;
    read_attr(chn, &attr);
    const MI_U32 mode = attr.stRcAttr.eRcMode;
    // Only the two CBR modes answer 1; VBR and every other mode answer 0.
    return mode == E_MI_VENC_RC_MODE_H264CBR || mode == E_MI_VENC_RC_MODE_H265CBR ? 1 : 0;
}

int CODEC_GetRate(int chn)
{
    MI_VENC_ChnAttr attr;
    read_attr(chn, &attr);
    // Bits per second become units of 1024: 2097152 gives 2048.
    return int32_t(rate_words(attr).u32BitRate) / 1024;
}

uint32_t CODEC_GetFrameRate(int chn)
{
    MI_VENC_ChnAttr attr;
    if (!read_attr(chn, &attr)) return 0;
    const MI_VENC_RcH26xCbr &rc = rate_words(attr);
    if (rc.u32SrcFrmRateDen == 0) {
        LOG_ERR("VENC %d: frame rate %u/0\n", chn, rc.u32SrcFrmRateNum);
        return 0;
    }
    // Integer division drops the fraction: 30000/1001 gives 29.
    return rc.u32SrcFrmRateNum / rc.u32SrcFrmRateDen;
}

int CODEC_SetRateType(int chn, int constant)
{
    return change_attr(chn, [&](MI_VENC_ChnAttr &attr) {
        if (attr.stVeAttr.eType == E_MI_VENC_MODTYPE_H264E)
            attr.stRcAttr.eRcMode = constant ? E_MI_VENC_RC_MODE_H264CBR : E_MI_VENC_RC_MODE_H264VBR;
        else
            attr.stRcAttr.eRcMode = constant ? E_MI_VENC_RC_MODE_H265CBR : E_MI_VENC_RC_MODE_H265VBR;
        if (constant)
            LOG_INFO("[%d] Set to CBR \n", chn);
        else
            LOG_INFO("[%d] Set to VBR \n", chn);
    });
}

int CODEC_SetRate(int chn, int rate)
{
    LOG_INFO("emMediaChannal:%d rate:%d\n", chn, rate);
    // The inverse of CODEC_GetRate: 2048 becomes 2097152.
    return change_attr(chn,
                       [&](MI_VENC_ChnAttr &attr) { rate_words(attr).u32BitRate = MI_U32(rate) * 1024; });
}

int CODEC_SetFrameRate(int chn, int fps)
{
    LOG_INFO("emMediaChannal:%d rate:%d\n", chn, fps);
    // Read before the change, outside the settings lock, to tell afterwards whether the rate
    // really changed.
    const uint32_t before = CODEC_GetFrameRate(chn);
    const int err = change_attr(chn, [&](MI_VENC_ChnAttr &attr) {
        // The source rate becomes fps/1, so CODEC_GetFrameRate then answers fps exactly.
        rate_words(attr).u32SrcFrmRateNum = MI_U32(fps);
        rate_words(attr).u32SrcFrmRateDen = 1;
    });
    // The stream server stamps the live stream's frames with this rate.
    if (err == MI_SUCCESS && chn == 1 && before != CODEC_GetFrameRate(chn)) CODEC_RestartStream();
    return err;
}

int CODEC_SetVencAttr(int chn)
{
    MI_VENC_ChnAttr attr;
    // The attributes are read only so the encoder type can be logged; nothing is written and the
    // answer is always 0.
    read_attr(chn, &attr);
    LOG_INFO("emMediaChannal:%d \n", chn);
    LOG_INFO("stAttr.stVeAttr.eType : %d\n", (int)attr.stVeAttr.eType);
    return 0;
}

int CODEC_SetResolution(int row, uint32_t height, uint32_t width)
{
    std::lock_guard<std::mutex> lock(g_settings_lock);
    // The lock is held across stop, table change and start, so no other setting runs on a
    // half-built row.
    if (!row_ok(row)) return -1;
    CODEC_StopRow(MI_U32(row));
    CODEC_ChannelInfo_s &r = CODEC_GetChannelTable()[row];
    r.width = width;
    r.height = height;
    // The row is rebuilt from the table, so the new size takes effect here; the answer is
    // CODEC_StartRow's.
    return CODEC_StartRow(MI_U32(row));
}

int CODEC_SetStreamFormat(int row, int format)
{
    LOG_INFO("emMediaChannal:%d emStreamFormat:%d\n", row, format);
    std::lock_guard<std::mutex> lock(g_settings_lock);
    if (!row_ok(row)) return -1;
    CODEC_ChannelInfo_s &r = CODEC_GetChannelTable()[row];
    // Checked before stopping, so a JPEG row keeps running.
    if (r.codec == E_MI_VENC_MODTYPE_JPEGE) {
        LOG_ERR("row %d encodes JPEG pictures: no stream format to change\n", row);
        return -1;
    }
    CODEC_StopRow(MI_U32(row));
    CODEC_StopGetDataTimer(row);
    // Any nonzero format selects H.265; 0 selects H.264.
    r.codec = format ? E_MI_VENC_MODTYPE_H265E : E_MI_VENC_MODTYPE_H264E;
    const int err = CODEC_StartRow(MI_U32(row));
    // The stream restarts even when CODEC_StartRow failed; the answer is still CODEC_StartRow's
    // result.
    CODEC_RestartStream();
    return err;
}

void CODEC_StopGetDataTimer(int row)
{
    char name[32];
    // Row 1 stops the timer named "venc_getdata_chn1".
    snprintf(name, sizeof(name), "venc_getdata_chn%d", row);
    TemStopTimer(name);
}

int CODEC_GetHDRMode(void)
{
    MI_BOOL mode = 0;
    // A failed query answers 0, the same as HDR off.
    if (MI_SNR_GetPlaneMode(0, &mode) != MI_SUCCESS) return 0;
    return mode ? 1 : 0;
}

int CODEC_SwitchHDR(int value)
{
    return value;
}

int videoSetHDR(int on)
{
    const ST_Sys_BindInfo_T vif_to_vpe = {
        {E_MI_MODULE_ID_VIF, 0, 0, 0}, {E_MI_MODULE_ID_VPE, 0, 0, 0}, 0, 0, E_MI_SYS_BIND_TYPE_REALTIME, 0};
    // Tear-down runs downstream first: the VPE channel, the VIF-to-VPE bind, then the VIF port and
    // device, all before the sensor is touched.
    ST_CHECK(ST_Vpe_StopChannel(0));
    ST_CHECK(ST_Sys_UnBind(&vif_to_vpe));
    ST_CHECK(ST_Vif_StopPort(0, 0));
    ST_CHECK(ST_Vif_DisableDev(0));

    MI_U8 res_index = 0;
    MI_SNR_Res res = {};
    MI_U32 fps = 0;
    // Resolution index and frame rate are read before the sensor is disabled, so the same index is
    // set again afterwards.
    ST_CHECK(MI_SNR_GetCurRes(0, &res_index, &res));
    ST_CHECK(MI_SNR_GetFps(0, &fps));
    ST_CHECK(MI_SNR_Disable(0));
    ST_CHECK(MI_SNR_SetPlaneMode(0, on ? 1 : 0));
    ST_CHECK(MI_SNR_SetRes(0, res_index));
    ST_CHECK(MI_SNR_SetFps(0, on ? 25 : 30));
    ST_CHECK(MI_SNR_Enable(0));
    printf("current use resolution idx=%d w=%d h=%d fps=%d \n", (int)res_index,
           (int)res.stOutputSize.u16Width, (int)res.stOutputSize.u16Height, (int)fps);

    MI_SNR_PADInfo pad = {};
    MI_SNR_PlaneInfo plane = {};
    ST_CHECK(MI_SNR_GetPadInfo(0, &pad));
    ST_CHECK(MI_SNR_GetPlaneInfo(0, 0, &plane));
    // The VIF device comes back with the HDR flag and the new pad data, and its port is built from
    // the sensor's capture rectangle.
    ST_CHECK(ST_Vif_EnableDev(0, pad.eIntfMode ? 3 : 0, MI_U32(on), &pad));
    const MI_SYS_WindowRect &rect = plane.stCapRect;
    printf("rect:%u, %u, %u, %u, %u, %u\r\n", rect.u16X, rect.u16Y, rect.u16Width, rect.u16Height,
           rect.u16Width, rect.u16Height);
    const ST_VIF_PortInfo_T port = {rect.u16X,
                                    rect.u16Y,
                                    rect.u16Width,
                                    rect.u16Height,
                                    rect.u16Width,
                                    rect.u16Height,
                                    0,
                                    0,
                                    CODEC_VifPixelFormat(&pad, &plane)};
    ST_CHECK(ST_Vif_CreatePort(0, 0, &port));

    MI_VPE_ChannelParam param = {};
    ST_CHECK(MI_VPE_GetChannelParam(0, &param));
    param.eHDRType = MI_U32(on);
    ST_CHECK(MI_VPE_SetChannelParam(0, &param));
    ST_CHECK(ST_Vpe_StartChannel(0));
    // VPE is started before the VIF port feeds it, and the real-time bind comes last.
    ST_CHECK(ST_Vif_StartPort(0, 0, 0));

    ST_Sys_BindInfo_T bind = vif_to_vpe;
    // Both ends of the bind take the frame rate read from the sensor at the start.
    bind.u32SrcFrmrate = fps;
    bind.u32DstFrmrate = fps;
    ST_CHECK(ST_Sys_Bind(&bind));
    return 0;
}
