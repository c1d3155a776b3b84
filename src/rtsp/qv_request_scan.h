// The RTSP server's budget for one request, as a scan of a client's byte stream: a head (request line and
// header lines) and a body are bounded, read the way the server's library reads them: where its heads end,
// which Content-Length it takes and how it spells a number, how it reads a header's name (any case, runs
// of blanks folded into one, one blank before the colon trimmed), and which POST makes the rest of a
// connection an RTSP-over-HTTP tunnel whose base64 carries the requests. A tunnel's decoded requests get
// the same budget. The scan keeps no state but its records: the GETs that a POST may join are the
// caller's, through a table of operations.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    QV_REQUEST_HEAD_MAX = 16 * 1024, // request line and header lines with their line ends
    QV_REQUEST_BODY_MAX = 64 * 1024, // the Content-Length a request may announce
    QV_TUNNEL_COOKIE_MAX = 24,       // the library keeps this much of x-sessioncookie, its end included
};

// The position in one stream of messages: between messages, in a head, in a body, or in an interleaved
// binary frame ('$', channel, 16-bit length, data: RTCP from a player over TCP).
struct QV_MessageScan {
    uint8_t state;
    uint8_t frame_head;      // bytes of an interleaved frame's 4-byte head seen
    uint8_t head;            // what the current head said so far (HEAD_* flags)
    uint8_t cut;             // the current line did not fit in line
    uint8_t nul;             // a NUL ended what the library reads of the current line (a C string)
    uint32_t head_bytes;     // of the current head
    uint64_t left;           // body or frame bytes still to come
    uint64_t content_length; // the first one the current head announced
    uint32_t lines;          // head lines ended so far
    uint32_t line_len;       // of the current head line as sent
    uint32_t kept;           // of its start in line, folded as the library folds it
    char line[48];           // the start of the line: a header's name and value, or the method
    char cookie[QV_TUNNEL_COOKIE_MAX];
};

// The heads that QV_MessageScanFeed stops at.
enum { QV_HEAD_PLAIN = 1, QV_HEAD_TUNNEL_GET = 2, QV_HEAD_TUNNEL_POST = 3 };

// Follows the messages in n bytes up to the end of the next head: *used is the bytes taken, the result 0
// when all were taken and no head ended, the head's kind (QV_HEAD_*; its content_length, its cookie) when
// one ended with the last byte taken, else a negative reason. A tunnel's POST has no body: its input is the
// tunnel's.
int QV_MessageScanFeed(struct QV_MessageScan *s, const uint8_t *data, size_t n, size_t *used);

// The GETs that a tunnel's POST joins, kept by the caller (the library joins a POST of one connection to
// the GET of another): 0, or negative when the GET's cookie is open already / no open GET takes the POST.
struct QV_TunnelOps {
    int (*open)(const void *owner, const char *cookie);
    int (*take)(const char *cookie);
};

// A client's byte stream: its own messages, and once a tunnel's POST ended its head, the base64 after it
// and the messages that decodes to.
struct QV_RequestScan {
    struct QV_MessageScan plain;
    struct QV_MessageScan tunnelled;
    const struct QV_TunnelOps *tunnels;
    bool get_seen; // an HTTP GET started the connection: it is a tunnel's output half, never its input
    bool tunnel;   // the rest is a tunnel's base64
    int b64_state;
    unsigned b64_save;
};

enum {
    QV_REQUEST_OK = 0,
    QV_REQUEST_HEAD_TOO_LONG = -1,
    QV_REQUEST_BODY_TOO_LONG = -2,
    QV_REQUEST_LINE_ENDS = -3,    // a line end or folded line that the library would read otherwise
    QV_REQUEST_BAD_TUNNEL = -4,   // a tunnel's POST of no open GET, or input after it that is not base64
    QV_REQUEST_TUNNEL_TAKEN = -5, // a tunnel's GET with the cookie of an open one
};

// Follows n more bytes of the stream (a record zeroed but for its tunnels starts between messages):
// QV_REQUEST_OK while the messages keep to the budget, else the negative reason; once over, the stream is
// not to be read on. A GET that opens a tunnel is told to tunnels->open with the record as its owner.
int QV_RequestScanFeed(struct QV_RequestScan *scan, const uint8_t *data, size_t n);
