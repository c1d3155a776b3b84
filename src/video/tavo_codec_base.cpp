// Capture front end of the video pipeline.
#include "video/tavo_codec.h"

#include "chip/mi_iqserver.h"
#include "chip/mi_snr.h"
#include "video/st_common.h"
#include "video/st_rgn.h"
#include "video/st_vif.h"
#include "video/st_vpe.h"

// Defaults until CODEC_DefaultArgs reads the settings file: OSD switch on, no sensor orientation
// (0), VPE channel option 1, every other word 0.
static CODEC_ModuleArgs_s g_module_args = {0, 1, 0, 0, 0, 0, 1};
static CODEC_TuningArgs_s g_tuning_args = {0x13572468, 1};
// Static storage starts every atomic at 0, so the sensor size reads 0 and all flags read off until
// the front end and the pipeline set them.
static CODEC_ModuleState_s g_module_state;

CODEC_ModuleArgs_s *CODEC_GetModuleArgs(void)
{
    return &g_module_args;
}
void CODEC_ClearArgs(void)
{
    // The aggregate assignment zeroes all seven words, so the option is saved first and written
    // back; an option of 1 is still 1 afterwards.
    const uint32_t option = g_module_args.vpe_chn_option;
    g_module_args = {};
    g_module_args.vpe_chn_option = option;
}
CODEC_TuningArgs_s *CODEC_GetTuningArgs(void)
{
    return &g_tuning_args;
}
CODEC_ModuleState_s *CODEC_GetModuleState(void)
{
    return &g_module_state;
}

// The same bind record serves both the bind in init and the unbind in teardown, so the two always
// name the same ports: VIF 0/0/0 to VPE 0/0/0 at 30 fps, realtime.
static const ST_Sys_BindInfo_T vif_to_vpe = {
    {E_MI_MODULE_ID_VIF, 0, 0, 0}, {E_MI_MODULE_ID_VPE, 0, 0, 0}, 30, 30, E_MI_SYS_BIND_TYPE_REALTIME, 0};

// Sensor pad 0: plane mode off, the resolutions listed, resolution 0, enabled. These results are not
// acted on: a sensor that does not come up shows in the pad and plane reads that follow.
static void sensor_start(void)
{
    MI_U32 count = 0;
    MI_SNR_SetPlaneMode(0, 0);
    MI_SNR_QueryResCount(0, &count);
    for (MI_U32 i = 0; i < count; i++) {
        MI_SNR_Res res = {};
        MI_SNR_GetRes(0, i, &res);
        // Forces a terminator in case the description fills the array, so the %s below stays
        // inside it.
        res.strResDesc[sizeof(res.strResDesc) - 1] = 0;
        printf("index %d, Crop(%d,%d,%d,%d), outputsize(%d,%d), maxfps %d, minfps %d, ResDesc %s\n", (int)i,
               res.stCropRect.u16X, res.stCropRect.u16Y, res.stCropRect.u16Width, res.stCropRect.u16Height,
               res.stOutputSize.u16Width, res.stOutputSize.u16Height, (int)res.u32MaxFps, (int)res.u32MinFps,
               res.strResDesc);
    }
    MI_SNR_SetRes(0, 0);
    MI_SNR_Enable(0);
}

MI_U32 CODEC_VifPixelFormat(const MI_SNR_PADInfo *pad, const MI_SNR_PlaneInfo *plane)
{
    // Example: a pad that is not parallel, with precision 2 and Bayer id 1, gives the Bayer base
    // plus 12 * 2 + 1, that is base + 25.
    if (pad->eIntfMode == E_MI_SNR_INTF_PARALLEL) return 0;
    return E_MI_SYS_PIXEL_FRAME_RGB_BAYER_BASE + 12 * plane->ePixPrecision + plane->eBayerId;
}

MI_S32 CODEC_BaseModuleInit(const CODEC_ModuleArgs_s *args)
{
    MI_SNR_PADInfo pad = {};
    MI_SNR_PlaneInfo plane = {};

    ST_CHECK(ST_Sys_Init());
    sensor_start();
    // A failed read would leave the capture size 0 and fail every later stage with confusing errors.
    ST_CHECK(MI_SNR_GetPadInfo(0, &pad));
    ST_CHECK(MI_SNR_GetPlaneInfo(0, 0, &plane));
    const MI_U32 width = plane.stCapRect.u16Width, height = plane.stCapRect.u16Height;
    // Only SYS and the sensor are up at this point; neither is undone before -1 is returned.
    if (!width || !height) {
        ST_LOG_FAIL(-1);
        return -1;
    }
    g_module_state.sensor_width = width;
    g_module_state.sensor_height = height;
    LOG_INFO("eIntfMode:%d\n", (int)pad.eIntfMode);

    ST_CHECK(ST_Vif_EnableDev(0, pad.eIntfMode ? 3 : 0, args->hdr_type, &pad));
    const MI_U32 pixel_format = CODEC_VifPixelFormat(&pad, &plane);
    // Capture and output rectangles are both the full sensor size, so the VIF port does no
    // cropping or scaling.
    const ST_VIF_PortInfo_T vif_port = {0, 0, width, height, width, height, 0, 0, pixel_format};
    ST_CHECK(ST_Vif_CreatePort(0, 0, &vif_port));
    ST_CHECK(ST_Vif_StartPort(0, 0, 0));

    MI_BOOL mirror = 0, flip = 0;
    // Any value outside 1 to 3 leaves mirror and flip both off; the same raw value is then passed
    // to the VPE as its rotation.
    switch (args->sensor_orien) {
    case 1:
        flip = 1;
        break;
    case 2:
        mirror = flip = 1;
        break;
    case 3:
        mirror = 1;
        break;
    default:
        break;
    }
    MI_SNR_SetOrien(0, mirror, flip);
    MI_VPE_SetChannelRotation(0, args->sensor_orien);

    LOG_INFO("vpe.............:%u, %u\n", width, height);
    ST_VPE_ChannelInfo_T vpe = {};
    vpe.u16VpeMaxW = MI_U16(width);
    vpe.u16VpeMaxH = MI_U16(height);
    vpe.ePixFmt = pixel_format;
    vpe.eRunningMode = 24;
    vpe.eHDRType = args->hdr_type;
    vpe.eChnOption = args->vpe_chn_option;
    vpe.eSensorBindId = 1;
    ST_CHECK(ST_Vpe_CreateChannel(0, &vpe));
    ST_CHECK(ST_Vpe_StartChannel(0));
    ST_CHECK(ST_Sys_Bind(&vif_to_vpe));
    ST_CHECK(ST_OSD_Init());
    // The server gets the sensor capture size; its result is not checked.
    if (g_tuning_args.iqserver_open) MI_IQSERVER_Open(MI_U16(width), MI_U16(height), 0);
    return MI_SUCCESS;
}

MI_S32 ST_BaseModuleUnInit(void)
{
    // Teardown runs in the reverse order of init, and ST_CHECK returns at the first failure,
    // leaving the later stages up.
    ST_CHECK(ST_Sys_UnBind(&vif_to_vpe));
    ST_CHECK(ST_Vpe_StopChannel(0));
    ST_CHECK(ST_Vpe_DestroyChannel(0));
    ST_CHECK(ST_Vif_StopPort(0, 0));
    ST_CHECK(ST_Vif_DisableDev(0));
    ST_CHECK(ST_Sys_Exit());
    // Reached only when every earlier step succeeded; it runs whether or not the server was
    // opened.
    MI_IQSERVER_Close();
    return MI_SUCCESS;
}
