// Internal state of the host emulation of the chip media SDK, shared by its module sources.
//
// One mutex (emu_lock) guards every module's state; the SDK calls are short, so one lock keeps the chain
// checks simple. The replay scheduler, the clip builder and the 3A thread live in their own sources.
#pragma once

#include "chip/mi_divp.h"
#include "chip/mi_isp.h"
#include "chip/mi_rgn.h"
#include "chip/mi_snr.h"
#include "chip/mi_sys.h"
#include "chip/mi_venc.h"
#include "chip/mi_vif.h"
#include "chip/mi_vpe.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct emu_clip;

enum {
    EMU_VIF_DEVS = 4,
    EMU_VIF_CHNS = 16,
    EMU_VIF_PORTS = 2,
    EMU_VPE_CHNS = 4,
    EMU_VPE_PORTS = 4,
    EMU_DIVP_CHNS = 8,
    EMU_VENC_CHNS = 16,
    EMU_MAX_SIZE = 4096,
    EMU_PENDING_STREAMS = 4, // a channel's queue; the oldest stream is dropped when it overflows
};

// One encoded frame waiting in a channel or held by a reader.
struct emu_stream {
    uint32_t seq;
    uint64_t pts;
    std::shared_ptr<const emu_clip> clip; // H.264/H.265: the frame `frame` of this clip
    uint32_t frame;
    std::vector<uint8_t> jpeg; // JPEG: encoded when a reader takes the stream
};

struct emu_venc {
    bool created, receiving;
    MI_VENC_ChnAttr attr;
    MI_VENC_ParamJpeg jpeg;
    MI_VENC_RcParam rc;
    MI_VENC_InputSourceConfig input;
    MI_VENC_ChnEnableParam enable_param;
    MI_U32 max_streams;
    std::deque<std::shared_ptr<emu_stream>> pending;
    std::vector<std::shared_ptr<emu_stream>> held;
    uint32_t seq;        // sequence number of the next frame
    uint32_t clip_frame; // next frame of the clip
    bool idr_request;
    std::shared_ptr<const emu_clip> clip;
    int64_t due_us; // next frame time while paced, 0 while the chain is idle
    bool size_warned;
};

// How GetStream cuts a channel's streams into packs (test API); kept across channel rebuilds.
struct emu_pack_layout {
    bool per_nal;         // one pack per NAL unit instead of one per frame
    uint32_t offset;      // packs point this many bytes before their payload, with u32Offset set
    uint32_t empty_first; // the next streams that begin with an extra pack of no payload
};

struct emu_vif_dev {
    bool attr_set, enabled;
    MI_VIF_DevAttr attr;
};
struct emu_vif_port {
    bool attr_set, enabled;
    MI_VIF_ChnPortAttr attr;
};

struct emu_vpe_port {
    bool mode_set, enabled;
    MI_VPE_PortMode mode;
    MI_SYS_WindowRect crop;
    // Zoom: the table stays loaded across disable and enable of the port (the program loads it once).
    std::vector<MI_VPE_ZoomEntry> zoom;
    uint32_t zoom_cur, zoom_to;
    bool zoom_running;
    int64_t zoom_due_us;
};
struct emu_vpe_chn {
    bool created, started;
    MI_VPE_ChannelAttr attr;
    MI_VPE_ChannelParam param;
    MI_U32 rotation;
    emu_vpe_port ports[EMU_VPE_PORTS];
};

struct emu_divp {
    bool created, started, out_set;
    MI_DIVP_ChnAttr attr;
    MI_DIVP_OutputPortAttr out;
};

struct emu_bind {
    MI_SYS_ChnPort src, dst;
    MI_U32 src_fps, dst_fps, type, param;
};

struct emu_region {
    MI_RGN_Attr attr;
    MI_U32 stride;
    std::vector<uint8_t> canvas;
};

struct emu_state {
    bool sys_inited;
    int64_t pts_offset_us; // PTS = monotonic microseconds + offset
    std::vector<emu_bind> binds;

    bool snr_enabled, snr_plane_mode;
    MI_U32 snr_res, snr_fps;
    MI_BOOL snr_mirror, snr_flip;

    emu_vif_dev vif_dev[EMU_VIF_DEVS];
    emu_vif_port vif_port[EMU_VIF_CHNS][EMU_VIF_PORTS];
    emu_vpe_chn vpe[EMU_VPE_CHNS];
    emu_divp divp[EMU_DIVP_CHNS];
    emu_venc venc[EMU_VENC_CHNS];
    emu_pack_layout pack_layout[EMU_VENC_CHNS];

    std::string tuning_file; // path (as given) of the last tuning file loaded
    MI_ISP_AFWin af_win[MI_ISP_AF_WINDOWS];
    MI_ISP_AFFilter af_filter;
    MI_ISP_AFFilterSq af_filter_sq;
    bool ae_set; // test API: the exposure state below instead of the fixed one
    MI_ISP_AE_ExpoInfo ae_info;
    MI_ISP_AE_EvComp ae_ev;

    bool rgn_inited;
    MI_RGN_PaletteTable palette;
    std::map<MI_RGN_HANDLE, emu_region> regions;
    std::vector<std::pair<MI_RGN_HANDLE, MI_SYS_ChnPort>>
        rgn_attached; // test API: regions burned into raw frames

    std::map<MI_U32, std::vector<uint8_t>> vdf_maps; // injected motion maps, one per channel
    std::map<MI_U32, std::vector<uint8_t>> vdf_held;

    bool iq_open;
    uint64_t frames_produced; // every H.264/H.265/JPEG frame made, for the 3A pace and tests
};

std::mutex &emu_lock(void);
emu_state &emu(void);
// Signalled whenever a stream becomes pending; GetStream waits on it.
std::condition_variable &emu_stream_cv(void);

// Journal and failure injection: every SDK call starts with emu_enter (without emu_lock held), which
// records the call when the journal is on and answers the error word injected for this call, or 0.
MI_S32 emu_enter(const char *op, const char *args_format, ...) __attribute__((format(printf, 2, 3)));

int64_t emu_now_us(void);

// Channel ports: two that name the same port, and one whose indices fit the module's tables (VIF device,
// channel and port; VPE channel and port; DIVP and VENC channel), whatever exists there.
bool emu_same_port(const MI_SYS_ChnPort &a, const MI_SYS_ChnPort &b);
bool emu_port_in_tables(const MI_SYS_ChnPort &p);

// Replay (emu_replay.cpp): wakes the scheduler after a change of channels, binds or zoom (starting it on
// the first call when pacing is on); the chain check and the frame production used by it and by tests.
void emu_replay_kick(void);
void emu_replay_stop(void);
// The size of the pictures that arrive at an input port, when the whole chain up to the sensor runs.
bool emu_chain_size(const emu_state &s, const MI_SYS_ChnPort &input, uint32_t *w, uint32_t *h);
bool emu_vif_vpe_running(const emu_state &s);
// Makes one frame on a receiving VENC channel whose chain runs (emu_lock held). Answers false when the
// chain is not complete or the clip is not built yet.
bool emu_produce_frame(emu_state &s, int chn);
// Moves a running zoom walk one entry (emu_lock held).
void emu_zoom_step(emu_vpe_port &port);
MI_U32 emu_venc_device(const emu_venc &v);
void emu_venc_picture_size(const MI_VENC_ChnAttr &a, uint32_t *w, uint32_t *h);
struct emu_clip_key emu_venc_clip_key(const MI_VENC_ChnAttr &a);
// The channel's descriptor (kept for the life of the process) and its readable state, set while a stream
// is pending (emu_lock held).
int emu_venc_fd(int chn);
void emu_venc_sync_fd(emu_state &s, int chn);

// Burns the regions attached to an output port into one of its raw frames (NV12 or YUYV).
void emu_rgn_burn(const MI_SYS_ChnPort &port, MI_SYS_FrameData *frame);

// 3A (mi_cus3a_host.cpp): one autofocus run on the 3A thread is due.
void emu_3a_frame(void);
void emu_3a_stop(void);
