/*
 * Turns an Annex-B byte stream into an HEVC decoder configuration record, and builds the fixed
 * body of a visual sample entry, both through an append-only byte writer. The input is first
 * rewritten as units with 4-byte length prefixes. Its VPS, SPS, PPS and SEI units are then fed to
 * the config parser, and the finished record is serialised with the hevc_put_* calls. Each put
 * either writes all of its bytes or none and sets a sticky overflow flag, which the record writer
 * checks once at the end to roll back. Each build function returns a pointer into its own static
 * writer, which the next call to that function resets.
 */
#include "mp4_hevc_annexb.h"

#include <cstring>
#include <vector>

void hevc_writer_reset(hevc_writer *w)
{
    memset(w->buf, 0, sizeof(w->buf));
    w->pos = 0;
    w->overflow = false;
}

void hevc_put_bytes(hevc_writer *w, const uint8_t *data, size_t size)
{
    // pos never exceeds CAPACITY, so this subtraction cannot wrap. A write that does not fit
    // writes nothing, and overflow stays set until the next reset.
    if (size > hevc_writer::CAPACITY - w->pos) {
        w->overflow = true;
        return;
    }
    // Zero-size writes skip memcpy, so data may be null for them.
    if (size) memcpy(w->buf + w->pos, data, size);
    w->pos += size;
}

void hevc_put_u8(hevc_writer *w, uint8_t v)
{
    hevc_put_bytes(w, &v, 1);
}

void hevc_put_be16(hevc_writer *w, uint16_t v)
{
    // Big-endian: 0x1234 goes out as 12 34.
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    hevc_put_bytes(w, b, 2);
}

void hevc_put_be32(hevc_writer *w, uint32_t v)
{
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    hevc_put_bytes(w, b, 4);
}

const uint8_t *hevc_find_start_code(const uint8_t *p, const uint8_t *end)
{
    const uint8_t *start = p;
    for (; end - p >= 3; p++) {
        // Example: for 00 00 00 01 at the start, the match is found one byte in; because the byte
        // before it is zero, the pointer to the first zero is returned. The step back never goes
        // before the p passed in.
        if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p > start && p[-1] == 0 ? p - 1 : p;
    }
    return end;
}

int hevc_annexb_to_length_prefixed(const uint8_t *in, size_t size, uint8_t *out, size_t out_capacity,
                                   size_t *out_size)
{
    const uint8_t *end = in + size;
    const uint8_t *p = hevc_find_start_code(in, end);
    size_t written = 0;
    while (p < end) {
        // Skips the zero bytes of the start code, and any extra zeros in front of it, up to the
        // 01.
        while (p < end && *p == 0)
            p++;
        // Zeros that run to the end of the input start no unit.
        if (p == end) break;
        p++; // the 01 of the start code
        // The unit runs up to the next start code, or to the end of the input.
        const uint8_t *next = hevc_find_start_code(p, end);
        size_t unit = size_t(next - p);
        // Room for the 4-byte prefix is checked before 4 is subtracted, so neither difference can
        // wrap. Example: 00 00 01 40 01 (5 bytes) becomes 00 00 00 02 40 01 (6 bytes), which fails
        // with a 5-byte buffer.
        if (unit > UINT32_MAX || out_capacity - written < 4 || out_capacity - written - 4 < unit) return -1;
        uint8_t len[4] = {uint8_t(unit >> 24), uint8_t(unit >> 16), uint8_t(unit >> 8), uint8_t(unit)};
        memcpy(out + written, len, 4);
        if (unit) memcpy(out + written + 4, p, unit);
        written += 4 + unit;
        p = next;
    }
    *out_size = written;
    return 0;
}

// Serialises the 23-byte header, then each array as a type byte, a 16-bit count, and rows of a
// 16-bit length followed by the unit bytes. The OR masks fill the reserved bits with ones.
static void write_record(hevc_writer *w, const hevc_config_record &rec)
{
    hevc_put_u8(w, rec.configurationVersion);
    // Example: profile space 0, tier 1 and profile_idc 1 give 0x21.
    hevc_put_u8(
        w, uint8_t(rec.general_profile_space << 6 | rec.general_tier_flag << 5 | rec.general_profile_idc));
    hevc_put_be32(w, rec.general_profile_compatibility_flags);
    // The 48-bit constraint flags go out as their top 32 bits and then their low 16 bits.
    hevc_put_be32(w, uint32_t(rec.general_constraint_indicator_flags >> 16));
    hevc_put_be16(w, uint16_t(rec.general_constraint_indicator_flags));
    hevc_put_u8(w, rec.general_level_idc);
    hevc_put_be16(w, uint16_t(0xF000 | rec.min_spatial_segmentation_idc));
    hevc_put_u8(w, uint8_t(0xFC | rec.parallelismType));
    hevc_put_u8(w, uint8_t(0xFC | rec.chromaFormat));
    hevc_put_u8(w, uint8_t(0xF8 | rec.bitDepthLumaMinus8));
    hevc_put_u8(w, uint8_t(0xF8 | rec.bitDepthChromaMinus8));
    hevc_put_be16(w, rec.avgFrameRate);
    // constantFrameRate lands in bits 7-6, numTemporalLayers in bits 5-3, temporalIdNested in bit
    // 2 and lengthSizeMinusOne in bits 1-0.
    hevc_put_u8(w, uint8_t(rec.constantFrameRate << 6 | (rec.numTemporalLayers & 7) << 3 |
                           rec.temporalIdNested << 2 | rec.lengthSizeMinusOne));
    hevc_put_u8(w, rec.numOfArrays);
    for (const hevc_nal_array &a : rec.arrays) {
        hevc_put_u8(w, uint8_t(a.array_completeness << 7 | (a.NAL_unit_type & 0x3F)));
        hevc_put_be16(w, a.numNalus);
        for (size_t i = 0; i < a.nalUnit.size(); i++) {
            hevc_put_be16(w, a.nalUnitLength[i]);
            hevc_put_bytes(w, a.nalUnit[i].data(), a.nalUnit[i].size());
        }
    }
}

int hevc_config_write_annexb(hevc_writer *w, const uint8_t *data, size_t size, uint8_t completeness)
{
    if (!w || (!data && size)) return -1;
    hevc_config_record rec;
    std::vector<uint8_t> units(size);
    size_t units_size = 0;
    if (hevc_annexb_to_length_prefixed(data, size, units.data(), units.size(), &units_size) < 0) return -1;
    // Walks the 4-byte length prefixes. A length larger than what remains is clamped to the
    // remaining bytes, and a tail of 4 bytes or fewer ends the walk.
    for (size_t at = 0; units_size - at > 4;) {
        size_t field = size_t(units[at]) << 24 | size_t(units[at + 1]) << 16 | size_t(units[at + 2]) << 8 |
                       units[at + 3];
        size_t len = field < units_size - at - 4 ? field : units_size - at - 4;
        const uint8_t *nal = units.data() + at + 4;
        at += 4 + len;
        // An empty unit has no header byte to take a type from.
        if (len == 0) continue;
        uint8_t type = (nal[0] >> 1) & 0x3F;
        // Units other than VPS, SPS, PPS and SEI, such as slices, are passed over here, because
        // the add call returns -1 for them.
        if (type != 32 && type != 33 && type != 34 && type != 39 && type != 40) continue;
        // An array row holds a 16-bit length.
        int ret = len > 0xFFFF ? -1 : hevc_config_add_nal_unit(nal, uint32_t(len), completeness, &rec);
        // A failing unit drops every collected array before the writer is touched.
        if (ret < 0) {
            hevc_config_clear(&rec);
            return ret;
        }
    }
    if (hevc_config_check(&rec) < 0) return -1;
    // On overflow, pos goes back to where the record began, so the writer keeps only what it held
    // before. The overflow flag itself stays set.
    size_t start = w->pos;
    write_record(w, rec);
    hevc_config_clear(&rec);
    if (w->overflow) {
        w->pos = start;
        return -1;
    }
    return 0;
}

int hevc_config_build_from_annexb(const uint8_t *data, size_t size, uint8_t **out, size_t *out_size)
{
    static hevc_writer writer;
    hevc_writer_reset(&writer);
    // Completeness 0 goes into the completeness bit of each VPS, SPS and PPS array.
    int ret = hevc_config_write_annexb(&writer, data, size, 0);
    // On failure, out and out_size are left as they were.
    if (ret < 0) return ret;
    *out = writer.buf;
    *out_size = writer.pos;
    return 0;
}

void hevc_sample_entry_build(uint16_t width, uint16_t height, uint8_t **out, size_t *out_size)
{
    static hevc_writer writer;
    static const uint8_t zeros[32] = {};
    hevc_writer_reset(&writer);
    hevc_put_bytes(&writer, zeros, 6);
    hevc_put_be16(&writer, 1); // data_reference_index
    // 16 zero bytes: the pre_defined and reserved fields that come before width.
    hevc_put_bytes(&writer, zeros, 16);
    hevc_put_be16(&writer, width);
    hevc_put_be16(&writer, height);
    // 16.16 fixed point: 0x0048 is the integer part and the low 16 bits are the fraction.
    hevc_put_be32(&writer, 0x00480000); // 72 dpi
    hevc_put_be32(&writer, 0x00480000);
    hevc_put_bytes(&writer, zeros, 4);
    hevc_put_be16(&writer, 1); // frame_count
    // The 32-byte compressor name is left empty.
    hevc_put_bytes(&writer, zeros, 32);
    hevc_put_be16(&writer, 0x0018); // depth
    hevc_put_be16(&writer, 0xFFFF); // pre_defined
    *out = writer.buf;
    *out_size = writer.pos;
}
