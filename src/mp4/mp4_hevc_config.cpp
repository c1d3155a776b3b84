/*
 * Builds an HEVC decoder configuration record from VPS, SPS, PPS and SEI units. Each added unit is
 * unescaped, stored as its original bytes in the array for its type, and parsed with a bit reader
 * started behind the 2-byte header. VPS and SPS units merge profile, tier, level and temporal
 * layers; SPS units add chroma, bit depths and min_spatial_segmentation_idc, and PPS units the
 * parallelism type. Past the end, the reader returns zero bits and sets overrun, which the parsers
 * test. After all adds, hevc_config_check validates and normalises the record, and
 * hevc_config_finish packs it into header bytes and clears it.
 */
#include "mp4_hevc_config.h"

#include <cstdio>
#include <cstdlib>
#include <new>

// These are values of the 6-bit type computed as (first byte >> 1) & 0x3F; for example, 0x40 gives
// 32 and 0x42 gives 33.
enum {
    HEVC_NAL_VPS = 32,
    HEVC_NAL_SPS = 33,
    HEVC_NAL_PPS = 34,
    HEVC_NAL_SEI_PREFIX = 39,
    HEVC_NAL_SEI_SUFFIX = 40
};

// Caps on loop counts read from a unit. The short-term cap also sizes num_delta_pocs in
// hevc_parse_sps.
static const uint32_t HEVC_MAX_SHORT_TERM_RPS = 64;
static const uint32_t HEVC_MAX_LONG_TERM_PICS = 31;
static const uint32_t HEVC_MAX_CPB_CNT_MINUS1 = 31;
// unescape fails when its output reaches this many bytes.
static const uint32_t HEVC_UNESCAPED_LIMIT = 1u << 28;
// Room behind an unescaped copy, so that a reader running over a unit's end stays inside the buffer.
static const uint32_t HEVC_SPARE_BYTES = 32;

// Reads bits most significant first: with data byte 0xA0 and pos 0, n = 3 gives 101 = 5. Bits past
// size_bits read as zero, set overrun and still advance pos, so a parser can read on and test
// overrun once at the end. Any n outside 1 to 25 aborts.
uint32_t get_bits(hevc_bit_reader *br, int n)
{
    if (!(n > 0 && n <= 25)) {
        fprintf(stderr, "%s: Assertion `n>0 && n<=25' failed.\n", __func__);
        abort();
    }
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        uint32_t bit = 0;
        if (br->pos < br->size_bits)
            bit = (br->data[br->pos >> 3] >> (7 - (br->pos & 7))) & 1;
        else
            br->overrun = true;
        br->pos++;
        v = (v << 1) | bit;
    }
    return v;
}

// Splits long skips into reads of up to 25 bits; for example, 88 becomes three reads of 25 and one
// of 13.
static void skip_bits(hevc_bit_reader *br, uint32_t n)
{
    for (; n > 25; n -= 25)
        get_bits(br, 25);
    if (n) get_bits(br, int(n));
}

// Exp-Golomb ue(v): counts the leading zeros, reads that many more bits and returns 2^zeros - 1 +
// rest. For example, 00101 has two zeros and rest 01, giving 3 + 1 = 4. The parsers also use it to
// skip se(v) fields, which take the same number of bits.
uint32_t hevc_read_ue(hevc_bit_reader *br)
{
    int zeros = 0;
    while (get_bits(br, 1) == 0) {
        if (++zeros >= 32 || br->overrun) {
            br->overrun = true; // no valid code, and a shift by 32 would be undefined
            return UINT32_MAX;
        }
    }
    uint32_t rest = 0;
    // get_bits takes at most 25 bits, so a longer suffix is read in two parts. With at most 31
    // zeros the result is at most 2^32 - 2, which fits after the 64-bit shift.
    if (zeros > 25) {
        rest = get_bits(br, zeros - 25) << 25;
        rest |= get_bits(br, 25);
    } else if (zeros) {
        rest = get_bits(br, zeros);
    }
    return uint32_t((uint64_t(1) << zeros) - 1 + rest);
}

void hevc_skip_sub_layer_hrd(hevc_bit_reader *br, uint32_t cpb_cnt_minus1, bool sub_pic_hrd_params_present)
{
    // Skips cpb_cnt_minus1 + 1 entries of two or four ue(v) values plus a flag, and stops early
    // once the reader has overrun.
    for (uint32_t i = 0; i <= cpb_cnt_minus1 && !br->overrun; i++) {
        hevc_read_ue(br); // bit_rate_value_minus1
        hevc_read_ue(br); // cpb_size_value_minus1
        if (sub_pic_hrd_params_present) {
            hevc_read_ue(br); // cpb_size_du_value_minus1
            hevc_read_ue(br); // bit_rate_du_value_minus1
        }
        get_bits(br, 1); // cbr_flag
    }
}

void hevc_config_update_ptl(hevc_bit_reader *br, hevc_config_record *rec, uint32_t max_sub_layers_minus1)
{
    // Merges the general profile_tier_level into the record. Profile space takes the latest value
    // and profile_idc the largest. The level is taken over outright when this unit raises the
    // tier; otherwise the larger level wins. For example, stored tier 0 level 120 and incoming
    // tier 1 level 90 give level 90.
    uint8_t profile_space = uint8_t(get_bits(br, 2));
    uint8_t tier = uint8_t(get_bits(br, 1));
    uint8_t profile_idc = uint8_t(get_bits(br, 5));
    // The 32 compatibility flags and 48 constraint flags are read in halves, because get_bits
    // takes at most 25 bits.
    uint32_t compatibility = get_bits(br, 16) << 16;
    compatibility |= get_bits(br, 16);
    uint64_t constraint = uint64_t(get_bits(br, 24)) << 24;
    constraint |= get_bits(br, 24);
    uint8_t level = uint8_t(get_bits(br, 8));

    rec->general_profile_space = profile_space;
    if (rec->general_tier_flag < tier)
        rec->general_level_idc = level;
    else if (level > rec->general_level_idc)
        rec->general_level_idc = level;
    if (tier > rec->general_tier_flag) rec->general_tier_flag = tier;
    if (profile_idc > rec->general_profile_idc) rec->general_profile_idc = profile_idc;
    // A flag survives only if every parameter set sets it.
    rec->general_profile_compatibility_flags &= compatibility;
    rec->general_constraint_indicator_flags &= constraint;

    if (max_sub_layers_minus1 == 0) return;
    // Example: max_sub_layers_minus1 = 2 reads two pairs of present flags (4 bits) and six
    // reserved 2-bit fields (12 bits), 16 bits in all. After that come 88 profile bits and 8 level
    // bits for each sub-layer that has them present.
    bool profile_present[8] = {}, level_present[8] = {};
    for (uint32_t i = 0; i < max_sub_layers_minus1 && i < 8; i++) {
        profile_present[i] = get_bits(br, 1);
        level_present[i] = get_bits(br, 1);
    }
    for (uint32_t i = max_sub_layers_minus1; i < 8; i++)
        get_bits(br, 2); // reserved_zero_2bits
    for (uint32_t i = 0; i < max_sub_layers_minus1 && i < 8; i++) {
        if (profile_present[i]) skip_bits(br, 88);
        if (level_present[i]) get_bits(br, 8);
    }
}

static void skip_scaling_list_data(hevc_bit_reader *br)
{
    // Skips 6 matrices for each of the first three sizes and 2 for the largest. An explicit matrix
    // has a DC value for the two larger sizes and min(64, 16 << 2*sizeId) coefficients: 16 for
    // sizeId 0 and 64 for the others.
    for (int sizeId = 0; sizeId < 4; sizeId++) {
        for (int matrixId = 0; matrixId < (sizeId == 3 ? 2 : 6); matrixId++) {
            if (!get_bits(br, 1)) { // scaling_list_pred_mode_flag
                hevc_read_ue(br);   // scaling_list_pred_matrix_id_delta
                continue;
            }
            int coefs = 1 << (4 + (sizeId << 1));
            if (coefs > 64) coefs = 64;
            if (sizeId > 1) hevc_read_ue(br); // scaling_list_dc_coef_minus8, se(v)
            for (int i = 0; i < coefs && !br->overrun; i++)
                hevc_read_ue(br); // scaling_list_delta_coef, se(v)
        }
    }
}

// One st_ref_pic_set of the SPS: 0 or -1.
static int skip_st_ref_pic_set(hevc_bit_reader *br, uint32_t idx, uint32_t num_sets,
                               uint32_t num_delta_pocs[])
{
    // The prediction flag is read only for idx above 0, because the && skips the read for set 0. A
    // predicted set refers to set idx - 1 and has num_delta_pocs[idx - 1] + 1 entries; an entry
    // counts when used_by_curr_pic or use_delta is set. Example: if set 0 has 2 deltas, there are
    // 3 entries, and flags (1), (0,1), (0,0) give the new set 2.
    if (idx && get_bits(br, 1)) { // inter_ref_pic_set_prediction_flag
        if (idx >= num_sets) return -1;
        get_bits(br, 1);  // delta_rps_sign
        hevc_read_ue(br); // abs_delta_rps_minus1
        num_delta_pocs[idx] = 0;
        for (uint32_t i = 0; i <= num_delta_pocs[idx - 1] && !br->overrun; i++) {
            bool used_by_curr_pic = get_bits(br, 1);
            bool use_delta = used_by_curr_pic ? false : get_bits(br, 1);
            if (used_by_curr_pic || use_delta) num_delta_pocs[idx]++;
        }
        return 0;
    }
    // The counts are summed in 64 bits, so two huge values cannot wrap. Each entry takes at least
    // 2 bits (a 1-bit ue(v) and a flag), so 10 entries with fewer than 20 bits left fail at once
    // instead of looping.
    uint64_t negative = hevc_read_ue(br);
    uint64_t positive = hevc_read_ue(br);
    uint64_t bits_left = br->size_bits > br->pos ? br->size_bits - br->pos : 0;
    if (br->overrun || 2 * (negative + positive) > bits_left) return -1;
    num_delta_pocs[idx] = uint32_t(negative + positive);
    for (uint64_t i = 0; i < negative + positive; i++) {
        hevc_read_ue(br); // delta_poc_s0_minus1 / delta_poc_s1_minus1
        get_bits(br, 1);  // used_by_curr_pic_s0_flag / used_by_curr_pic_s1_flag
    }
    return 0;
}

static void skip_hrd_parameters(hevc_bit_reader *br, uint32_t max_sub_layers_minus1)
{
    // sub_pic stays false when neither NAL nor VCL parameters are present. The fixed widths
    // skipped are 19 = 8+5+1+5, 8 = 4+4 and 15 = 5+5+5 bits.
    bool sub_pic = false;
    bool nal = get_bits(br, 1);
    bool vcl = get_bits(br, 1);
    if (nal || vcl) {
        sub_pic = get_bits(br, 1);
        if (sub_pic)
            skip_bits(br, 19);        // tick divisor, du removal delay length, in-SEI flag, du output length
        get_bits(br, 8);              // bit_rate_scale, cpb_size_scale
        if (sub_pic) get_bits(br, 4); // cpb_size_du_scale
        get_bits(br, 15);             // the three delay lengths
    }
    // One pass per sub-layer. A fixed rate within the CVS is implied when the general flag is set,
    // and low_delay is read only when the rate is not fixed.
    for (uint32_t i = 0; i <= max_sub_layers_minus1 && !br->overrun; i++) {
        bool fixed_general = get_bits(br, 1);
        bool fixed_within_cvs = fixed_general ? true : get_bits(br, 1);
        bool low_delay = false;
        if (fixed_within_cvs)
            hevc_read_ue(br); // elemental_duration_in_tc_minus1
        else
            low_delay = get_bits(br, 1);
        uint32_t cpb_cnt_minus1 = 0;
        if (!low_delay) {
            cpb_cnt_minus1 = hevc_read_ue(br);
            // A count above 31 ends the whole skip at this point.
            if (cpb_cnt_minus1 > HEVC_MAX_CPB_CNT_MINUS1) return;
        }
        if (nal) hevc_skip_sub_layer_hrd(br, cpb_cnt_minus1, sub_pic);
        if (vcl) hevc_skip_sub_layer_hrd(br, cpb_cnt_minus1, sub_pic);
    }
}

static void skip_vui(hevc_bit_reader *br, hevc_config_record *rec, uint32_t max_sub_layers_minus1)
{
    // The only value kept from the VUI is min_spatial_segmentation_idc, as the smallest seen over
    // all SPS units.
    if (get_bits(br, 1) && get_bits(br, 8) == 255) // aspect_ratio_info_present_flag, aspect_ratio_idc
        skip_bits(br, 32);                         // sar_width, sar_height
    if (get_bits(br, 1)) get_bits(br, 1);          // overscan_info_present_flag, overscan_appropriate_flag
    if (get_bits(br, 1)) {                         // video_signal_type_present_flag
        get_bits(br, 4);                           // video_format, video_full_range_flag
        if (get_bits(br, 1)) get_bits(br, 24);     // colour description
    }
    if (get_bits(br, 1)) { // chroma_loc_info_present_flag
        hevc_read_ue(br);
        hevc_read_ue(br);
    }
    get_bits(br, 3);       // neutral_chroma_indication_flag, field_seq_flag, frame_field_info_present_flag
    if (get_bits(br, 1)) { // default_display_window_flag
        for (int i = 0; i < 4; i++)
            hevc_read_ue(br);
    }
    if (get_bits(br, 1)) {                     // vui_timing_info_present_flag
        skip_bits(br, 64);                     // num_units_in_tick, time_scale
        if (get_bits(br, 1)) hevc_read_ue(br); // poc proportional: num_ticks_poc_diff_one_minus1
        if (get_bits(br, 1)) skip_hrd_parameters(br, max_sub_layers_minus1);
    }
    if (get_bits(br, 1)) { // bitstream_restriction_flag
        get_bits(br,
                 3); // tiles_fixed_structure, motion_vectors_over_pic_boundaries, restricted_ref_pic_lists
        uint32_t min_spatial_segmentation_idc = hevc_read_ue(br);
        // Only a value read without overrun can lower the stored one.
        if (!br->overrun && min_spatial_segmentation_idc < rec->min_spatial_segmentation_idc)
            rec->min_spatial_segmentation_idc = uint16_t(min_spatial_segmentation_idc);
        for (int i = 0; i < 4; i++)
            hevc_read_ue(br); // max bytes/bits denominators, log2 max mv lengths
    }
}

static void update_temporal_layers(hevc_config_record *rec, uint32_t max_sub_layers_minus1)
{
    // Keeps the largest sub-layer count seen: max_sub_layers_minus1 = 2 raises numTemporalLayers
    // to 3 unless it is already higher.
    if (max_sub_layers_minus1 + 1 > rec->numTemporalLayers)
        rec->numTemporalLayers = uint8_t(max_sub_layers_minus1 + 1);
}

int hevc_parse_sps(hevc_bit_reader *br, hevc_config_record *rec)
{
    // Walks the SPS syntax strictly in order, since each skipped field moves every later one.
    // Returns -1 on overrun, out-of-range values or a failing reference picture set, by which
    // point the record may already be partly updated. temporalIdNested takes the latest SPS value.
    get_bits(br, 4); // sps_video_parameter_set_id
    uint32_t max_sub_layers_minus1 = get_bits(br, 3);
    update_temporal_layers(rec, max_sub_layers_minus1);
    rec->temporalIdNested = uint8_t(get_bits(br, 1));
    hevc_config_update_ptl(br, rec, max_sub_layers_minus1);
    hevc_read_ue(br); // sps_seq_parameter_set_id
    uint32_t chroma_format_idc = hevc_read_ue(br);
    if (chroma_format_idc == 3) get_bits(br, 1); // separate_colour_plane_flag
    hevc_read_ue(br);                            // pic_width_in_luma_samples
    hevc_read_ue(br);                            // pic_height_in_luma_samples
    if (get_bits(br, 1)) {                       // conformance_window_flag
        for (int i = 0; i < 4; i++)
            hevc_read_ue(br);
    }
    uint32_t luma_minus8 = hevc_read_ue(br);
    uint32_t chroma_minus8 = hevc_read_ue(br);
    // Larger values would run into the reserved bits of the header bytes.
    if (br->overrun || chroma_format_idc > 3 || luma_minus8 > 7 || chroma_minus8 > 7) return -1;
    rec->chromaFormat = uint8_t(chroma_format_idc);
    rec->bitDepthLumaMinus8 = uint8_t(luma_minus8);
    rec->bitDepthChromaMinus8 = uint8_t(chroma_minus8);

    // Gives the bit width of lt_ref_pic_poc_lsb_sps further down.
    uint32_t log2_max_poc_lsb = hevc_read_ue(br) + 4;
    bool ordering_all = get_bits(br, 1); // sps_sub_layer_ordering_info_present_flag
    // Without the flag, only the highest sub-layer carries its three values.
    for (uint32_t i = ordering_all ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; i++) {
        hevc_read_ue(br); // sps_max_dec_pic_buffering_minus1
        hevc_read_ue(br); // sps_max_num_reorder_pics
        hevc_read_ue(br); // sps_max_latency_increase_plus1
    }
    // The six values are the minimum coding block size and its range, the minimum transform size
    // and its range, and the inter and intra transform hierarchy depths.
    for (int i = 0; i < 6; i++)
        hevc_read_ue(br);                   // coding and transform block sizes, transform hierarchy depths
    if (get_bits(br, 1) && get_bits(br, 1)) // scaling_list_enabled_flag, sps_scaling_list_data_present_flag
        skip_scaling_list_data(br);
    get_bits(br, 2);       // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    if (get_bits(br, 1)) { // pcm_enabled_flag
        get_bits(br, 8);   // pcm sample bit depths
        hevc_read_ue(br);  // log2_min_pcm_luma_coding_block_size_minus3
        hevc_read_ue(br);  // log2_diff_max_min_pcm_luma_coding_block_size
        get_bits(br, 1);   // pcm_loop_filter_disabled_flag
    }
    uint32_t num_sets = hevc_read_ue(br);
    // num_sets indexes num_delta_pocs, so it is bounded before the loop.
    if (br->overrun || num_sets > HEVC_MAX_SHORT_TERM_RPS) return -1;
    uint32_t num_delta_pocs[HEVC_MAX_SHORT_TERM_RPS] = {};
    for (uint32_t i = 0; i < num_sets; i++)
        if (skip_st_ref_pic_set(br, i, num_sets, num_delta_pocs) < 0) return -1;
    if (get_bits(br, 1)) { // long_term_ref_pics_present_flag
        uint32_t num_long_term = hevc_read_ue(br);
        if (br->overrun || num_long_term > HEVC_MAX_LONG_TERM_PICS) return -1;
        // The width is capped at 16: a coded value of 12 gives 16 and so 17 bits per long-term
        // picture, counting its flag.
        uint32_t lsb_bits = log2_max_poc_lsb < 16 ? log2_max_poc_lsb : 16;
        for (uint32_t i = 0; i < num_long_term; i++)
            skip_bits(br, lsb_bits + 1); // lt_ref_pic_poc_lsb_sps, used_by_curr_pic_lt_sps_flag
    }
    get_bits(br, 2);                                               // temporal mvp, strong intra smoothing
    if (get_bits(br, 1)) skip_vui(br, rec, max_sub_layers_minus1); // vui_parameters_present_flag
    // The outcome depends only on whether any read so far ran past the end.
    return br->overrun ? -1 : 0;
}

static int parse_vps(hevc_bit_reader *br, hevc_config_record *rec)
{
    // The 12 bits are a 4-bit id, two 1-bit flags and a 6-bit max layer count. The 17 bits are the
    // nesting flag and 16 reserved bits. From a VPS only temporal layers and profile, tier and
    // level are kept.
    get_bits(br, 12); // vps id, base layer flags, vps_max_layers_minus1
    uint32_t max_sub_layers_minus1 = get_bits(br, 3);
    update_temporal_layers(rec, max_sub_layers_minus1);
    get_bits(br, 17); // vps_temporal_id_nesting_flag, vps_reserved_0xffff_16bits
    hevc_config_update_ptl(br, rec, max_sub_layers_minus1);
    return br->overrun ? -1 : 0;
}

static int parse_pps(hevc_bit_reader *br, hevc_config_record *rec)
{
    // Reads the PPS only as far as the tiles and entropy coding sync flags that decide the
    // parallelism type. The latest PPS overwrites the value set by earlier ones.
    hevc_read_ue(br); // pps_pic_parameter_set_id
    hevc_read_ue(br); // pps_seq_parameter_set_id
    get_bits(br, 7);  // dependent slices, output flag, extra slice header bits, sign hiding, cabac init
    hevc_read_ue(br); // num_ref_idx_l0_default_active_minus1
    hevc_read_ue(br); // num_ref_idx_l1_default_active_minus1
    hevc_read_ue(br); // init_qp_minus26, se(v)
    get_bits(br, 2);  // constrained_intra_pred_flag, transform_skip_enabled_flag
    if (get_bits(br, 1)) hevc_read_ue(br); // cu_qp_delta_enabled_flag, diff_cu_qp_delta_depth
    hevc_read_ue(br);                      // pps_cb_qp_offset, se(v)
    hevc_read_ue(br);                      // pps_cr_qp_offset, se(v)
    get_bits(br, 4); // slice chroma qp offsets, weighted pred, weighted bipred, transquant bypass
    bool tiles = get_bits(br, 1);
    bool entropy_sync = get_bits(br, 1);
    if (br->overrun) return -1;
    if (tiles && entropy_sync)
        rec->parallelismType = 0; // mixed
    else if (entropy_sync)
        rec->parallelismType = 3; // wavefront
    else if (tiles)
        rec->parallelismType = 2; // tile
    else
        rec->parallelismType = 1; // slice
    return 0;
}

// The unit without emulation prevention bytes, with spare room behind it; false when too long.
static bool unescape(const uint8_t *nal, uint32_t length, std::vector<uint8_t> &rbsp)
{
    // Copies the 2-byte header as it is, then turns each 00 00 03 into 00 00 by dropping the 03:
    // 40 01 00 00 03 01 becomes 40 01 00 00 01. The scan resumes after the dropped byte, so in 00
    // 00 03 00 00 03 both 03 bytes go.
    rbsp.clear();
    rbsp.reserve(size_t(length) + HEVC_SPARE_BYTES);
    uint32_t i = 0;
    for (; i < 2 && i < length; i++)
        rbsp.push_back(nal[i]);
    // A match needs three bytes; the loop below copies the last two bytes.
    while (i + 2 < length) {
        if (nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 3) {
            rbsp.push_back(0);
            rbsp.push_back(0);
            i += 3;
        } else {
            rbsp.push_back(nal[i++]);
        }
    }
    for (; i < length; i++)
        rbsp.push_back(nal[i]);
    // The limit is checked against the unescaped size.
    return rbsp.size() < HEVC_UNESCAPED_LIMIT;
}

static hevc_nal_array &array_of_type(hevc_config_record *rec, uint8_t type)
{
    // Returns the array of this type, appending a new one the first time a type appears.
    // numOfArrays follows the array count, and arrays stay in first-seen order.
    for (hevc_nal_array &a : rec->arrays)
        if (a.NAL_unit_type == type) return a;
    rec->arrays.emplace_back();
    rec->arrays.back().NAL_unit_type = type;
    rec->numOfArrays = uint8_t(rec->arrays.size());
    return rec->arrays.back();
}

int hevc_config_add_nal_unit(const uint8_t *nal, uint32_t length, uint8_t completeness,
                             hevc_config_record *rec)
{
    // Fails with -1 for null input, fewer than 2 bytes, an oversized unit or a type other than
    // VPS, SPS, PPS or SEI, and with -12 when memory runs out. The unit is stored before it is
    // parsed, so a unit that then fails to parse stays in the record.
    if (!rec || !nal || length < 2) return -1;
    try {
        std::vector<uint8_t> rbsp;
        if (!unescape(nal, length, rbsp)) return -1;
        // The header bytes are copied unchanged by unescape, so the type equals the one in the
        // original unit.
        uint8_t type = (rbsp[0] >> 1) & 0x3F;
        if (type != HEVC_NAL_VPS && type != HEVC_NAL_SPS && type != HEVC_NAL_PPS &&
            type != HEVC_NAL_SEI_PREFIX && type != HEVC_NAL_SEI_SUFFIX)
            return -1;

        hevc_nal_array &array = array_of_type(rec, type);
        array.nalUnit.emplace_back(nal, nal + length);
        // The stored length is cut to 16 bits; hevc_config_write_annexb passes only units of up to
        // 0xFFFF bytes.
        array.nalUnitLength.push_back(uint16_t(length));
        array.numNalus++;
        // The completeness bit is set only on VPS, SPS and PPS arrays, and the latest call wins.
        if (type <= HEVC_NAL_PPS) array.array_completeness = completeness;

        hevc_bit_reader br;
        // The reader starts behind the 2-byte NAL header, which length >= 2 guarantees is present.
        br.data = rbsp.data() + 2;
        br.size_bits = uint64_t(rbsp.size() - 2) * 8;
        switch (type) {
        case HEVC_NAL_VPS:
            return parse_vps(&br, rec);
        case HEVC_NAL_SPS:
            return hevc_parse_sps(&br, rec);
        case HEVC_NAL_PPS:
            return parse_pps(&br, rec);
        default:
            return 0;
        }
    } catch (const std::bad_alloc &) {
        return -12;
    }
}

int hevc_config_add_nal(const uint8_t *nal, uint32_t length, hevc_config_record *rec)
{
    // Starts a fresh record on the first call, or after hevc_config_clear, and folds every
    // failure, -12 included, into -1.
    if (!rec) return -1;
    if (!rec->initialised) {
        *rec = hevc_config_record();
        rec->initialised = 1;
    }
    return hevc_config_add_nal_unit(nal, length, 0, rec) < 0 ? -1 : 0;
}

void hevc_config_clear(hevc_config_record *rec)
{
    // Frees the arrays and clears initialised, so the next hevc_config_add_nal resets all other
    // fields as well.
    rec->arrays.clear();
    rec->arrays.shrink_to_fit();
    rec->numOfArrays = 0;
    rec->initialised = 0;
}

int hevc_config_check(hevc_config_record *rec)
{
    // Normalises before validating: the version becomes 1, the frame-rate fields 0, and
    // parallelism 0 when min_spatial_segmentation_idc is 0 or above 4096. It then requires 1-16
    // VPS, 1-32 SPS and 1-256 PPS units counted over all arrays, and returns -1 otherwise,
    // including when there are no arrays at all.
    rec->configurationVersion = 1;
    if (rec->min_spatial_segmentation_idc > 4096) { // no VUI was seen
        rec->min_spatial_segmentation_idc = 0;
        rec->parallelismType = 0;
    } else if (rec->min_spatial_segmentation_idc == 0) {
        rec->parallelismType = 0;
    }
    rec->avgFrameRate = 0;
    rec->constantFrameRate = 0;
    if (rec->arrays.empty()) return -1;
    uint32_t vps = 0, sps = 0, pps = 0;
    for (const hevc_nal_array &a : rec->arrays) {
        if (a.NAL_unit_type == HEVC_NAL_VPS) vps += a.numNalus;
        if (a.NAL_unit_type == HEVC_NAL_SPS) sps += a.numNalus;
        if (a.NAL_unit_type == HEVC_NAL_PPS) pps += a.numNalus;
    }
    if (vps < 1 || vps > 16 || sps < 1 || sps > 32 || pps < 1 || pps > 256) return -1;
    return 0;
}

int hevc_config_finish(hevc_config_record *rec, hevc_config_header *header)
{
    // On success, packs the record into header fields in the same layout write_record uses and
    // then clears the record; on failure the record is left as it is. AVCLevelIndication receives
    // the top 32 of the 48 constraint bits, and m_constraint_indicator_flags_2B receives the low
    // 16.
    if (!rec || !header || hevc_config_check(rec) < 0) return -1;
    header->configurationVersion = rec->configurationVersion;
    header->AVCProfileIndication =
        uint8_t(rec->general_profile_space << 6 | rec->general_tier_flag << 5 | rec->general_profile_idc);
    header->profile_compatibility = rec->general_profile_compatibility_flags;
    header->AVCLevelIndication = uint32_t(rec->general_constraint_indicator_flags >> 16);
    header->m_constraint_indicator_flags_2B = uint16_t(rec->general_constraint_indicator_flags);
    header->m_hvcC_level_idc_1B = rec->general_level_idc;
    header->m_hvcC_min_spatial_segmentation_idc_2B = uint16_t(0xF000 | rec->min_spatial_segmentation_idc);
    // The OR masks set the reserved high bits to ones: chromaFormat 1 becomes 0xFD.
    header->m_hvcC_parallelismType_1B = uint8_t(0xFC | rec->parallelismType);
    header->m_hvcC_chromaFormat_1B = uint8_t(0xFC | rec->chromaFormat);
    header->m_hvcC_bitDepthLumaMinus8_1B = uint8_t(0xF8 | rec->bitDepthLumaMinus8);
    header->m_hvcC_bitDepthChromaMinus8_1B = uint8_t(0xF8 | rec->bitDepthChromaMinus8);
    header->m_hvcC_avgFrameRate_2B = rec->avgFrameRate;
    // Example: three temporal layers, nesting set and lengthSizeMinusOne 3 give 3<<3 | 1<<2 | 3 =
    // 0x1F.
    header->lengthSizeMinusOne = uint8_t(rec->constantFrameRate << 6 | (rec->numTemporalLayers & 7) << 3 |
                                         rec->temporalIdNested << 2 | rec->lengthSizeMinusOne);
    header->m_hvcC_numOfArrays_1B = rec->numOfArrays;
    hevc_config_clear(rec);
    return 0;
}
