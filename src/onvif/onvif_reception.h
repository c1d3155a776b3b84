// The service port's reception: connections accepted and read side by side without blocking, each until
// its HTTP request is whole, so that the one service thread serves only whole requests and a client that
// sends slowly costs only its own time. Each connection has a fixed time from its accept to send its whole
// request and a fixed room; the number of connections read at once is bounded. When they are that many, a
// connection whose request is whole keeps its place until it is served: what gives way to a newcomer is a
// connection still sending (or the newcomer itself), taken from the source address that holds the most
// places, its oldest first; with every place whole, newcomers wait in the listen queue. The places are
// ONVIF_RECEPTION_MAX, fewer where the descriptor budget gives the ONVIF listener less (core/fd_budget.h).
#pragma once

#include "core/fd_budget.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

enum {
    // Connections being read at once. Enough that silent clients from one address (the normal client's
    // own) do not fill it: a connection that has sent nothing gives way only once the list is full, and a
    // normal client held up between its connect and its send is then only as safe as the list is long.
    ONVIF_RECEPTION_MAX = 256,
    ONVIF_HTTP_PARTIAL = 0,   // onvif_http_scan: not whole yet
    ONVIF_HTTP_AT_CLOSE = -1, // the head is whole and the body runs until the client's end of sending
    ONVIF_HTTP_TOO_LONG = -2, // its length says it ends beyond the room
};

// Where the HTTP request at data ends, read as gSOAP reads it (a head of lines up to an empty one; the last
// Content-Length, digits as strtoull takes them, or a chunked body): its length, ONVIF_HTTP_PARTIAL while
// more is needed, ONVIF_HTTP_AT_CLOSE for a body of neither kind, ONVIF_HTTP_TOO_LONG when its length
// ends it beyond max bytes. *continue_at is set to the offset of an "Expect: 100-continue" header's name in
// a whole head, else to 0.
long onvif_http_scan(const char *data, size_t len, size_t max, size_t *continue_at);

struct onvif_pending {
    int fd;
    struct sockaddr_in peer;
    int64_t since_ms;   // accepted, on the monotonic clock
    uint64_t order;     // its place in the order of accepts: many come within one millisecond
    bool ended;         // the client has shut down its sending side
    bool continued;     // the interim "100 Continue" was sent
    size_t scanned;     // bytes.size() when the scan's results below were taken
    long end;           // onvif_http_scan's result for the bytes as of scanned
    size_t continue_at; // and where it found "Expect: 100-continue"
    std::string bytes;
};

struct onvif_reception {
    // And a newcomer's place until one gives way to it, or while every other one is to be served.
    onvif_pending conns[ONVIF_RECEPTION_MAX + 1];
    unsigned count;
    uint64_t accepts;     // connections accepted so far
    unsigned closed_late; // connections closed since the last log line for sending no whole request in time
    int64_t logged_ms;    // when that line was last printed (one line per time limit at most)
    // Failed accepts for want of descriptors, and until when the listening socket is left alone after one
    // (core/fd_budget.h).
    fd_accept_episode episode;
    int64_t paused_until_ms;
};

// A request ready to be served: its connection (now the caller's to close) and its bytes.
struct onvif_request {
    int fd;
    struct sockaddr_in peer;
    std::string bytes;
};

// Waits up to wait_ms for a whole request on the listening socket's connections, accepting and reading
// meanwhile (max_bytes of room per connection, limit_ms from accept to a whole request). 1 with the
// oldest whole request in *out, 0 when none came within the wait. A request that can never be whole
// within the room, or whose body runs to the client's end, is handed over as it is once that shows; one
// that is not whole within its time, or that gives way to a newcomer, is closed (counted in one log line
// per time limit).
int onvif_reception_next(struct onvif_reception *r, int listen_fd, int wait_ms, size_t max_bytes,
                         int64_t limit_ms, struct onvif_request *out);
// Closes every connection being read.
void onvif_reception_clear(struct onvif_reception *r);
