#include "onvif/onvif_reception.h"
#include "core/log.h"

#include "core/admission.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <utility>

enum { READ_CHUNK = 4096, ACCEPTS_PER_PASS = 64 };

static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";

static int64_t now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The end of the line that starts at from (the offset after its '\n'), or 0 when it is not whole.
static size_t line_end(const char *data, size_t len, size_t from)
{
    const void *nl = memchr(data + from, '\n', len - from);
    return nl ? size_t(static_cast<const char *>(nl) - data) + 1 : 0;
}

// The value of a "Key: value" line when its key is name (any case), without leading blanks; else null.
static const char *header_value(const char *line, size_t line_len, const char *name)
{
    const size_t n = strlen(name);
    if (line_len <= n || strncasecmp(line, name, n) != 0 || line[n] != ':') return nullptr;
    const char *v = line + n + 1;
    while (*v == ' ' || *v == '\t')
        v++;
    return v;
}

static bool value_is(const char *v, const char *word)
{
    const size_t n = strlen(word);
    return strncasecmp(v, word, n) == 0 && (v[n] == '\r' || v[n] == '\n');
}

// The number at the start of text (up to its line's end at end), read as strtoull reads it, but never past
// the line: what follows a line must not change its reading. False when it holds no number.
static bool line_number(const char *text, const char *end, int base, unsigned long long *value)
{
    char copy[128];
    const size_t n = size_t(end - text) < sizeof(copy) - 1 ? size_t(end - text) : sizeof(copy) - 1;
    memcpy(copy, text, n);
    copy[n] = '\0';
    char *digits_end = nullptr;
    *value = strtoull(copy, &digits_end, base);
    return digits_end != copy;
}

// Where a chunked body that starts at from ends (after the empty line behind its last chunk),
// ONVIF_HTTP_PARTIAL while it is not whole, ONVIF_HTTP_TOO_LONG when a chunk ends beyond max, or the end of
// a size line that holds no number (gSOAP then says the body is broken). A chunk that the bytes so far do not
// hold yet is only partial: over a network a chunk often spans several pieces.
static long chunked_end(const char *data, size_t len, size_t from, size_t max)
{
    for (size_t at = from;;) {
        const size_t size_end = line_end(data, len, at);
        if (!size_end) return ONVIF_HTTP_PARTIAL;
        unsigned long long size = 0;
        if (!line_number(data + at, data + size_end, 16, &size)) return long(size_end);
        if (size_end > max || size > max - size_end) return ONVIF_HTTP_TOO_LONG;
        if (size == 0) {
            // Trailer lines, up to an empty one.
            for (size_t t = size_end;;) {
                const size_t e = line_end(data, len, t);
                if (!e) return ONVIF_HTTP_PARTIAL;
                if (e - t <= 2 && (data[t] == '\n' || data[t] == '\r')) return long(e);
                t = e;
            }
        }
        at = size_end + size_t(size);
        const size_t crlf_end = at < len ? line_end(data, len, at) : 0;
        if (!crlf_end) return ONVIF_HTTP_PARTIAL;
        at = crlf_end;
    }
}

long onvif_http_scan(const char *data, size_t len, size_t max, size_t *continue_at)
{
    *continue_at = 0;
    unsigned long long length = 0;
    size_t expect = 0;
    bool has_length = false, chunked = false;
    for (size_t at = 0;;) {
        const size_t end = line_end(data, len, at);
        if (!end) return ONVIF_HTTP_PARTIAL;
        const char *line = data + at;
        const size_t line_len = end - at;
        if (at > 0 && (line[0] == '\n' || (line[0] == '\r' && line_len == 2))) {
            at = end; // the body's start
            *continue_at = expect;
            if (chunked) return chunked_end(data, len, at, max);
            if (!has_length) return ONVIF_HTTP_AT_CLOSE;
            if (at > max || length > max - at) return ONVIF_HTTP_TOO_LONG;
            return length <= len - at ? long(at + size_t(length)) : long(ONVIF_HTTP_PARTIAL);
        }
        if (const char *v = header_value(line, line_len, "Content-Length")) {
            length = 0;
            line_number(v, line + line_len, 10, &length);
            has_length = true;
        } else if ((v = header_value(line, line_len, "Transfer-Encoding"))) {
            chunked = value_is(v, "chunked");
        } else if ((v = header_value(line, line_len, "Expect"))) {
            expect = value_is(v, "100-continue") ? at : 0;
        }
        at = end;
    }
}

static void drop(struct onvif_reception *r, unsigned i)
{
    r->conns[i] = std::move(r->conns[--r->count]);
    std::string().swap(r->conns[r->count].bytes); // a flood's buffers are not kept
}

static void close_at(struct onvif_reception *r, unsigned i)
{
    close(r->conns[i].fd);
    drop(r, i);
}

// Reads what the connection has; false when it failed.
static bool read_some(onvif_pending *p, size_t max_bytes)
{
    while (!p->ended && p->bytes.size() < max_bytes) {
        char buf[READ_CHUNK];
        const size_t room = max_bytes - p->bytes.size();
        const ssize_t n = recv(p->fd, buf, room < sizeof(buf) ? room : sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            p->bytes.append(buf, size_t(n));
            p->heard_ms = now_ms();
            continue;
        }
        if (n == 0) p->ended = true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        break;
    }
    return true;
}

// The scan's result for what the connection holds, scanned again only when more came.
static long scan_of(onvif_pending *p, size_t max_bytes)
{
    if (p->scanned != p->bytes.size()) {
        p->end = onvif_http_scan(p->bytes.data(), p->bytes.size(), max_bytes, &p->continue_at);
        p->scanned = p->bytes.size();
    }
    return p->end;
}

// Whether the connection's request is to be served as it is: whole, or as whole as it will ever get (the
// client's sending ended, the room is full or its length does not fit). One whose body runs until the
// client's end is served so once it is late.
static bool served_as_is(onvif_pending *p, size_t max_bytes, bool late)
{
    const long end = scan_of(p, max_bytes);
    return end > 0 || (p->ended && !p->bytes.empty()) || p->bytes.size() >= max_bytes ||
           end == ONVIF_HTTP_TOO_LONG || (end == ONVIF_HTTP_AT_CLOSE && late);
}

// What a connection being read is now (core/admission.h): one whose request is to be served asks; one in
// its first moments is a newcomer, whatever it has sent so far (a client accepted a moment before its bytes
// arrive is not one still sending); past them, one that has sent part of a request, or nothing, is idle.
static admit_class pending_class(onvif_pending *p, size_t max_bytes, int64_t now, int64_t limit_ms)
{
    const admit_facts f = {false, false, served_as_is(p, max_bytes, false), p->since_ms, p->heard_ms};
    return admit_class_of(&f, now, limit_ms);
}

// The places read at once and a source address's share of them: the ONVIF listener's pool (core/fd_budget.h).
static admit_bounds reception_bounds(void)
{
    const fd_pool pool = fd_budget_pool(FD_LISTENER_ONVIF);
    return {std::min<size_t>(ONVIF_RECEPTION_MAX, pool.places), pool.per_source};
}

// The verdict on a newcomer from source of class klass (core/admission.h). A connection named to give way has
// its latest bytes read first, and the verdict is taken anew when they came: a request that has just become
// whole is never the one, and one that has gone frees its place.
static admit_verdict reception_verdict(struct onvif_reception *r, size_t max_bytes, int64_t limit_ms,
                                       uint32_t source, admit_class klass)
{
    admit_place places[ONVIF_RECEPTION_MAX];
    for (;;) {
        const int64_t now = now_ms();
        for (unsigned i = 0; i < r->count; i++) {
            onvif_pending *p = &r->conns[i];
            const admit_class c = pending_class(p, max_bytes, now, limit_ms);
            // Whole requests rank by their turn (the order of their accepts): the latest come gives way
            // first, the earlier are served first. A newcomer that has sent nothing yet counts as heard from
            // until its first moments end, so that of the newcomers those that stopped part-way go first: a
            // client sends its request at once, but may be held up between its connect and its send, while
            // one that stopped part-way will not go on.
            const int64_t heard = c == ADMIT_REQUEST                   ? -int64_t(p->order)
                                  : c == ADMIT_NEW && p->bytes.empty() ? p->since_ms + ADMIT_GRACE_MS
                                                                       : p->heard_ms;
            places[i] = {p->peer.sin_addr.s_addr, c, heard};
        }
        const admit_verdict v = admit_decide(places, r->count, reception_bounds(), source, klass);
        if (v.kind != ADMIT_GIVE_WAY) return v;
        onvif_pending *p = &r->conns[v.gives_way];
        const size_t had = p->bytes.size();
        const bool had_ended = p->ended;
        if (!read_some(p, max_bytes) || (p->ended && p->bytes.empty()))
            close_at(r, unsigned(v.gives_way));
        else if (p->bytes.size() == had && p->ended == had_ended)
            return v;
    }
}

// The lines of the closes, each counted in its window (core/log_window.h).
static void log_late(uint64_t n, int64_t limit_ms)
{
    LOG_PLAIN("onvif: %llu connections closed without a whole request within %lld ms\n",
              (unsigned long long)n, (long long)limit_ms);
}

static void log_gave_way(uint64_t n)
{
    LOG_PLAIN("onvif: %llu connections closed for newcomers\n", (unsigned long long)n);
}

static void log_refused(uint64_t n)
{
    const admit_bounds b = reception_bounds();
    LOG_PLAIN("onvif: %llu newcomers closed at once: no place of the %zu read at once (%zu for an address) "
              "gave way to them\n",
              (unsigned long long)n, b.total, b.per_source);
}

// The windows' periods, set at the first use of a reception that starts zeroed: the late line one a time
// limit, the others one every ONVIF_LOG_PERIOD_MS.
static void logs_ready(struct onvif_reception *r, int64_t limit_ms)
{
    if (r->late_log.period_ms) return;
    r->late_log = log_window_make(limit_ms);
    r->gave_way_log = log_window_make(ONVIF_LOG_PERIOD_MS);
    r->refused_log = log_window_make(ONVIF_LOG_PERIOD_MS);
}

// At a tick: the counts of the windows that have ended.
static void logs_due(struct onvif_reception *r, int64_t now, int64_t limit_ms)
{
    if (const uint64_t n = log_window_due(&r->late_log, now)) log_late(n, limit_ms);
    if (const uint64_t n = log_window_due(&r->gave_way_log, now)) log_gave_way(n);
    if (const uint64_t n = log_window_due(&r->refused_log, now)) log_refused(n);
}

// Gives a newcomer accepted (p) its place, reading what it has sent (a request sent with the connection is
// there at once), or closes it, as the verdict on it says. Where it may wait and its request is not whole
// yet, while it is in its first moments and only one whose request is whole would get in, it is left for
// later: true then.
static bool newcomer_place(struct onvif_reception *r, onvif_pending *p, size_t max_bytes, int64_t limit_ms,
                           bool may_wait)
{
    if (!read_some(p, max_bytes) || (p->ended && p->bytes.empty())) {
        close(p->fd); // gone without a word
        std::string().swap(p->bytes);
        return false;
    }
    const int64_t now = now_ms();
    const uint32_t source = p->peer.sin_addr.s_addr;
    const admit_class klass = pending_class(p, max_bytes, now, limit_ms);
    const admit_verdict v = reception_verdict(r, max_bytes, limit_ms, source, klass);
    if (v.kind == ADMIT_REFUSED && klass == ADMIT_NEW && may_wait &&
        reception_verdict(r, max_bytes, limit_ms, source, ADMIT_REQUEST).kind != ADMIT_REFUSED)
        return true;
    if (v.kind == ADMIT_REFUSED) {
        close(p->fd);
        std::string().swap(p->bytes);
        if (const uint64_t c = log_window_count(&r->refused_log, now, 1)) log_refused(c);
        return false;
    }
    if (v.kind == ADMIT_GIVE_WAY) {
        close_at(r, unsigned(v.gives_way));
        if (const uint64_t c = log_window_count(&r->gave_way_log, now, 1)) log_gave_way(c);
    }
    r->conns[r->count++] = std::move(*p);
    return false;
}

// Accepts the newcomers that the places have room for (core/admission.h). While none would give way to a
// newcomer from any address whose request may be there already (every place holding a whole request, which
// is served next), newcomers wait in the listen queue. Once accepted, a newcomer's address and first bytes
// are known: a connection gives way to it and is closed, or none does and the newcomer is closed at once (its
// address holds its share and none of its own places may give way). One whose request is not whole yet where
// only one whose request is whole would get in waits for it in the newcomer's place (see
// onvif_reception::newcomer): the listen queue is left alone for its first moment (ADMIT_FIRST_BYTES_MS from
// its connect or last bytes: time in the listen queue counts), and after that another newcomer settles it
// with what it has sent.
static void accept_all(struct onvif_reception *r, int listen_fd, size_t max_bytes, int64_t limit_ms)
{
    if (!r->episode.listener) r->episode.listener = "ONVIF";
    for (int n = 0; n < ACCEPTS_PER_PASS; n++) {
        if (r->newcomer_waits) {
            if (now_ms() < r->newcomer_moment_end) {
                r->paused_until_ms = r->newcomer_moment_end;
                return;
            }
            r->newcomer_waits = newcomer_place(r, &r->newcomer, max_bytes, limit_ms, false);
        }
        if (reception_verdict(r, max_bytes, limit_ms, ADMIT_SOURCE_UNKNOWN, ADMIT_REQUEST).kind ==
            ADMIT_REFUSED)
            return;
        onvif_pending p = {};
        socklen_t peer_len = sizeof(p.peer);
        p.fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&p.peer), &peer_len, SOCK_NONBLOCK);
        if (p.fd < 0) {
            // Out of descriptors the listen queue stays readable: the listener pauses instead of spinning.
            const int pause_ms = fd_accept_failed(&r->episode, errno);
            if (pause_ms > 0) r->paused_until_ms = now_ms() + pause_ms;
            return;
        }
        fd_accept_ok(&r->episode);
        p.since_ms = p.heard_ms = now_ms();
        p.order = r->accepts++;
        p.end = ONVIF_HTTP_PARTIAL;
        const int64_t moment_end = p.since_ms - fd_quiet_ms(p.fd) + ADMIT_FIRST_BYTES_MS;
        if (newcomer_place(r, &p, max_bytes, limit_ms, true)) {
            r->newcomer = std::move(p);
            r->newcomer_waits = true;
            r->newcomer_moment_end = moment_end;
        }
    }
}

// Whether the connection's request is to be served now; sends the interim "100 Continue" that a client
// waits for before its body.
static bool ready(onvif_pending *p, size_t max_bytes, bool late)
{
    if (served_as_is(p, max_bytes, late)) {
        if (p->end > 0) p->bytes.resize(size_t(p->end));
        return true;
    }
    if (p->continue_at && !p->continued) {
        // The client waits for this before it sends the body; gSOAP, which would send it too, is then
        // not to see the header again.
        p->continued = true;
        send(p->fd, CONTINUE, sizeof(CONTINUE) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        p->bytes[p->continue_at] = 'X';
    }
    return false;
}

int onvif_reception_next(struct onvif_reception *r, int listen_fd, int wait_ms, size_t max_bytes,
                         int64_t limit_ms, struct onvif_request *out)
{
    const int64_t until = now_ms() + wait_ms;
    logs_ready(r, limit_ms);
    for (;;) {
        if (r->newcomer_waits) r->newcomer_waits = newcomer_place(r, &r->newcomer, max_bytes, limit_ms, true);
        const int64_t now = now_ms();
        int ready_at = -1;
        for (unsigned i = 0; i < r->count;) {
            onvif_pending *p = &r->conns[i];
            const bool late = now - p->since_ms >= limit_ms;
            if (p->ended && p->bytes.empty()) {
                close_at(r, i); // gone without a word
                continue;
            }
            if (ready(p, max_bytes, late)) {
                if (ready_at < 0 || p->order < r->conns[ready_at].order) ready_at = int(i);
            } else if (late) {
                close_at(r, i);
                if (const uint64_t n = log_window_count(&r->late_log, now, 1)) log_late(n, limit_ms);
                continue;
            }
            i++;
        }
        logs_due(r, now, limit_ms);
        if (ready_at >= 0) {
            onvif_pending *p = &r->conns[ready_at];
            out->fd = p->fd;
            out->peer = p->peer;
            out->bytes = std::move(p->bytes);
            drop(r, unsigned(ready_at));
            return 1;
        }
        if (now >= until) return 0;
        // Each connection's deadline ends the wait as well as the caller's, and so does a log window's end.
        int64_t next = until;
        for (unsigned i = 0; i < r->count; i++)
            if (r->conns[i].since_ms + limit_ms < next) next = r->conns[i].since_ms + limit_ms;
        for (const log_window *w : {&r->late_log, &r->gave_way_log, &r->refused_log})
            if (w->open) next = std::min(next, w->opened_ms + w->period_ms);
        // The newcomer that waits is read when its bytes come, and settled when its first moments end.
        if (r->newcomer_waits) next = std::min(next, r->newcomer.since_ms + ADMIT_GRACE_MS);
        // A paused listener is left out of the wait (a negative descriptor), which ends with its pause.
        const bool paused = r->paused_until_ms > now;
        if (paused) next = std::min(next, r->paused_until_ms);
        struct pollfd fds[ONVIF_RECEPTION_MAX + 2];
        fds[0] = {paused ? -1 : listen_fd, POLLIN, 0};
        for (unsigned i = 0; i < r->count; i++)
            fds[i + 1] = {r->conns[i].fd, POLLIN, 0};
        fds[r->count + 1] = {r->newcomer_waits ? r->newcomer.fd : -1, POLLIN, 0};
        const int64_t wait = next > now ? next - now : 0;
        if (poll(fds, r->count + 2, int(wait)) <= 0) continue;
        // Reads before accepting: accepting may move the connections around.
        for (unsigned i = 0; i < r->count;) {
            if (fds[i + 1].revents && !read_some(&r->conns[i], max_bytes)) {
                close_at(r, i);
                fds[i + 1] = fds[r->count + 1];
                continue;
            }
            i++;
        }
        if (fds[0].revents & POLLIN) accept_all(r, listen_fd, max_bytes, limit_ms);
    }
}

void onvif_reception_clear(struct onvif_reception *r)
{
    while (r->count > 0)
        close_at(r, r->count - 1);
    if (r->newcomer_waits) close(r->newcomer.fd);
    r->newcomer_waits = false;
}
