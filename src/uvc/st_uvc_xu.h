// The UVC extension unit (entity 6): version, identification and a firmware image downloaded by control
// requests, checked and verified whole, then written by the device's firmware-update thread into the raw
// flash partitions that its blocks name.
#pragma once

#include "uvc/st_uvc.h"

#include <cstdint>

// Answers a request of entity 6 from the selector's record; the response length is the request's, at most
// the control's. -1 for a selector without a record.
int _UVC_Xu_Process_Control(ST_UVC_Device *dev, uint8_t selector, uint8_t request, uint16_t wlength,
                            uvc_gadget_data *resp);
// The SET_CUR data phase: selector 1 version command, 3 data chunk, 4 download command; 0 or -1.
int _UVC_Xu_Process_Data(ST_UVC_Device *dev, uint8_t selector, const uint8_t *data, uint32_t length);

// Download steps (the device lock held by the caller); 0 or -1.
int _UVC_Dfu_Init(ST_UVC_Device *dev, uint32_t size);
int _UVC_Dfu_Download(ST_UVC_Device *dev, const uint8_t *data, uint32_t length);
int _UVC_Dfu_DnlEnd(ST_UVC_Device *dev);

// The MTD number of the partition of that name in the partition list, -1 when none.
int _UVC_GetMtdNum(const char *name);
// Erases the whole partition, writes the data from its start and reads it back; 0 or -1.
int _UVC_MtdWrite(const uint8_t *data, uint32_t size, int mtd_num);

// The firmware-update thread.
void UVC_Fw_Update_Task(ST_UVC_Device *dev);

// Selector 5 outcomes of a download.
enum {
    UVC_FW_OTHER_COMMAND = 0x80,
    UVC_FW_WRITING = 0x01,
    UVC_FW_WRITTEN = 0x02,
    UVC_FW_IMAGE_REFUSED = 0x81,
    UVC_FW_SIGNATURE_REFUSED = 0x82,
    UVC_FW_FLASH_ERROR = 0x83,
};
