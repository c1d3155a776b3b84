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

int hevc_sps_size(const uint8_t *nal, size_t size, uint16_t *width, uint16_t *height)
{
    size_t at = start_code_at(nal, size);
    if (size < at + 2 || ((nal[at] >> 1) & 0x3F) != HEVC_NAL_SPS) return -1;
    std::vector<uint8_t> rbsp = unit_rbsp(nal + at + 2, size - at - 2);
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
    r.ue(); // sps_seq_parameter_set_id
    uint32_t chroma = r.ue();
    if (chroma == 3 && r.bits(1)) chroma = 0; // separate colour planes: cropped like monochrome
    uint32_t w = r.ue(), h = r.ue();
    uint32_t crop_x = chroma == 1 || chroma == 2 ? 2 : 1, crop_y = chroma == 1 ? 2 : 1;
    uint32_t crop[4] = {0, 0, 0, 0}; // left, right, top, bottom
    if (r.bits(1))
        for (uint32_t &c : crop)
            c = r.ue();
    if (r.failed || chroma > 3) return -1;
    return cropped_size(w, h, crop_x, crop_y, crop, width, height);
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
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

int h264_sps_size(const uint8_t *nal, size_t size, uint16_t *width, uint16_t *height)
{
    size_t at = start_code_at(nal, size);
    if (size < at + 1 || (nal[at] & 0x1F) != H264_NAL_SPS) return -1;
    std::vector<uint8_t> rbsp = unit_rbsp(nal + at + 1, size - at - 1);
    bit_reader r{rbsp};
    uint32_t profile = r.bits(8);
    r.skip(16); // constraint flags, level
    r.ue();     // seq_parameter_set_id
    uint32_t chroma = 1;
    if (h264_high_profile(profile)) {
        chroma = r.ue();
        if (chroma == 3 && r.bits(1)) chroma = 0; // separate colour planes: cropped like monochrome
        r.ue();                                   // bit depths
        r.ue();
        r.skip(1); // qpprime_y_zero_transform_bypass_flag
        if (r.bits(1))
            for (int i = 0; i < (chroma == 3 ? 12 : 8) && !r.failed; i++)
                if (r.bits(1)) h264_skip_scaling_list(r, i < 6 ? 16 : 64);
    }
    r.ue(); // log2_max_frame_num_minus4
    uint32_t poc_type = r.ue();
    if (poc_type == 0) {
        r.ue();
    } else if (poc_type == 1) {
        r.skip(1);
        r.se();
        r.se();
        uint32_t cycle = r.ue();
        for (uint32_t i = 0; i < cycle && i < 256 && !r.failed; i++)
            r.se();
    }
    r.ue();    // max_num_ref_frames
    r.skip(1); // gaps_in_frame_num_value_allowed_flag
    uint64_t w = (uint64_t)r.ue() + 1, h = (uint64_t)r.ue() + 1;
    uint32_t frame_mbs_only = r.bits(1);
    if (!frame_mbs_only) r.skip(1); // mb_adaptive_frame_field_flag
    r.skip(1);                      // direct_8x8_inference_flag
    uint32_t crop[4] = {0, 0, 0, 0};
    if (r.bits(1))
        for (uint32_t &c : crop)
            c = r.ue();
    if (r.failed || chroma > 3) return -1;
    uint32_t crop_x = chroma == 1 || chroma == 2 ? 2 : 1;
    uint32_t crop_y = (chroma == 1 ? 2 : 1) * (2 - frame_mbs_only);
    return cropped_size(w * 16, h * 16 * (2 - frame_mbs_only), crop_x, crop_y, crop, width, height);
}
