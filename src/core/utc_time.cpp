/*
 * Sets the process clock from an outside local-time record or a microsecond timestamp, and reports
 * whether the clock took it. Each record is first checked by check_record. It is then applied
 * under g_clock_mutex through the clock back-end's set_time, or through a shell date command when
 * that fails. Finally it is confirmed by getSystemTime reading the clock back. Success raises
 * g_time_changed on the ext_ paths and g_time_set on utc_time_update. The byte and microsecond
 * parsers first write the shared g_utc_time record, then apply it.
 */
#include "core/utc_time.h"

#include "core/byte_order.h"

#include "clock.h"
#include "core/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

// Seconds the clock may have moved on between setting it and reading it back.
enum { READ_BACK_SLACK_S = 2 };

// One clock update at a time, so a read-back never sees another thread's time.
static std::mutex g_clock_mutex;
static std::atomic<uint8_t> g_time_changed{0};
static std::atomic<uint8_t> g_time_set{0};
static utc_time_info g_utc_time;

utc_time_info *get_utc_time_info(void)
{
    return &g_utc_time;
}

std::atomic<uint8_t> *get_utc_time_changed(void)
{
    return &g_time_changed;
}
std::atomic<uint8_t> *get_utc_time_set(void)
{
    return &g_time_set;
}

// Expects month 1..12; for example, 2024 gives February 29 days and 2023 gives 28.
static int days_in_month(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

int utc_time_valid(const utc_time_info *t)
{
    // The month bounds come before days_in_month in the && chain, so it never indexes days outside
    // 0..11.
    return t->year >= UTC_TIME_YEAR_MIN && t->year <= UTC_TIME_YEAR_MAX && t->month >= 1 && t->month <= 12 &&
           t->day >= 1 && t->day <= days_in_month(t->year, t->month) && t->hour <= 23 && t->minute <= 59 &&
           t->second <= 59;
}

// The record as local time; the time zone rules decide about daylight saving time.
static time_t record_seconds(const utc_time_info *t)
{
    struct tm tm = {};
    tm.tm_year = t->year - 1900;
    tm.tm_mon = t->month - 1;
    tm.tm_mday = t->day;
    tm.tm_hour = t->hour;
    tm.tm_min = t->minute;
    tm.tm_sec = t->second;
    // -1 lets mktime pick daylight saving time from the zone rules; mktime answers -1 when the
    // time cannot be represented.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

int getSystemTime(const utc_time_info *t)
{
    struct timeval tv = {};
    // Stays 0x80 when the clock cannot be read.
    int cmp = 0x80;
    time_t asked = record_seconds(t);
    if (clock_gettimeofday(&tv) == 0) {
        struct tm now = {};
        time_t ahead = tv.tv_sec - asked;
        localtime_r(&tv.tv_sec, &now);
        // For example, asking 10:00:00 and reading 10:00:02 gives ahead 2 and a match, while
        // reading 10:00:03 falls through to the field compare.
        if (asked != (time_t)-1 && ahead >= 0 && ahead <= READ_BACK_SLACK_S) {
            cmp = 0;
        } else {
            int fields[6][2] = {{now.tm_year + 1900, t->year}, {now.tm_mon + 1, t->month},
                                {now.tm_mday, t->day},         {now.tm_hour, t->hour},
                                {now.tm_min, t->minute},       {now.tm_sec, t->second}};
            int bits = 0;
            for (int i = 0; i < 6; i++)
                if (fields[i][0] != fields[i][1]) bits |= 1 << i;
            // With 10:00:03 read, only the seconds differ, so bits is 1<<5 = 32; equal fields with
            // a failed mktime or an out-of-slack instant give 0x80.
            cmp = bits ? bits : 0x80;
        }
    }
    LOG_INFO("cmp:%d\n", cmp);
    return cmp;
}

// Sets the clock to a valid record, directly or else through the shell's date command, and answers
// getSystemTime's verdict; a failure is logged with the shell's result (-1 when the shell reported none).
static int clock_apply(const utc_time_info *t)
{
    // When mktime fails, shell stays -1, nothing is set, and only the read-back decides.
    int shell = -1, err = 0;
    time_t secs = record_seconds(t);
    if (secs != (time_t)-1) {
        struct timeval tv = {secs, 0};
        const clock_ops *ops = clock_get_ops();
        if (ops->set_time(&tv) == 0) {
            shell = 0;
        } else {
            err = errno;
            // Integers only: the fields were range-checked.
            char command[64];
            snprintf(command, sizeof(command), "date '%d-%d-%d %d:%d:%d'", t->year, t->month, t->day, t->hour,
                     t->minute, t->second);
            shell = ops->run_command(command);
        }
    }
    int cmp = getSystemTime(t);
    if (cmp != 0)
        LOG_INFO("Set system datatime error! %d , %s\n", shell < 0 ? shell : -1,
                 strerror(err ? err : EINVAL));
    return cmp;
}

static bool check_record(const utc_time_info *t)
{
    if (utc_time_valid(t)) return true;
    LOG_ERR("clock record %u-%u-%u %u:%u:%u is not a valid time, ignored\n", t->year, t->month, t->day,
            t->hour, t->minute, t->second);
    return false;
}

int ext_utc_time_update(const utc_time_info *t)
{
    if (!check_record(t)) return -1;
    // Taken after validation, and held across the set and the read-back, so two updates never
    // interleave.
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    // Any non-zero verdict is folded into -1, whereas utc_time_update hands the verdict through.
    if (clock_apply(t) != 0) return -1;
    g_time_changed.store(1, std::memory_order_relaxed);
    return 0;
}

int utc_time_update(const utc_time_info *t)
{
    if (!check_record(t)) return -1;
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    int cmp = clock_apply(t);
    if (cmp == 0) g_time_set.store(1, std::memory_order_relaxed);
    return cmp;
}

int utc_time_update_from_data(const uint8_t *data, uint32_t len)
{
    if (len < UTC_TIME_INFO_SIZE) {
        LOG_ERR("clock record of %u bytes, need %d: ignored\n", len, UTC_TIME_INFO_SIZE);
        return -1;
    }
    utc_time_info &t = g_utc_time;
    // Year is little-endian in bytes 0..1, so 0xE8 0x07 gives 2024. The shared record is
    // overwritten before validation, so even a refused record stays stored.
    t = {(uint16_t)(data[0] | data[1] << 8), data[2], data[3], data[4], data[5], data[6], data[7]};
    int ret = utc_time_update(&t);
    LOG_INFO("year=%d,month=%d,date=%d\n", t.year, t.month, t.day);
    LOG_INFO("hour=%d,min=%d,sec=%d\n", t.hour, t.minute, t.second);
    return ret;
}

int ext_utc_time_update_from_us(const uint8_t *data, uint32_t len)
{
    // The timestamp is the first 8 bytes, little-endian.
    return len < 8 ? -1 : ext_utc_time_update_us(get_le64(data));
}

int ext_utc_time_update_us(uint64_t us)
{
    // Whole seconds only: 1500000 us becomes 1 s.
    uint64_t secs = us / 1000000;
    struct tm tm = {};
    time_t when = (time_t)secs;
    // The size check comes before the cast to time_t, so a huge count is refused instead of
    // wrapping. Years outside UTC_TIME_YEAR_MIN..UTC_TIME_YEAR_MAX are refused here as well.
    if (secs > (uint64_t)std::numeric_limits<time_t>::max() || !localtime_r(&when, &tm) ||
        tm.tm_year + 1900 < UTC_TIME_YEAR_MIN || tm.tm_year + 1900 > UTC_TIME_YEAR_MAX) {
        LOG_ERR("timestamp %llu us is not a valid time, ignored\n", (unsigned long long)us);
        return -1;
    }
    utc_time_info &t = g_utc_time;
    t = {(uint16_t)(tm.tm_year + 1900),
         (uint8_t)(tm.tm_mon + 1),
         (uint8_t)tm.tm_mday,
         (uint8_t)tm.tm_hour,
         (uint8_t)tm.tm_min,
         (uint8_t)tm.tm_sec,
         0};
    LOG_INFO("year %d,month %d,date %d\n", t.year, t.month, t.day);
    LOG_INFO("hour %d,minutes %d,seconds %d\n", t.hour, t.minute, t.second);
    return ext_utc_time_update(&t);
}
