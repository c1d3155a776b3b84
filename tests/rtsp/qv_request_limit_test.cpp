// The request budget's scan of a client's byte stream, as a table of streams: whole, and a byte at a time.
#include "rtsp/qv_request_limit.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// Builds an RTSP request head with CSeq 1, adds a Content-Length line only when the body is
// non-empty, then the blank line and the body; request("OPTIONS") is a head alone ending in
// "\r\n\r\n".
std::string request(const std::string &method, const std::string &headers = "", const std::string &body = "")
{
    return method + " rtsp://10.0.0.1:8554/main.264 RTSP/1.0\r\nCSeq: 1\r\n" + headers +
           (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
}

// An interleaved binary frame of the length given.
std::string frame(size_t length)
{
    // A '$', channel 1 and the length as two big-endian bytes, then the payload: frame(65535) has
    // the length bytes 0xff 0xff and 65535 payload bytes.
    return std::string("$\x01", 2) + char(length >> 8) + char(length & 0xff) + std::string(length, 'r');
}

std::string header_lines(size_t bytes)
{
    std::string lines;
    // Whole 8-byte lines until the size reaches `bytes`, so the result may pass it by up to 7
    // bytes; 15000 is 1875 lines exactly.
    while (lines.size() < bytes)
        lines += "X-A: b\r\n";
    return lines;
}

TEST(RequestLimit, ScanKeepsEachRequestToItsBudget)
{
    // A body that starts like a frame and a request head; only its Content-Length keeps the scan
    // from reading it as one, so the requests after it parse.
    const std::string body_like_a_head = "$\r\n\r\nSET_PARAMETER x\r\n" + std::string(60000, 'b');
    const struct {
        const char *what;
        std::string stream;
        int result;
    } rows[] = {
        {"requests and interleaved frames, many heads' worth in all",
         request("OPTIONS") + frame(65535) + request("SET_PARAMETER", "", body_like_a_head) + frame(0) +
             request("GET_PARAMETER", header_lines(15000)) + request("PLAY", header_lines(15000)),
         QV_REQUEST_OK},
        {"blank lines between requests", "\r\n\r\n" + request("OPTIONS") + "\n" + request("OPTIONS"),
         QV_REQUEST_OK},
        {"a body of the whole budget", request("SET_PARAMETER", "", std::string(QV_REQUEST_BODY_MAX, 'b')),
         QV_REQUEST_OK},
        {"a head of endless header lines",
         request("OPTIONS").substr(0, 40) + header_lines(QV_REQUEST_HEAD_MAX), QV_REQUEST_HEAD_TOO_LONG},
        {"one endless line", std::string(QV_REQUEST_HEAD_MAX + 1, 'O'), QV_REQUEST_HEAD_TOO_LONG},
        {"a head that just fits, then one beyond",
         std::string(QV_REQUEST_HEAD_MAX - 2, 'h') + "\n\n" + std::string(QV_REQUEST_HEAD_MAX + 1, 'h'),
         QV_REQUEST_HEAD_TOO_LONG},
        {"a body announced beyond the budget",
         "SET_PARAMETER rtsp://x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 999999999\r\n\r\n",
         QV_REQUEST_BODY_TOO_LONG},
        {"one byte beyond, in any case of the name",
         "SET_PARAMETER rtsp://x RTSP/1.0\r\ncontent-LENGTH:  " + std::to_string(QV_REQUEST_BODY_MAX + 1) +
             "\r\n\r\n",
         QV_REQUEST_BODY_TOO_LONG},
        {"a length with more digits than the line start keeps",
         "SET_PARAMETER rtsp://x RTSP/1.0\r\nContent-Length: 00000000000000000000000001\r\n\r\nb",
         QV_REQUEST_BODY_TOO_LONG},
        {"a tunnel's POST passes its stream on",
         "POST /x HTTP/1.0\r\nx-sessioncookie: a\r\n\r\n" + std::string(4 * QV_REQUEST_HEAD_MAX, 'A'),
         QV_REQUEST_OK},
    };
    // Each row runs on a fresh zeroed scan, whole and then byte by byte, so a result that depends
    // on where the stream is split fails.
    for (const auto &r : rows) {
        QV_RequestScan whole = {};
        EXPECT_EQ(
            QV_RequestScanFeed(&whole, reinterpret_cast<const uint8_t *>(r.stream.data()), r.stream.size()),
            r.result)
            << r.what;
        QV_RequestScan bytewise = {};
        int result = QV_REQUEST_OK;
        // The byte-by-byte feed stops at the first result that is not OK, and that result is the
        // one compared.
        for (size_t i = 0; i < r.stream.size() && result == QV_REQUEST_OK; i++)
            result = QV_RequestScanFeed(&bytewise, reinterpret_cast<const uint8_t *>(&r.stream[i]), 1);
        EXPECT_EQ(result, r.result) << r.what << ", a byte at a time";
    }
}

} // namespace
