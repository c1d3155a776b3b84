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
};

} // namespace

int hevc_sps_size(const uint8_t *nal, size_t size, uint16_t *width, uint16_t *height)
{
    size_t at = start_code_at(nal, size);
    if (size < at + 2 || ((nal[at] >> 1) & 0x3F) != HEVC_NAL_SPS) return -1;
    std::vector<uint8_t> rbsp;
    rbsp.reserve(size);
    for (size_t i = at + 2, zeros = 0; i < size; i++) {
        if (zeros >= 2 && nal[i] == 3) { // emulation prevention byte
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(nal[i]);
    }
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
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.bits(1)) {
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    uint64_t cut_w = (uint64_t)crop_x * (left + right), cut_h = (uint64_t)crop_y * (top + bottom);
    if (r.failed || chroma > 3 || w == 0 || h == 0 || w > 16888 || h > 16888 || cut_w >= w || cut_h >= h)
        return -1;
    *width = (uint16_t)(w - cut_w);
    *height = (uint16_t)(h - cut_h);
    return 0;
}
