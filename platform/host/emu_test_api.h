// Test API of the host emulation of the chip media SDK; for tests and benchmarks, not part of the program.
//
// Journal: every SDK call is recorded as "MI_X_Y(arguments)" while the journal is on.
// Failure injection: the call of an operation with the given ordinal (1 = the next call after the first
// injection for that operation; 0 = every call) answers the given error word instead of running.
// Stepping: with pacing=0 in emu.conf nothing moves by itself; tests make frames, zoom steps and autofocus
// runs one at a time.
#pragma once

#include "chip/mi_common.h"
#include "chip/mi_isp.h"
#include "chip/mi_rgn.h"
#include "chip/mi_sys.h"

#include <string>
#include <vector>

// Stops the emulation's threads, forgets every channel, bind, region, injection and journal entry, and
// reads emu.conf again (under the CAMERA_ROOT of the moment). Encoded clips kept in memory stay.
void emu_reset(void);

void emu_journal_enable(bool on);
// The calls recorded since the last take.
std::vector<std::string> emu_journal_take(void);
void emu_inject_failure(const char *op, unsigned ordinal, MI_S32 word);
void emu_clear_failures(void);

// n frame times: every receiving encoder channel whose chain runs makes one frame (waiting for its clip to
// be built). Answers the number of frames made.
unsigned emu_step_frames(unsigned n);
// Moves the running zoom walk of a VPE port n entries.
void emu_step_zoom(unsigned vpe_port, unsigned n);
// n autofocus runs on the calling thread (after the algorithm's init when it is new).
void emu_step_3a(unsigned n);
unsigned emu_3a_runs(void);

// Reader tests: the channel's streams come as one pack per NAL unit (per_nal), with packs that point
// `offset` bytes before their payload (u32Offset = offset, where the clip has bytes before it), and the
// next `empty_first` streams start with a pack of no payload. Kept until emu_reset.
void emu_venc_pack_layout(int venc_channel, bool per_nal, uint32_t offset, uint32_t empty_first);

// The auto-exposure state that MI_ISP_AE_QueryExposureInfo and MI_ISP_AE_GetEVComp answer from now on,
// until emu_reset (which brings back the fixed f/2.8, ISO 100, 1/30 s, EV 0).
void emu_isp_set_exposure(const MI_ISP_AE_ExpoInfo &info, const MI_ISP_AE_EvComp &ev);

// State.
bool emu_is_bound(const MI_SYS_ChnPort &src, const MI_SYS_ChnPort &dst);
unsigned emu_bind_count(void);
bool emu_sensor_enabled(void);
void emu_sensor_orientation(MI_BOOL *mirror, MI_BOOL *flip);
MI_U32 emu_vpe_rotation(MI_U32 vpe_channel);
bool emu_chain_running(int venc_channel);
MI_ISP_AFWin emu_af_window(unsigned index);
std::string emu_tuning_file(void);
bool emu_iq_server_open(void);
// The next MI_VDF_GetResult of the channel answers this motion map.
void emu_vdf_inject(MI_U32 vdf_channel, const std::vector<uint8_t> &map);

// A region's canvas as a PNG (I4 through the palette given to MI_RGN_Init, ARGB1555 expanded, alpha bit
// 255 or 0). 0, or -1 for a region that does not exist or a failed write.
int emu_rgn_dump(MI_RGN_HANDLE handle, const char *path);
// Raw frames taken from the port get the region burned in at (0, 0): I4 index 0 and ARGB1555 pixels without
// the alpha bit are transparent. Encoded streams stay untouched. Kept until emu_reset; -1 for no region.
int emu_rgn_attach(MI_RGN_HANDLE handle, const MI_SYS_ChnPort &port);
