// Host emulation of the chip's SYS module.
#include "chip/mi_sys.h"
#include "host/emu_config.h"

MI_S32 MI_SYS_ReadUuid(MI_U64 *uuid)
{
    *uuid = emu_get_config()->uuid;
    return MI_SUCCESS;
}
