// Host emulation of the chip's encoders: channels replay cached clips of the test picture (emu_replay.cpp),
// JPEG channels encode a picture when a reader takes it.
#include "host/emu_clip.h"
#include "host/emu_core.h"

#include <chrono>
#include <vector>

#define VENC_ERR(code) MI_DEF_ERR(E_MI_MODULE_ID_VENC, code)

namespace
{

// Resolves a channel number to its state only when it is in range and created; callers turn a null
// into E_MI_ERR_UNEXIST.
emu_venc *channel(emu_state &s, MI_VENC_CHN chn)
{
    if (chn < 0 || chn >= EMU_VENC_CHNS || !s.venc[chn].created) return nullptr;
    return &s.venc[chn];
}

// Validates an attribute for both create and set: only H.264, H.265 and JPEG pass, and the picture
// must be non-zero, within the codec's maximum, within EMU_MAX_SIZE and even in both dimensions.
MI_S32 check_attr(const MI_VENC_ChnAttr *a)
{
    if (!a) return VENC_ERR(E_MI_ERR_NULL_PTR);
    MI_U32 type = a->stVeAttr.eType;
    if (type != E_MI_VENC_MODTYPE_H264E && type != E_MI_VENC_MODTYPE_H265E && type != E_MI_VENC_MODTYPE_JPEGE)
        return VENC_ERR(E_MI_ERR_NOT_SUPPORT);
    uint32_t w, h, max_w, max_h;
    emu_venc_picture_size(*a, &w, &h);
    if (type == E_MI_VENC_MODTYPE_JPEGE) {
        max_w = a->stVeAttr.stAttrJpeg.u32MaxPicWidth;
        max_h = a->stVeAttr.stAttrJpeg.u32MaxPicHeight;
    } else {
        max_w = a->stVeAttr.stAttrH265e.u32MaxPicWidth;
        max_h = a->stVeAttr.stAttrH265e.u32MaxPicHeight;
    }
    // (w | h) & 1 is set when either side is odd, so 1920x1081 fails; a maximum above EMU_MAX_SIZE
    // fails even when the picture itself is small.
    if (!w || !h || w > max_w || h > max_h || max_w > EMU_MAX_SIZE || max_h > EMU_MAX_SIZE || (w | h) & 1)
        return VENC_ERR(E_MI_ERR_ILLEGAL_PARAM);
    return MI_SUCCESS;
}

// Only binds whose destination is this encoder channel count; a bind with the channel as source is
// not looked at.
bool bound(const emu_state &s, MI_VENC_CHN chn)
{
    for (const emu_bind &b : s.binds)
        if (b.dst.eModId == E_MI_MODULE_ID_VENC && b.dst.u32ChnId == MI_U32(chn)) return true;
    return false;
}

// One pack of a frame; spans of one frame are adjacent, which lets fill_clip_packs merge them by
// adding lengths.
struct pack_span {
    uint32_t pos, length; // in the clip's data
};

// The packs of an H.264/H.265 stream under the channel's pack layout.
std::vector<pack_span> pack_spans(const emu_pack_layout &layout, const emu_stream &st)
{
    // With per_nal off the whole frame is one pack; otherwise it splits at each 4-byte start code
    // 00 00 00 01 after the first. Example: a 30-byte frame with start codes at 0, 12 and 20 gives
    // spans (0,12), (12,8), (20,10), each shifted by the frame's offset.
    const emu_clip_frame &f = st.clip->frames[st.frame];
    std::vector<pack_span> spans;
    // The zero-length pack sits at the frame start and does not move the positions of the packs
    // after it.
    if (layout.empty_first) spans.push_back({f.offset, 0});
    if (!layout.per_nal) {
        spans.push_back({f.offset, f.length});
        return spans;
    }
    const uint8_t *d = st.clip->data.data() + f.offset;
    uint32_t start = 0;
    // Starting at 4 keeps the start code at the frame's head from giving an empty span, and the
    // bound keeps d[i + 3] inside the frame.
    for (uint32_t i = 4; i + 4 <= f.length; i++)
        if (!d[i] && !d[i + 1] && !d[i + 2] && d[i + 3] == 1) {
            spans.push_back({f.offset + start, i - start});
            start = i;
        }
    spans.push_back({f.offset + start, f.length - start});
    return spans;
}

// Fills the caller's packs with an H.264/H.265 stream; a caller with fewer pack entries gets the rest of
// the frame in its last one.
void fill_clip_packs(emu_pack_layout &layout, const emu_stream &st, MI_VENC_Stream *stream)
{
    std::vector<pack_span> spans = pack_spans(layout, st);
    // empty_first counts how many more streams lead with the empty pack; each stream filled here
    // uses up one.
    if (layout.empty_first) layout.empty_first--;
    // Folds the last span into the one before until the caller's pack array holds them all; spans
    // of 12, 8 and 10 bytes for two packs become 12 and 18.
    while (spans.size() > stream->u32PackCount) {
        spans[spans.size() - 2].length += spans.back().length;
        spans.pop_back();
    }
    const MI_U8 *data = st.clip->data.data();
    const bool hevc = st.clip->key.codec == E_MI_VENC_MODTYPE_H265E;
    for (size_t i = 0; i < spans.size(); i++) {
        MI_VENC_Pack &p = stream->pstPack[i];
        const uint32_t pos = spans[i].pos;
        p = MI_VENC_Pack{};
        // When the span starts at least layout.offset bytes into the clip, the address moves back
        // by that many bytes and u32Offset tells the reader where the data begins: offset 16 and
        // pos 1000 give pu8Addr at 984, u32Offset 16 and u32Len length + 16. Nearer the start the
        // offset is 0, so the address never goes before the clip's data.
        p.u32Offset = pos >= layout.offset ? layout.offset : 0;
        p.pu8Addr = const_cast<MI_U8 *>(data + pos - p.u32Offset);
        p.u32Len = spans[i].length + p.u32Offset;
        // The NAL type is in the byte after the 4-byte start code: bits 1 to 6 for H.265, the low
        // five bits for H.264; packs of 4 bytes or less keep type 0.
        if (spans[i].length > 4) p.u32DataType = hevc ? (data[pos + 4] >> 1) & 0x3F : data[pos + 4] & 0x1F;
        p.u64PTS = st.pts;
        // Only the last pack after merging marks the frame end.
        p.bFrameEnd = i + 1 == spans.size();
    }
    stream->u32PackCount = MI_U32(spans.size());
    stream->u32Seq = st.seq;
}

} // namespace

MI_S32 MI_VENC_CreateChn(MI_VENC_CHN chn, const MI_VENC_ChnAttr *attr)
{
    // A non-zero result from emu_enter is returned unchanged before any state is touched.
    if (MI_S32 e = emu_enter("MI_VENC_CreateChn", "%d, type %u", chn, attr ? attr->stVeAttr.eType : 0))
        return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_state &s = emu();
    // The range is checked here and not through channel(), which would also reject a channel that
    // is not yet created.
    if (chn < 0 || chn >= EMU_VENC_CHNS) return VENC_ERR(E_MI_ERR_INVALID_CHNID);
    if (s.venc[chn].created) return VENC_ERR(E_MI_ERR_EXIST);
    if (MI_S32 e = check_attr(attr)) return e;
    emu_venc &v = s.venc[chn];
    v.created = true;
    v.attr = *attr;
    // A new channel starts with JPEG quality 50 and a pending limit of EMU_PENDING_STREAMS;
    // SetJpegParam and SetMaxStreamCnt can change both later.
    v.jpeg.u32Qfactor = 50;
    v.max_streams = EMU_PENDING_STREAMS;
    if (attr->stVeAttr.eType != E_MI_VENC_MODTYPE_JPEGE)
        emu_clip_get(emu_venc_clip_key(*attr), false); // start the build now
    return MI_SUCCESS;
}

MI_S32 MI_VENC_DestroyChn(MI_VENC_CHN chn)
{
    if (MI_S32 e = emu_enter("MI_VENC_DestroyChn", "%d", chn)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_state &s = emu();
    emu_venc *v = channel(s, chn);
    if (!v) return VENC_ERR(E_MI_ERR_UNEXIST);
    // A channel still receiving or still a bind destination cannot be destroyed; StopRecvPic and
    // the unbind must come first.
    if (v->receiving || bound(s, chn)) return VENC_ERR(E_MI_ERR_BUSY);
    // Sequence numbers run on across a rebuild; streams still held by a reader stay valid.
    emu_venc fresh{};
    fresh.seq = v->seq;
    fresh.held = std::move(v->held);
    *v = std::move(fresh);
    emu_venc_sync_fd(s, chn);
    // Waking the stream waiters lets a GetStream blocked on this channel see it gone and return
    // E_MI_ERR_UNEXIST.
    emu_stream_cv().notify_all();
    return MI_SUCCESS;
}

static MI_S32 set_receiving(const char *op, MI_VENC_CHN chn, bool on)
{
    if (MI_S32 e = emu_enter(op, "%d", chn)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_venc *v = channel(emu(), chn);
    if (!v) return VENC_ERR(E_MI_ERR_UNEXIST);
    v->receiving = on;
    emu_replay_kick();
    return MI_SUCCESS;
}

MI_S32 MI_VENC_StartRecvPic(MI_VENC_CHN chn)
{
    return set_receiving("MI_VENC_StartRecvPic", chn, true);
}
MI_S32 MI_VENC_StopRecvPic(MI_VENC_CHN chn)
{
    return set_receiving("MI_VENC_StopRecvPic", chn, false);
}

MI_S32 MI_VENC_GetChnDevid(MI_VENC_CHN chn, MI_U32 *dev)
{
    if (MI_S32 e = emu_enter("MI_VENC_GetChnDevid", "%d", chn)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_venc *v = channel(emu(), chn);
    if (!v) return VENC_ERR(E_MI_ERR_UNEXIST);
    if (!dev) return VENC_ERR(E_MI_ERR_NULL_PTR);
    *dev = emu_venc_device(*v);
    return MI_SUCCESS;
}

// Reads or writes one stored record of an existing channel.
template <typename T>
static MI_S32 access_record(const char *op, MI_VENC_CHN chn, T emu_venc::*member, const T *in, T *out)
{
    if (MI_S32 e = emu_enter(op, "%d", chn)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_venc *v = channel(emu(), chn);
    if (!v) return VENC_ERR(E_MI_ERR_UNEXIST);
    // With both pointers given, in wins and the record is written; a null in the used direction
    // returns E_MI_ERR_NULL_PTR.
    if (!in && !out) return VENC_ERR(E_MI_ERR_NULL_PTR);
    if (in)
        v->*member = *in;
    else
        *out = v->*member;
    return MI_SUCCESS;
}

MI_S32 MI_VENC_SetInputSourceConfig(MI_VENC_CHN chn, const MI_VENC_InputSourceConfig *config)
{
    return access_record<MI_VENC_InputSourceConfig>("MI_VENC_SetInputSourceConfig", chn, &emu_venc::input,
                                                    config, nullptr);
}
MI_S32 MI_VENC_GetJpegParam(MI_VENC_CHN chn, MI_VENC_ParamJpeg *param)
{
    return access_record<MI_VENC_ParamJpeg>("MI_VENC_GetJpegParam", chn, &emu_venc::jpeg, nullptr, param);
}
MI_S32 MI_VENC_SetJpegParam(MI_VENC_CHN chn, const MI_VENC_ParamJpeg *param)
{
    return access_record<MI_VENC_ParamJpeg>("MI_VENC_SetJpegParam", chn, &emu_venc::jpeg, param, nullptr);
}
MI_S32 MI_VENC_GetRcParam(MI_VENC_CHN chn, MI_VENC_RcParam *param)
{
    return access_record<MI_VENC_RcParam>("MI_VENC_GetRcParam", chn, &emu_venc::rc, nullptr, param);
}
MI_S32 MI_VENC_SetRcParam(MI_VENC_CHN chn, const MI_VENC_RcParam *param)
{
    return access_record<MI_VENC_RcParam>("MI_VENC_SetRcParam", chn, &emu_venc::rc, param, nullptr);
}
MI_S32 MI_VENC_SetChnEnableParam(MI_VENC_CHN chn, const MI_VENC_ChnEnableParam *param)
{
    return access_record<MI_VENC_ChnEnableParam>("MI_VENC_SetChnEnableParam", chn, &emu_venc::enable_param,
                                                 param, nullptr);
}
MI_S32 MI_VENC_SetMaxStreamCnt(MI_VENC_CHN chn, MI_U32 count)
{
    // count is passed by address, so this setter never hits the null check and stores any value, 0
    // included.
    return access_record<MI_U32>("MI_VENC_SetMaxStreamCnt", chn, &emu_venc::max_streams, &count, nullptr);
}
MI_S32 MI_VENC_GetChnAttr(MI_VENC_CHN chn, MI_VENC_ChnAttr *attr)
{
    return access_record<MI_VENC_ChnAttr>("MI_VENC_GetChnAttr", chn, &emu_venc::attr, nullptr, attr);
}

// A new size, bit rate, frame rate or group of pictures makes a new clip; the channel switches to it at its
// frame 0 once it is built. A new frame rate changes the pace at once.
MI_S32 MI_VENC_SetChnAttr(MI_VENC_CHN chn, const MI_VENC_ChnAttr *attr)
{
    if (MI_S32 e = emu_enter("MI_VENC_SetChnAttr", "%d", chn)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_venc *v = channel(emu(), chn);
    if (!v) return VENC_ERR(E_MI_ERR_UNEXIST);
    if (MI_S32 e = check_attr(attr)) return e;
    // The codec type cannot change on an existing channel; a JPEG channel stays JPEG.
    if (attr->stVeAttr.eType != v->attr.stVeAttr.eType) return VENC_ERR(E_MI_ERR_NOT_SUPPORT);
    v->attr = *attr;
    // Clearing size_warned and due_us restarts the size warning and the frame timing under the new
    // attributes.
    v->size_warned = false;
    v->due_us = 0;
    emu_replay_kick();
    return MI_SUCCESS;
}

MI_S32 MI_VENC_GetFd(MI_VENC_CHN chn)
{
    if (MI_S32 e = emu_enter("MI_VENC_GetFd", "%d", chn)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    if (!channel(emu(), chn)) return VENC_ERR(E_MI_ERR_UNEXIST);
    int fd = emu_venc_fd(chn);
    return fd >= 0 ? fd : VENC_ERR(E_MI_ERR_FAILED);
}

MI_S32 MI_VENC_CloseFd(MI_VENC_CHN chn)
{
    if (MI_S32 e = emu_enter("MI_VENC_CloseFd", "%d", chn)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    // Only confirms that the channel exists; nothing is closed here.
    return channel(emu(), chn) ? MI_SUCCESS : VENC_ERR(E_MI_ERR_UNEXIST);
}

MI_S32 MI_VENC_QueryChnStatus(MI_VENC_CHN chn, MI_VENC_ChnStat *stat)
{
    if (MI_S32 e = emu_enter("MI_VENC_QueryChnStatus", "%d", chn)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_venc *v = channel(emu(), chn);
    if (!v) return VENC_ERR(E_MI_ERR_UNEXIST);
    if (!stat) return VENC_ERR(E_MI_ERR_NULL_PTR);
    *stat = MI_VENC_ChnStat{};
    // Left frames count every pending stream; packs are counted for the front stream only, from
    // its unmerged spans, and a JPEG stream counts as one pack.
    stat->u32LeftStreamFrames = MI_U32(v->pending.size());
    if (!v->pending.empty()) {
        const emu_stream &st = *v->pending.front();
        stat->u32CurPacks = st.clip ? MI_U32(pack_spans(emu().pack_layout[chn], st).size()) : 1;
    }
    // Bytes come from clip frames only; pending JPEG streams add nothing, since they are encoded
    // when read.
    for (const auto &p : v->pending)
        if (p->clip) stat->u32LeftStreamBytes += p->clip->frames[p->frame].length;
    return MI_SUCCESS;
}

MI_S32 MI_VENC_GetStream(MI_VENC_CHN chn, MI_VENC_Stream *stream, MI_S32 timeout_ms)
{
    if (MI_S32 e = emu_enter("MI_VENC_GetStream", "%d, %d ms", chn, timeout_ms)) return e;
    std::unique_lock<std::mutex> guard(emu_lock());
    emu_state &s = emu();
    if (!channel(s, chn)) return VENC_ERR(E_MI_ERR_UNEXIST);
    // The caller's pack array needs at least one entry; its size caps how many packs
    // fill_clip_packs returns.
    if (!stream || !stream->pstPack || stream->u32PackCount == 0) return VENC_ERR(E_MI_ERR_NULL_PTR);
    // Also ready when the channel is destroyed during the wait, so the wait ends and the recheck
    // below reports it.
    auto ready = [&] { return !channel(s, chn) || !s.venc[chn].pending.empty(); };
    // A negative timeout waits without limit; 0 checks once without waiting.
    if (timeout_ms < 0)
        emu_stream_cv().wait(guard, ready);
    else
        emu_stream_cv().wait_for(guard, std::chrono::milliseconds(timeout_ms), ready);
    emu_venc *v = channel(s, chn);
    if (!v) return VENC_ERR(E_MI_ERR_UNEXIST);
    if (v->pending.empty()) return VENC_ERR(E_MI_ERR_BUF_EMPTY);
    // The stream moves from pending to held before it is filled, so ReleaseStream can find it by
    // seq, even after a failed JPEG encode.
    std::shared_ptr<emu_stream> st = v->pending.front();
    v->pending.pop_front();
    v->held.push_back(st);
    emu_venc_sync_fd(s, chn);

    MI_VENC_Pack &pack = stream->pstPack[0];
    pack = MI_VENC_Pack{};
    if (st->clip) {
        fill_clip_packs(s.pack_layout[chn], *st, stream);
        return MI_SUCCESS;
    } else {
        // The reader owns the stream until it releases it, so the picture is encoded without the lock.
        uint32_t w, h, q = v->jpeg.u32Qfactor;
        emu_venc_picture_size(v->attr, &w, &h);
        // u32Seq is stored before the unlock so that the release on failure finds the held stream.
        stream->u32Seq = st->seq;
        guard.unlock();
        char label[32];
        snprintf(label, sizeof(label), "JPEG %uX%u", w, h);
        // On failure the stream goes back through the public release call, which takes the lock
        // again; this works only because the lock was dropped above.
        if (emu_jpeg_encode(w, h, q, st->seq, label, &st->jpeg) < 0) {
            MI_VENC_ReleaseStream(chn, stream);
            return VENC_ERR(E_MI_ERR_FAILED);
        }
        // The pack points into st->jpeg, which the held entry keeps alive until ReleaseStream
        // drops it.
        pack.pu8Addr = st->jpeg.data();
        pack.u32Len = MI_U32(st->jpeg.size());
    }
    pack.u64PTS = st->pts;
    pack.bFrameEnd = 1;
    stream->u32PackCount = 1;
    stream->u32Seq = st->seq;
    return MI_SUCCESS;
}

MI_S32 MI_VENC_ReleaseStream(MI_VENC_CHN chn, MI_VENC_Stream *stream)
{
    if (MI_S32 e = emu_enter("MI_VENC_ReleaseStream", "%d", chn)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    if (!stream) return VENC_ERR(E_MI_ERR_NULL_PTR);
    // Skipping channel() matters here: DestroyChn carries held over into the fresh state, and this
    // lookup also works on a channel that is not created.
    if (chn < 0 || chn >= EMU_VENC_CHNS) return VENC_ERR(E_MI_ERR_INVALID_CHNID);
    // A stream taken before its channel was destroyed is still given back.
    auto &held = emu().venc[chn].held;
    // The first held stream with the reader's u32Seq is dropped; a sequence number not held, such
    // as a second release of one stream, returns E_MI_ERR_ILLEGAL_PARAM.
    for (auto it = held.begin(); it != held.end(); ++it)
        if ((*it)->seq == stream->u32Seq) {
            held.erase(it);
            return MI_SUCCESS;
        }
    return VENC_ERR(E_MI_ERR_ILLEGAL_PARAM);
}

MI_S32 MI_VENC_RequestIdr(MI_VENC_CHN chn, MI_BOOL instant)
{
    if (MI_S32 e = emu_enter("MI_VENC_RequestIdr", "%d, %u", chn, instant)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_venc *v = channel(emu(), chn);
    if (!v) return VENC_ERR(E_MI_ERR_UNEXIST);
    // Only raises idr_request; instant is logged and otherwise unused here.
    v->idr_request = true;
    return MI_SUCCESS;
}
