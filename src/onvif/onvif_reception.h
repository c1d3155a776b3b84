// The service port's reception: connections accepted and read side by side without blocking, each until
// its HTTP request is whole, so that the one service thread serves only whole requests and a client that
// sends slowly costs only its own time. Each connection has a fixed time from its accept to send its whole
// request and a fixed room; the number of connections read at once is bounded, ONVIF_RECEPTION_MAX, fewer
// where the descriptor budget gives the ONVIF listener less (its pool, core/fd_budget.h). The places are
// shared among the source addresses by the camera's one rule of who gets in and who gives way
// (core/admission.h): a connection whose request is whole asks and keeps its place until it is served; one in
// its first moments is a newcomer, whatever it has sent (a client accepted a moment before its bytes arrive
// is not one still sending); past them, one still sending is idle. An address holds at most its share of the
// places (half of them): a newcomer of an address at its share takes the place of one of its own that gives
// way, or is closed at once. When the places are full, an idle connection gives way to a newcomer, one in its
// first moments to a newcomer whose request is whole, or when its address holds more than the newcomer's and
// one, and a whole request never; newcomers wait in the listen queue while every place holds a whole request.
// The closes are counted in lines, one a window (core/log_window.h).
#pragma once

#include "core/fd_budget.h"
#include "core/log_window.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

enum {
    // Connections being read at once. Enough that silent clients from one address (the normal client's
    // own) do not fill it: a connection that has sent nothing gives way only once the list is full, and a
    // normal client held up between its connect and its send is then only as safe as the list is long.
    ONVIF_RECEPTION_MAX = 256,
    ONVIF_LOG_PERIOD_MS = 10000, // the lines of connections closed for newcomers and of newcomers closed
    ONVIF_HTTP_PARTIAL = 0,      // onvif_http_scan: not whole yet
    ONVIF_HTTP_AT_CLOSE = -1,    // the head is whole and the body runs until the client's end of sending
    ONVIF_HTTP_TOO_LONG = -2,    // its length says it ends beyond the room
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
    int64_t heard_ms;   // its last bytes came (since_ms before they do)
    uint64_t order;     // its place in the order of accepts: many come within one millisecond
    bool ended;         // the client has shut down its sending side
    bool continued;     // the interim "100 Continue" was sent
    size_t scanned;     // bytes.size() when the scan's results below were taken
    long end;           // onvif_http_scan's result for the bytes as of scanned
    size_t continue_at; // and where it found "Expect: 100-continue"
    std::string bytes;
};

struct onvif_reception {
    onvif_pending conns[ONVIF_RECEPTION_MAX];
    unsigned count;
    uint64_t accepts; // connections accepted so far
    // A newcomer taken from the listen queue before its request was whole, where only one whose request is
    // whole would get a place. It keeps the newcomer's place while it is in its first moments, until its
    // request is whole (it is then given a place, or closed), another newcomer comes once its first moment
    // has passed (ADMIT_FIRST_BYTES_MS from its connect or last bytes; the listen queue waits until then) or
    // its first moments end (it is then closed unless its request is whole).
    onvif_pending newcomer;
    bool newcomer_waits;
    int64_t newcomer_moment_end; // when its first moment ends, on the monotonic clock
    // The lines of connections closed without a whole request in time (one a time limit), of those closed for
    // a newcomer and of newcomers closed at once, each counted in its window (their periods set at the first
    // use of a reception that starts zeroed).
    log_window late_log, gave_way_log, refused_log;
    // Failed accepts for want of descriptors (core/fd_budget.h), and until when the listening socket is left
    // alone: after such a failure, or while the newcomer that waits has its first moment.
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
// that is not whole within its time, or that gives way to a newcomer, is closed (counted in a log line).
int onvif_reception_next(struct onvif_reception *r, int listen_fd, int wait_ms, size_t max_bytes,
                         int64_t limit_ms, struct onvif_request *out);
// Closes every connection being read.
void onvif_reception_clear(struct onvif_reception *r);
