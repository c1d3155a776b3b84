/*
 * Wraps VIF device and port set-up. Both device entry points fill one attribute block through
 * vif_enable_dev and differ only in the work mode and which sync block they pass. A port is
 * configured with ST_Vif_CreatePort, then ST_Vif_StartPort sets its queue depth and enables it.
 */
#include "video/st_vif.h"

#include "video/st_common.h"

// The device attributes from the pad information, with the synchronisation block the caller picked.
static MI_S32 vif_enable_dev(MI_VIF_DEV dev, MI_U32 work_mode, MI_U32 hdr_type, const MI_SNR_PADInfo *pad,
                             const MI_SNR_SyncAttr *sync)
{
    MI_VIF_DevAttr attr = {};
    attr.eIntfMode = pad->eIntfMode;
    attr.eWorkMode = work_mode;
    attr.eHDRType = hdr_type;
    // The clock edge is taken from the pad only for a parallel interface, and the data order only
    // for MIPI; other interfaces get 2 for either.
    attr.eClkEdge = pad->eIntfMode != E_MI_SNR_INTF_PARALLEL ? 2 : pad->unIntfAttr.stParallel.eClkEdge;
    attr.eDataSeq = pad->eIntfMode == E_MI_SNR_INTF_MIPI ? pad->unIntfAttr.stMipi.eDataYUVOrder : 2;
    // Without a sync block, the zeroed block from the initialiser is kept.
    if (sync) attr.stSyncAttr = *sync;
    attr.u32Reserved = 0;
    ST_CHECK(MI_VIF_SetDevAttr(dev, &attr));
    ST_CHECK(MI_VIF_EnableDev(dev));
    return MI_SUCCESS;
}

MI_S32 ST_Vif_EnableDev(MI_VIF_DEV dev, MI_U32 work_mode, MI_U32 hdr_type, const MI_SNR_PADInfo *pad)
{
    const bool parallel = pad->eIntfMode == E_MI_SNR_INTF_PARALLEL;
    return vif_enable_dev(dev, work_mode, hdr_type, pad,
                          parallel ? &pad->unIntfAttr.stParallel.stSyncAttr : nullptr);
}

MI_S32 Mixer_Vif_EnableDev(MI_VIF_DEV dev, MI_U32 hdr_type, const MI_SNR_PADInfo *pad)
{
    const bool bt656 = pad->eIntfMode == E_MI_SNR_INTF_BT656;
    return vif_enable_dev(dev, dev == 2 ? 4 : 3, hdr_type, pad,
                          bt656 ? &pad->unIntfAttr.stBt656.stSyncAttr : nullptr);
}

MI_S32 ST_Vif_DisableDev(MI_VIF_DEV dev)
{
    ST_CHECK(MI_VIF_DisableDev(dev));
    return MI_SUCCESS;
}

MI_S32 ST_Vif_CreatePort(MI_VIF_CHN chn, MI_VIF_PORT port, const ST_VIF_PortInfo_T *info)
{
    MI_VIF_ChnPortAttr attr = {};
    // The MI_U16 casts keep only the low 16 bits, so a width of 70000 becomes 4464.
    attr.stCapRect = {MI_U16(info->u32RectX), MI_U16(info->u32RectY), MI_U16(info->u32RectWidth),
                      MI_U16(info->u32RectHeight)};
    attr.stDestSize = {MI_U16(info->u32DestWidth), MI_U16(info->u32DestHeight)};
    attr.eCapSel = 3;
    // Any non-zero interlace flag maps to scan mode 1, and zero maps to 0.
    attr.eScanMode = info->u32IsInterlace ? 1 : 0;
    attr.ePixFormat = info->ePixFormat;
    attr.eFrameRate = info->s32FrmRate;
    ST_CHECK(MI_VIF_SetChnPortAttr(chn, port, &attr));
    return MI_SUCCESS;
}

MI_S32 ST_Vif_StartPort(MI_VIF_DEV dev, MI_VIF_CHN chn, MI_VIF_PORT port)
{
    // The VIF device number fills the device field, so the depth is set on this device's channel
    // port.
    MI_SYS_ChnPort chn_port = {E_MI_MODULE_ID_VIF, dev, chn, port};
    // A depth failure does not stop the port from being enabled on the next line.
    ST_LOG_RESULT(MI_SYS_SetChnOutputPortDepth(&chn_port, 0, 6));
    ST_CHECK(MI_VIF_EnableChnPort(chn, port));
    return MI_SUCCESS;
}

MI_S32 ST_Vif_StopPort(MI_VIF_CHN chn, MI_VIF_PORT port)
{
    ST_CHECK(MI_VIF_DisableChnPort(chn, port));
    return MI_SUCCESS;
}
