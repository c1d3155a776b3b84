/*
 * Test controls and probes over the emulation's shared state; each state accessor takes emu_lock
 * for its own reads and writes. emu_reset shuts down the worker threads before wiping the state,
 * and emu_step_frames builds clips, frames and 3A requests by hand for runs without pacing. The
 * probes report binds, sensor, VPE, autofocus windows and flags straight from the state.
 */
#include "host/emu_test_api.h"

#include "host/emu_clip.h"
#include "host/emu_config.h"
#include "host/emu_core.h"


void emu_reset(void)
{
    // Threads stop first, because the scheduler and the 3A thread read the state that is about to
    // be replaced.
    emu_replay_stop();
    emu_3a_stop();
    emu_clip_stop();
    {
        std::lock_guard<std::mutex> guard(emu_lock());
        emu_state &s = emu();
        // Clears and syncs each queue before the wipe, so that every channel's eventfd, which
        // outlives emu_state, is drained and not left readable.
        for (int ch = 0; ch < EMU_VENC_CHNS; ch++) {
            s.venc[ch].pending.clear();
            emu_venc_sync_fd(s, ch);
        }
        // Every field goes back to its default, including channels, binds and regions.
        s = emu_state{};
    }
    emu_journal_enable(false);
    emu_journal_take();
    emu_clear_failures();
    emu_config_reload();
}

void emu_isp_set_exposure(const MI_ISP_AE_ExpoInfo &info, const MI_ISP_AE_EvComp &ev)
{
    std::lock_guard<std::mutex> guard(emu_lock());
    emu().ae_set = true;
    emu().ae_info = info;
    emu().ae_ev = ev;
}

// Each step collects the clip keys of created non-JPEG channels under the lock, then gets those
// clips with the lock released so the wait does not hold emu_lock, then produces one frame per
// channel and makes one 3A request if the VIF -> VPE chain runs.
unsigned emu_step_frames(unsigned n)
{
    unsigned made = 0;
    for (unsigned i = 0; i < n; i++) {
        std::vector<emu_clip_key> keys;
        {
            std::lock_guard<std::mutex> guard(emu_lock());
            for (int ch = 0; ch < EMU_VENC_CHNS; ch++) {
                const emu_venc &v = emu().venc[ch];
                if (v.created && v.attr.stVeAttr.eType != E_MI_VENC_MODTYPE_JPEGE)
                    keys.push_back(emu_venc_clip_key(v.attr));
            }
        }
        for (const emu_clip_key &k : keys)
            emu_clip_get(k, true);
        std::lock_guard<std::mutex> guard(emu_lock());
        for (int ch = 0; ch < EMU_VENC_CHNS; ch++)
            made += emu_produce_frame(emu(), ch);
        // Makes the same 3A request the scheduler makes.
        if (emu_vif_vpe_running(emu())) emu_3a_frame();
    }
    return made;
}

void emu_venc_pack_layout(int venc_channel, bool per_nal, uint32_t offset, uint32_t empty_first)
{
    std::lock_guard<std::mutex> guard(emu_lock());
    // Out-of-range channels are ignored.
    if (venc_channel >= 0 && venc_channel < EMU_VENC_CHNS)
        emu().pack_layout[venc_channel] = {per_nal, offset, empty_first};
}

void emu_step_zoom(unsigned vpe_port, unsigned n)
{
    std::lock_guard<std::mutex> guard(emu_lock());
    // Only VPE channel 0's ports; the loop stops early once the walk ends.
    if (vpe_port >= EMU_VPE_PORTS) return;
    emu_vpe_port &p = emu().vpe[0].ports[vpe_port];
    for (unsigned i = 0; i < n && p.zoom_running; i++)
        emu_zoom_step(p);
}

bool emu_is_bound(const MI_SYS_ChnPort &src, const MI_SYS_ChnPort &dst)
{
    std::lock_guard<std::mutex> guard(emu_lock());
    for (const emu_bind &b : emu().binds)
        if (emu_same_port(b.src, src) && emu_same_port(b.dst, dst)) return true;
    return false;
}

unsigned emu_bind_count(void)
{
    std::lock_guard<std::mutex> guard(emu_lock());
    return unsigned(emu().binds.size());
}

bool emu_sensor_enabled(void)
{
    std::lock_guard<std::mutex> guard(emu_lock());
    return emu().snr_enabled;
}

void emu_sensor_orientation(MI_BOOL *mirror, MI_BOOL *flip)
{
    std::lock_guard<std::mutex> guard(emu_lock());
    *mirror = emu().snr_mirror;
    *flip = emu().snr_flip;
}

MI_U32 emu_vpe_rotation(MI_U32 vpe_channel)
{
    std::lock_guard<std::mutex> guard(emu_lock());
    // Out-of-range channels answer 0.
    return vpe_channel < EMU_VPE_CHNS ? emu().vpe[vpe_channel].rotation : 0;
}

bool emu_chain_running(int venc_channel)
{
    std::lock_guard<std::mutex> guard(emu_lock());
    const emu_state &s = emu();
    // Same conditions the producer checks before a frame: created, receiving and a running
    // upstream chain.
    if (venc_channel < 0 || venc_channel >= EMU_VENC_CHNS || !s.venc[venc_channel].created) return false;
    uint32_t w, h;
    MI_SYS_ChnPort input = {E_MI_MODULE_ID_VENC, emu_venc_device(s.venc[venc_channel]), MI_U32(venc_channel),
                            0};
    return s.venc[venc_channel].receiving && emu_chain_size(s, input, &w, &h);
}

MI_ISP_AFWin emu_af_window(unsigned index)
{
    std::lock_guard<std::mutex> guard(emu_lock());
    // Out-of-range indexes answer an all-zero window.
    return index < MI_ISP_AF_WINDOWS ? emu().af_win[index] : MI_ISP_AFWin{};
}

std::string emu_tuning_file(void)
{
    std::lock_guard<std::mutex> guard(emu_lock());
    return emu().tuning_file;
}

bool emu_iq_server_open(void)
{
    std::lock_guard<std::mutex> guard(emu_lock());
    return emu().iq_open;
}

void emu_vdf_inject(MI_U32 vdf_channel, const std::vector<uint8_t> &map)
{
    std::lock_guard<std::mutex> guard(emu_lock());
    // Replaces any earlier map for the channel.
    emu().vdf_maps[vdf_channel] = map;
}
