/*
 * Thin wrappers over the VENC calls, each passing its calls through ST_CHECK. Creation first makes
 * the channel, then reads back and rewrites the JPEG or rate-control parameters, so the channel
 * must exist before they are touched.
 */
#include "video/st_venc.h"

#include "video/st_common.h"

MI_S32 ST_Venc_CreateChannel(MI_VENC_CHN chn, const MI_VENC_ChnAttr *attr)
{
    if (!attr) {
        ST_ERR("invalid param\n");
        return -1;
    }
    ST_CHECK(MI_VENC_CreateChn(chn, attr));
    // Reading the parameters first means only the quality factor or words 3 to 7 change; every
    // other field keeps the driver's value.
    if (attr->stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE) {
        MI_VENC_ParamJpeg jpeg = {};
        ST_CHECK(MI_VENC_GetJpegParam(chn, &jpeg));
        ST_INFO("Get u32Qfactor:%d\n", (int)jpeg.u32Qfactor);
        jpeg.u32Qfactor = 90;
        ST_INFO("Set u32Qfactor:%d\n", (int)jpeg.u32Qfactor);
        ST_CHECK(MI_VENC_SetJpegParam(chn, &jpeg));
    } else if (attr->stVeAttr.eType == E_MI_VENC_MODTYPE_H265E) {
        MI_VENC_RcParam rc = {};
        ST_CHECK(MI_VENC_GetRcParam(chn, &rc));
        // Other H.265 channels write their rate-control parameters back unchanged.
        if (chn == 1) {
            static const MI_U32 live_words[5] = {48, 22, 5, 48, 32};
            for (int i = 0; i < 5; i++)
                rc.au32Word[3 + i] = live_words[i];
        }
        ST_CHECK(MI_VENC_SetRcParam(chn, &rc));
    }
    // The id itself is discarded; a failure here comes after the channel already exists, which is
    // why venc_create destroys it again.
    MI_U32 dev = 0;
    ST_CHECK(MI_VENC_GetChnDevid(chn, &dev));
    return MI_SUCCESS;
}

MI_S32 ST_Venc_DestoryChannel(MI_VENC_CHN chn)
{
    ST_CHECK(MI_VENC_StopRecvPic(chn));
    ST_CHECK(MI_VENC_DestroyChn(chn));
    return MI_SUCCESS;
}

MI_S32 ST_Venc_StartChannel(MI_VENC_CHN chn)
{
    ST_CHECK(MI_VENC_StartRecvPic(chn));
    return MI_SUCCESS;
}

MI_S32 ST_Venc_StopChannel(MI_VENC_CHN chn)
{
    ST_CHECK(MI_VENC_StopRecvPic(chn));
    return MI_SUCCESS;
}

MI_U64 ST_Venc_FrameIntervalMs(MI_U32 fps)
{
    // Integer division truncates: 30 fps gives 33 ms, and any rate above 1000 gives 0.
    return fps ? MI_U64(1000 / fps) : ~MI_U64(0);
}
