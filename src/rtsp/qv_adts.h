// ADTS helpers: the fixed and variable header of an AAC ADTS frame, and a frame finder over a buffer.
#pragma once

#include <cstdint>

enum { QV_ADTS_HEADER_LEN = 7, QV_ADTS_CRC_LEN = 2 };

// The header fields in the order and widths of the ADTS header (the first 56 bits).
struct qv_adts_header {
    uint16_t syncword;                // 12 bits, 0xFFF
    uint8_t id;                       // 1
    uint8_t layer;                    // 2
    uint8_t protection_absent;        // 1: no CRC behind the header
    uint8_t profile;                  // 2: audio object type - 1
    uint8_t sampling_frequency_index; // 4
    uint8_t private_bit;              // 1
    uint8_t channel_configuration;    // 3
    uint8_t original_copy;            // 1
    uint8_t home;                     // 1
    uint8_t copyright_id_bit;         // 1
    uint8_t copyright_id_start;       // 1
    uint16_t frame_length;            // 13: header, CRC and raw data
    uint16_t buffer_fullness;         // 11
    uint8_t raw_data_blocks;          // 2: number of raw data blocks - 1
};

// Reads the header from the first 7 bytes of buf: 0, or -1 when len is below 7 or the syncword is not
// 0xFFF.
int QV_ADTSReadHeader(const uint8_t *buf, uint32_t len, qv_adts_header *h);
// Bytes of header in front of the raw data: 7, or 9 with a CRC.
uint32_t QV_ADTSHeaderSize(const qv_adts_header *h);
// Finds the first ADTS frame in buf (FF then a byte of F0 or more, more than 6 bytes left): 0 with its
// start and length when the whole frame lies in buf, -1 otherwise. A header whose frame length is below its
// own size is no frame: the scan goes on behind it, so a caller that advances by the length always moves.
int QV_ADTSFindFrame(const uint8_t *buf, uint32_t len, const uint8_t **frame, uint32_t *frame_len);
