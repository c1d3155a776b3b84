// The camera's clock, set from outside: by the camera-SDK client's answer to the time request (long
// command 0x91) and by the SDK and gimbal timestamp commands. Setting goes through the clock back-end
// (platform/clock.h), falls back to a shell "date" command, and counts as done only when the clock then
// reads back the asked time.
#pragma once

#include <atomic>
#include <cstdint>

// The clock record: local time; 8 bytes on the wire (year little-endian, then one byte per field, spare).
struct utc_time_info {
    uint16_t year;
    uint8_t month;  // 1..12
    uint8_t day;    // 1..31
    uint8_t hour;   // 0..23
    uint8_t minute; // 0..59
    uint8_t second; // 0..59
    uint8_t spare;
};

enum { UTC_TIME_INFO_SIZE = 8, UTC_TIME_YEAR_MIN = 2000, UTC_TIME_YEAR_MAX = 2099 };

// The process-wide clock record: the last time received from outside. Written by the command handlers
// (under the control side's control mutex).
utc_time_info *get_utc_time_info(void);

// Clock-changed flag: 1 after ext_utc_time_update moved the clock; the housekeeping thread clears it.
std::atomic<uint8_t> *get_utc_time_changed(void);
// Clock-set flag: 1 once utc_time_update saw the clock show the asked time; until then the camera asks
// the camera-SDK client for the time once a second.
std::atomic<uint8_t> *get_utc_time_set(void);

// 1 when every field is in range and the date exists (year UTC_TIME_YEAR_MIN..UTC_TIME_YEAR_MAX).
int utc_time_valid(const utc_time_info *t);

// Sets the clock to t (for the timestamp commands). 0 when the clock shows t afterwards (the clock-changed
// flag is raised), else negative with the line "Set system datatime error! %d , %s"; an invalid t is
// refused with an error line (-1).
int ext_utc_time_update(const utc_time_info *t);

// Sets the clock to t (for the 0x91 answer). Returns getSystemTime's result, -1 for an invalid t; 0
// raises the clock-set flag.
int utc_time_update(const utc_time_info *t);

// Compares the clock with t: 0 when it shows t (up to 2 seconds later), else a non-zero byte whose bits
// 0..5 mark the differing year, month, day, hour, minute and second (bit 7 when only the instants differ).
// Logs "cmp:%d".
int getSystemTime(const utc_time_info *t);

// The body of command 0x91: data holds a clock record, copied into the process-wide one. Less than 8 bytes or
// invalid fields are logged and ignored (-1); otherwise utc_time_update, the fields logged, its result
// returned.
int utc_time_update_from_data(const uint8_t *data, uint32_t len);

// The body of the SDK and gimbal timestamp commands: us microseconds since 1970 UTC. An instant outside the
// clock's years is logged and ignored (-1); otherwise the local time, stored in the process-wide record,
// goes through ext_utc_time_update, whose result is returned.
int ext_utc_time_update_us(uint64_t us);
// The same from the command's data, which hold the u64 (little-endian). Less than 8 bytes: -1, nothing
// happens.
int ext_utc_time_update_from_us(const uint8_t *data, uint32_t len);
