// Host emulation of the video input: devices and channel ports with the order checks of the hardware.
#include "host/emu_core.h"

#define VIF_ERR(code) MI_DEF_ERR(E_MI_MODULE_ID_VIF, code)

// Maps a channel and port to their slot by range alone; ports need no creation, so a null means
// only an out-of-range number.
static emu_vif_port *vif_port(MI_VIF_CHN chn, MI_VIF_PORT port)
{
    return chn < EMU_VIF_CHNS && port < EMU_VIF_PORTS ? &emu().vif_port[chn][port] : nullptr;
}

MI_S32 MI_VIF_SetDevAttr(MI_VIF_DEV dev, const MI_VIF_DevAttr *attr)
{
    if (MI_S32 e =
            emu_enter("MI_VIF_SetDevAttr", "%u, intf %u, work %u, hdr %u", dev, attr ? attr->eIntfMode : 0,
                      attr ? attr->eWorkMode : 0, attr ? attr->eHDRType : 0))
        return e;
    // The null check comes before the lock and the range check, so it is reported even for a bad
    // device number.
    if (!attr) return VIF_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    if (dev >= EMU_VIF_DEVS) return VIF_ERR(E_MI_ERR_INVALID_DEVID);
    emu_vif_dev &d = emu().vif_dev[dev];
    // Attributes are frozen while the device is enabled; DisableDev must come first.
    if (d.enabled) return VIF_ERR(E_MI_ERR_BUSY);
    d.attr = *attr;
    // attr_set is what EnableDev requires; it stays set after DisableDev, so re-enabling needs no
    // new attributes.
    d.attr_set = true;
    return MI_SUCCESS;
}

MI_S32 MI_VIF_EnableDev(MI_VIF_DEV dev)
{
    if (MI_S32 e = emu_enter("MI_VIF_EnableDev", "%u", dev)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    if (dev >= EMU_VIF_DEVS) return VIF_ERR(E_MI_ERR_INVALID_DEVID);
    emu_vif_dev &d = emu().vif_dev[dev];
    if (!d.attr_set) return VIF_ERR(E_MI_ERR_NOT_CONFIG);
    d.enabled = true;
    emu_replay_kick();
    return MI_SUCCESS;
}

MI_S32 MI_VIF_DisableDev(MI_VIF_DEV dev)
{
    if (MI_S32 e = emu_enter("MI_VIF_DisableDev", "%u", dev)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    if (dev >= EMU_VIF_DEVS) return VIF_ERR(E_MI_ERR_INVALID_DEVID);
    // Disabling leaves the enabled flags of the device's ports as they are.
    emu().vif_dev[dev].enabled = false;
    return MI_SUCCESS;
}

MI_S32 MI_VIF_SetChnPortAttr(MI_VIF_CHN chn, MI_VIF_PORT port, const MI_VIF_ChnPortAttr *attr)
{
    if (MI_S32 e = emu_enter("MI_VIF_SetChnPortAttr", "%u, %u, %ux%u, format %u", chn, port,
                             attr ? attr->stDestSize.u16Width : 0, attr ? attr->stDestSize.u16Height : 0,
                             attr ? attr->ePixFormat : 0))
        return e;
    if (!attr) return VIF_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vif_port *p = vif_port(chn, port);
    if (!p) return VIF_ERR(E_MI_ERR_INVALID_CHNID);
    // A running port cannot be reconfigured; zero capture or output sizes are rejected, and other
    // values are stored unchecked.
    if (p->enabled) return VIF_ERR(E_MI_ERR_BUSY);
    if (!attr->stCapRect.u16Width || !attr->stCapRect.u16Height || !attr->stDestSize.u16Width ||
        !attr->stDestSize.u16Height)
        return VIF_ERR(E_MI_ERR_ILLEGAL_PARAM);
    p->attr = *attr;
    p->attr_set = true;
    return MI_SUCCESS;
}

MI_S32 MI_VIF_GetChnPortAttr(MI_VIF_CHN chn, MI_VIF_PORT port, MI_VIF_ChnPortAttr *attr)
{
    if (MI_S32 e = emu_enter("MI_VIF_GetChnPortAttr", "%u, %u", chn, port)) return e;
    if (!attr) return VIF_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vif_port *p = vif_port(chn, port);
    if (!p) return VIF_ERR(E_MI_ERR_INVALID_CHNID);
    if (!p->attr_set) return VIF_ERR(E_MI_ERR_NOT_CONFIG);
    *attr = p->attr;
    return MI_SUCCESS;
}

// A port runs only behind an enabled device (channel n belongs to device n / 4) and with attributes.
MI_S32 MI_VIF_EnableChnPort(MI_VIF_CHN chn, MI_VIF_PORT port)
{
    if (MI_S32 e = emu_enter("MI_VIF_EnableChnPort", "%u, %u", chn, port)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vif_port *p = vif_port(chn, port);
    if (!p) return VIF_ERR(E_MI_ERR_INVALID_CHNID);
    // Example: channel 5 needs device 1 enabled, channel 3 needs device 0.
    if (!emu().vif_dev[chn / 4].enabled || !p->attr_set) return VIF_ERR(E_MI_ERR_NOT_CONFIG);
    p->enabled = true;
    emu_replay_kick();
    return MI_SUCCESS;
}

MI_S32 MI_VIF_DisableChnPort(MI_VIF_CHN chn, MI_VIF_PORT port)
{
    if (MI_S32 e = emu_enter("MI_VIF_DisableChnPort", "%u, %u", chn, port)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vif_port *p = vif_port(chn, port);
    if (!p) return VIF_ERR(E_MI_ERR_INVALID_CHNID);
    // Disabling needs neither device nor attributes and succeeds on a port that is already off.
    p->enabled = false;
    return MI_SUCCESS;
}
