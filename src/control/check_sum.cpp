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

// Slicing tables: table k holds the register change of one byte followed by k zero bytes, so 16 bytes are
// folded into the register with 16 independent look-ups instead of a chain of 16 dependent ones. Table 0 is
// the classic byte table.
enum { CRC_SLICES = 16 };

template <class T> using crc_slices = std::array<std::array<T, 256>, CRC_SLICES>;

// width: register bits; the polynomial is taken most significant bit first.
template <class T, unsigned width> static constexpr crc_slices<T> make_crc_slices(T poly)
{
    constexpr T top = T(T(1) << (width - 1));
    crc_slices<T> t{};
    for (unsigned i = 0; i < 256; i++) {
        T c = T(T(i) << (width - 8));
        for (int b = 0; b < 8; b++)
            c = (c & top) ? T(T(c << 1) ^ poly) : T(c << 1);
        t[0][i] = c;
    }
    for (unsigned k = 1; k < CRC_SLICES; k++)
        for (unsigned i = 0; i < 256; i++)
            t[k][i] = T(T(t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> (width - 8)]);
    return t;
}

static constexpr std::array<uint8_t, 256> crc8_table = make_crc8_table();
static constexpr crc_slices<uint16_t> crc16_slices = make_crc_slices<uint16_t, 16>(0x1021);
static constexpr crc_slices<uint32_t> crc32_slices = make_crc_slices<uint32_t, 32>(0x04C11DB7u);

uint8_t crc8_table_calc(const uint8_t *data, uint32_t length, uint8_t start)
{
    uint8_t crc = start;
    for (uint32_t i = 0; i < length; i++)
        crc = crc8_table[crc ^ data[i]];
    return crc;
}

// Byte k of a 16-byte block still has 15 - k bytes behind it in the block, hence table 15 - k. The register
// is folded into the first width / 8 bytes of the block.
template <class T, unsigned width>
static T crc_sliced(const crc_slices<T> &t, const uint8_t *data, uint32_t length, T start)
{
    constexpr unsigned reg_bytes = width / 8;
    constexpr uint32_t mask = uint32_t(~0ull >> (64 - width));
    uint32_t crc = start;
    for (; length >= CRC_SLICES; length -= CRC_SLICES, data += CRC_SLICES) {
        uint32_t x = 0;
        // The program is built at -O2, which leaves these loops rolled: unrolled, the look-ups run side by
        // side and the check sum is about three times faster.
#pragma GCC unroll 16
        for (unsigned k = reg_bytes; k < CRC_SLICES; k++)
            x ^= t[CRC_SLICES - 1 - k][data[k]];
#pragma GCC unroll 4
        for (unsigned k = 0; k < reg_bytes; k++)
            x ^= t[CRC_SLICES - 1 - k][uint8_t(crc >> (width - 8 - 8 * k)) ^ data[k]];
        crc = x;
    }
    for (uint32_t i = 0; i < length; i++)
        crc = t[0][(crc >> (width - 8)) ^ data[i]] ^ ((crc << 8) & mask);
    return T(crc);
}

uint16_t crc16_table_calc(const uint8_t *data, uint32_t length, uint16_t start)
{
    return crc_sliced<uint16_t, 16>(crc16_slices, data, length, start);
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
    return crc_sliced<uint32_t, 32>(crc32_slices, data, length, start);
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
