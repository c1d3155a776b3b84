/*
 * Tests the checksum engines and the check wrappers against fixed vectors. Each wrapper writes its
 * value through out and returns how many check bytes it produces. Further tests show that the CRC
 * engines continue a computation over consecutive pieces and that a length of zero returns the
 * start value unchanged. A randomized test compares the sliced table engines with bit-by-bit forms
 * at every length, alignment, start value and split point.
 */
#include "control/check_sum.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{

// Views a string's bytes as uint8_t. The pointer is valid only while the string lives, which holds
// for the temporaries below until the end of each full call.
const uint8_t *u8(const std::string &s)
{
    return reinterpret_cast<const uint8_t *>(s.data());
}

struct engine_case {
    std::string input;
    uint32_t crc8, crc16, crc32, sum8, sum32;
};

TEST(CheckSum, EnginesAndCheckFunctionsMatchTheVectors)
{
    // The sums follow from byte values. "123456789" is 0x31…0x39, which adds to 477 = 0x1DD, and
    // sum8 keeps only the low byte 0xDD. The empty input gives 0 from every engine started at 0.
    const engine_case cases[] = {
        {"123456789", 0xA1, 0x31C3, 0x89A1897F, 0xDD, 0x1DD},
        {"abc", 0x42, 0x9DD6, 0x2C17398C, 0x26, 0x126},
        {"\xFF", 0x35, 0x1EF0, 0xB1F740B4, 0xFF, 0xFF},
        {"", 0, 0, 0, 0, 0},
    };
    for (const engine_case &c : cases) {
        SCOPED_TRACE(c.input);
        // out starts as 0xDEAD, so a wrapper that failed to write would not match the vector.
        uint32_t len = uint32_t(c.input.size()), out = 0xDEAD;
        EXPECT_EQ(crc8_table_calc(u8(c.input), len, 0), c.crc8);
        EXPECT_EQ(crc16_table_calc(u8(c.input), len, 0), c.crc16);
        EXPECT_EQ(crc16_bit_calc(u8(c.input), len, 0), c.crc16);
        EXPECT_EQ(crc32_table_calc(u8(c.input), len, 0), c.crc32);
        EXPECT_EQ(check_crc8(u8(c.input), len, &out), 1);
        EXPECT_EQ(out, c.crc8);
        EXPECT_EQ(check_crc16(u8(c.input), len, &out), 2);
        EXPECT_EQ(out, c.crc16);
        EXPECT_EQ(check_crc32(u8(c.input), len, &out), 4); // four check bytes travel
        EXPECT_EQ(out, c.crc32);
        EXPECT_EQ(check_sum8(u8(c.input), len, &out), 1);
        EXPECT_EQ(out, c.sum8);
        EXPECT_EQ(check_sum32(u8(c.input), len, &out), 4);
        EXPECT_EQ(out, c.sum32);
    }
}

// Both functions accept a null data pointer with any length and always write the same value.
TEST(CheckSum, ConstantChecksIgnoreTheirData)
{
    uint32_t out = 0;
    EXPECT_EQ(head_check_const(nullptr, 1234, &out), 1);
    EXPECT_EQ(out, 0x55u);
    EXPECT_EQ(data_check_const(nullptr, 99, &out), 1);
    EXPECT_EQ(out, 0x66u);
}

TEST(CheckSum, EnginesContinueOverPiecesAndLengthZeroKeepsTheStart)
{
    std::string all = "123456789";
    // The CRC of "1234" passed as the start value for "56789" gives the CRC of the whole
    // "123456789". The same holds at all three widths.
    EXPECT_EQ(crc32_table_calc(u8("56789"), 5, crc32_table_calc(u8("1234"), 4, 0)), 0x89A1897Fu);
    EXPECT_EQ(crc16_table_calc(u8("56789"), 5, crc16_table_calc(u8("1234"), 4, 0)), 0x31C3);
    EXPECT_EQ(crc8_table_calc(u8("56789"), 5, crc8_table_calc(u8("1234"), 4, 0)), 0xA1);
    EXPECT_EQ(crc32_table_calc(u8(all), 0, 0x12345678), 0x12345678u);
    EXPECT_EQ(crc16_table_calc(u8(all), 0, 0xBEEF), 0xBEEF);
    EXPECT_EQ(crc8_table_calc(u8(all), 0, 0x5A), 0x5A);
}

// CRC-32 bit by bit, as the reference for the sliced engine.
uint32_t crc32_bitwise(const uint8_t *data, uint32_t length, uint32_t crc)
{
    // Shifts MSB first with polynomial 0x04C11DB7, with no reflection and no final XOR. The start
    // value enters as given.
    for (uint32_t i = 0; i < length; i++) {
        crc ^= uint32_t(data[i]) << 24;
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// The engines take 16 bytes at a time and the rest byte by byte: lengths around and between the block
// size, at every alignment, with any start value, must give the bit-by-bit results; so must a buffer
// checked in two pieces split anywhere.
TEST(CheckSum, SlicedEnginesAgreeWithTheBitwiseFormForAnyInputStartAndSplit)
{
    // A fixed seed makes every failing round reproducible.
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(5000);
    for (int round = 0; round < 2000; round++) {
        for (uint8_t &b : buf)
            b = uint8_t(rng());
        // offset 0–15 moves the data across every alignment of a 16-byte block.
        uint32_t offset = rng() % 16;
        // Rounds 0–99 use len = round, covering every length below, at and between block
        // multiples. Later rounds pick a length that stays inside the buffer after the offset.
        uint32_t len = round < 100 ? uint32_t(round) : rng() % uint32_t(buf.size() - offset);
        const uint8_t *p = buf.data() + offset;
        uint16_t start16 = uint16_t(rng());
        uint32_t start32 = uint32_t(rng());
        uint16_t want16 = crc16_bit_calc(p, len, start16);
        uint32_t want32 = crc32_bitwise(p, len, start32);
        ASSERT_EQ(crc16_table_calc(p, len, start16), want16) << "len " << len << " offset " << offset;
        ASSERT_EQ(crc32_table_calc(p, len, start32), want32) << "len " << len << " offset " << offset;
        // cut falls anywhere from 0 to len inclusive, so empty first and last pieces are tested
        // too. A zero length forces cut 0.
        uint32_t cut = len ? rng() % (len + 1) : 0;
        ASSERT_EQ(crc16_table_calc(p + cut, len - cut, crc16_table_calc(p, cut, start16)), want16);
        ASSERT_EQ(crc32_table_calc(p + cut, len - cut, crc32_table_calc(p, cut, start32)), want32);
    }
}

} // namespace
