// The chip vendor's IQ tuning server: a network service for the image-tuning tool.
#pragma once

#include "chip/mi_common.h"

MI_S32 MI_IQSERVER_Open(MI_U16 width, MI_U16 height, MI_S32 vpe_channel);
MI_S32 MI_IQSERVER_Close(void);
