/*
 * Finds and parses AAC ADTS frames. The header reader packs the first seven bytes into one 56-bit
 * word and slices fields from it. The frame finder reads only the sync bytes, the CRC flag and the
 * frame length, straight from the bytes.
 */
#include "rtsp/qv_adts.h"

// Reads count bits from the 56-bit big-endian word at bit position pos (0 = most significant).
static uint32_t bits_at(uint64_t word, unsigned pos, unsigned count)
{
    // The shift drops the bits after the field and the mask keeps count bits; frame_length (pos
    // 30, count 13) shifts by 13 and masks with 0x1FFF.
    return uint32_t((word >> (56 - pos - count)) & ((1u << count) - 1));
}

int QV_ADTSReadHeader(const uint8_t *buf, uint32_t len, qv_adts_header *h)
{
    if (!buf || !h || len < QV_ADTS_HEADER_LEN) return -1;
    // Seven bytes fill the low 56 bits of w, so position 0 is the top bit of buf[0], as bits_at
    // counts.
    uint64_t w = 0;
    for (int i = 0; i < QV_ADTS_HEADER_LEN; i++)
        w = w << 8 | buf[i];
    if (bits_at(w, 0, 12) != 0xFFF) return -1;
    h->syncword = uint16_t(bits_at(w, 0, 12));
    h->id = uint8_t(bits_at(w, 12, 1));
    h->layer = uint8_t(bits_at(w, 13, 2));
    h->protection_absent = uint8_t(bits_at(w, 15, 1));
    h->profile = uint8_t(bits_at(w, 16, 2));
    h->sampling_frequency_index = uint8_t(bits_at(w, 18, 4));
    h->private_bit = uint8_t(bits_at(w, 22, 1));
    h->channel_configuration = uint8_t(bits_at(w, 23, 3));
    h->original_copy = uint8_t(bits_at(w, 26, 1));
    h->home = uint8_t(bits_at(w, 27, 1));
    h->copyright_id_bit = uint8_t(bits_at(w, 28, 1));
    h->copyright_id_start = uint8_t(bits_at(w, 29, 1));
    h->frame_length = uint16_t(bits_at(w, 30, 13));
    h->buffer_fullness = uint16_t(bits_at(w, 43, 11));
    h->raw_data_blocks = uint8_t(bits_at(w, 54, 2));
    return 0;
}

uint32_t QV_ADTSHeaderSize(const qv_adts_header *h)
{
    return h->protection_absent ? QV_ADTS_HEADER_LEN : QV_ADTS_HEADER_LEN + QV_ADTS_CRC_LEN;
}

int QV_ADTSFindFrame(const uint8_t *buf, uint32_t len, const uint8_t **frame, uint32_t *frame_len)
{
    if (!buf || !frame || !frame_len) return -1;
    for (uint32_t i = 0; i < len && len - i > 6; i++) {
        if (buf[i] != 0xFF || buf[i + 1] < 0xF0) continue;
        // The 13-bit length spans bytes 3 to 5; for example 0x00, 0x20, 0x1F give 256.
        uint32_t size = uint32_t(buf[i + 3] & 3) << 11 | uint32_t(buf[i + 4]) << 3 | buf[i + 5] >> 5;
        uint32_t header = buf[i + 1] & 1 ? QV_ADTS_HEADER_LEN : QV_ADTS_HEADER_LEN + QV_ADTS_CRC_LEN;
        if (size < header) continue;
        // A frame running past the buffer ends the search with -1 rather than looking further.
        if (size > len - i) return -1;
        *frame = buf + i;
        *frame_len = size;
        return 0;
    }
    return -1;
}
