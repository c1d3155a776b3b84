/*
 * Tests the UTC clock setters against a swappable clock back-end. The host back-end must leave the
 * machine clock alone, and a fallback back-end whose direct set fails records each shell command
 * it gets. Each test starts in a fixed central European zone with the host back-end and both flags
 * cleared. It sets the time through the record, 8-byte packet or microsecond entry points, then
 * reads it back in local time through clock_time. The changed and set flags show which entry point
 * took effect.
 */
#include "core/utc_time.h"

#include "clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace
{

// Values are cast to the field widths, so rec(0xFFFF, 0xFF, ...) keeps every field at its maximum
// instead of wrapping into a valid date; the trailing field is always zero.
utc_time_info rec(int y, int mo, int d, int h, int mi, int s)
{
    return {uint16_t(y), uint8_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(s), 0};
}

struct tm clock_local()
{
    time_t now = clock_time();
    struct tm tm = {};
    localtime_r(&now, &tm);
    return tm;
}

// Reads the record as local wall time: tm_isdst -1 lets mktime choose summer time itself, so
// 2024-07-01 12:00 maps to 10:00 UTC while 2024-01-15 12:00 maps to 11:00 UTC.
time_t local_seconds(const utc_time_info &t)
{
    struct tm tm = {};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// The clock shows t, allowing for the seconds the test itself takes.
void expect_clock_shows(const utc_time_info &t)
{
    time_t asked = local_seconds(t);
    time_t now = clock_time();
    EXPECT_GE(now, asked);
    // Two seconds of slack cover the time between the set and this read.
    EXPECT_LE(now, asked + 2);
    struct tm tm = clock_local();
    // Comparing the hour catches a one-hour summer-time slip that the seconds window alone could
    // let through.
    EXPECT_EQ(tm.tm_hour, t.hour) << "local time, daylight saving time included";
}

// Fallback back-end: the direct set fails, the shell command is recorded and does what the test says.
std::vector<std::string> g_commands;
int g_command_result;
bool g_command_sets_clock;
utc_time_info g_command_time;

int host_get(struct timeval *tv)
{
    return clock_host_ops.get_time(tv);
}
int set_fails(const struct timeval *)
{
    errno = EPERM;
    return -1;
}
int record_command(const char *command)
{
    g_commands.push_back(command);
    if (g_command_sets_clock) {
        // Stands for the command taking effect, so a case's outcome depends on where the clock
        // ends up, not only on the returned status.
        struct timeval tv = {local_seconds(g_command_time), 0};
        clock_host_ops.set_time(&tv);
    }
    return g_command_result;
}
const clock_ops fallback_ops = {host_get, set_fails, record_command};

class Clock : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Central European time: daylight saving time from the last Sunday of March to that of October.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        // A null back-end restores the host one, as the first test checks through clock_get_ops.
        clock_set_ops(nullptr);
        *get_utc_time_changed() = 0;
        *get_utc_time_set() = 0;
        g_commands.clear();
    }
    void TearDown() override { clock_set_ops(nullptr); }
};

TEST_F(Clock, HostBackEndNeverMovesTheMachineClock)
{
    EXPECT_EQ(clock_get_ops(), &clock_host_ops);
    struct timeval machine = {};
    gettimeofday(&machine, nullptr);
    // 400 days back, far enough that a moved machine clock could not pass the 2-second check
    // below.
    struct timeval back = {machine.tv_sec - 400 * 86400, 0};
    ASSERT_EQ(clock_host_ops.set_time(&back), 0);
    EXPECT_NEAR(double(clock_time()), double(back.tv_sec), 2);
    struct timeval after = {};
    gettimeofday(&after, nullptr);
    EXPECT_NEAR(double(after.tv_sec), double(machine.tv_sec), 2);
    // A tv_usec of 1000000 is out of range and must be refused.
    struct timeval bad = {machine.tv_sec, 1000000};
    EXPECT_EQ(clock_host_ops.set_time(&bad), -1);
    EXPECT_EQ(clock_host_ops.run_command("date '2024-5-6 7:8:9'"), -1) << "the host runs no clock command";
}

TEST_F(Clock, TimestampCommandsSetLocalTime)
{
    for (const utc_time_info &t :
         {rec(2024, 7, 1, 12, 0, 0), rec(2024, 1, 15, 12, 0, 0), rec(2024, 2, 29, 23, 59, 59)}) {
        *get_utc_time_changed() = 0;
        EXPECT_EQ(ext_utc_time_update(&t), 0);
        expect_clock_shows(t);
        EXPECT_EQ(*get_utc_time_changed(), 1);
        EXPECT_EQ(*get_utc_time_set(), 0) << "only the 0x91 path marks the clock as known";
        EXPECT_EQ(getSystemTime(&t), 0);
    }
}

TEST_F(Clock, Command91SetsTheClockAndStopsTheRequests)
{
    // Year is little-endian: 0xE8 + 0x07 * 256 = 2024.
    const uint8_t data[8] = {0xE8, 0x07, 5, 6, 7, 8, 9, 0}; // 2024-05-06 07:08:09
    EXPECT_EQ(utc_time_update_from_data(data, sizeof(data)), 0);
    expect_clock_shows(rec(2024, 5, 6, 7, 8, 9));
    EXPECT_EQ(*get_utc_time_set(), 1);
    EXPECT_EQ(*get_utc_time_changed(), 0);
}

TEST_F(Clock, BadRecordsAreIgnored)
{
    const utc_time_info known = rec(2024, 3, 1, 10, 0, 0);
    ASSERT_EQ(ext_utc_time_update(&known), 0);
    *get_utc_time_changed() = 0;
    const std::vector<utc_time_info> bad = {
        rec(2024, 0, 1, 0, 0, 0),   rec(2024, 13, 1, 0, 0, 0), rec(2024, 1, 0, 0, 0, 0),
        rec(2024, 1, 32, 0, 0, 0),  rec(2023, 2, 29, 0, 0, 0), rec(2024, 4, 31, 0, 0, 0),
        rec(2024, 1, 1, 24, 0, 0),  rec(2024, 1, 1, 0, 60, 0), rec(2024, 1, 1, 0, 0, 60),
        rec(1999, 12, 31, 0, 0, 0), rec(2100, 1, 1, 0, 0, 0),  rec(0xFFFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF),
    };
    for (const utc_time_info &t : bad) {
        // Packed as in the 0x91 packet so both entry points see the same bad fields.
        uint8_t data[8] = {
            uint8_t(t.year), uint8_t(t.year >> 8), t.month, t.day, t.hour, t.minute, t.second, 0};
        EXPECT_EQ(utc_time_update_from_data(data, 8), -1)
            << t.year << "-" << int(t.month) << "-" << int(t.day);
        EXPECT_EQ(ext_utc_time_update(&t), -1);
    }
    const uint8_t short_data[7] = {0xE8, 0x07, 5, 6, 7, 8, 9};
    EXPECT_EQ(utc_time_update_from_data(short_data, sizeof(short_data)), -1);
    EXPECT_EQ(utc_time_update_from_data(nullptr, 0), -1);
    EXPECT_EQ(*get_utc_time_set(), 0);
    EXPECT_EQ(*get_utc_time_changed(), 0);
    expect_clock_shows(known);
}

TEST_F(Clock, TimestampInMicroseconds)
{
    struct tm utc = {};
    utc.tm_year = 124;
    utc.tm_mon = 4;
    utc.tm_mday = 6;
    utc.tm_hour = 7;
    utc.tm_min = 8;
    utc.tm_sec = 9;
    // timegm reads utc as UTC; the 999999 extra microseconds put the value just short of 07:08:10,
    // so truncation must still give 07:08:09.
    uint64_t us = uint64_t(timegm(&utc)) * 1000000 + 999999;
    uint8_t data[8];
    // Eight bytes, least significant first.
    for (int i = 0; i < 8; i++)
        data[i] = uint8_t(us >> (8 * i));
    EXPECT_EQ(ext_utc_time_update_from_us(data, 8), 0);
    EXPECT_EQ(*get_utc_time_changed(), 1);
    EXPECT_GE(clock_time(), timegm(&utc));
    EXPECT_LE(clock_time(), timegm(&utc) + 2);
    EXPECT_EQ(clock_local().tm_hour, 9) << "07:08:09 UTC is 09:08:09 summer time in CET";

    *get_utc_time_changed() = 0;
    EXPECT_EQ(ext_utc_time_update_from_us(data, 7), -1);
    // All ones is past any date the clock accepts.
    const uint8_t huge[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(ext_utc_time_update_from_us(huge, 8), -1);
    EXPECT_EQ(*get_utc_time_changed(), 0);
}

// The date fallback: ASCII colons, and success only when the clock then shows the time.
TEST_F(Clock, ShellFallback)
{
    clock_set_ops(&fallback_ops);
    const utc_time_info t = rec(2025, 11, 3, 4, 5, 6);
    const struct {
        int result;
        bool sets_clock;
        int expect;
    } cases[] = {{0, true, 0}, {0, false, -1}, {-1, false, -1}};
    for (const auto &c : cases) {
        // Moved away before each case so one case's success cannot satisfy the next.
        struct timeval elsewhere = {1500000000, 0};
        clock_host_ops.set_time(&elsewhere);
        g_commands.clear();
        g_command_result = c.result;
        g_command_sets_clock = c.sets_clock;
        g_command_time = t;
        *get_utc_time_changed() = 0;
        *get_utc_time_set() = 0;
        EXPECT_EQ(ext_utc_time_update(&t), c.expect);
        EXPECT_EQ(*get_utc_time_changed(), c.expect == 0 ? 1 : 0);
        ASSERT_EQ(g_commands.size(), 1u);
        EXPECT_EQ(g_commands[0], "date '2025-11-3 4:5:6'");
        // Succeeds only where the recorded command actually moved the clock to t.
        EXPECT_EQ(utc_time_update(&t) == 0, c.sets_clock);
        EXPECT_EQ(*get_utc_time_set(), c.sets_clock ? 1 : 0);
    }
}

int compare_with(const utc_time_info &t)
{
    return getSystemTime(&t);
}

TEST_F(Clock, ReadBackComparison)
{
    const utc_time_info t = rec(2024, 5, 6, 7, 8, 9);
    ASSERT_EQ(ext_utc_time_update(&t), 0);
    EXPECT_EQ(getSystemTime(&t), 0);
    // The result is a bit mask of differing fields; bit 1 marks the year and bit 8 the hour.
    EXPECT_EQ(compare_with(rec(2023, 5, 6, 7, 8, 9)) & 1, 1) << "year differs";
    EXPECT_EQ(compare_with(rec(2024, 5, 6, 8, 8, 9)) & 8, 8) << "hour differs";
    EXPECT_NE(compare_with(rec(2024, 5, 6, 7, 8, 5)), 0) << "four seconds behind";
    EXPECT_NE(compare_with(rec(2024, 5, 6, 7, 9, 9)), 0) << "a minute ahead";
    int cmp = compare_with(rec(2030, 1, 1, 0, 0, 0));
    EXPECT_GT(cmp, 0);
    // Even with every field differing, the mask fits in one byte.
    EXPECT_LE(cmp, 255);
}

} // namespace
