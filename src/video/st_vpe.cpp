/*
 * Wraps VPE channel and port set-up. A channel is created from its info, given its parameters, and
 * started separately. Each output port is configured on the channel named in its info by reading
 * the current mode, changing size and format, and writing it back; it is enabled last.
 */
#include "video/st_vpe.h"

#include "video/st_common.h"

MI_S32 ST_Vpe_CreateChannel(MI_VPE_CHANNEL chn, const ST_VPE_ChannelInfo_T *info)
{
    MI_VPE_ChannelAttr attr = {};
    attr.u16MaxW = info->u16VpeMaxW;
    attr.u16MaxH = info->u16VpeMaxH;
    attr.ePixFmt = info->ePixFmt;
    attr.eHDRType = info->eHDRType;
    attr.eRunningMode = info->eRunningMode;
    attr.eSensorBindId = info->eSensorBindId;
    attr.bRotation = info->bRotation;
    attr.u32ChnPortMode = info->u32ChnPortMode;
    attr.bEnLdc = info->bEnLdc;
    ST_CHECK(MI_VPE_CreateChannel(chn, &attr));

    // The HDR type and LDC flag set in the attributes are repeated here; a parameter failure
    // leaves the created channel in place.
    MI_VPE_ChannelParam param = {};
    param.eHDRType = info->eHDRType;
    param.u32ChnOption = info->eChnOption;
    param.bEnLdc = info->bEnLdc;
    ST_LOG_RESULT(MI_VPE_SetChannelParam(chn, &param));
    return MI_SUCCESS;
}

MI_S32 ST_Vpe_StartChannel(MI_VPE_CHANNEL chn)
{
    ST_CHECK(MI_VPE_StartChannel(chn));
    return MI_SUCCESS;
}

MI_S32 ST_Vpe_StopChannel(MI_VPE_CHANNEL chn)
{
    ST_CHECK(MI_VPE_StopChannel(chn));
    return MI_SUCCESS;
}

MI_S32 ST_Vpe_DestroyChannel(MI_VPE_CHANNEL chn)
{
    ST_CHECK(MI_VPE_DestroyChannel(chn));
    return MI_SUCCESS;
}

MI_S32 ST_Vpe_StartPort(MI_VPE_PORT port, const ST_VPE_PortInfo_T *info)
{
    MI_VPE_PortMode mode = {};
    // Fields not set below keep the driver's values; compression is forced off whatever
    // info->eCompressMode holds.
    ST_CHECK(MI_VPE_GetPortMode(info->DepVpeChannel, port, &mode));
    mode.u16Width = info->u16OutputWidth;
    mode.u16Height = info->u16OutputHeight;
    mode.ePixelFormat = info->ePixelFormat;
    mode.eCompressMode = E_MI_SYS_COMPRESS_MODE_NONE;
    ST_CHECK(MI_VPE_SetPortMode(info->DepVpeChannel, port, &mode));
    // Unlike the VIF port, a depth failure here returns before the port is enabled.
    MI_SYS_ChnPort chn_port = {E_MI_MODULE_ID_VPE, 0, info->DepVpeChannel, port};
    ST_CHECK(MI_SYS_SetChnOutputPortDepth(&chn_port, 0, 5));
    ST_CHECK(MI_VPE_EnablePort(info->DepVpeChannel, port));
    return MI_SUCCESS;
}

MI_S32 ST_Vpe_StopPort(MI_VPE_CHANNEL chn, MI_VPE_PORT port)
{
    ST_CHECK(MI_VPE_DisablePort(chn, port));
    return MI_SUCCESS;
}

MI_U32 ST_Vpe_GetFixedMode(void)
{
    return 24;
}
