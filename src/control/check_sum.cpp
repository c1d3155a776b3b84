#include "control/check_sum.h"

#include <array>

// The tables are built by the compiler from the polynomials, so they sit in read-only data.
static constexpr std::array<uint8_t, 256> make_crc8_table()
{
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint8_t c = uint8_t(i);
        for (int b = 0; b < 8; b++)
            c = (c & 1) ? uint8_t((c >> 1) ^ 0x8C) : uint8_t(c >> 1);
        t[i] = c;
    }
    return t;
}

static constexpr std::array<uint16_t, 256> make_crc16_table()
{
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t c = uint16_t(i << 8);
        for (int b = 0; b < 8; b++)
            c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x1021) : uint16_t(c << 1);
        t[i] = c;
    }
    return t;
}

static constexpr std::array<uint32_t, 256> make_crc32_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int b = 0; b < 8; b++)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}

static constexpr std::array<uint8_t, 256> crc8_table = make_crc8_table();
static constexpr std::array<uint16_t, 256> crc16_table = make_crc16_table();
static constexpr std::array<uint32_t, 256> crc32_table = make_crc32_table();

uint8_t crc8_table_calc(const uint8_t *data, uint32_t length, uint8_t start)
{
    uint8_t crc = start;
    for (uint32_t i = 0; i < length; i++)
        crc = crc8_table[crc ^ data[i]];
    return crc;
}

uint16_t crc16_table_calc(const uint8_t *data, uint32_t length, uint16_t start)
{
    uint16_t crc = start;
    for (uint32_t i = 0; i < length; i++)
        crc = uint16_t(crc16_table[(crc >> 8) ^ data[i]] ^ (crc << 8));
    return crc;
}

uint16_t crc16_bit_calc(const uint8_t *data, uint32_t length, uint16_t start)
{
    uint32_t crc = start;
    for (uint32_t i = 0; i < length; i++) {
        crc ^= uint32_t(data[i]) << 8;
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    }
    return uint16_t(crc);
}

uint32_t crc32_table_calc(const uint8_t *data, uint32_t length, uint32_t start)
{
    uint32_t crc = start;
    for (uint32_t i = 0; i < length; i++)
        crc = crc32_table[(crc >> 24) ^ data[i]] ^ (crc << 8);
    return crc;
}

int head_check_const(const uint8_t *, uint32_t, uint32_t *out)
{
    *out = 0x55;
    return 1;
}

int data_check_const(const uint8_t *, uint32_t, uint32_t *out)
{
    *out = 0x66;
    return 1;
}

int check_sum8(const uint8_t *data, uint32_t length, uint32_t *out)
{
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; i++)
        sum = uint8_t(sum + data[i]);
    *out = sum;
    return 1;
}

int check_sum32(const uint8_t *data, uint32_t length, uint32_t *out)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; i++)
        sum += data[i];
    *out = sum;
    return 4;
}

int check_crc8(const uint8_t *data, uint32_t length, uint32_t *out)
{
    *out = crc8_table_calc(data, length, 0);
    return 1;
}

int check_crc16(const uint8_t *data, uint32_t length, uint32_t *out)
{
    *out = crc16_table_calc(data, length, 0);
    return 2;
}

int check_crc32(const uint8_t *data, uint32_t length, uint32_t *out)
{
    *out = crc32_table_calc(data, length, 0);
    return 4;
}
