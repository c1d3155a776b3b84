// Where the service port's reception takes an HTTP request to end, for the spellings that a client may use.
#include "onvif/onvif_reception.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(OnvifHttpScan, EachSpellingOfARequestEndsWhereGsoapReadsIt)
{
    const std::string start = "POST /onvif/device_service HTTP/1.1\r\nHost: x\r\n";
    const struct {
        const char *name;
        std::string bytes;
        long end; // whole length, or an ONVIF_HTTP_* result
        bool expect_continue;
    } rows[] = {
        {"a length", start + "Content-Length: 5\r\n\r\nabcdeXYZ", long(start.size()) + 26, false},
        {"a length in small letters, no blank, a sign", start + "content-length:+5\r\n\r\nabcde",
         long(start.size()) + 26, false},
        {"the last of two lengths counts", start + "Content-Length: 1\r\nContent-Length: 3\r\n\r\nabc",
         long(start.size()) + 43, false},
        {"bare newlines", "POST / HTTP/1.1\nContent-Length: 2\n\nab", 37, false},
        {"a body not whole yet", start + "Content-Length: 6\r\n\r\nabcde", ONVIF_HTTP_PARTIAL, false},
        {"a head not whole yet", start + "Content-Length: 5\r\n", ONVIF_HTTP_PARTIAL, false},
        {"a length beyond the room", start + "Content-Length: 1000\r\n\r\n", ONVIF_HTTP_TOO_LONG, false},
        {"a negative length", start + "Content-Length: -1\r\n\r\n", ONVIF_HTTP_TOO_LONG, false},
        {"no length", start + "\r\n<x/>", ONVIF_HTTP_AT_CLOSE, false},
        {"chunked", start + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nZ",
         long(start.size()) + 43, false},
        {"chunked, the last chunk not yet", start + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
         ONVIF_HTTP_PARTIAL, false},
        {"chunked outweighs a length",
         start + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", long(start.size()) + 54,
         false},
        {"a chunk size that is no number", start + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
         long(start.size()) + 34, false},
        {"waiting for 100 Continue", start + "Content-Length: 5\r\nExpect: 100-Continue\r\n\r\n",
         ONVIF_HTTP_PARTIAL, true},
    };
    for (const auto &r : rows) {
        size_t continue_at = 0;
        EXPECT_EQ(onvif_http_scan(r.bytes.data(), r.bytes.size(), 200, &continue_at), r.end) << r.name;
        EXPECT_EQ(continue_at != 0, r.expect_continue) << r.name;
        if (continue_at) {
            EXPECT_EQ(r.bytes.compare(continue_at, 7, "Expect:"), 0) << r.name;
        }
    }
}

} // namespace
