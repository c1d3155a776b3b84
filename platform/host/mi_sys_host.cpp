// Host emulation of the chip's SYS module: time stamps, binds (checked, to catch order faults), port depths,
// raw frames of the test picture and the unique id.
#include "host/emu_config.h"
#include "host/emu_core.h"
#include "host/emu_picture.h"

#include "core/log.h"

#include <cstdio>
#include <cstring>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

// Emulates the SYS module. It covers time stamps as an offset from emu_now_us and binds checked
// against created channels. It also covers output port depths, the unique id, and raw frames drawn
// from the test picture. Binds are recorded only after MI_SYS_Init, when both ends exist, and a
// destination accepts only one source. GetBuf learns a port's size by probing the bind chain. It
// then draws the picture into a fresh heap buffer, converts it to the port's format and burns
// regions into it. It returns the allocation as the handle that PutBuf frees. GetFd timers, kept
// in g_paced under their own lock, pace GetBuf.
#define SYS_ERR(code) MI_DEF_ERR(E_MI_MODULE_ID_SYS, code)

MI_S32 MI_SYS_ReadUuid(MI_U64 *uuid)
{
    if (MI_S32 e = emu_enter("MI_SYS_ReadUuid", "%s", "")) return e;
    *uuid = emu_get_config()->uuid;
    return MI_SUCCESS;
}

MI_S32 MI_SYS_Init(void)
{
    if (MI_S32 e = emu_enter("MI_SYS_Init", "%s", "")) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    // Init and Exit only set the flag that binding checks; repeated calls are not counted.
    emu().sys_inited = true;
    return MI_SUCCESS;
}

MI_S32 MI_SYS_Exit(void)
{
    if (MI_S32 e = emu_enter("MI_SYS_Exit", "%s", "")) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu().sys_inited = false;
    return MI_SUCCESS;
}

MI_S32 MI_SYS_GetVersion(MI_SYS_Version *version)
{
    if (MI_S32 e = emu_enter("MI_SYS_GetVersion", "%s", "")) return e;
    if (!version) return SYS_ERR(E_MI_ERR_NULL_PTR);
    // snprintf truncates the text to the version field.
    snprintf(version->u8Version, sizeof(version->u8Version), "host emulation 1");
    return MI_SUCCESS;
}

MI_S32 MI_SYS_GetCurPts(MI_U64 *pts)
{
    if (MI_S32 e = emu_enter("MI_SYS_GetCurPts", "%s", "")) return e;
    if (!pts) return SYS_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    *pts = MI_U64(emu_now_us() + emu().pts_offset_us);
    return MI_SUCCESS;
}

static MI_S32 set_pts(const char *op, MI_U64 pts)
{
    if (MI_S32 e = emu_enter(op, "0x%llx", (unsigned long long)pts)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    // Only the offset is stored. If 1000000 is set when emu_now_us is 250000, the offset is
    // 750000, and a read 40000 us later gives 1040000.
    emu().pts_offset_us = int64_t(pts) - emu_now_us();
    return MI_SUCCESS;
}

MI_S32 MI_SYS_InitPtsBase(MI_U64 pts_base)
{
    return set_pts("MI_SYS_InitPtsBase", pts_base);
}
MI_S32 MI_SYS_SyncPts(MI_U64 pts)
{
    return set_pts("MI_SYS_SyncPts", pts);
}

// Whether a port exists as the end of a bind: its channel was created (VIF: its port has attributes).
static bool port_exists(const emu_state &s, const MI_SYS_ChnPort &p, bool output)
{
    // Ports outside the tables are rejected before any array below is indexed.
    if (!emu_port_in_tables(p)) return false;
    switch (p.eModId) {
    case E_MI_MODULE_ID_VIF:
        // A VIF port can only be a source, and only once its port attributes were set.
        return output && s.vif_port[p.u32ChnId][p.u32PortId].attr_set;
    case E_MI_MODULE_ID_VPE:
        // A VPE channel on device 0 can be a source on any port but a destination only on port 0.
        return p.u32DevId == 0 && (output || p.u32PortId == 0) && s.vpe[p.u32ChnId].created;
    case E_MI_MODULE_ID_DIVP:
        // A scaler channel is used on device 0, port 0, at either end.
        return p.u32DevId == 0 && p.u32PortId == 0 && s.divp[p.u32ChnId].created;
    case E_MI_MODULE_ID_VENC:
        // An encoder can only be a destination, and the device must match the one emu_venc_device
        // gives for that channel.
        return !output && p.u32PortId == 0 && s.venc[p.u32ChnId].created &&
               emu_venc_device(s.venc[p.u32ChnId]) == p.u32DevId;
    default:
        return false;
    }
}

MI_S32 MI_SYS_BindChnPortWithType(const MI_SYS_ChnPort *src, const MI_SYS_ChnPort *dst, MI_U32 src_fps,
                                  MI_U32 dst_fps, MI_U32 bind_type, MI_U32 bind_param)
{
    // The pointers are checked before the trace here because the trace reads their fields.
    if (!src || !dst) return SYS_ERR(E_MI_ERR_NULL_PTR);
    if (MI_S32 e =
            emu_enter("MI_SYS_BindChnPortWithType", "%u-%u-%u-%u, %u-%u-%u-%u, %u, %u, %u, %u", src->eModId,
                      src->u32DevId, src->u32ChnId, src->u32PortId, dst->eModId, dst->u32DevId, dst->u32ChnId,
                      dst->u32PortId, src_fps, dst_fps, bind_type, bind_param))
        return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_state &s = emu();
    // The checks run in a fixed order: SYS init, then that both ends exist, then whether the
    // destination is free.
    if (!s.sys_inited) return SYS_ERR(E_MI_ERR_SYS_NOTREADY);
    if (!port_exists(s, *src, true) || !port_exists(s, *dst, false)) return SYS_ERR(E_MI_ERR_UNEXIST);
    for (const emu_bind &b : s.binds)
        if (emu_same_port(b.dst, *dst)) return SYS_ERR(E_MI_ERR_BUSY);
    // The stored src_fps later sets the frame interval of a GetFd timer on this source.
    s.binds.push_back({*src, *dst, src_fps, dst_fps, bind_type, bind_param});
    emu_replay_kick();
    return MI_SUCCESS;
}

MI_S32 MI_SYS_UnBindChnPort(const MI_SYS_ChnPort *src, const MI_SYS_ChnPort *dst)
{
    if (!src || !dst) return SYS_ERR(E_MI_ERR_NULL_PTR);
    if (MI_S32 e = emu_enter("MI_SYS_UnBindChnPort", "%u-%u-%u-%u, %u-%u-%u-%u", src->eModId, src->u32DevId,
                             src->u32ChnId, src->u32PortId, dst->eModId, dst->u32DevId, dst->u32ChnId,
                             dst->u32PortId))
        return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    auto &binds = emu().binds;
    for (auto it = binds.begin(); it != binds.end(); ++it)
        if (emu_same_port(it->src, *src) && emu_same_port(it->dst, *dst)) {
            binds.erase(it);
            return MI_SUCCESS;
        }
    return SYS_ERR(E_MI_ERR_UNEXIST);
}

MI_S32 MI_SYS_SetChnOutputPortDepth(const MI_SYS_ChnPort *port, MI_U32 user_depth, MI_U32 queue_depth)
{
    if (!port) return SYS_ERR(E_MI_ERR_NULL_PTR);
    if (MI_S32 e = emu_enter("MI_SYS_SetChnOutputPortDepth", "%u-%u-%u-%u, %u, %u", port->eModId,
                             port->u32DevId, port->u32ChnId, port->u32PortId, user_depth, queue_depth))
        return e;
    // Only the relation between the depths is checked; nothing is stored.
    return user_depth > queue_depth ? SYS_ERR(E_MI_ERR_ILLEGAL_PARAM) : MI_SUCCESS;
}

// Raw frames. A port read through its descriptor delivers at the frame rate of its bind, as the chip's
// queue does: the descriptor is a timer that turns readable once a frame is due, and taking a buffer
// consumes the frames due so far. A port read without a descriptor has a frame of the test picture ready
// at every call.
namespace
{
// Pairs a port with the timer descriptor GetFd made for it.
struct paced_port {
    MI_SYS_ChnPort port;
    int fd;
};
// This lock is separate from emu_lock. GetFd computes the interval under emu_lock before taking
// this one, so the two are never held together.
std::mutex g_paced_lock;
std::vector<paced_port> g_paced;

long frame_interval_ns(const MI_SYS_ChnPort &port)
{
    std::lock_guard<std::mutex> guard(emu_lock());
    for (const emu_bind &b : emu().binds)
        if (emu_same_port(b.src, port) && b.src_fps > 0) return 1000000000L / long(b.src_fps);
    return 1000000000L / 30;
}

// 1 when the port has no descriptor or a frame is due on it, 0 when the caller must wait.
int paced_frame_due(const MI_SYS_ChnPort &port)
{
    std::lock_guard<std::mutex> guard(g_paced_lock);
    for (const paced_port &p : g_paced)
        if (emu_same_port(p.port, port)) {
            uint64_t due = 0;
            // The nonblocking read returns the count of expirations and resets it, so several due
            // frames collapse into one buffer. A failed read means none is due.
            return read(p.fd, &due, sizeof(due)) == ssize_t(sizeof(due)) && due > 0;
        }
    return 1;
}
} // namespace

MI_S32 MI_SYS_GetFd(const MI_SYS_ChnPort *port, MI_S32 *fd)
{
    if (!port || !fd) return SYS_ERR(E_MI_ERR_NULL_PTR);
    if (MI_S32 e = emu_enter("MI_SYS_GetFd", "%u-%u-%u-%u", port->eModId, port->u32DevId, port->u32ChnId,
                             port->u32PortId))
        return e;
    // The rate is taken once here, so the bind should exist before GetFd; later bind changes do
    // not retime the descriptor.
    const long interval = frame_interval_ns(*port);
    *fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (*fd < 0) return SYS_ERR(E_MI_ERR_FAILED);
    // The first expiry comes one interval after arming, then repeats every interval.
    const itimerspec period = {{0, interval}, {0, interval}};
    timerfd_settime(*fd, 0, &period, nullptr);
    std::lock_guard<std::mutex> guard(g_paced_lock);
    // A port may collect several descriptors; paced_frame_due consults only the first in the list.
    g_paced.push_back({*port, *fd});
    return MI_SUCCESS;
}

MI_S32 MI_SYS_CloseFd(MI_S32 fd)
{
    if (MI_S32 e = emu_enter("MI_SYS_CloseFd", "%d", fd)) return e;
    std::lock_guard<std::mutex> guard(g_paced_lock);
    for (auto it = g_paced.begin(); it != g_paced.end(); ++it)
        if (it->fd == fd) {
            g_paced.erase(it);
            break;
        }
    // The descriptor is closed even when it was not in the list.
    return close(fd) == 0 ? MI_SUCCESS : SYS_ERR(E_MI_ERR_ILLEGAL_PARAM);
}

MI_S32 MI_SYS_ChnOutputPortGetBuf(const MI_SYS_ChnPort *port, MI_SYS_BufInfo *info, MI_SYS_BUF_HANDLE *handle)
{
    if (!port || !info || !handle) return SYS_ERR(E_MI_ERR_NULL_PTR);
    if (MI_S32 e = emu_enter("MI_SYS_ChnOutputPortGetBuf", "%u-%u-%u-%u", port->eModId, port->u32DevId,
                             port->u32ChnId, port->u32PortId))
        return e;
    // The pacing check runs before any emulator lock is taken.
    if (!paced_frame_due(*port)) return SYS_ERR(E_MI_ERR_BUF_EMPTY);
    uint32_t w = 0, h = 0, format = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
    uint64_t frame;
    {
        std::lock_guard<std::mutex> guard(emu_lock());
        emu_state &s = emu();
        // The port's output is what a bind from it would deliver: a pretend destination tells.
        emu_bind probe = {*port, {0xFFFFFFFFu, 0, 0, 0}, 30, 30, 1, 0};
        s.binds.push_back(probe);
        bool ok = emu_chain_size(s, probe.dst, &w, &h);
        s.binds.pop_back();
        // A port whose chain gives no size yields no frame.
        if (!ok) return SYS_ERR(E_MI_ERR_BUF_EMPTY);
        // Ports other than VPE and the scaler keep the semiplanar 4:2:0 default.
        if (port->eModId == E_MI_MODULE_ID_VPE)
            format = s.vpe[port->u32ChnId].ports[port->u32PortId].mode.ePixelFormat;
        else if (port->eModId == E_MI_MODULE_ID_DIVP)
            format = s.divp[port->u32ChnId].out.ePixelFormat;
        frame = s.frames_produced;
        info->u64Pts = MI_U64(emu_now_us() + s.pts_offset_us);
    }
    // For 1280x720, cw is 640 and ch is 360, and the allocation is 921600 + 460800 + 1843200
    // bytes.
    const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    // One block holds the planar Y, U and V scratch planes, then an output area sized for the
    // larger YUYV case.
    uint8_t *buf = new uint8_t[w * h + 2 * cw * ch + w * h * 2];
    uint8_t *y = buf, *u = buf + w * h, *v = u + cw * ch, *out = v + cw * ch;
    emu_draw_picture(y, int(w), u, int(cw), v, int(cw), int(w), int(h), uint32_t(frame), "RAW");
    MI_SYS_FrameData &fd = info->stFrameData;
    fd = MI_SYS_FrameData{};
    fd.ePixelFormat = format;
    fd.u16Width = MI_U16(w);
    fd.u16Height = MI_U16(h);
    if (format == E_MI_SYS_PIXEL_FRAME_YUV422_YUYV) {
        // Each output pixel is its Y byte followed by U on even columns or V on odd columns.
        // Chroma comes from row r/2 because the picture is drawn at 4:2:0.
        for (uint32_t r = 0; r < h; r++)
            for (uint32_t c = 0; c < w; c++) {
                out[(r * w + c) * 2] = y[r * w + c];
                out[(r * w + c) * 2 + 1] = (c & 1) ? v[(r / 2) * cw + c / 2] : u[(r / 2) * cw + c / 2];
            }
        fd.u32Stride[0] = w * 2;
        fd.u32BufSize = w * h * 2;
    } else {
        // The semiplanar layout is the Y plane followed by ch rows of w bytes, each alternating U
        // and V.
        memcpy(out, y, size_t(w) * h);
        for (uint32_t r = 0; r < ch; r++)
            for (uint32_t c = 0; c < w / 2; c++) { // output ports have even sizes
                out[w * h + r * w + 2 * c] = u[r * cw + c];
                out[w * h + r * w + 2 * c + 1] = v[r * cw + c];
            }
        fd.pVirAddr[1] = out + w * h;
        fd.u32Stride[0] = fd.u32Stride[1] = w;
        // For 1280x720 the size is 1382400 bytes.
        fd.u32BufSize = w * h * 3 / 2;
    }
    fd.pVirAddr[0] = out;
    // Regions are drawn on the converted output, so they appear in the delivered format.
    emu_rgn_burn(*port, &fd);
    *handle = buf;
    return MI_SUCCESS;
}

MI_S32 MI_SYS_ChnOutputPortPutBuf(MI_SYS_BUF_HANDLE handle)
{
    if (MI_S32 e = emu_enter("MI_SYS_ChnOutputPortPutBuf", "%p", handle)) return e;
    if (!handle) return SYS_ERR(E_MI_ERR_NULL_PTR);
    // Every non-null handle is freed as an array, so only handles from ChnOutputPortGetBuf may be
    // passed.
    delete[] static_cast<uint8_t *>(handle);
    return MI_SUCCESS;
}
