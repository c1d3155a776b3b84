/*
 * Tests the ONVIF network helpers against their expected outputs. The date/time reader must build
 * the zone text from TZ, and its local and UTC clock times must differ by that zone's offset.
 * Address and file lookups must return error codes on bad names and leave the caller's buffers as
 * they were. The loopback interface must read as 127.0.0.1. The time test changes the process-wide
 * TZ, so it saves it first and restores it afterwards.
 */
#include "../cannot_run.h"
#include "onvif/onvif_net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <ctime>
#include <string>

namespace
{

// The zone text follows the zone's own offset, in POSIX form (offset west of UTC).
TEST(OnvifNetHelpers, TimeZoneTextFollowsTheZone)
{
    const struct {
        const char *tz;
        const char *text;
        int local_minus_utc_minutes;
    } rows[] = {
        {"UTC0", "UTC-0:00:00", 0},
        {"CST-8", "CST-8:00:00", 8 * 60},
        {"EST5", "EST+5:00:00", -5 * 60},
        {"IST-5:30", "IST-5:30:00", 5 * 60 + 30},
        {"NST3:30", "NST+3:30:00", -(3 * 60 + 30)},
        {"LINT-14", "LINT-14:00:00", 14 * 60},
    };
    const char *saved = getenv("TZ");
    // Copied because a later setenv may invalidate the pointer getenv returned.
    const std::string old = saved ? saved : "";
    for (const auto &r : rows) {
        setenv("TZ", r.tz, 1);
        // tzset makes the C library reread TZ, so the row's zone takes effect.
        tzset();
        onvif_date_time t;
        ASSERT_EQ(onvif_get_date_time(&t), 0);
        EXPECT_STREQ(t.time_zone, r.text) << r.tz;
        const int utc = t.utc_hour * 60 + t.utc_minute, local = t.local_hour * 60 + t.local_minute;
        // Compared modulo a day so a date change cannot break it. For example, CST-8 at 20:00 UTC
        // gives local 04:00: 240 - 1200 - 480 = -1440, which is 0 mod 1440.
        EXPECT_EQ(((local - utc - r.local_minus_utc_minutes) % (24 * 60) + 24 * 60) % (24 * 60), 0) << r.tz;
        EXPECT_GE(t.utc_month, 1);
        EXPECT_LE(t.utc_month, 12);
        EXPECT_GT(t.utc_year, 2000);
    }
    // Put TZ back as it was, unset or not, so later tests see the same zone.
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(OnvifNetHelpers, AddressLookupsFailCleanly)
{
    // The odd starting value shows whether a failed call wrote to the word.
    uint32_t address = 0x12345678;
    EXPECT_EQ(netGetIp(nullptr, &address), -1);
    EXPECT_EQ(netGetIp("", &address), -1);
    EXPECT_EQ(netGetIp("no-such-if0", &address), -1);
    EXPECT_EQ(address, 0x12345678u) << "a failed lookup leaves the word as it was";
    // A name longer than an interface name is cut, not written past the request.
    EXPECT_EQ(netGetIp("a-very-long-interface-name-beyond-sixteen", &address), -1);
    EXPECT_EQ(netGetMac("a-very-long-interface-name-beyond-sixteen", nullptr), -2);
    char text[64] = "kept";
    EXPECT_EQ(netGetIpv6LinkLocal(nullptr, text), -1);
    EXPECT_EQ(netGetIpv6LinkLocal("no-such-if0", text), -1);
    EXPECT_STREQ(text, "kept");
    EXPECT_FALSE(onvif_file_exist(nullptr));
    EXPECT_FALSE(onvif_file_exist("/no/such/file"));
    EXPECT_TRUE(onvif_file_exist("/"));
}

TEST(OnvifNetHelpers, LoopbackAddressIsRead)
{
    uint32_t address = 0;
    // Skips instead of failing on hosts whose lo has no address.
    if (netGetIp("lo", &address) != 0) CANNOT_RUN_HERE() << "no loopback address here";
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(netGetIpLog("lo", &address), 0);
}

} // namespace
