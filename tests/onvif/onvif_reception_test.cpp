// Where the service port's reception takes an HTTP request to end, for the spellings that a client may use.
#include "onvif/onvif_reception.h"

#include <gtest/gtest.h>

#include <cstdio>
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
        {"a chunk beyond the room", start + "Transfer-Encoding: chunked\r\n\r\n1000\r\nab",
         ONVIF_HTTP_TOO_LONG, false},
        {"a length whose digits are on the next line: none", start + "Content-Length:\r\n5\r\n\r\nabcde",
         long(start.size()) + 22, false},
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

// The reception reads a request in whatever pieces the network delivers, and scans what it holds after each:
// every cut of a whole request leaves a part that is not whole yet (never one taken as broken, too long or
// whole at another end), so the request is answered the same however its bytes were cut.
TEST(OnvifHttpScan, EveryCutOfAWholeRequestIsPartialUntilItsEnd)
{
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
        "<s:Body><GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"
        "</s:Body></s:Envelope>";
    const auto hex = [](size_t n) {
        char text[16];
        snprintf(text, sizeof(text), "%zx", n);
        return std::string(text);
    };
    const std::string start = "POST /onvif/device_service HTTP/1.1\r\nHost: 10.20.0.2:8089\r\n";
    const struct {
        const char *name;
        std::string bytes;
    } rows[] = {
        {"one chunk",
         start + "Transfer-Encoding: chunked\r\n\r\n" + hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n"},
        {"two chunks, an extension and a trailer",
         start + "Transfer-Encoding: chunked\r\n\r\n10;x=y\r\n" + body.substr(0, 16) + "\r\n" +
             hex(body.size() - 16) + "\r\n" + body.substr(16) + "\r\n0\r\nX-Trailer: 1\r\n\r\n"},
        {"a length", start + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
        {"a length with bare newlines",
         "POST / HTTP/1.1\nContent-Length: " + std::to_string(body.size()) + "\n\n" + body},
        {"a length after 100 Continue", start + "Expect: 100-continue\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body},
    };
    for (const auto &r : rows) {
        size_t continue_at = 0;
        ASSERT_EQ(onvif_http_scan(r.bytes.data(), r.bytes.size(), 70000, &continue_at), long(r.bytes.size()))
            << r.name << " whole";
        for (size_t cut = 0; cut < r.bytes.size(); cut++) {
            const std::string part = r.bytes.substr(0, cut); // its own buffer: no byte beyond the cut to read
            ASSERT_EQ(onvif_http_scan(part.data(), part.size(), 70000, &continue_at), ONVIF_HTTP_PARTIAL)
                << r.name << " cut after " << cut << " bytes";
        }
    }
}

} // namespace
