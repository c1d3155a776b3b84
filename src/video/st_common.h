// Pipeline wrappers (ST_*): thin functions over the chip media SDK that make one to five SDK calls in a
// fixed order, log the outcome of each, and stop at the first failure, handing its error word back.
// Nothing built before a failure is undone; the caller decides. This header holds the line forms that
// every wrapper uses and the SYS wrappers.
#pragma once

#include "chip/mi_sys.h"
#include "core/log.h"

#include <cstdio>

// The outcome line of one SDK call: "[file][function][line][function line]exec function pass" (or with
// the second pair in parentheses), or the red error line with the error word in hexadecimal.
#define ST_LOG_PASS()                                                                                        \
    log_printf("[%s][%s][%d][%s %d]exec function pass\n", LOG_FILE_NAME, __func__, __LINE__, __func__,       \
               __LINE__)
#define ST_LOG_PASS_PAREN()                                                                                  \
    log_printf("[%s][%s][%d](%s %d)exec function pass\n", LOG_FILE_NAME, __func__, __LINE__, __func__,       \
               __LINE__)
#define ST_LOG_FAIL(err)                                                                                     \
    log_printf("\033[1;31m[%s][%s][%d][ERROR][%s %d]exec function failed, error:%x\n\033[m", LOG_FILE_NAME,  \
               __func__, __LINE__, __func__, __LINE__, (unsigned)(err))

// Logs the outcome of a call whose result the caller does not act on.
#define ST_LOG_RESULT(call)                                                                                  \
    do {                                                                                                     \
        MI_S32 st_ret_ = (call);                                                                             \
        if (st_ret_ != MI_SUCCESS)                                                                           \
            ST_LOG_FAIL(st_ret_);                                                                            \
        else                                                                                                 \
            ST_LOG_PASS();                                                                                   \
    } while (0)

// Runs a call, logs its outcome, and returns its error word from the calling function on failure.
#define ST_CHECK(call)                                                                                       \
    do {                                                                                                     \
        MI_S32 st_ret_ = (call);                                                                             \
        if (st_ret_ != MI_SUCCESS) {                                                                         \
            ST_LOG_FAIL(st_ret_);                                                                            \
            return st_ret_;                                                                                  \
        }                                                                                                    \
        ST_LOG_PASS();                                                                                       \
    } while (0)

// Lines printed straight to standard output: a "[INFO]:function[line]: " or red "[ERR]:function[line]: "
// prefix, then the message.
#define ST_INFO(fmt, ...)                                                                                    \
    do {                                                                                                     \
        printf("[INFO]:%s[%d]: ", __func__, __LINE__);                                                       \
        printf(fmt, ##__VA_ARGS__);                                                                          \
    } while (0)
#define ST_ERR(fmt, ...)                                                                                     \
    do {                                                                                                     \
        printf("\033[0;31m[ERR]:%s[%d]: \033[0m", __func__, __LINE__);                                       \
        printf(fmt, ##__VA_ARGS__);                                                                          \
    } while (0)

// A bind between two channel ports.
struct ST_Sys_BindInfo_T {
    MI_SYS_ChnPort stSrcChnPort;
    MI_SYS_ChnPort stDstChnPort;
    MI_U32 u32SrcFrmrate;
    MI_U32 u32DstFrmrate;
    MI_U32 eBindType; // MI_SYS_BindType
    MI_U32 u32BindParam;
};

// MI_SYS_Init, the version and current time stamp (printed), then the time-stamp base and sync.
MI_S32 ST_Sys_Init(void);
MI_S32 ST_Sys_Exit(void);
MI_S32 ST_Sys_Bind(const ST_Sys_BindInfo_T *bind);
MI_S32 ST_Sys_UnBind(const ST_Sys_BindInfo_T *bind);
