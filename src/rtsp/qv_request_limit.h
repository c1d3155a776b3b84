// The RTSP server's budget for one request: a client's head (request line and header lines) and body are
// bounded, and the connection is closed when either runs over, so that a client cannot make the camera hold
// an endless head or a body of any announced length. The library reads a message's head and body into
// memory whole before it looks at them, and bounds neither; the budget is kept on the bytes on their way
// from the socket to the library, read the way the library reads them: where its heads end, which
// Content-Length it takes and how it spells a number, and which POST makes the rest of a connection an
// RTSP-over-HTTP tunnel whose base64 carries the requests. A tunnel's decoded requests get the same budget.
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
    uint32_t head_bytes;     // of the current head
    uint64_t left;           // body or frame bytes still to come
    uint64_t content_length; // the first one the current head announced
    uint32_t lines;          // head lines ended so far
    uint32_t line_len;       // of the current head line
    uint32_t kept;           // of its start in line (the request line without its leading blanks)
    char line[48];           // the start of the line: a header's name and value, or the method
    char cookie[QV_TUNNEL_COOKIE_MAX];
};

// A client's byte stream: its own messages, and once a tunnel's POST ended its head, the base64 after it
// and the messages that decodes to.
struct QV_RequestScan {
    struct QV_MessageScan plain;
    struct QV_MessageScan tunnelled;
    bool get_seen; // an HTTP GET started the connection: it is a tunnel's output half, never its input
    bool tunnel;   // the rest is a tunnel's base64
    int b64_state;
    unsigned b64_save;
};

enum {
    QV_REQUEST_OK = 0,
    QV_REQUEST_HEAD_TOO_LONG = -1,
    QV_REQUEST_BODY_TOO_LONG = -2,
    QV_REQUEST_LINE_ENDS = -3,  // a line end or folded line that the library would read otherwise
    QV_REQUEST_BAD_TUNNEL = -4, // a tunnel's POST of no open GET, or input after it that is not base64
};

// Follows n more bytes of the stream (a zeroed record starts between messages): QV_REQUEST_OK while the
// messages keep to the budget, else the negative reason; once over, the stream is not to be read on. A GET
// that opens a tunnel makes its cookie known to the POSTs of other connections until QV_RequestScanEnd.
int QV_RequestScanFeed(struct QV_RequestScan *scan, const uint8_t *data, size_t n);

// The stream ended: a tunnel GET it opened no longer takes a POST.
void QV_RequestScanEnd(struct QV_RequestScan *scan);

// Makes every TCP connection of GIO in this process (the RTSP server's accepted clients among them) pass its
// input through a QV_RequestScan from its first read on: a read that runs over the budget fails, which ends
// the client. The socket is read a buffer at a time, however few bytes the reader asks for. Idempotent;
// call it before the connections are made.
void QV_RequestLimitInstall(void);
