// The request budget's scan of a client's byte stream, as a table of streams: whole, and a byte at a time;
// its tunnels are the process's registry.
#include "rtsp/qv_request_scan.h"
#include "rtsp/qv_tunnel_registry.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <string>

namespace
{

std::string request(const std::string &method, const std::string &headers = "", const std::string &body = "")
{
    return method + " rtsp://10.0.0.1:8554/main.264 RTSP/1.0\r\nCSeq: 1\r\n" + headers +
           (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
}

// An interleaved binary frame of the length given.
std::string frame(size_t length)
{
    return std::string("$\x01", 2) + char(length >> 8) + char(length & 0xff) + std::string(length, 'r');
}

std::string header_lines(size_t bytes)
{
    std::string lines;
    while (lines.size() < bytes)
        lines += "X-A: b\r\n";
    return lines;
}

QV_RequestScan scan_record()
{
    QV_RequestScan scan = {};
    scan.tunnels = QV_TunnelRegistry();
    return scan;
}

// The scan's result on a stream fed whole (piece 0) or in pieces of the size given.
int feed(QV_RequestScan *scan, const std::string &stream, size_t piece)
{
    const size_t step = piece ? piece : stream.size();
    int result = QV_REQUEST_OK;
    for (size_t i = 0; i < stream.size() && result == QV_REQUEST_OK; i += step)
        result = QV_RequestScanFeed(scan, reinterpret_cast<const uint8_t *>(&stream[i]),
                                    std::min(step, stream.size() - i));
    return result;
}

void expect_scan(const std::string &stream, int expected, const std::string &what)
{
    for (size_t piece : {size_t(0), size_t(1)}) {
        QV_RequestScan scan = scan_record();
        EXPECT_EQ(feed(&scan, stream, piece), expected) << what << (piece ? ", a byte at a time" : "");
        QV_TunnelClose(&scan);
    }
}

TEST(RequestLimit, ScanKeepsEachRequestToItsBudget)
{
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
         "SET_PARAMETER rtsp://x RTSP/1.0\r\nContent-Length: " + std::string(60, '0') + "1\r\n\r\nb",
         QV_REQUEST_BODY_TOO_LONG},
        {"a POST without a cookie is a request like any other, its head and what follows",
         "POST /main.264 HTTP/1.0\r\nCSeq: 1\r\n\r\n" + request("OPTIONS").substr(0, 40) +
             header_lines(QV_REQUEST_HEAD_MAX),
         QV_REQUEST_HEAD_TOO_LONG},
        {"a POST without a cookie, then a body beyond the budget",
         "post /main.264 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcSET_PARAMETER x RTSP/1.0\r\n"
         "Content-Length: 900000000\r\n\r\n",
         QV_REQUEST_BODY_TOO_LONG},
        {"a POST with a cookie that no GET opened", "POST /x HTTP/1.0\r\nx-sessioncookie: none\r\n\r\nQUFB",
         QV_REQUEST_BAD_TUNNEL},
        {"the first of two lengths counts", // a frame head in the body would hide the lines after it
         "SET_PARAMETER x RTSP/1.0\r\nContent-Length: 4\r\nContent-Length: 0\r\n\r\n$\x01\xff\xff" +
             header_lines(QV_REQUEST_HEAD_MAX + 8),
         QV_REQUEST_HEAD_TOO_LONG},
        {"a length of zero with a minus", request("OPTIONS", "Content-Length: -0\r\n") + request("OPTIONS"),
         QV_REQUEST_OK},
        {"requests whose lines end in a bare line feed",
         "OPTIONS x RTSP/1.0\nCSeq: 1\n\nSET_PARAMETER x RTSP/1.0\r\nContent-Length: 2\r\n\nab" +
             request("OPTIONS"),
         QV_REQUEST_OK},
    };
    for (const auto &r : rows)
        expect_scan(r.stream, r.result, r.what);
}

// A length is read as the server reads it (blanks, a sign, digits up to any other character), so no
// spelling turns a large one into a small one; a second header of the name cannot either.
TEST(RequestLimit, EverySpellingOfALargeLengthIsRefused)
{
    const char *spellings[] = {
        "+900000000", "\t900000000", " \v\f 900000000", "-5",
        "+65537",     "65537 ",      "900000000x",      "0000000000000000000000000000065537"};
    for (const char *value : spellings)
        expect_scan("SET_PARAMETER x RTSP/1.0\r\nContent-Length: 1\r\nCONTENT-length:" + std::string(value) +
                        "\r\n\r\nb",
                    QV_REQUEST_BODY_TOO_LONG, value);
    expect_scan(request("SET_PARAMETER", "Content-Length:\t+65536\r\n") + std::string(65536, '\n') +
                    request("OPTIONS"),
                QV_REQUEST_OK, "a signed length within the budget is a body");
}

// The server ends a line at "\r" alone too, joins a line that starts with a blank to the one before and
// takes "\r\n" after a bare "\n" with the byte after it: heads that would end elsewhere for it are refused.
TEST(RequestLimit, LineEndsReadTwoWaysAreRefused)
{
    const char *heads[] = {
        "SET_PARAMETER x RTSP/1.0\rContent-Length: 900000000\r\r",
        "SET_PARAMETER x RTSP/1.0\r\nContent-Length:\r\n 900000000\r\n\r\n",
        "SET_PARAMETER x RTSP/1.0\r\nCSeq: 1\r\n\t\r\n\r\n",
        "OPTIONS x RTSP/1.0\nCSeq: 1\n\r\n$\x01\xff\xff",
        "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n\r\r\n",
    };
    for (const char *head : heads)
        expect_scan(head, QV_REQUEST_LINE_ENDS, head);
    // It reads a line as a C string: one that starts with a NUL is an empty line, the end of a head.
    const char nul_line[] = "SET_PARAMETER x RTSP/1.0\r\nCSeq: 1\r\n\0\r\nContent-Length: 9\r\n\r\n123456789";
    expect_scan(std::string(nul_line, sizeof(nul_line) - 1), QV_REQUEST_LINE_ENDS,
                "a line a NUL leaves empty");
    const char nul_value[] = "SET_PARAMETER x RTSP/1.0\r\nContent-Length: 4\0 999999\r\n\r\nabcd";
    expect_scan(std::string(nul_value, sizeof(nul_value) - 1) + request("OPTIONS"), QV_REQUEST_OK,
                "a length that a NUL ends");
}

// The server reads a header's name in any case, with runs of blanks (space, tab, form feed) folded into
// one and one blank before the colon trimmed: every spelling of the length it takes is the length the scan
// takes. A name it does not take (a vertical tab, a blank inside) announces no body.
TEST(RequestLimit, LengthHeadersAreNamedAsTheServerNamesThem)
{
    const char *taken[] = {
        "Content-Length : ", "content-length\t\t:", "CONTENT-LENGTH \t \f :  ", "Content-Length:\f\t",
        "Content-Length"
        "                                        :"};
    for (const char *name : taken) {
        SCOPED_TRACE(name);
        expect_scan("SET_PARAMETER x RTSP/1.0\r\n" + std::string(name) + "209715200\r\n\r\n",
                    QV_REQUEST_BODY_TOO_LONG, "a body beyond the budget");
        // A body that holds the bytes of a head too long is a body, not a head.
        expect_scan("SET_PARAMETER x RTSP/1.0\r\n" + std::string(name) + "20000\r\n\r\n" +
                        std::string(20000, 'b') + request("OPTIONS"),
                    QV_REQUEST_OK, "a body within the budget");
    }
    for (const char *name : {"Content-Length\v: ", "Content -Length: ", "Content-Length: \r\nX: "}) {
        SCOPED_TRACE(name);
        expect_scan("SET_PARAMETER x RTSP/1.0\r\n" + std::string(name) + "20\r\n\r\n" +
                        header_lines(QV_REQUEST_HEAD_MAX + 8),
                    QV_REQUEST_HEAD_TOO_LONG, "no body: what follows is a head");
    }
}

std::string base64(const std::string &text)
{
    gchar *coded = g_base64_encode(reinterpret_cast<const guchar *>(text.data()), text.size());
    std::string out(coded);
    g_free(coded);
    return out;
}

// A GET with a tunnel's cookie has its Content-Length body read, as the server's reader reads it before it
// takes the GET as a tunnel's output half (only a POST with a cookie has none): the next head starts after
// it. Taken as no body, a body that looks like an interleaved frame's head would hide the head behind it.
TEST(RequestLimit, ATunnelGetsBodyIsReadBeforeTheNextHead)
{
    const std::string get = "GET /main.264 HTTP/1.0\r\nx-sessioncookie: g1\r\nContent-Length: 4\r\n\r\n";
    expect_scan(get + std::string("$\x01\xff\xff", 4) + "OPTIONS x RTSP/1.0\r\n" + header_lines(20000),
                QV_REQUEST_HEAD_TOO_LONG, "a head after a GET's body that looks like a frame's head");
    expect_scan(get + "abcd" + request("OPTIONS"), QV_REQUEST_OK, "a request after a GET's body");
}

// A tunnel: the GET with the cookie opens it, the POST with the same cookie on another connection carries
// the requests in base64; the decoded requests get the budget of a plain connection.
TEST(RequestLimit, TunnelsKeepTheirDecodedRequestsToTheBudget)
{
    auto get = [](const std::string &cookie) {
        return "GET /main.264 HTTP/1.0\r\nx-sessioncookie: " + cookie +
               "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n";
    };
    auto post = [](const std::string &cookie) {
        return "POST /main.264 HTTP/1.0\r\nx-sessioncookie: " + cookie + "\r\nContent-Length: 32767\r\n\r\n";
    };
    const struct {
        const char *what;
        std::string after_post;
        int result;
    } rows[] = {
        {"requests, each in its own base64",
         base64(request("OPTIONS")) + base64(request("SET_PARAMETER", "", "abc")) + base64(request("PLAY")),
         QV_REQUEST_OK},
        {"requests in one base64 split anywhere",
         base64(request("OPTIONS") + frame(300) + request("GET_PARAMETER", header_lines(15000))),
         QV_REQUEST_OK},
        {"a head of endless header lines", base64(request("OPTIONS").substr(0, 40) + header_lines(20000)),
         QV_REQUEST_HEAD_TOO_LONG},
        {"a body beyond the budget, signed",
         base64("SET_PARAMETER x RTSP/1.0\r\nContent-Length: +900000000\r\n\r\n"), QV_REQUEST_BODY_TOO_LONG},
        {"a POST with a cookie inside the tunnel has no body",
         base64("POST / HTTP/1.0\r\nx-sessioncookie: a\r\nContent-Length: 60000\r\n\r\n" +
                header_lines(QV_REQUEST_HEAD_MAX + 8)),
         QV_REQUEST_HEAD_TOO_LONG},
        {"input that is not base64", base64(request("OPTIONS")) + "\r\n" + request("OPTIONS"),
         QV_REQUEST_BAD_TUNNEL},
    };
    int tunnel = 0;
    for (const auto &r : rows) {
        for (size_t piece : {size_t(0), size_t(1), size_t(7)}) { // whole, and in pieces of that size
            const std::string cookie = "c" + std::to_string(++tunnel);
            QV_RequestScan get_half = scan_record();
            ASSERT_EQ(feed(&get_half, get(cookie), 0), QV_REQUEST_OK);
            QV_RequestScan post_half = scan_record();
            EXPECT_EQ(feed(&post_half, post(cookie) + r.after_post, piece), r.result)
                << r.what << ", pieces of " << piece;
            QV_RequestScan second = scan_record();
            EXPECT_EQ(feed(&second, post(cookie), 0), QV_REQUEST_BAD_TUNNEL) << "a second POST to one GET";
            QV_TunnelClose(&get_half);
            QV_TunnelClose(&post_half);
        }
    }
    // Every spelling of the cookie's header that the server reads opens and joins the tunnel: the name as
    // the length's, the value with one blank after the colon skipped, runs folded, the end trimmed, 23 kept.
    const struct {
        const char *get_line, *post_line;
    } spellings[] = {
        {"x-sessioncookie : s1", "X-SESSIONCOOKIE\t\t:s1"},
        {"x-sessioncookie:  s2 \t", "x-sessioncookie \f: s2"},
        {"x-sessioncookie: s3\t\tb", "x-sessioncookie: s3 b"},
        {"x-sessioncookie: s4-123456789012345678901", "x-sessioncookie: s4-123456789012345678901-more"},
        {"x-sessioncookie:\r\nx-sessioncookie: s5", "x-sessioncookie: s5"}, // an empty header is skipped
    };
    for (const auto &c : spellings) {
        SCOPED_TRACE(c.get_line);
        QV_RequestScan get_half = scan_record(), post_half = scan_record();
        ASSERT_EQ(feed(&get_half, "GET / HTTP/1.0\r\n" + std::string(c.get_line) + "\r\n\r\n", 0),
                  QV_REQUEST_OK);
        EXPECT_EQ(feed(&post_half,
                       "POST / HTTP/1.0\r\n" + std::string(c.post_line) + "\r\n\r\n" +
                           base64(request("OPTIONS").substr(0, 40) + header_lines(20000)),
                       1),
                  QV_REQUEST_HEAD_TOO_LONG)
            << "the decoded requests are scanned";
        QV_TunnelClose(&get_half);
        QV_TunnelClose(&post_half);
    }

    // A second GET of an open tunnel's cookie would take the first one's place in the server's table.
    QV_RequestScan first = scan_record(), again = scan_record(), joined = scan_record();
    ASSERT_EQ(feed(&first, get("twice"), 0), QV_REQUEST_OK);
    for (const std::string &head :
         {get("twice"), std::string("get / HTTP/1.1\r\nX-SessionCookie :  twice \r\n\r\n")}) {
        QV_RequestScan second = scan_record();
        EXPECT_EQ(feed(&second, head, 1), QV_REQUEST_TUNNEL_TAKEN) << head;
        QV_TunnelClose(&second);
    }
    EXPECT_EQ(feed(&joined, post("twice") + base64(request("OPTIONS")), 1), QV_REQUEST_OK)
        << "the first GET still takes its POST";
    QV_TunnelClose(&first);
    QV_TunnelClose(&joined);
    EXPECT_EQ(feed(&again, get("twice"), 0), QV_REQUEST_OK) << "a GET after the first one's connection ended";
    QV_TunnelClose(&again);

    QV_RequestScan get_half = scan_record();
    feed(&get_half, get("gone"), 0);
    QV_TunnelClose(&get_half);
    QV_RequestScan post_half = scan_record();
    EXPECT_EQ(feed(&post_half, post("gone"), 0), QV_REQUEST_BAD_TUNNEL)
        << "a POST after its GET's connection ended";
}

} // namespace
