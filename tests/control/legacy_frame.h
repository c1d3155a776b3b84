// The tests' own legacy long frames: a bit-by-bit CRC-32 written from the algorithm's definition
// (polynomial 0x04C11DB7, most significant bit first, start 0, no final xor) and a frame builder on it,
// so the camera's codec is checked against code it does not share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline uint32_t legacy_crc32(const uint8_t *p, size_t n)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= uint32_t(p[i]) << 24;
        for (int b = 0; b < 8; b++)
            crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

inline void legacy_put32(std::vector<uint8_t> &f, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        f.push_back(uint8_t(v >> (8 * i)));
}

// A frame with data_len = data.size() (or len_field when given) and good CRCs.
inline std::vector<uint8_t> legacy_frame(uint8_t cmdid, const std::vector<uint8_t> &data, uint8_t ctrl = 1,
                                         uint16_t seq = 0, int len_field = -1)
{
    const uint16_t n = len_field < 0 ? uint16_t(data.size()) : uint16_t(len_field);
    std::vector<uint8_t> f = {
        0x55, 0x66, 0xAA, 0xBB, ctrl, uint8_t(n), uint8_t(n >> 8), uint8_t(seq), uint8_t(seq >> 8), cmdid};
    legacy_put32(f, legacy_crc32(f.data(), 10));
    f.insert(f.end(), data.begin(), data.end());
    legacy_put32(f, legacy_crc32(f.data(), f.size()));
    return f;
}

inline uint32_t legacy_get32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// True when f is one whole legacy frame with both CRCs right.
inline bool legacy_frame_ok(const std::vector<uint8_t> &f)
{
    if (f.size() < 18) return false;
    const size_t n = size_t(f[5] | f[6] << 8);
    return f.size() == n + 18 && legacy_get32(&f[10]) == legacy_crc32(f.data(), 10) &&
           legacy_get32(&f[14 + n]) == legacy_crc32(f.data(), 14 + n);
}
