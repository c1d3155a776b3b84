/*
 * Implements the SYS wrappers. Each SDK call goes through ST_CHECK, so the first failing call is
 * logged and its error word returned, with the calls before it left in effect.
 */
#include "video/st_common.h"

MI_S32 ST_Sys_Init(void)
{
    MI_SYS_Version version = {};
    MI_U64 pts = 0;
    ST_CHECK(MI_SYS_Init());
    ST_CHECK(MI_SYS_GetVersion(&version));
    // The last byte is forced to NUL, so the version prints within its buffer whatever the SDK
    // filled in.
    version.u8Version[sizeof(version.u8Version) - 1] = 0;
    ST_INFO("u8Version:%s\n", version.u8Version);
    ST_CHECK(MI_SYS_GetCurPts(&pts));
    ST_INFO("u64Pts:0x%llx\n", (unsigned long long)pts);
    // The base is set before the time stamps are synchronised; both values are passed as they
    // stand.
    ST_CHECK(MI_SYS_InitPtsBase(0xF1237890F1237890ull));
    ST_CHECK(MI_SYS_SyncPts(0xE1237890E1237890ull));
    return MI_SUCCESS;
}

MI_S32 ST_Sys_Exit(void)
{
    ST_CHECK(MI_SYS_Exit());
    return MI_SUCCESS;
}

MI_S32 ST_Sys_Bind(const ST_Sys_BindInfo_T *bind)
{
    ST_CHECK(MI_SYS_BindChnPortWithType(&bind->stSrcChnPort, &bind->stDstChnPort, bind->u32SrcFrmrate,
                                        bind->u32DstFrmrate, bind->eBindType, bind->u32BindParam));
    const MI_SYS_ChnPort &s = bind->stSrcChnPort, &d = bind->stDstChnPort;
    // Logged only after the bind succeeded, with both ports and the bind type.
    LOG_INFO("src(%d-%d-%d-%d)  dst(%d-%d-%d-%d)  %d...\n", s.eModId, s.u32DevId, s.u32ChnId, s.u32PortId,
             d.eModId, d.u32DevId, d.u32ChnId, d.u32PortId, bind->eBindType);
    return MI_SUCCESS;
}

MI_S32 ST_Sys_UnBind(const ST_Sys_BindInfo_T *bind)
{
    ST_CHECK(MI_SYS_UnBindChnPort(&bind->stSrcChnPort, &bind->stDstChnPort));
    return MI_SUCCESS;
}
