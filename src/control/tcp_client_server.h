// The mechanics of a TCP server that serves one client at a time, shared by the TCP SDK server and the
// camera-SDK server: the client descriptor with its connected word, the accept-and-receive loop, sends that
// never block, the keep-alive watchdog and the reset of the receive side between clients.
//
// Threads of a server: a receive thread (tcp_client_server_accept_loop), a send thread
// (tcp_client_server_send_chunk) and a parse thread, the receive ring's only reader, which runs
// tcp_client_server_serve_reset, feeds its parser and calls tcp_client_server_drop_inactive.
//
// {client_fd, client_connected and the client record's mark} change together under client_lock. The
// receive thread alone sets and closes the descriptor; the watchdog only shuts it down, so no thread ever
// uses a closed (and perhaps reused) descriptor. Sends never block under the lock: a client that does not
// read holds up neither the watchdog nor any other link.
#pragma once

#include "core/fd_budget.h"
#include "core/log_window.h"
#include "core/wake_signal.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>

// What a server adds to the shared loop; all slots run on the receive thread.
struct tcp_client_ops {
    // Logs the accept result: the new descriptor, or negative when accept failed (addr then null).
    void (*accepted)(int fd, const struct sockaddr_in *addr);
    // Writes received bytes into the server's receive ring; the count stored.
    uint32_t (*store)(const uint8_t *buf, uint32_t n);
    // Logs the end of a client (its receive failed or the watchdog shut it down); the descriptor is closed.
    void (*closed)(void);
    uint32_t recv_max; // bytes per receive
    // A client that has spoken no whole frame (tcp_client_server_mark_spoke) this many milliseconds after
    // its accept is dropped as soon as another connection waits; 0 keeps every client until the watchdog.
    uint32_t quiet_ms;
    // What the server's parser does from its idle state with the bytes at buf: the length of a whole frame
    // that it takes; minus the count of bytes that it takes and refuses (it looks again after them); 0 when
    // nothing whole begins there.
    int (*frame_at)(const uint8_t *buf, uint32_t n);
    // Whether a frame that the parser would go on reading begins at buf and is not whole yet (n bytes there).
    bool (*frame_cut)(const uint8_t *buf, uint32_t n);
    // Whether a whole frame that the server takes only keeps the link alive and asks no answer: a waiting
    // connection that has sent nothing else holds no request.
    bool (*keep_alive)(const uint8_t *frame, uint32_t n);
    // The keep-alive limit of the watchdog: a waiting connection that holds no request and is silent longer
    // when its turn comes is closed at once.
    int64_t alive_s;
    // The bytes stored in the receive ring that the parse thread has not taken yet (any thread).
    uint32_t (*unparsed)(void);
    // The bytes queued for the client that the send thread has not taken yet (the send thread).
    uint32_t (*unsent)(void);
};

// What the first n bytes of a connection hold, scanned from `from` (a point where the server's parser, fed
// them from the first, is between frames) with the steps of frame_at and frame_cut: whole frames that the
// parser takes are counted in *frames, those more than a keep-alive in *requests too. Returns where the scan
// stopped: n, or the start of a frame that is not whole yet, which a later scan of more bytes begins with,
// so that the count is the same however the bytes come.
uint32_t tcp_client_server_scan(const tcp_client_ops *ops, const uint8_t *buf, uint32_t from, uint32_t n,
                                uint32_t *frames, uint32_t *requests);

// A connection accepted while another client is served, waiting for its turn. What it sends stays in its
// socket until its turn; the receive thread looks at it, scanning each byte once: the frames in its first
// TCP_WAITING_PEEK bytes are told apart (a request, or only a keep-alive), and bytes that arrive beyond
// them are its speech too, whatever the amount queued.
struct tcp_waiting {
    int fd;
    struct sockaddr_in addr;
    int64_t accepted_ms; // link_get_ms() at its accept
    int64_t spoke_ms;    // link_get_ms() when it last spoke: a whole frame, or bytes beyond the first ones
    uint32_t queued;     // the bytes in its socket at the last look
    uint32_t scanned;    // of its first bytes, those scanned for frames (the rest may begin a frame)
    uint32_t requests;   // whole frames seen that are more than a keep-alive: it waits for them to be served
    bool spoke;          // spoke_ms holds a time
};
// The waiting list holds a few dozen places, shared among the source addresses by the camera's one rule of
// who gets in and who gives way (core/admission.h): a connection that sent a request asks; one in its first
// moments (ADMIT_GRACE_MS) with nothing or only keep-alives sent is a newcomer (a client busy elsewhere
// between its connect and its first send, or between its first keep-alive and its request, is not a silent
// one); past them, one that sent only keep-alives is idle, and one that said nothing, or is silent past the
// keep-alive limit, is spent. An address holds at most its share of the list (half of it): a newcomer of an
// address at its share takes the place of one of its own that gives way, or is closed at once. In a full
// list a spent or idle connection gives way to a newcomer, one in its first moments to a newcomer that has
// asked with its first bytes, or when its address holds more than the newcomer's and one, and a request
// never; newcomers wait in the listen queue while every place holds a request (looked at again 100 ms later).
// A connection holding a request is served at its turn however long it waited, before those that sent only
// keep-alives. The closes are counted in a line every TCP_LOG_PERIOD_MS at most.
enum { TCP_WAITING_MAX = 32, TCP_WAITING_PEEK = 8192, TCP_LOG_PERIOD_MS = 10000 };

struct tcp_client_server {
    std::atomic<uint32_t> running{0};
    std::atomic<uint32_t> client_connected{0};
    // Set by tcp_client_server_listen before the accept loop starts, or by that loop once the port is free;
    // the stop shuts it down from another thread.
    std::atomic<int> listen_fd{-1};
    std::atomic<uint32_t> listen_ready{0};
    uint16_t port = 0; // what tcp_client_server_listen was asked for, kept for its retries
    int backlog = 0;
    std::mutex client_lock;
    int client_fd = -1;
    // Set by the receive thread after an accept (TCP_RESET_RECEIVE | TCP_RESET_SEND). The parse thread
    // clears the receive ring and the parser, then the send thread drops the queued answers and its chunk;
    // each clears its bit, and the new client is served only when both are done, so nothing the old
    // client asked reaches the new one.
    std::atomic<uint32_t> reset_request{0};
    // Set once before the threads start: the server's hooks and its client record's connected mark and
    // last alive second (monotonic), which the accept, the drop and the keep-alive command keep up.
    const tcp_client_ops *ops = nullptr;
    std::atomic<uint8_t> *client_mark = nullptr;
    std::atomic<int64_t> *last_alive_s = nullptr;
    // Set once before the threads start: the signals the parse and send threads wait on (those their rings'
    // writes raise). They are raised here too, for work no write announces: a new client to reset and then
    // to serve, and the stop.
    wake_signal *parse_wake = nullptr;
    wake_signal *send_wake = nullptr;
    // Set by the parse thread once the client served now has sent a whole frame; cleared at its accept.
    std::atomic<uint32_t> client_spoke{0};
    // The client served now as a peer of the link (link_entity.h): its connection's number, one more for
    // each client, in the source bits. Set by the receive thread before the client is published, so bytes
    // stored with it and answers queued for it name this client and no other.
    std::atomic<uint64_t> client_peer{0};
    // The client's bytes as the receive thread takes them from the socket, and once each receive is stored
    // in the ring (or dropped with its client): the watchdog judges a silence only when what had come by
    // then is parsed.
    std::atomic<uint64_t> rx_arrived{0};
    std::atomic<uint64_t> rx_stored{0};
    // The bytes the parse thread has parsed, their requests handled (stored bytes a reset dropped count as
    // parsed): a client that ended its side is answered once this reaches what it had sent.
    std::atomic<uint64_t> rx_parsed{0};
    // Set by the receive thread when a client that ended its side has been parsed to its end; the send
    // thread clears it once it has sent all that was queued for the client.
    std::atomic<uint32_t> drain_request{0};
    // The parse thread's own: the stored count its parse must reach before the silence found is judged; 0
    // when none is pending.
    uint64_t judge_after = 0;
    // The receive thread's own: connections taken from the listen queue while a client is served, oldest
    // first. Those holding a request are served first, then those that have sent a whole frame; one holding
    // no request and silent past the keep-alive limit when its turn comes is closed (logged); a newcomer
    // gets a place as told above, so a flood of connections that speak little neither grows the queue nor
    // holds up one that asks.
    tcp_waiting waiting[TCP_WAITING_MAX];
    uint32_t waiting_count = 0;
    // The receive thread's own: a newcomer taken from the listen queue before its first bytes came, where
    // only one that has asked would get a place. It keeps the newcomer's place while it is in its first
    // moments, until it asks (it is then given a place, or closed), another newcomer comes once its first
    // moment has passed (ADMIT_FIRST_BYTES_MS from its connect or last word; the listen queue waits until
    // then) or its first moments end (it is then closed unless it has asked).
    tcp_waiting newcomer = {};
    bool newcomer_waits = false;
    int64_t newcomer_moment_end = 0; // link_get_ms() when its first moment ends
    // Set once before the threads start: the waiting list's places and an address's share of them (the
    // listener's pool, core/fd_budget.h), which may shorten the list; {0, 0} leaves it whole, with half of
    // it an address's share.
    fd_pool waiting_pool = {0, 0};
    // The receive thread's own: the lines of newcomers closed at once and of waiting connections closed for
    // them, each counted in its window.
    log_window refused_log = log_window_make(TCP_LOG_PERIOD_MS);
    log_window gave_way_log = log_window_make(TCP_LOG_PERIOD_MS);
    // The receive thread's own: failed accepts for want of descriptors, and until when (link_get_ms) the
    // listening socket is left alone after one.
    fd_accept_episode accept_episode = {"TCP server", 0, 0, 0};
    int64_t listen_paused_until_ms = 0;
};

enum { TCP_RESET_RECEIVE = 1, TCP_RESET_SEND = 2 };

// Seconds on the monotonic clock: setting the camera's clock neither drops nor keeps a client.
int64_t tcp_client_server_now_s(void);

// Opens the listening socket (tcp_server_open); 1 and listen_ready set, or the failed step's code.
int tcp_client_server_listen(tcp_client_server *s, uint16_t port, int backlog);

// The receive thread's loop while running. While the listening socket is not open (its port is held by a
// camera that is still stopping, or by another program), it is opened again every second, until the stop;
// then: accept, serve the client until its receive fails, close it,
// accept the next one. Received bytes are stored whole: when the ring is full it waits for room, so TCP's
// own flow control holds the client back and no command is cut in two. While a client is served, new
// connections wait in the server's list (see waiting); a client that stays quiet (ops->quiet_ms) while
// one waits is dropped. A client that ends its side (a half-close) ends its requests, not their answers:
// what it sent is parsed and answered, the send given at most the quiet limit, then its connection closes.
void tcp_client_server_accept_loop(tcp_client_server *s);

// A chunk taken from a queue or ring, sent in as many passes as the socket needs.
struct tcp_send_chunk {
    const uint8_t *buf;
    uint32_t len;
    uint32_t off;
};
// Sends what is left of the chunk without blocking. 1 while some is left, 0 when all is sent, or the
// negative send result of an error. Without a client, or on an error, the rest is dropped: a frame's tail
// must not reach the next client.
int tcp_client_server_send_chunk(tcp_client_server *s, tcp_send_chunk *c);

// The parse thread, each pass: when a new client was accepted, calls reset (clear the receive ring and the
// parser) and lets the receive thread go on.
void tcp_client_server_serve_reset(tcp_client_server *s, void (*reset)(void));

// The send thread, each pass before it takes a chunk: once the receive side of a new client is reset,
// drops the rest of the chunk, calls clear_tx (empty the transmit ring) and lets the receive thread go on;
// for a client that ended its side, says when all queued for it is sent (chunk c sent, nothing unsent).
void tcp_client_server_serve_send_reset(tcp_client_server *s, tcp_send_chunk *c, void (*clear_tx)(void));

// The parse thread: the client served now has sent a whole frame.
void tcp_client_server_mark_spoke(tcp_client_server *s);
// The parse thread: n more received bytes are parsed and their requests handled (answers queued).
void tcp_client_server_parsed(tcp_client_server *s, uint32_t n);

// The keep-alive command: the client is alive as of now_s; the mark follows the connected word, so bytes
// parsed after the client went never mark a client that is not there. Before the server started it marks
// nothing.
void tcp_client_server_mark_alive(tcp_client_server *s, int64_t now_s);

// The watchdog: when a client is connected and more than alive_limit_s seconds passed since its accept or
// last keep-alive, shuts it down (the receive thread then closes it) and returns 1; else 0. A camera that
// fell behind (a busy machine, a stall) has not yet looked at what the client sent meanwhile: what had come
// by the time the silence is found (in the socket, in the receive thread's hands, in the ring) is parsed
// first, and the silence judged after it.
int tcp_client_server_drop_inactive(tcp_client_server *s, int64_t now_s, int64_t alive_limit_s);

// The waits between passes, on the signals above. The parse thread goes on at once while its ring holds
// more (more_queued), waits the period while a client is connected (its watchdog), else until a write or a
// new client. The send thread goes on at once while more is queued for a connected client, waits the period
// while the socket has not taken all of chunk c or a new client's reset is pending, else until a write or a
// new client.
void tcp_client_server_parse_wait(tcp_client_server *s, bool more_queued, uint32_t period_us);
void tcp_client_server_send_wait(tcp_client_server *s, const tcp_send_chunk *c, bool more_queued,
                                 uint32_t period_us);

// Ends the server: clears running, shuts down the listening socket and the client so that the receive
// thread's pending accept or receive returns. The threads are joined by the caller.
void tcp_client_server_stop(tcp_client_server *s);
