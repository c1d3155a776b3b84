// H.265 Annex-B helpers: walking the NAL units of an access unit and reading the picture size from a
// sequence parameter set; the same size reader for H.264; and, for both codecs, whether a stream shows its
// pictures in another order than it decodes them (B-frames that reorder).
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    HEVC_NAL_IRAP_FIRST = 16, // BLA, IDR and CRA slices: a decoder can start here
    HEVC_NAL_IRAP_LAST = 23,
    HEVC_NAL_VPS = 32,
    HEVC_NAL_SPS = 33,
    HEVC_NAL_PPS = 34,
};

struct hevc_nal {
    const uint8_t *start; // the start code
    size_t size;          // start code and unit, up to the next start code
    int type;             // nal_unit_type; -1 for a unit shorter than its 2-byte header
};

// Finds the NAL unit at or after pos in data[0, size) (3- or 4-byte start codes). Returns 1 and fills
// nal, with pos moved past it, or 0 when no further unit starts.
int hevc_next_nal(const uint8_t *data, size_t size, size_t *pos, hevc_nal *nal);

// The displayed picture size (conformance window applied) of an SPS unit given with or without its start
// code. 0, or -1 for a unit that is not a well-formed SPS.
int hevc_sps_size(const uint8_t *nal, size_t size, uint16_t *width, uint16_t *height);

enum { H264_NAL_SPS = 7 };

// As hevc_sps_size for an H.264 SPS.
int h264_sps_size(const uint8_t *nal, size_t size, uint16_t *width, uint16_t *height);

// The picture order of a stream as its units come, in decoding order.
struct picture_order {
    int codec; // 0 H.264, 1 H.265
    struct sps_info {
        bool valid;
        uint8_t log2_max_poc_lsb;
        bool separate_planes;
        uint8_t log2_max_frame_num, poc_type; // H.264
        bool frame_mbs_only;
    } sps[32];
    struct pps_info {
        bool valid;
        uint8_t sps;
        bool output_flag; // H.265: pic_output_flag present; H.264: bottom field order count present
        uint8_t extra_bits;
    } pps[256];
    int64_t prev_msb, prev_lsb; // of the picture the next count is derived from
    int64_t last_poc;
    uint64_t pictures;
};

void picture_order_init(picture_order *o, int codec);
// Takes the next NAL unit (from its header on, no start code). 1 when it begins a picture that is shown
// before the picture decoded before it; 0 for any other unit; -1 for a picture whose order cannot be read
// (its parameter sets are missing or it is cut short).
int picture_order_add(picture_order *o, const uint8_t *unit, size_t len);
