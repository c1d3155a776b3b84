#include "record/hevc_nal.h"

#include <cstring>
#include <vector>

// Length of the start code at p (3 or 4), 0 when there is none.
static size_t start_code_at(const uint8_t *p, size_t left)
{
    if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    return 0;
}

// Place of the first start code at or after from, with its length (3 or 4) in code; size and code 0 when
// there is none. Looks for the 01 byte with memchr: frames are large and mostly free of zero runs.
static size_t find_start_code(const uint8_t *data, size_t from, size_t size, size_t *code)
{
    for (size_t i = from + 2; i < size; i++) {
        const uint8_t *one = static_cast<const uint8_t *>(memchr(data + i, 1, size - i));
        if (!one) break;
        i = (size_t)(one - data);
        if (data[i - 1] != 0 || data[i - 2] != 0) continue;
        *code = i >= from + 3 && data[i - 3] == 0 ? 4 : 3;
        return i + 1 - *code;
    }
    *code = 0;
    return size;
}

int hevc_next_nal(const uint8_t *data, size_t size, size_t *pos, hevc_nal *nal)
{
    size_t code = 0, next_code = 0;
    size_t i = find_start_code(data, *pos, size, &code);
    if (i >= size) return 0;
    size_t payload = i + code;
    size_t end = find_start_code(data, payload, size, &next_code);
    nal->start = data + i;
    nal->size = end - i;
    nal->type = end - payload >= 2 ? (data[payload] >> 1) & 0x3F : -1;
    *pos = end;
    return 1;
}

namespace
{

// Bits of an RBSP (emulation prevention bytes already removed); reading past the end sets failed.
struct bit_reader {
    const std::vector<uint8_t> &bytes;
    size_t bit = 0;
    bool failed = false;

    uint32_t bits(int n)
    {
        uint32_t v = 0;
        for (int k = 0; k < n; k++) {
            if (bit >= bytes.size() * 8) {
                failed = true;
                return 0;
            }
            v = (v << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1);
            bit++;
        }
        return v;
    }
    void skip(size_t n) { bit += n; }
    uint32_t ue()
    {
        int zeros = 0;
        while (!failed && bits(1) == 0)
            if (++zeros > 31) failed = true;
        if (failed) return 0;
        return (uint32_t)((1ull << zeros) - 1 + bits(zeros));
    }
    int32_t se()
    {
        uint32_t v = ue();
        return v & 1 ? (int32_t)((v + 1) / 2) : -(int32_t)(v / 2);
    }
};

// The RBSP of the NAL unit payload behind its header: emulation prevention bytes removed.
std::vector<uint8_t> unit_rbsp(const uint8_t *payload, size_t size)
{
    std::vector<uint8_t> rbsp;
    rbsp.reserve(size);
    for (size_t i = 0, zeros = 0; i < size; i++) {
        if (zeros >= 2 && payload[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = payload[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(payload[i]);
    }
    return rbsp;
}

// Picture size from the coded size and the cropping (in units of crop_x and crop_y samples); -1 for
// values no conforming stream has.
int cropped_size(uint64_t w, uint64_t h, uint64_t crop_x, uint64_t crop_y, const uint32_t crop[4],
                 uint16_t *width, uint16_t *height)
{
    uint64_t cut_w = crop_x * ((uint64_t)crop[0] + crop[1]), cut_h = crop_y * ((uint64_t)crop[2] + crop[3]);
    if (w == 0 || h == 0 || w > 16888 || h > 16888 || cut_w >= w || cut_h >= h) return -1;
    *width = (uint16_t)(w - cut_w);
    *height = (uint16_t)(h - cut_h);
    return 0;
}

} // namespace

namespace
{

// What the readers take from an H.265 SPS.
struct hevc_sps {
    uint32_t id, chroma, width, height, crop[4]; // crop: left, right, top, bottom
    bool separate_planes;
    uint32_t log2_max_poc_lsb;
};

// Reads an SPS payload (behind the NAL header); false for one that is not well formed.
bool read_hevc_sps(const std::vector<uint8_t> &rbsp, hevc_sps *sps)
{
    bit_reader r{rbsp};
    r.skip(4); // sps_video_parameter_set_id
    uint32_t sub_layers = r.bits(3);
    r.skip(1);  // temporal id nesting
    r.skip(96); // general profile, tier and level
    uint32_t profile_present = 0, level_present = 0;
    for (uint32_t i = 0; i < sub_layers; i++) {
        profile_present |= r.bits(1) << i;
        level_present |= r.bits(1) << i;
    }
    if (sub_layers > 0) r.skip(2 * (8 - sub_layers));
    for (uint32_t i = 0; i < sub_layers; i++)
        r.skip(((profile_present >> i) & 1) * 88 + ((level_present >> i) & 1) * 8);
    sps->id = r.ue();
    sps->chroma = r.ue();
    sps->separate_planes = sps->chroma == 3 && r.bits(1);
    sps->width = r.ue();
    sps->height = r.ue();
    memset(sps->crop, 0, sizeof(sps->crop));
    if (r.bits(1))
        for (uint32_t &c : sps->crop)
            c = r.ue();
    r.ue(); // bit depths
    r.ue();
    sps->log2_max_poc_lsb = r.ue() + 4;
    return !r.failed && sps->chroma <= 3 && sps->id < 16 && sps->log2_max_poc_lsb <= 16;
}

} // namespace

int hevc_sps_size(const uint8_t *nal, size_t size, uint16_t *width, uint16_t *height)
{
    size_t at = start_code_at(nal, size);
    if (size < at + 2 || ((nal[at] >> 1) & 0x3F) != HEVC_NAL_SPS) return -1;
    hevc_sps sps;
    if (!read_hevc_sps(unit_rbsp(nal + at + 2, size - at - 2), &sps)) return -1;
    // Separate colour planes are cropped like monochrome.
    uint32_t chroma = sps.separate_planes ? 0 : sps.chroma;
    uint32_t crop_x = chroma == 1 || chroma == 2 ? 2 : 1, crop_y = chroma == 1 ? 2 : 1;
    return cropped_size(sps.width, sps.height, crop_x, crop_y, sps.crop, width, height);
}

// Profiles whose SPS carries the chroma format, bit depths and scaling matrices.
static bool h264_high_profile(uint32_t profile)
{
    static const uint8_t HIGH[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    return memchr(HIGH, (int)profile, sizeof(HIGH)) != nullptr;
}

static void h264_skip_scaling_list(bit_reader &r, int size)
{
    int32_t last = 8, next = 8;
    for (int j = 0; j < size && !r.failed; j++) {
        if (next != 0) next = (int32_t)((((int64_t)last + r.se()) % 256 + 256) % 256);
        last = next == 0 ? last : next;
    }
}

namespace
{

// What the readers take from an H.264 SPS.
struct h264_sps {
    uint32_t id, chroma, width_mbs, height_units, crop[4];
    bool separate_planes, frame_mbs_only;
    uint32_t log2_max_frame_num, poc_type, log2_max_poc_lsb;
};

bool read_h264_sps(const std::vector<uint8_t> &rbsp, h264_sps *sps)
{
    bit_reader r{rbsp};
    uint32_t profile = r.bits(8);
    r.skip(16); // constraint flags, level
    sps->id = r.ue();
    sps->chroma = 1;
    sps->separate_planes = false;
    if (h264_high_profile(profile)) {
        sps->chroma = r.ue();
        sps->separate_planes = sps->chroma == 3 && r.bits(1);
        r.ue(); // bit depths
        r.ue();
        r.skip(1); // qpprime_y_zero_transform_bypass_flag
        if (r.bits(1))
            for (int i = 0; i < (sps->chroma == 3 ? 12 : 8) && !r.failed; i++)
                if (r.bits(1)) h264_skip_scaling_list(r, i < 6 ? 16 : 64);
    }
    sps->log2_max_frame_num = r.ue() + 4;
    sps->poc_type = r.ue();
    sps->log2_max_poc_lsb = 0;
    if (sps->poc_type == 0) {
        sps->log2_max_poc_lsb = r.ue() + 4;
    } else if (sps->poc_type == 1) {
        r.skip(1);
        r.se();
        r.se();
        uint32_t cycle = r.ue();
        for (uint32_t i = 0; i < cycle && i < 256 && !r.failed; i++)
            r.se();
    }
    r.ue();    // max_num_ref_frames
    r.skip(1); // gaps_in_frame_num_value_allowed_flag
    sps->width_mbs = r.ue() + 1;
    sps->height_units = r.ue() + 1;
    sps->frame_mbs_only = r.bits(1);
    if (!sps->frame_mbs_only) r.skip(1); // mb_adaptive_frame_field_flag
    r.skip(1);                           // direct_8x8_inference_flag
    memset(sps->crop, 0, sizeof(sps->crop));
    if (r.bits(1))
        for (uint32_t &c : sps->crop)
            c = r.ue();
    return !r.failed && sps->chroma <= 3 && sps->id < 32 && sps->log2_max_frame_num <= 16 &&
           sps->poc_type <= 2 && sps->log2_max_poc_lsb <= 16;
}

} // namespace

int h264_sps_size(const uint8_t *nal, size_t size, uint16_t *width, uint16_t *height)
{
    size_t at = start_code_at(nal, size);
    if (size < at + 1 || (nal[at] & 0x1F) != H264_NAL_SPS) return -1;
    h264_sps sps;
    if (!read_h264_sps(unit_rbsp(nal + at + 1, size - at - 1), &sps)) return -1;
    uint32_t chroma = sps.separate_planes ? 0 : sps.chroma, frame = sps.frame_mbs_only ? 1 : 2;
    uint32_t crop_x = chroma == 1 || chroma == 2 ? 2 : 1;
    uint32_t crop_y = (chroma == 1 ? 2 : 1) * frame;
    return cropped_size((uint64_t)sps.width_mbs * 16, (uint64_t)sps.height_units * 16 * frame, crop_x, crop_y,
                        sps.crop, width, height);
}

// ---- picture order

// The count of picture order of a slice from its least significant bits, as both codecs derive it from
// the previous picture that anchors it.
static int64_t poc_from_lsb(picture_order *o, uint32_t lsb, uint32_t log2_max)
{
    int64_t max = int64_t(1) << log2_max, msb = o->prev_msb, l = lsb;
    if (l < o->prev_lsb && o->prev_lsb - l >= max / 2)
        msb += max;
    else if (l > o->prev_lsb && l - o->prev_lsb > max / 2)
        msb -= max;
    return msb + l;
}

// A picture of count poc after the one decoded last: 1 when it is shown before it.
static int picture_order_next(picture_order *o, int64_t poc, bool resets)
{
    int reordered = o->pictures > 0 && !resets && poc < o->last_poc;
    o->last_poc = poc;
    o->pictures++;
    return reordered;
}

// Enough of a slice for its header.
static std::vector<uint8_t> slice_header_rbsp(const uint8_t *payload, size_t size)
{
    return unit_rbsp(payload, size < 64 ? size : 64);
}

static int h265_picture_order(picture_order *o, const uint8_t *unit, size_t len)
{
    int type = (unit[0] >> 1) & 0x3F;
    if (type == HEVC_NAL_SPS) {
        hevc_sps sps;
        if (read_hevc_sps(unit_rbsp(unit + 2, len - 2), &sps)) {
            o->sps[sps.id].valid = true;
            o->sps[sps.id].log2_max_poc_lsb = (uint8_t)sps.log2_max_poc_lsb;
            o->sps[sps.id].separate_planes = sps.separate_planes;
        }
        return 0;
    }
    if (type == HEVC_NAL_PPS) {
        std::vector<uint8_t> rbsp = unit_rbsp(unit + 2, len - 2);
        bit_reader r{rbsp};
        uint32_t id = r.ue(), sps = r.ue();
        r.skip(1); // dependent_slice_segments_enabled_flag
        bool output_flag = r.bits(1);
        uint32_t extra = r.bits(3);
        if (!r.failed && id < 64 && sps < 16) o->pps[id] = {true, (uint8_t)sps, output_flag, (uint8_t)extra};
        return 0;
    }
    if (type > 21) return 0; // not a slice
    std::vector<uint8_t> rbsp = slice_header_rbsp(unit + 2, len - 2);
    bit_reader r{rbsp};
    if (!r.bits(1)) return 0;                   // not the first slice of its picture
    if (type >= HEVC_NAL_IRAP_FIRST) r.skip(1); // no_output_of_prior_pics_flag
    uint32_t id = r.ue();
    if (r.failed || id >= 64 || !o->pps[id].valid || !o->sps[o->pps[id].sps].valid) return -1;
    const picture_order::pps_info &pps = o->pps[id];
    const picture_order::sps_info &sps = o->sps[pps.sps];
    r.skip(pps.extra_bits);
    r.ue(); // slice_type
    if (pps.output_flag) r.skip(1);
    if (sps.separate_planes) r.skip(2);
    bool idr = type == 19 || type == 20, bla = type >= 16 && type <= 18;
    bool starts = idr || bla || (type == 21 && o->pictures == 0); // a new sequence: counting restarts
    uint32_t lsb = idr ? 0 : r.bits(sps.log2_max_poc_lsb);
    if (r.failed) return -1;
    if (starts) o->prev_msb = o->prev_lsb = 0;
    int64_t poc = starts ? int64_t(lsb) : poc_from_lsb(o, lsb, sps.log2_max_poc_lsb);
    // Pictures of temporal layer 0 that are not leading or sub-layer non-reference anchor the next.
    int temporal_id = (unit[1] & 7) - 1;
    bool anchor = temporal_id == 0 && !(type >= 6 && type <= 9) && !(type <= 14 && type % 2 == 0);
    if (anchor) {
        o->prev_msb = poc - int64_t(lsb);
        o->prev_lsb = int64_t(lsb);
    }
    return picture_order_next(o, poc, starts);
}

static int h264_picture_order(picture_order *o, const uint8_t *unit, size_t len)
{
    int type = unit[0] & 0x1F, ref_idc = (unit[0] >> 5) & 3;
    if (type == H264_NAL_SPS) {
        h264_sps sps;
        if (read_h264_sps(unit_rbsp(unit + 1, len - 1), &sps)) {
            picture_order::sps_info &s = o->sps[sps.id];
            s = {true,
                 (uint8_t)sps.log2_max_poc_lsb,
                 sps.separate_planes,
                 (uint8_t)sps.log2_max_frame_num,
                 (uint8_t)sps.poc_type,
                 sps.frame_mbs_only};
        }
        return 0;
    }
    if (type == 8) {
        std::vector<uint8_t> rbsp = unit_rbsp(unit + 1, len - 1);
        bit_reader r{rbsp};
        uint32_t id = r.ue(), sps = r.ue();
        r.skip(1); // entropy_coding_mode_flag
        bool bottom_poc = r.bits(1);
        if (!r.failed && id < 256 && sps < 32) o->pps[id] = {true, (uint8_t)sps, bottom_poc, 0};
        return 0;
    }
    if (type != 1 && type != 5) return 0;
    std::vector<uint8_t> rbsp = slice_header_rbsp(unit + 1, len - 1);
    bit_reader r{rbsp};
    if (r.ue() != 0) return 0; // not the first slice of its picture
    uint32_t slice_type = r.ue() % 5, id = r.ue();
    if (r.failed || id >= 256 || !o->pps[id].valid || !o->sps[o->pps[id].sps].valid) return -1;
    const picture_order::sps_info &sps = o->sps[o->pps[id].sps];
    if (sps.separate_planes) r.skip(2);
    r.skip(sps.log2_max_frame_num); // frame_num
    bool field = !sps.frame_mbs_only && r.bits(1);
    if (field) r.skip(1); // bottom_field_flag
    bool idr = type == 5;
    if (idr) r.ue(); // idr_pic_id
    if (r.failed) return -1;
    if (sps.poc_type == 2)
        return picture_order_next(o, int64_t(o->pictures), idr); // output in decoding order
    // Order type 1 counts from frame numbers and offsets this reader does not follow: a stream of it with
    // B slices is taken as reordered.
    if (sps.poc_type == 1) return slice_type == 1 ? 1 : picture_order_next(o, int64_t(o->pictures), idr);
    uint32_t lsb = r.bits(sps.log2_max_poc_lsb);
    if (r.failed) return -1;
    if (idr) o->prev_msb = o->prev_lsb = 0;
    int64_t poc = poc_from_lsb(o, lsb, sps.log2_max_poc_lsb);
    if (ref_idc != 0) {
        o->prev_msb = poc - int64_t(lsb);
        o->prev_lsb = int64_t(lsb);
    }
    return picture_order_next(o, poc, idr);
}

void picture_order_init(picture_order *o, int codec)
{
    *o = picture_order();
    o->codec = codec;
}

int picture_order_add(picture_order *o, const uint8_t *unit, size_t len)
{
    if (len < (size_t)(o->codec == 1 ? 2 : 1)) return 0;
    return o->codec == 1 ? h265_picture_order(o, unit, len) : h264_picture_order(o, unit, len);
}
