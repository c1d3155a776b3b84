// A whole HEVCDecoderConfigurationRecord (header and arrays) from an Annex-B stream, and the body of a
// visual sample entry, both written into fixed 1024-byte writers.
#pragma once

#include "mp4_hevc_config.h"

#include <cstddef>
#include <cstdint>

struct hevc_writer {
    static const size_t CAPACITY = 1024;
    uint8_t buf[CAPACITY];
    size_t pos;
    bool overflow; // a write did not fit: nothing of it was written
};

void hevc_writer_reset(hevc_writer *w);
void hevc_put_u8(hevc_writer *w, uint8_t v);
void hevc_put_be16(hevc_writer *w, uint16_t v);
void hevc_put_be32(hevc_writer *w, uint32_t v);
void hevc_put_bytes(hevc_writer *w, const uint8_t *data, size_t size);

// The next 00 00 01 at or after p, stepped back over a zero byte before it; end when there is none.
const uint8_t *hevc_find_start_code(const uint8_t *p, const uint8_t *end);
// Each unit between start codes becomes a 4-byte big-endian length and the unit. -1 when the result
// does not fit out_capacity (3-byte start codes make it longer than the input).
int hevc_annexb_to_length_prefixed(const uint8_t *in, size_t size, uint8_t *out, size_t out_capacity,
                                   size_t *out_size);
// The record of the stream's VPS, SPS, PPS and SEI units: 0, -1 when the record is incomplete or does
// not fit the writer, or the failure of an add.
int hevc_config_write_annexb(hevc_writer *w, const uint8_t *data, size_t size, uint8_t completeness);
// The record in a process-wide writer: 0 with the buffer and its length, or the failure.
int hevc_config_build_from_annexb(const uint8_t *data, size_t size, uint8_t **out, size_t *out_size);
// The 78-byte body of a visual sample entry (ISO/IEC 14496-12) in a second process-wide writer.
void hevc_sample_entry_build(uint16_t width, uint16_t height, uint8_t **out, size_t *out_size);
