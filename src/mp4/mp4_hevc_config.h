// The HEVCDecoderConfigurationRecord (ISO/IEC 14496-15) derived from H.265 parameter sets: the sets are
// added one by one, and once a record holds a VPS, an SPS and a PPS its 23 header bytes come out as numbers.
#pragma once

#include <cstdint>
#include <vector>

struct hevc_nal_array {
    uint8_t array_completeness = 0;
    uint8_t NAL_unit_type = 0;
    uint16_t numNalus = 0;
    std::vector<uint16_t> nalUnitLength;
    // The record's own copies: the caller may free what it passed as soon as the add returns.
    std::vector<std::vector<uint8_t>> nalUnit;
};

struct hevc_config_record {
    uint8_t configurationVersion = 1;
    uint8_t general_profile_space = 0;
    uint8_t general_tier_flag = 0;
    uint8_t general_profile_idc = 0;
    uint32_t general_profile_compatibility_flags = 0xFFFFFFFF;
    uint64_t general_constraint_indicator_flags = 0xFFFFFFFFFFFF;
    uint8_t general_level_idc = 0;
    // One above the largest valid value: no VUI was seen.
    uint16_t min_spatial_segmentation_idc = 4097;
    uint8_t parallelismType = 0;
    uint8_t chromaFormat = 0;
    uint8_t bitDepthLumaMinus8 = 0;
    uint8_t bitDepthChromaMinus8 = 0;
    uint16_t avgFrameRate = 0;
    uint8_t constantFrameRate = 0;
    uint8_t numTemporalLayers = 0;
    uint8_t temporalIdNested = 0;
    uint8_t lengthSizeMinusOne = 3;
    uint8_t numOfArrays = 0;
    uint8_t initialised = 0;
    std::vector<hevc_nal_array> arrays;
};

// The record's header with its reserved bits set; each field has the name of the 'hvcC' property that
// stores it.
struct hevc_config_header {
    uint8_t configurationVersion = 0;
    uint8_t AVCProfileIndication = 0; // profile space, tier, profile idc
    uint32_t profile_compatibility = 0;
    uint32_t AVCLevelIndication = 0;              // constraint flags 47..16
    uint16_t m_constraint_indicator_flags_2B = 0; // constraint flags 15..0
    uint8_t m_hvcC_level_idc_1B = 0;
    uint16_t m_hvcC_min_spatial_segmentation_idc_2B = 0;
    uint8_t m_hvcC_parallelismType_1B = 0;
    uint8_t m_hvcC_chromaFormat_1B = 0;
    uint8_t m_hvcC_bitDepthLumaMinus8_1B = 0;
    uint8_t m_hvcC_bitDepthChromaMinus8_1B = 0;
    uint16_t m_hvcC_avgFrameRate_2B = 0;
    uint8_t lengthSizeMinusOne = 0; // constant frame rate, temporal layers, nesting, length size
    uint8_t m_hvcC_numOfArrays_1B = 0;
};

// Reads an RBSP bit by bit. Reads past the end give zero bits and mark the reader, so that a parse of a
// cut unit fails instead of taking invented values.
struct hevc_bit_reader {
    const uint8_t *data = nullptr;
    uint64_t size_bits = 0;
    uint64_t pos = 0;
    bool overrun = false;
};

// 1 to 25 bits; any other width is a programming error that ends the process.
uint32_t get_bits(hevc_bit_reader *br, int n);
// ue(v); UINT32_MAX and the reader marked when the code has 32 or more leading zero bits.
uint32_t hevc_read_ue(hevc_bit_reader *br);
void hevc_skip_sub_layer_hrd(hevc_bit_reader *br, uint32_t cpb_cnt_minus1, bool sub_pic_hrd_params_present);
void hevc_config_update_ptl(hevc_bit_reader *br, hevc_config_record *rec, uint32_t max_sub_layers_minus1);
int hevc_parse_sps(hevc_bit_reader *br, hevc_config_record *rec);

// Files a VPS, SPS, PPS or SEI unit (without start code) and merges what it says into the record: 0, -1
// when it cannot be parsed (it stays filed), -12 when out of memory; other unit types are refused (-1).
int hevc_config_add_nal_unit(const uint8_t *nal, uint32_t length, uint8_t completeness,
                             hevc_config_record *rec);
// Starts a new record when needed and adds the unit with completeness 0: 0 or -1.
int hevc_config_add_nal(const uint8_t *nal, uint32_t length, hevc_config_record *rec);
// The header once the record holds 1-16 VPS, 1-32 SPS and 1-256 PPS: 0, and the record starts over;
// otherwise -1 and the record stays.
int hevc_config_finish(hevc_config_record *rec, hevc_config_header *header);
void hevc_config_clear(hevc_config_record *rec);

// What finishing does before the header is taken: fields fixed up, the counts checked (0 or -1).
int hevc_config_check(hevc_config_record *rec);
