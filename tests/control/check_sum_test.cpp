#include "control/check_sum.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{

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
    const engine_case cases[] = {
        {"123456789", 0xA1, 0x31C3, 0x89A1897F, 0xDD, 0x1DD},
        {"abc", 0x42, 0x9DD6, 0x2C17398C, 0x26, 0x126},
        {"\xFF", 0x35, 0x1EF0, 0xB1F740B4, 0xFF, 0xFF},
        {"", 0, 0, 0, 0, 0},
    };
    for (const engine_case &c : cases) {
        SCOPED_TRACE(c.input);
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
    EXPECT_EQ(crc32_table_calc(u8("56789"), 5, crc32_table_calc(u8("1234"), 4, 0)), 0x89A1897Fu);
    EXPECT_EQ(crc16_table_calc(u8("56789"), 5, crc16_table_calc(u8("1234"), 4, 0)), 0x31C3);
    EXPECT_EQ(crc8_table_calc(u8("56789"), 5, crc8_table_calc(u8("1234"), 4, 0)), 0xA1);
    EXPECT_EQ(crc32_table_calc(u8(all), 0, 0x12345678), 0x12345678u);
    EXPECT_EQ(crc16_table_calc(u8(all), 0, 0xBEEF), 0xBEEF);
    EXPECT_EQ(crc8_table_calc(u8(all), 0, 0x5A), 0x5A);
}

TEST(CheckSum, BitwiseAndTableCrc16AgreeForAnyInputAndStart)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(300);
    for (int round = 0; round < 200; round++) {
        for (uint8_t &b : buf)
            b = uint8_t(rng());
        uint32_t len = rng() % buf.size();
        uint16_t start = uint16_t(rng());
        ASSERT_EQ(crc16_bit_calc(buf.data(), len, start), crc16_table_calc(buf.data(), len, start));
    }
}

} // namespace
