// Little-endian loads and stores of 16-, 32- and 64-bit values at any byte address: the order in which the
// link protocols, the gimbal frames, the WAV header and the firmware images carry their numbers.
#pragma once

#include <cstdint>

inline uint16_t get_le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

inline uint32_t get_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t get_le64(const uint8_t *p)
{
    return uint64_t(get_le32(p)) | uint64_t(get_le32(p + 4)) << 32;
}

inline void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void put_le32(uint8_t *p, uint32_t v)
{
    put_le16(p, uint16_t(v));
    put_le16(p + 2, uint16_t(v >> 16));
}
