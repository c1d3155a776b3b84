// Pipeline helpers for emulation tests: the encoder rows built the way the video pipeline builds them,
// and reading of encoded streams.
#pragma once

#include "chip/mi_divp.h"
#include "chip/mi_venc.h"
#include "video/st_common.h"
#include "video/st_venc.h"
#include "video/st_vpe.h"

#include <cstring>
#include <string>
#include <vector>

// Returns a zeroed attribute with only the members the tests need filled in. JPEG gets fixed-QP
// rate control at a 30/1 source rate with Qfactor 70, and w * h * 2 as the third JPEG member
// (115200 for 320 x 180). Every other type goes down the CBR path below.
inline MI_VENC_ChnAttr venc_attr(MI_U32 type, MI_U32 w, MI_U32 h, MI_U32 gop, MI_U32 bitrate)
{
    MI_VENC_ChnAttr a = {};
    a.stVeAttr.eType = type;
    if (type == E_MI_VENC_MODTYPE_JPEGE) {
        a.stVeAttr.stAttrJpeg = {w, h, w * h * 2, 1, w, h, {}};
        a.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_MJPEGFIXQP;
        a.stRcAttr.stAttrMjpegFixQp.u32SrcFrmRateNum = 30;
        a.stRcAttr.stAttrMjpegFixQp.u32SrcFrmRateDen = 1;
        a.stRcAttr.stAttrMjpegFixQp.u32Qfactor = 70;
        return a;
    }
    // The H.264 case is filled through the same H.265 members as H.265 itself; only eType and the
    // rate-control mode below tell the two apart.
    a.stVeAttr.stAttrH265e = {w, h, 0, 0, 1, w, h, 0, 0};
    a.stRcAttr.eRcMode =
        type == E_MI_VENC_MODTYPE_H265E ? E_MI_VENC_RC_MODE_H265CBR : E_MI_VENC_RC_MODE_H264CBR;
    // Fields run GOP, then 30 and 1 as the source frame rate numerator and denominator (a test
    // later changes u32SrcFrmRateNum alone), then the bit rate, e.g. 12582912 for 12 Mbit/s.
    a.stRcAttr.stAttrH265Cbr = {gop, 0, 30, 1, bitrate, 0, {}};
    return a;
}

// If MI_VENC_GetChnDevid fails, dev stays 0, so the bind in start_row then targets device 0.
inline MI_U32 venc_device(MI_VENC_CHN chn)
{
    MI_U32 dev = 0;
    MI_VENC_GetChnDevid(chn, &dev);
    return dev;
}

// VPE port -> VENC (divp < 0) or VPE port -> DIVP channel -> VENC, started; 0 or the first error.
inline MI_S32 start_row(MI_U32 vpe_port, int divp, MI_VENC_CHN venc, const MI_VENC_ChnAttr &attr,
                        MI_U32 vpe_w, MI_U32 vpe_h)
{
    // The encoder size comes from whichever attribute member venc_attr filled; for H.264 that is
    // the H.265 member too.
    MI_U32 w = attr.stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE ? attr.stVeAttr.stAttrJpeg.u32PicWidth
                                                              : attr.stVeAttr.stAttrH265e.u32PicWidth;
    MI_U32 h = attr.stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE ? attr.stVeAttr.stAttrJpeg.u32PicHeight
                                                              : attr.stVeAttr.stAttrH265e.u32PicHeight;
    // The VPE port runs at vpe_w x vpe_h in semi-planar 4:2:0. This may differ from the encoder
    // size w x h, which only the DIVP path rescales.
    ST_VPE_PortInfo_T port = {0, MI_U16(vpe_w), MI_U16(vpe_h), E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420, 0};
    // Each step returns the first nonzero error at once and leaves whatever was already started in
    // place; nothing is torn down here.
    if (MI_S32 e = ST_Vpe_StartPort(vpe_port, &port)) return e;
    // src begins as the VPE output and becomes the DIVP channel when one is used, so the final
    // bind always runs from the last stage into the encoder.
    MI_SYS_ChnPort vpe_out = {E_MI_MODULE_ID_VPE, 0, 0, vpe_port}, src = vpe_out;
    if (divp >= 0) {
        MI_DIVP_ChnAttr da = {};
        da.u32MaxWidth = vpe_w;
        da.u32MaxHeight = vpe_h;
        MI_DIVP_OutputPortAttr out = {w, h, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420, 0};
        if (MI_S32 e = MI_DIVP_CreateChn(divp, &da)) return e;
        if (MI_S32 e = MI_DIVP_StartChn(divp)) return e;
        if (MI_S32 e = MI_DIVP_SetOutputPortAttr(divp, &out)) return e;
        // From here on the DIVP channel, not the VPE port, feeds the encoder.
        src = {E_MI_MODULE_ID_DIVP, 0, MI_U32(divp), 0};
        ST_Sys_BindInfo_T b = {vpe_out, src, 30, 30, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0};
        if (MI_S32 e = ST_Sys_Bind(&b)) return e;
    }
    if (MI_S32 e = ST_Venc_CreateChannel(venc, &attr)) return e;
    if (MI_S32 e = ST_Venc_StartChannel(venc)) return e;
    // The encoder side of the bind uses the device that venc_device looks up, with port 0 and both
    // frame rates at 30.
    ST_Sys_BindInfo_T b = {
        src, {E_MI_MODULE_ID_VENC, venc_device(venc), MI_U32(venc), 0}, 30, 30, E_MI_SYS_BIND_TYPE_FRAME_BASE,
        0};
    return ST_Sys_Bind(&b);
}

// One encoded frame as a reader sees it.
struct read_frame {
    // Sequence number reported by the encoder for this stream.
    MI_U32 seq;
    // Number of packs the stream held; tests expect 1 for one pack a frame.
    MI_U32 packs;
    // Timestamp of the first pack only.
    MI_U64 pts;
    // Bytes of all packs, concatenated in order.
    std::vector<uint8_t> data;
};

// Takes one stream (without waiting) and gives it back; false when none is pending.
inline bool read_stream(MI_VENC_CHN chn, read_frame *f, MI_S32 timeout_ms = 0)
{
    // Room for at most 16 packs per stream.
    MI_VENC_Pack packs[16] = {};
    MI_VENC_Stream stream = {packs, 16, 0};
    if (MI_VENC_GetStream(chn, &stream, timeout_ms) != MI_SUCCESS) return false;
    f->seq = stream.u32Seq;
    f->packs = stream.u32PackCount;
    f->pts = packs[0].u64PTS;
    f->data.clear();
    for (MI_U32 i = 0; i < stream.u32PackCount; i++)
        f->data.insert(f->data.end(), packs[i].pu8Addr + packs[i].u32Offset,
                       packs[i].pu8Addr + packs[i].u32Len);
    // The stream is released only after its bytes are copied, so f->data stays valid afterwards.
    MI_VENC_ReleaseStream(chn, &stream);
    return true;
}

// NAL unit types of an Annex-B access unit, in order; `short_codes` counts 3-byte start codes.
inline std::vector<int> nal_types(const std::vector<uint8_t> &d, bool hevc, int *short_codes)
{
    std::vector<int> types;
    // Stopping 3 bytes before the end keeps d[i + 3], the NAL header byte, inside the buffer.
    for (size_t i = 0; i + 3 < d.size(); i++)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            // A start code counts as short at the very start or when no zero byte precedes it: 00
            // 00 01 at offset 0 counts, while 00 00 00 01 is found at i = 1 with d[0] == 0 and
            // does not.
            if (i == 0 || d[i - 1] != 0) ++*short_codes;
            // For HEVC the type is bits 1 to 6 of the first header byte (0x40 >> 1 gives 32); for
            // H.264 it is the low five bits.
            types.push_back(hevc ? (d[i + 3] >> 1) & 0x3F : d[i + 3] & 0x1F);
            // Skips past 00 00 01 so the loop's i++ lands on the header byte and the same code is
            // never matched twice.
            i += 2;
        }
    return types;
}
