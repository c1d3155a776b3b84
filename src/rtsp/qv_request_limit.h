// The RTSP server's budget for one request: a client's head (request line and header lines) and body are
// bounded, and the connection is closed when either runs over, so that a client cannot make the camera hold
// an endless head or a body of any announced length. The library reads a message's head and body into
// memory whole before it looks at them, and bounds neither; the budget is kept on the bytes on their way
// from the socket to the library.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    QV_REQUEST_HEAD_MAX = 16 * 1024, // request line and header lines with their line ends
    QV_REQUEST_BODY_MAX = 64 * 1024, // the Content-Length a request may announce
};

// The position in a client's byte stream: between messages, in a head, in a body, or in an interleaved
// binary frame ('$', channel, 16-bit length, data: RTCP from a player over TCP). An HTTP tunnel's POST
// carries the tunnelled stream after its head; that stream is passed through unscanned.
struct QV_RequestScan {
    uint8_t state;
    uint8_t frame_head;      // bytes of an interleaved frame's 4-byte head seen
    uint32_t head_bytes;     // of the current head
    uint64_t left;           // body or frame bytes still to come
    uint64_t content_length; // announced by the current head
    uint32_t lines;          // head lines ended so far
    uint32_t line_len;       // of the current head line
    char line[32];           // its start, for the Content-Length name and the method
    bool post;               // the current message is a POST (an HTTP tunnel's input)
};

enum { QV_REQUEST_OK = 0, QV_REQUEST_HEAD_TOO_LONG = -1, QV_REQUEST_BODY_TOO_LONG = -2 };

// Follows n more bytes of the stream (a zeroed record starts between messages): QV_REQUEST_OK while the
// messages keep to the budget, else the negative reason; once over, the stream is not to be read on.
int QV_RequestScanFeed(struct QV_RequestScan *scan, const uint8_t *data, size_t n);

// Makes every TCP connection of GIO in this process (the RTSP server's accepted clients among them) pass its
// input through a QV_RequestScan from its first read on: a read that runs over the budget fails, which ends
// the client. Idempotent; call it before the connections are made.
void QV_RequestLimitInstall(void);
