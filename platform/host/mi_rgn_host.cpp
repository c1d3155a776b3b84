// Host emulation of the OSD regions: canvases on the heap, so drawing can be checked against real memory.
#include "host/emu_core.h"

// Keeps OSD regions in emu().regions, keyed by handle. They can be created only after MI_RGN_Init,
// which succeeds once until MI_RGN_DeInit drops every region. Each region owns a zeroed byte
// canvas sized from its format. GetCanvasInfo hands out that canvas's pointer, so callers draw
// straight into the stored bytes.
#define RGN_ERR(code) MI_DEF_ERR(E_MI_MODULE_ID_RGN, code)

MI_S32 MI_RGN_Init(const MI_RGN_PaletteTable *palette)
{
    if (MI_S32 e = emu_enter("MI_RGN_Init", "%s", "")) return e;
    if (!palette) return RGN_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_state &s = emu();
    // A second init without a deinit leaves the stored palette unchanged.
    if (s.rgn_inited) return RGN_ERR(E_MI_ERR_EXIST);
    s.rgn_inited = true;
    s.palette = *palette;
    return MI_SUCCESS;
}

MI_S32 MI_RGN_DeInit(void)
{
    if (MI_S32 e = emu_enter("MI_RGN_DeInit", "%s", "")) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_state &s = emu();
    if (!s.rgn_inited) return RGN_ERR(E_MI_ERR_SYS_NOTREADY);
    s.rgn_inited = false;
    // Clearing frees every canvas, so pointers from GetCanvasInfo are no longer backed.
    s.regions.clear();
    return MI_SUCCESS;
}

MI_S32 MI_RGN_Create(MI_RGN_HANDLE handle, const MI_RGN_Attr *attr)
{
    if (MI_S32 e = emu_enter("MI_RGN_Create", "%u, format %u, %ux%u", handle, attr ? attr->ePixelFmt : 0,
                             attr ? attr->u32Width : 0, attr ? attr->u32Height : 0))
        return e;
    if (!attr) return RGN_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_state &s = emu();
    if (!s.rgn_inited) return RGN_ERR(E_MI_ERR_SYS_NOTREADY);
    if (handle >= MI_RGN_MAX_HANDLE) return RGN_ERR(E_MI_ERR_INVALID_CHNID);
    if (s.regions.count(handle)) return RGN_ERR(E_MI_ERR_EXIST);
    // Only ARGB1555 and I4 are accepted, with each side in 1..EMU_MAX_SIZE.
    if ((attr->ePixelFmt != E_MI_RGN_PIXEL_FORMAT_ARGB1555 && attr->ePixelFmt != E_MI_RGN_PIXEL_FORMAT_I4) ||
        !attr->u32Width || !attr->u32Height || attr->u32Width > EMU_MAX_SIZE ||
        attr->u32Height > EMU_MAX_SIZE)
        return RGN_ERR(E_MI_ERR_ILLEGAL_PARAM);
    emu_region &r = s.regions[handle];
    r.attr = *attr;
    // I4 packs two pixels per byte and ARGB1555 uses two bytes per pixel. So a width of 101 gives
    // a stride of 51 for I4 and 202 for ARGB1555.
    r.stride = attr->ePixelFmt == E_MI_RGN_PIXEL_FORMAT_I4 ? (attr->u32Width + 1) / 2 : attr->u32Width * 2;
    // The product is taken in size_t so that large strides times heights are not computed in 32
    // bits.
    r.canvas.assign(size_t(r.stride) * attr->u32Height, 0);
    return MI_SUCCESS;
}

MI_S32 MI_RGN_Destroy(MI_RGN_HANDLE handle)
{
    if (MI_S32 e = emu_enter("MI_RGN_Destroy", "%u", handle)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    // Destroy does not check init; only whether the handle is present decides the result.
    return emu().regions.erase(handle) ? MI_SUCCESS : RGN_ERR(E_MI_ERR_UNEXIST);
}

MI_S32 MI_RGN_GetCanvasInfo(MI_RGN_HANDLE handle, MI_RGN_CanvasInfo *info)
{
    if (MI_S32 e = emu_enter("MI_RGN_GetCanvasInfo", "%u", handle)) return e;
    if (!info) return RGN_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    auto it = emu().regions.find(handle);
    if (it == emu().regions.end()) return RGN_ERR(E_MI_ERR_UNEXIST);
    emu_region &r = it->second;
    *info = MI_RGN_CanvasInfo{};
    info->virtAddr = r.canvas.data();
    // No separate physical memory exists here, so the physical address is the same host pointer as
    // a number.
    info->phyAddr = reinterpret_cast<uintptr_t>(r.canvas.data());
    info->u32Width = r.attr.u32Width;
    info->u32Height = r.attr.u32Height;
    info->u32Stride = r.stride;
    info->ePixelFmt = r.attr.ePixelFmt;
    return MI_SUCCESS;
}

MI_S32 MI_RGN_UpdateCanvas(MI_RGN_HANDLE handle)
{
    if (MI_S32 e = emu_enter("MI_RGN_UpdateCanvas", "%u", handle)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    // Updating only checks that the region exists; the canvas bytes are already the stored ones.
    return emu().regions.count(handle) ? MI_SUCCESS : RGN_ERR(E_MI_ERR_UNEXIST);
}

MI_S32 MI_RGN_DetachFromChn(MI_RGN_HANDLE handle, const MI_RGN_ChnPort *port)
{
    if (MI_S32 e = emu_enter("MI_RGN_DetachFromChn", "%u", handle)) return e;
    if (!port) return RGN_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    // Nothing is ever attached in this system: detaching a region that does not exist fails.
    return emu().regions.count(handle) ? MI_SUCCESS : RGN_ERR(E_MI_ERR_UNEXIST);
}
