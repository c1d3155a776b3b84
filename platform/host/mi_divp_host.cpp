// Host emulation of the scaler: channels with an output size, which decides what a bound encoder sees.
#include "host/emu_core.h"

// Keeps per-channel scaler state in the shared emulator state. Each public call first passes
// emu_enter, which can return an error in place of the call. It then takes emu_lock and acts on
// the channel's slot. A channel must be created with its maximum sizes before it can take an
// output size, be started or be destroyed. Destroying is refused while the channel runs or is an
// end of any bind. Starting, stopping and setting the output each call emu_replay_kick after
// changing state.
#define DIVP_ERR(code) MI_DEF_ERR(E_MI_MODULE_ID_DIVP, code)

static emu_divp *divp(MI_DIVP_CHN chn)
{
    // Channel numbers at or past EMU_DIVP_CHNS give nullptr, which each caller turns into an error
    // code.
    return chn < EMU_DIVP_CHNS ? &emu().divp[chn] : nullptr;
}

static bool bound(MI_DIVP_CHN chn)
{
    // A channel counts as bound when it is the source or the destination of any bind.
    for (const emu_bind &b : emu().binds)
        if ((b.src.eModId == E_MI_MODULE_ID_DIVP && b.src.u32ChnId == chn) ||
            (b.dst.eModId == E_MI_MODULE_ID_DIVP && b.dst.u32ChnId == chn))
            return true;
    return false;
}

MI_S32 MI_DIVP_CreateChn(MI_DIVP_CHN chn, const MI_DIVP_ChnAttr *attr)
{
    if (MI_S32 e = emu_enter("MI_DIVP_CreateChn", "%u, %ux%u", chn, attr ? attr->u32MaxWidth : 0,
                             attr ? attr->u32MaxHeight : 0))
        return e;
    // The trace runs first, logging sizes 0 for a null attr, so a null call is still recorded
    // before it is rejected.
    if (!attr) return DIVP_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_divp *d = divp(chn);
    if (!d) return DIVP_ERR(E_MI_ERR_INVALID_CHNID);
    if (d->created) return DIVP_ERR(E_MI_ERR_EXIST);
    if (!attr->u32MaxWidth || !attr->u32MaxHeight || attr->u32MaxWidth > EMU_MAX_SIZE ||
        attr->u32MaxHeight > EMU_MAX_SIZE)
        return DIVP_ERR(E_MI_ERR_ILLEGAL_PARAM);
    *d = emu_divp{};
    d->created = true;
    d->attr = *attr;
    return MI_SUCCESS;
}

MI_S32 MI_DIVP_DestroyChn(MI_DIVP_CHN chn)
{
    if (MI_S32 e = emu_enter("MI_DIVP_DestroyChn", "%u", chn)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_divp *d = divp(chn);
    if (!d || !d->created) return DIVP_ERR(E_MI_ERR_UNEXIST);
    // Only a stopped channel with no bind on either side can be destroyed.
    if (d->started || bound(chn)) return DIVP_ERR(E_MI_ERR_BUSY);
    *d = emu_divp{};
    return MI_SUCCESS;
}

static MI_S32 set_started(const char *op, MI_DIVP_CHN chn, bool on)
{
    if (MI_S32 e = emu_enter(op, "%u", chn)) return e;
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_divp *d = divp(chn);
    if (!d || !d->created) return DIVP_ERR(E_MI_ERR_UNEXIST);
    // Starting needs only a created channel; an output size is not required first.
    d->started = on;
    emu_replay_kick();
    return MI_SUCCESS;
}

MI_S32 MI_DIVP_StartChn(MI_DIVP_CHN chn)
{
    return set_started("MI_DIVP_StartChn", chn, true);
}
MI_S32 MI_DIVP_StopChn(MI_DIVP_CHN chn)
{
    return set_started("MI_DIVP_StopChn", chn, false);
}

MI_S32 MI_DIVP_SetOutputPortAttr(MI_DIVP_CHN chn, const MI_DIVP_OutputPortAttr *attr)
{
    if (MI_S32 e =
            emu_enter("MI_DIVP_SetOutputPortAttr", "%u, %ux%u, format %u", chn, attr ? attr->u32Width : 0,
                      attr ? attr->u32Height : 0, attr ? attr->ePixelFormat : 0))
        return e;
    if (!attr) return DIVP_ERR(E_MI_ERR_NULL_PTR);
    std::lock_guard<std::mutex> guard(emu_lock());
    emu_divp *d = divp(chn);
    if (!d || !d->created) return DIVP_ERR(E_MI_ERR_UNEXIST);
    // OR-ing the sizes tests both for oddness at once: 1280|720 has bit 0 clear and passes, while
    // 1280|721 is odd and is rejected. Sizes must also fit the maximums given at creation.
    if (!attr->u32Width || !attr->u32Height || (attr->u32Width | attr->u32Height) & 1 ||
        attr->u32Width > d->attr.u32MaxWidth || attr->u32Height > d->attr.u32MaxHeight)
        return DIVP_ERR(E_MI_ERR_ILLEGAL_PARAM);
    d->out = *attr;
    d->out_set = true;
    emu_replay_kick();
    return MI_SUCCESS;
}
