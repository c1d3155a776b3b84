// Replay scheduler of the emulation: one thread for every encoder channel, the zoom walks and the 3A pace.
// A channel makes a frame only while its whole chain runs: sensor, VIF device and port, VIF -> VPE bind,
// VPE channel and port, (VPE -> DIVP bind, DIVP channel,) bind to the encoder, and the encoder receives.
#include "host/emu_clip.h"
#include "host/emu_config.h"
#include "host/emu_core.h"

#include "core/log.h"

#include <cstdlib>
#include <chrono>
#include <sys/eventfd.h>
#include <mutex>
#include <numeric>
#include <thread>
#include <unistd.h>

namespace
{

// Pacing thread: emu_replay_kick starts it when pacing is configured, and emu_replay_stop joins
// it.
std::thread scheduler;
// Set by emu_replay_stop and checked by the loop on each pass.
bool scheduler_stop;
std::condition_variable scheduler_cv; // waits with emu_lock
// Time of the next 3A request in microseconds; 0 means unscheduled. It is reset when the VIF ->
// VPE chain stops and by emu_replay_stop.
int64_t af_due_us;

// One frame period from the channel's clip key, in whole microseconds: 30/1 gives 33333 and 25/2
// gives 80000. The key already reduces the rate and falls back to the sensor rate.
int64_t frame_interval_us(const MI_VENC_ChnAttr &a)
{
    const emu_clip_key k = emu_venc_clip_key(a);
    return int64_t(1000000) * k.fps_den / k.fps_num;
}

// Holds emu_lock except while waiting. Each pass produces every due encoder frame, the due 3A
// request and the due zoom steps, then sleeps until the earliest deadline, at most 100 ms ahead,
// or until notified.
void scheduler_main()
{
    const emu_config *cfg = emu_get_config();
    std::unique_lock<std::mutex> guard(emu_lock());
    emu_state &s = emu();
    while (!scheduler_stop) {
        const int64_t now = emu_now_us();
        int64_t next = now + 100000;
        for (int ch = 0; ch < EMU_VENC_CHNS; ch++) {
            emu_venc &v = s.venc[ch];
            // A stopped channel loses its deadline, so it produces at once when it restarts.
            if (!v.created || !v.receiving) {
                v.due_us = 0;
                continue;
            }
            const int64_t interval = frame_interval_us(v.attr);
            if (v.due_us == 0) v.due_us = now;
            if (v.due_us <= now) {
                emu_produce_frame(s, ch);
                // Advancing from the due time, not from now, keeps the average rate exact when a
                // pass wakes late.
                v.due_us += interval;
                if (v.due_us <= now) // fell behind (a slow host or a stall): no burst of late frames
                    v.due_us = now + interval;
            }
            next = std::min(next, v.due_us);
        }
        if (emu_vif_vpe_running(s)) {
            if (af_due_us == 0) af_due_us = now;
            if (af_due_us <= now) {
                emu_3a_frame();
                // 3A follows the sensor rate, not the encoder rates.
                af_due_us += 1000000 / cfg->sensor_fps;
                if (af_due_us <= now) af_due_us = now + 1000000 / cfg->sensor_fps;
            }
            next = std::min(next, af_due_us);
        } else {
            af_due_us = 0;
        }
        for (emu_vpe_chn &c : s.vpe)
            for (emu_vpe_port &p : c.ports) {
                if (!p.zoom_running) continue;
                // A zoom walk waits one step before its first move. Late zoom steps are not
                // re-anchored: the missed steps are taken in quick successive passes.
                if (p.zoom_due_us == 0) p.zoom_due_us = now + int64_t(cfg->zoom_step_ms) * 1000;
                if (p.zoom_due_us <= now) {
                    emu_zoom_step(p);
                    p.zoom_due_us += int64_t(cfg->zoom_step_ms) * 1000;
                }
                next = std::min(next, p.zoom_due_us);
            }
        // wait_until releases emu_lock while asleep and treats emu_now_us values as steady_clock
        // time; notify_all from kick or stop cuts the wait short.
        scheduler_cv.wait_until(guard,
                                std::chrono::steady_clock::time_point(std::chrono::microseconds(next)));
    }
}

// Descriptors of the channels: made once per channel number and kept for the life of the process, so a
// reader that still waits in select on a destroyed channel never sees a reused descriptor.
int venc_fds[EMU_VENC_CHNS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
// Whether the eventfd currently holds a count, so emu_venc_sync_fd writes or reads only when this
// changes.
bool venc_fd_set[EMU_VENC_CHNS];

} // namespace

// Creates the channel's eventfd, non-blocking and close-on-exec, on first use and returns the same
// descriptor after that; a failed eventfd leaves -1 and is tried again on the next call.
int emu_venc_fd(int chn)
{
    if (venc_fds[chn] < 0) venc_fds[chn] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return venc_fds[chn];
}

// Keeps the descriptor readable while the channel has pending streams: one write of 1 when the
// queue becomes non-empty, and one read that drains the counter to zero when it empties. Calls
// that find no change do nothing.
void emu_venc_sync_fd(emu_state &s, int chn)
{
    const bool want = !s.venc[chn].pending.empty();
    int fd = emu_venc_fd(chn);
    if (fd < 0 || want == venc_fd_set[chn]) return;
    uint64_t one = 1;
    ssize_t n = want ? write(fd, &one, sizeof(one)) : read(fd, &one, sizeof(one));
    (void)n;
    venc_fd_set[chn] = want;
}

// Starts the thread on the first kick when pacing is on, and in every case wakes it so it looks at
// the channel state again at once.
void emu_replay_kick(void)
{
    if (emu_get_config()->pacing && !scheduler.joinable()) {
        scheduler_stop = false;
        scheduler = std::thread(scheduler_main);
        // A still joinable static thread aborts the process at exit.
        static std::once_flag at_exit;
        std::call_once(at_exit, [] { atexit(emu_replay_stop); });
    }
    scheduler_cv.notify_all();
}

// Joins with emu_lock released, because the thread needs that lock to leave its wait and see the
// stop flag; the thread object is then reset so a later kick can start a new one.
void emu_replay_stop(void)
{
    std::unique_lock<std::mutex> guard(emu_lock());
    if (!scheduler.joinable()) return;
    scheduler_stop = true;
    scheduler_cv.notify_all();
    guard.unlock();
    scheduler.join();
    guard.lock();
    scheduler = std::thread();
    af_due_us = 0;
}

void emu_venc_picture_size(const MI_VENC_ChnAttr &a, uint32_t *w, uint32_t *h)
{
    if (a.stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE) {
        *w = a.stVeAttr.stAttrJpeg.u32PicWidth;
        *h = a.stVeAttr.stAttrJpeg.u32PicHeight;
    } else {
        *w = a.stVeAttr.stAttrH265e.u32PicWidth;
        *h = a.stVeAttr.stAttrH265e.u32PicHeight;
    }
}

// JPEG encoders count as VENC device 8 and all other types as device 0; this builds the encoder's
// input port for bind lookups.
MI_U32 emu_venc_device(const emu_venc &v)
{
    return v.attr.stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE ? 8 : 0;
}

// Walks a chain backwards from an input port. It takes the bind whose destination is this port
// (the last match in binds wins), rejects a source outside the emulation's tables, and requires
// the source stage to be enabled or started. For VPE and DIVP it recurses through that stage's own
// input port 0 down to the VIF. It answers false at any break. On success, w and h are the source
// stage's output size.
bool emu_chain_size(const emu_state &s, const MI_SYS_ChnPort &input, uint32_t *w, uint32_t *h)
{
    const emu_bind *bind = nullptr;
    for (const emu_bind &b : s.binds)
        if (emu_same_port(b.dst, input)) bind = &b;
    if (!bind || !emu_port_in_tables(bind->src)) return false;
    const MI_SYS_ChnPort &src = bind->src;
    uint32_t in_w = 0, in_h = 0;
    switch (src.eModId) {
    case E_MI_MODULE_ID_VIF: {
        const emu_vif_port &p = s.vif_port[src.u32ChnId][src.u32PortId];
        if (!s.snr_enabled || !s.vif_dev[src.u32DevId].enabled || !p.enabled) return false;
        *w = p.attr.stDestSize.u16Width;
        *h = p.attr.stDestSize.u16Height;
        return true;
    }
    case E_MI_MODULE_ID_VPE: {
        const emu_vpe_chn &c = s.vpe[src.u32ChnId];
        const emu_vpe_port &p = c.ports[src.u32PortId];
        MI_SYS_ChnPort vpe_in = {E_MI_MODULE_ID_VPE, 0, src.u32ChnId, 0};
        // The upstream size found by the recursion only confirms that the chain runs; it is not
        // returned.
        if (!c.started || !p.enabled || !p.mode_set || !emu_chain_size(s, vpe_in, &in_w, &in_h)) return false;
        *w = p.mode.u16Width;
        *h = p.mode.u16Height;
        return true;
    }
    case E_MI_MODULE_ID_DIVP: {
        const emu_divp &d = s.divp[src.u32ChnId];
        MI_SYS_ChnPort divp_in = {E_MI_MODULE_ID_DIVP, 0, src.u32ChnId, 0};
        if (!d.started || !d.out_set || !emu_chain_size(s, divp_in, &in_w, &in_h)) return false;
        *w = d.out.u32Width;
        *h = d.out.u32Height;
        return true;
    }
    default:
        return false;
    }
}

// Checks only VPE channel 0 and its input chain, which decide whether the 3A work is paced.
bool emu_vif_vpe_running(const emu_state &s)
{
    uint32_t w, h;
    MI_SYS_ChnPort vpe_in = {E_MI_MODULE_ID_VPE, 0, 0, 0};
    return s.vpe[0].started && emu_chain_size(s, vpe_in, &w, &h);
}

emu_clip_key emu_venc_clip_key(const MI_VENC_ChnAttr &a)
{
    emu_clip_key k;
    emu_venc_picture_size(a, &k.width, &k.height);
    k.codec = a.stVeAttr.eType;
    // GOP and bit rate are read through the H.265 CBR view and default to 30 and 2000000 when
    // zero.
    k.gop = a.stRcAttr.stAttrH265Cbr.u32Gop ? a.stRcAttr.stAttrH265Cbr.u32Gop : 30;
    k.bitrate = a.stRcAttr.stAttrH265Cbr.u32BitRate ? a.stRcAttr.stAttrH265Cbr.u32BitRate : 2000000;
    // Encoded at the rate the channel is paced at, so its frames carry the bit rate asked for (the
    // frame-rate words sit alike in every mode).
    const MI_VENC_RcH26xCbr &rc = a.stRcAttr.stAttrH265Cbr;
    const bool set = rc.u32SrcFrmRateNum && rc.u32SrcFrmRateDen;
    const uint32_t num = set ? rc.u32SrcFrmRateNum : emu_get_config()->sensor_fps,
                   den = set ? rc.u32SrcFrmRateDen : 1;
    // Reducing by the gcd gives 60/2 and 30/1 the same key, so they share one clip.
    const uint32_t common = std::gcd(num, den); // one name for one rate
    k.fps_num = num / common;
    k.fps_den = den / common;
    return k;
}

// Queues one stream when the channel's chain delivers exactly the encoder's size. H.26x streams
// point into the clip for the channel's key and cycle through its frames, going back to frame 0 on
// a new clip or an IDR request. JPEG queues a stream without a clip, and only when nothing is
// waiting. The queue keeps the newest EMU_PENDING_STREAMS entries, and each queued stream bumps
// seq, sets the eventfd and wakes stream waiters. Both callers shown hold emu_lock.
bool emu_produce_frame(emu_state &s, int chn)
{
    emu_venc &v = s.venc[chn];
    uint32_t w = 0, h = 0, pic_w = 0, pic_h = 0;
    MI_SYS_ChnPort input = {E_MI_MODULE_ID_VENC, emu_venc_device(v), MI_U32(chn), 0};
    if (!v.created || !v.receiving || !emu_chain_size(s, input, &w, &h)) return false;
    emu_venc_picture_size(v.attr, &pic_w, &pic_h);
    if (w != pic_w || h != pic_h) {
        // The mismatch is logged once per channel, and no frames come until the sizes agree.
        if (!v.size_warned)
            LOG_WARN("emulation: VENC %d encodes %ux%u but receives %ux%u: no frames\n", chn, pic_w, pic_h, w,
                     h);
        v.size_warned = true;
        return false;
    }
    auto stream = std::make_shared<emu_stream>();
    if (v.attr.stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE) {
        if (!v.pending.empty()) // one picture waits at a time; it is encoded when taken
            return false;
    } else {
        // With false, a clip that is not available yet gives no frame on this pass;
        // emu_step_frames first calls emu_clip_get with true.
        std::shared_ptr<const emu_clip> clip = emu_clip_get(emu_venc_clip_key(v.attr), false);
        if (!clip) return false;
        if (clip != v.clip || v.idr_request) {
            v.clip = clip;
            v.clip_frame = 0;
            v.idr_request = false;
        }
        stream->clip = clip;
        stream->frame = v.clip_frame;
        // A 120-frame clip gives frames 0..119 and then 0 again.
        v.clip_frame = (v.clip_frame + 1) % uint32_t(clip->frames.size());
    }
    stream->seq = v.seq++;
    stream->pts = uint64_t(emu_now_us() + s.pts_offset_us);
    v.pending.push_back(stream);
    // Drops the oldest stream, so a reader that falls behind loses old frames instead of growing
    // the queue.
    if (v.pending.size() > EMU_PENDING_STREAMS) v.pending.pop_front();
    s.frames_produced++;
    emu_venc_sync_fd(s, chn);
    emu_stream_cv().notify_all();
    return true;
}

// Moves one entry toward zoom_to; reaching it, or already being there, ends the walk and clears
// its deadline.
void emu_zoom_step(emu_vpe_port &p)
{
    if (p.zoom_cur < p.zoom_to)
        p.zoom_cur++;
    else if (p.zoom_cur > p.zoom_to)
        p.zoom_cur--;
    if (p.zoom_cur == p.zoom_to) {
        p.zoom_running = false;
        p.zoom_due_us = 0;
    }
}
