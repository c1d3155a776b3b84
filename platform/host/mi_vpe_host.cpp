// Host emulation of the video processor: channel 0 with its output ports and their zoom walks. The walk
// moves one table entry a zoom step (emu.conf zoom_step_ms) on the scheduler thread; a stop freezes it.
// A port keeps its zoom table across disable and enable, since the program loads each table only once.
#include "host/emu_core.h"

#include <cstring>

#define VPE_ERR(code) MI_DEF_ERR(E_MI_MODULE_ID_VPE, code)

// Returns the slot for a number in range; with must_exist false it also returns slots that are not
// created, which CreateChannel and SetChannelRotation need.
static emu_vpe_chn *vpe(MI_VPE_CHANNEL chn, bool must_exist = true)
{
    if (chn >= EMU_VPE_CHNS || (must_exist && !emu().vpe[chn].created)) return nullptr;
    return &emu().vpe[chn];
}

// A port is reachable only through a created channel, so each port call on a destroyed channel
// returns E_MI_ERR_UNEXIST.
static emu_vpe_port *vpe_port(MI_VPE_CHANNEL chn, MI_VPE_PORT port)
{
    emu_vpe_chn *c = vpe(chn);
    return c && port < EMU_VPE_PORTS ? &c->ports[port] : nullptr;
}

MI_S32 MI_VPE_CreateChannel(MI_VPE_CHANNEL chn, const MI_VPE_ChannelAttr *attr)
{
    if (MI_S32 e = emu_enter("MI_VPE_CreateChannel", "%u, %ux%u, format %u", chn, attr ? attr->u16MaxW : 0,
                             attr ? attr->u16MaxH : 0, attr ? attr->ePixFmt : 0))
        return e;
    if (!attr) return VPE_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vpe_chn *c = vpe(chn, false);
    if (!c) return VPE_ERR(E_MI_ERR_INVALID_CHNID);
    if (c->created) return VPE_ERR(E_MI_ERR_EXIST);
    // Maxima of zero or above EMU_MAX_SIZE are rejected; these maxima bound each later
    // SetPortMode.
    if (!attr->u16MaxW || !attr->u16MaxH || attr->u16MaxW > EMU_MAX_SIZE || attr->u16MaxH > EMU_MAX_SIZE)
        return VPE_ERR(E_MI_ERR_ILLEGAL_PARAM);
    c->created = true;
    // Creation resets the start state, channel parameters and each port's mode and crop; the
    // rotation set before creation is left as it was.
    c->started = false;
    c->attr = *attr;
    c->param = MI_VPE_ChannelParam{};
    for (emu_vpe_port &p : c->ports) { // the zoom tables stay (see above)
        p.mode_set = p.enabled = false;
        p.crop = MI_SYS_WindowRect{};
    }
    return MI_SUCCESS;
}

// True while any bind uses this channel as source or destination.
static bool bound(MI_VPE_CHANNEL chn)
{
    for (const emu_bind &b : emu().binds)
        if ((b.src.eModId == E_MI_MODULE_ID_VPE && b.src.u32ChnId == chn) ||
            (b.dst.eModId == E_MI_MODULE_ID_VPE && b.dst.u32ChnId == chn))
            return true;
    return false;
}

MI_S32 MI_VPE_DestroyChannel(MI_VPE_CHANNEL chn)
{
    if (MI_S32 e = emu_enter("MI_VPE_DestroyChannel", "%u", chn)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vpe_chn *c = vpe(chn);
    if (!c) return VPE_ERR(E_MI_ERR_UNEXIST);
    // A started or bound channel stays; destroy only clears created, and the rest of its state
    // remains until the next create resets it.
    if (c->started || bound(chn)) return VPE_ERR(E_MI_ERR_BUSY);
    c->created = false;
    return MI_SUCCESS;
}

MI_S32 MI_VPE_SetChannelParam(MI_VPE_CHANNEL chn, const MI_VPE_ChannelParam *param)
{
    if (MI_S32 e = emu_enter("MI_VPE_SetChannelParam", "%u, hdr %u, option %u", chn,
                             param ? param->eHDRType : 0, param ? param->u32ChnOption : 0))
        return e;
    if (!param) return VPE_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vpe_chn *c = vpe(chn);
    if (!c) return VPE_ERR(E_MI_ERR_UNEXIST);
    // Parameters are stored without checks, also while the channel is started.
    c->param = *param;
    return MI_SUCCESS;
}

MI_S32 MI_VPE_GetChannelParam(MI_VPE_CHANNEL chn, MI_VPE_ChannelParam *param)
{
    if (MI_S32 e = emu_enter("MI_VPE_GetChannelParam", "%u", chn)) return e;
    if (!param) return VPE_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vpe_chn *c = vpe(chn);
    if (!c) return VPE_ERR(E_MI_ERR_UNEXIST);
    *param = c->param;
    return MI_SUCCESS;
}

static MI_S32 set_started(const char *op, MI_VPE_CHANNEL chn, bool on)
{
    if (MI_S32 e = emu_enter(op, "%u", chn)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vpe_chn *c = vpe(chn);
    if (!c) return VPE_ERR(E_MI_ERR_UNEXIST);
    // Start and stop only flip the flag and may repeat; each then calls emu_replay_kick.
    c->started = on;
    emu_replay_kick();
    return MI_SUCCESS;
}

MI_S32 MI_VPE_StartChannel(MI_VPE_CHANNEL chn)
{
    return set_started("MI_VPE_StartChannel", chn, true);
}
MI_S32 MI_VPE_StopChannel(MI_VPE_CHANNEL chn)
{
    return set_started("MI_VPE_StopChannel", chn, false);
}

// The front end sets the rotation before it creates the channel: it is kept per channel number.
MI_S32 MI_VPE_SetChannelRotation(MI_VPE_CHANNEL chn, MI_U32 rotation)
{
    if (MI_S32 e = emu_enter("MI_VPE_SetChannelRotation", "%u, %u", chn, rotation)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vpe_chn *c = vpe(chn, false);
    if (!c) return VPE_ERR(E_MI_ERR_INVALID_CHNID);
    // Values above 3 are rejected; the value stays in the slot across destroy and create.
    if (rotation > 3) return VPE_ERR(E_MI_ERR_ILLEGAL_PARAM);
    c->rotation = rotation;
    return MI_SUCCESS;
}

MI_S32 MI_VPE_GetPortMode(MI_VPE_CHANNEL chn, MI_VPE_PORT port, MI_VPE_PortMode *mode)
{
    if (MI_S32 e = emu_enter("MI_VPE_GetPortMode", "%u, %u", chn, port)) return e;
    if (!mode) return VPE_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vpe_port *p = vpe_port(chn, port);
    if (!p) return VPE_ERR(E_MI_ERR_UNEXIST);
    *mode = p->mode;
    return MI_SUCCESS;
}

MI_S32 MI_VPE_SetPortMode(MI_VPE_CHANNEL chn, MI_VPE_PORT port, const MI_VPE_PortMode *mode)
{
    if (MI_S32 e =
            emu_enter("MI_VPE_SetPortMode", "%u, %u, %ux%u, format %u", chn, port, mode ? mode->u16Width : 0,
                      mode ? mode->u16Height : 0, mode ? mode->ePixelFormat : 0))
        return e;
    if (!mode) return VPE_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vpe_port *p = vpe_port(chn, port);
    if (!p) return VPE_ERR(E_MI_ERR_UNEXIST);
    // The channel exists here since vpe_port succeeded. Width and height must be non-zero, even
    // and within its maxima: 1280x720 passes on a 1920x1080 channel, 1280x721 does not.
    const MI_VPE_ChannelAttr &a = emu().vpe[chn].attr;
    if (!mode->u16Width || !mode->u16Height || (mode->u16Width | mode->u16Height) & 1 ||
        mode->u16Width > a.u16MaxW || mode->u16Height > a.u16MaxH)
        return VPE_ERR(E_MI_ERR_ILLEGAL_PARAM);
    p->mode = *mode;
    p->mode_set = true;
    emu_replay_kick();
    return MI_SUCCESS;
}

static MI_S32 set_port_enabled(const char *op, MI_VPE_CHANNEL chn, MI_VPE_PORT port, bool on)
{
    if (MI_S32 e = emu_enter(op, "%u, %u", chn, port)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vpe_port *p = vpe_port(chn, port);
    if (!p) return VPE_ERR(E_MI_ERR_UNEXIST);
    // Enabling needs a mode set since the last create; disabling always succeeds.
    if (on && !p->mode_set) return VPE_ERR(E_MI_ERR_NOT_CONFIG);
    p->enabled = on;
    emu_replay_kick();
    return MI_SUCCESS;
}

MI_S32 MI_VPE_EnablePort(MI_VPE_CHANNEL chn, MI_VPE_PORT port)
{
    return set_port_enabled("MI_VPE_EnablePort", chn, port, true);
}
MI_S32 MI_VPE_DisablePort(MI_VPE_CHANNEL chn, MI_VPE_PORT port)
{
    return set_port_enabled("MI_VPE_DisablePort", chn, port, false);
}

MI_S32 MI_VPE_SetPortCrop(MI_VPE_CHANNEL chn, MI_VPE_PORT port, const MI_SYS_WindowRect *crop)
{
    if (MI_S32 e = emu_enter("MI_VPE_SetPortCrop", "%u, %u", chn, port)) return e;
    if (!crop) return VPE_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vpe_port *p = vpe_port(chn, port);
    if (!p) return VPE_ERR(E_MI_ERR_UNEXIST);
    // The crop is stored without any check against the port or channel size.
    p->crop = *crop;
    return MI_SUCCESS;
}

MI_S32 MI_VPE_LoadPortZoomTable(MI_VPE_CHANNEL chn, MI_VPE_PORT port, const MI_VPE_ZoomTable *table)
{
    if (MI_S32 e = emu_enter("MI_VPE_LoadPortZoomTable", "%u, %u, %u entries", chn, port,
                             table ? table->u32EntryNum : 0))
        return e;
    if (!table || !table->pVirTableAddr) return VPE_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vpe_port *p = vpe_port(chn, port);
    if (!p) return VPE_ERR(E_MI_ERR_UNEXIST);
    // A table holds 1 to 256 entries and cannot be replaced while a walk runs; StopPortZoom must
    // come first.
    if (table->u32EntryNum == 0 || table->u32EntryNum > 256) return VPE_ERR(E_MI_ERR_ILLEGAL_PARAM);
    if (p->zoom_running) return VPE_ERR(E_MI_ERR_BUSY);
    p->zoom.assign(table->pVirTableAddr, table->pVirTableAddr + table->u32EntryNum);
    // A position past the end of the new table restarts at 0: at entry 10, loading an 8-entry
    // table moves it to 0; otherwise the position carries over.
    if (p->zoom_cur >= table->u32EntryNum) p->zoom_cur = 0;
    return MI_SUCCESS;
}

MI_S32 MI_VPE_StartPortZoom(MI_VPE_CHANNEL chn, MI_VPE_PORT port, const MI_VPE_ZoomStart *start)
{
    if (MI_S32 e = emu_enter("MI_VPE_StartPortZoom", "%u, %u, %u -> %u", chn, port,
                             start ? start->u32FromEntryIndex : 0, start ? start->u32ToEntryIndex : 0))
        return e;
    if (!start) return VPE_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vpe_port *p = vpe_port(chn, port);
    if (!p) return VPE_ERR(E_MI_ERR_UNEXIST);
    if (p->zoom.empty()) return VPE_ERR(E_MI_ERR_NOT_CONFIG);
    if (start->u32FromEntryIndex >= p->zoom.size() || start->u32ToEntryIndex >= p->zoom.size())
        return VPE_ERR(E_MI_ERR_ILLEGAL_PARAM);
    p->zoom_cur = start->u32FromEntryIndex;
    p->zoom_to = start->u32ToEntryIndex;
    // Equal from and to entries jump to that entry without a walk: 3 -> 3 sets zoom_cur 3 and
    // leaves zoom_running false.
    p->zoom_running = p->zoom_cur != p->zoom_to;
    // Clearing zoom_due_us drops any step time left from an earlier walk.
    p->zoom_due_us = 0;
    emu_replay_kick();
    return MI_SUCCESS;
}

MI_S32 MI_VPE_StopPortZoom(MI_VPE_CHANNEL chn, MI_VPE_PORT port)
{
    if (MI_S32 e = emu_enter("MI_VPE_StopPortZoom", "%u, %u", chn, port)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vpe_port *p = vpe_port(chn, port);
    if (!p) return VPE_ERR(E_MI_ERR_UNEXIST);
    // The walk stays at zoom_cur; a later start sets its own from entry.
    p->zoom_running = false;
    p->zoom_due_us = 0;
    return MI_SUCCESS;
}

MI_S32 MI_VPE_GetPortCurZoomAttr(MI_VPE_CHANNEL chn, MI_VPE_PORT port, MI_VPE_ZoomAttr *attr)
{
    if (MI_S32 e = emu_enter("MI_VPE_GetPortCurZoomAttr", "%u, %u", chn, port)) return e;
    if (!attr) return VPE_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_vpe_port *p = vpe_port(chn, port);
    if (!p) return VPE_ERR(E_MI_ERR_UNEXIST);
    // zoom_cur fills both the from and the current field, so a reader sees the entry reached and
    // the target.
    attr->u32FromEntryIndex = p->zoom_cur;
    attr->u32ToEntryIndex = p->zoom_to;
    attr->u32CurEntryIndex = p->zoom_cur;
    return MI_SUCCESS;
}
