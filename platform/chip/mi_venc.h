// Hardware encoders (VENC) of the chip media SDK: channels of type H.264, H.265 or JPEG, their attributes
// and parameters, and the encoded streams they give out.
#pragma once

#include "chip/mi_common.h"

typedef MI_S32 MI_VENC_CHN;

enum MI_VENC_ModType {
    E_MI_VENC_MODTYPE_H264E = 2,
    E_MI_VENC_MODTYPE_H265E = 3,
    E_MI_VENC_MODTYPE_JPEGE = 4,
};

// Rate-control modes.
enum MI_VENC_RcMode {
    E_MI_VENC_RC_MODE_H264CBR = 1,
    E_MI_VENC_RC_MODE_H264VBR = 2,
    E_MI_VENC_RC_MODE_MJPEGFIXQP = 7,
    E_MI_VENC_RC_MODE_H265CBR = 8,
    E_MI_VENC_RC_MODE_H265VBR = 9,
};

// Words 1 to 9 of the channel attributes for H.264 and H.265.
struct MI_VENC_AttrH26x {
    MI_U32 u32MaxPicWidth;
    MI_U32 u32MaxPicHeight;
    MI_U32 u32BufSize;
    MI_U32 u32Profile;
    MI_BOOL bByFrame;
    MI_U32 u32PicWidth;
    MI_U32 u32PicHeight;
    MI_U32 u32RefNum; // the host encoder makes no B-frames whatever is asked
    MI_U32 u32Reserved;
};

// Words 1 to 9 for JPEG.
struct MI_VENC_AttrJpeg {
    MI_U32 u32MaxPicWidth;
    MI_U32 u32MaxPicHeight;
    MI_U32 u32BufSize;
    MI_BOOL bByFrame;
    MI_U32 u32PicWidth;
    MI_U32 u32PicHeight;
    MI_U32 au32Reserved[3];
};

struct MI_VENC_Attr {
    MI_U32 eType; // MI_VENC_ModType
    union {
        MI_VENC_AttrH26x stAttrH264e;
        MI_VENC_AttrH26x stAttrH265e;
        MI_VENC_AttrJpeg stAttrJpeg;
    };
};

// Words 11 to 18. The frame-rate words (13, 14) and the bit-rate word (15) sit in the same place in
// every mode.
struct MI_VENC_RcH26xCbr {
    MI_U32 u32Gop;
    MI_U32 u32StatTime;
    MI_U32 u32SrcFrmRateNum;
    MI_U32 u32SrcFrmRateDen;
    MI_U32 u32BitRate;
    MI_U32 u32FluctuateLevel;
    MI_U32 au32Reserved[2];
};
struct MI_VENC_RcH26xVbr {
    MI_U32 u32Gop;
    MI_U32 u32StatTime;
    MI_U32 u32SrcFrmRateNum;
    MI_U32 u32SrcFrmRateDen;
    MI_U32 u32MaxBitRate;
    MI_U32 u32MaxQp;
    MI_U32 u32MinQp;
    MI_U32 u32Reserved;
};
struct MI_VENC_RcMjpegFixQp {
    MI_U32 au32Reserved0[2];
    MI_U32 u32SrcFrmRateNum;
    MI_U32 u32SrcFrmRateDen;
    MI_U32 u32Qfactor;
    MI_U32 au32Reserved1[3];
};

struct MI_VENC_RcAttr {
    MI_U32 eRcMode; // word 10, MI_VENC_RcMode
    union {
        MI_VENC_RcH26xCbr stAttrH264Cbr;
        MI_VENC_RcH26xVbr stAttrH264Vbr;
        MI_VENC_RcH26xCbr stAttrH265Cbr;
        MI_VENC_RcH26xVbr stAttrH265Vbr;
        MI_VENC_RcMjpegFixQp stAttrMjpegFixQp;
    };
};

struct MI_VENC_ChnAttr {
    MI_VENC_Attr stVeAttr;
    MI_VENC_RcAttr stRcAttr;
};
static_assert(sizeof(MI_VENC_ChnAttr) == 76, "channel attributes are 19 words");

struct MI_VENC_ParamJpeg {
    MI_U32 u32Qfactor;
    MI_U8 au8YQt[64];
    MI_U8 au8CbCrQt[64];
    MI_U32 u32McuPerEcs;
};

// Rate-control parameters: words 3 to 7 carry the H.265 CBR tuning of the live channel.
struct MI_VENC_RcParam {
    MI_U32 au32Word[16];
};

struct MI_VENC_ChnStat {
    MI_U32 u32LeftPics;
    MI_U32 u32LeftStreamBytes;
    MI_U32 u32LeftStreamFrames;
    MI_U32 u32LeftStreamMillisec;
    MI_U32 u32CurPacks; // packs of the oldest pending stream, 0 when none
    MI_U32 u32LeftRecvPics;
    MI_U32 u32LeftEncPics;
};

// One pack of a stream: its payload is pu8Addr + u32Offset, u32Len - u32Offset bytes.
struct MI_VENC_Pack {
    MI_U8 *pu8Addr;
    MI_U32 u32Len;
    MI_U32 u32Offset;
    MI_U64 u64PTS;
    MI_BOOL bFrameEnd;
    MI_U32 u32DataType; // NAL type of the first NAL unit (0 for JPEG)
};

// An encoded frame: the caller gives the pack array and its size in u32PackCount; the SDK fills the packs,
// the count and the sequence number (+1 a frame). The packs stay valid until MI_VENC_ReleaseStream.
struct MI_VENC_Stream {
    MI_VENC_Pack *pstPack;
    MI_U32 u32PackCount;
    MI_U32 u32Seq;
};

struct MI_VENC_InputSourceConfig {
    MI_U32 eInputSrcBufferMode; // 0 frame, 1 or 2 hardware ring
};

struct MI_VENC_ChnEnableParam {
    MI_U32 u32Word0;
    MI_U32 u32Word1;
};

MI_S32 MI_VENC_CreateChn(MI_VENC_CHN chn, const MI_VENC_ChnAttr *attr);
MI_S32 MI_VENC_DestroyChn(MI_VENC_CHN chn);
MI_S32 MI_VENC_StartRecvPic(MI_VENC_CHN chn);
MI_S32 MI_VENC_StopRecvPic(MI_VENC_CHN chn);
MI_S32 MI_VENC_GetChnDevid(MI_VENC_CHN chn, MI_U32 *dev);
MI_S32 MI_VENC_SetInputSourceConfig(MI_VENC_CHN chn, const MI_VENC_InputSourceConfig *config);
MI_S32 MI_VENC_GetChnAttr(MI_VENC_CHN chn, MI_VENC_ChnAttr *attr);
MI_S32 MI_VENC_SetChnAttr(MI_VENC_CHN chn, const MI_VENC_ChnAttr *attr);
MI_S32 MI_VENC_GetJpegParam(MI_VENC_CHN chn, MI_VENC_ParamJpeg *param);
MI_S32 MI_VENC_SetJpegParam(MI_VENC_CHN chn, const MI_VENC_ParamJpeg *param);
MI_S32 MI_VENC_GetRcParam(MI_VENC_CHN chn, MI_VENC_RcParam *param);
MI_S32 MI_VENC_SetRcParam(MI_VENC_CHN chn, const MI_VENC_RcParam *param);
MI_S32 MI_VENC_SetMaxStreamCnt(MI_VENC_CHN chn, MI_U32 count);
MI_S32 MI_VENC_SetChnEnableParam(MI_VENC_CHN chn, const MI_VENC_ChnEnableParam *param);

// A descriptor that select() reports readable while a stream is pending.
MI_S32 MI_VENC_GetFd(MI_VENC_CHN chn);
MI_S32 MI_VENC_CloseFd(MI_VENC_CHN chn);
MI_S32 MI_VENC_QueryChnStatus(MI_VENC_CHN chn, MI_VENC_ChnStat *stat);
// timeout_ms: -1 waits for ever, 0 does not wait.
MI_S32 MI_VENC_GetStream(MI_VENC_CHN chn, MI_VENC_Stream *stream, MI_S32 timeout_ms);
MI_S32 MI_VENC_ReleaseStream(MI_VENC_CHN chn, MI_VENC_Stream *stream);
// The next frame is an IDR preceded by its parameter sets.
MI_S32 MI_VENC_RequestIdr(MI_VENC_CHN chn, MI_BOOL instant);
