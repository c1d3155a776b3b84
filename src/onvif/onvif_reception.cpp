#include "onvif/onvif_reception.h"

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

// Where a chunked body that starts at from ends (after the empty line behind its last chunk), 0 while it is
// not whole, or len when it is broken (gSOAP then says so).
static size_t chunked_end(const char *data, size_t len, size_t from)
{
    for (size_t at = from;;) {
        const size_t size_end = line_end(data, len, at);
        if (!size_end) return 0;
        char *digits_end = nullptr;
        const unsigned long long size = strtoull(data + at, &digits_end, 16);
        if (digits_end == data + at || size > len) return len;
        if (size == 0) {
            // Trailer lines, up to an empty one.
            for (size_t t = size_end;;) {
                const size_t e = line_end(data, len, t);
                if (!e) return 0;
                if (e - t <= 2 && (data[t] == '\n' || data[t] == '\r')) return e;
                t = e;
            }
        }
        at = size_end + size_t(size);
        const size_t crlf_end = at < len ? line_end(data, len, at) : 0;
        if (!crlf_end) return 0;
        at = crlf_end;
    }
}

long onvif_http_scan(const char *data, size_t len, size_t max, size_t *continue_at)
{
    *continue_at = 0;
    size_t length = 0, expect = 0;
    bool has_length = false, chunked = false;
    for (size_t at = 0;;) {
        const size_t end = line_end(data, len, at);
        if (!end) return ONVIF_HTTP_PARTIAL;
        const char *line = data + at;
        const size_t line_len = end - at;
        if (at > 0 && (line[0] == '\n' || (line[0] == '\r' && line_len == 2))) {
            at = end; // the body's start
            *continue_at = expect;
            if (chunked) {
                const size_t e = chunked_end(data, len, at);
                return e ? long(e) : long(ONVIF_HTTP_PARTIAL);
            }
            if (!has_length) return ONVIF_HTTP_AT_CLOSE;
            if (length > max - at) return ONVIF_HTTP_TOO_LONG;
            return length <= len - at ? long(at + length) : long(ONVIF_HTTP_PARTIAL);
        }
        if (const char *v = header_value(line, line_len, "Content-Length")) {
            length = size_t(strtoull(v, nullptr, 10));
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
            continue;
        }
        if (n == 0) p->ended = true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        break;
    }
    return true;
}

// The connection to give way to a new one: the oldest that has sent nothing (what came meanwhile is read
// first), else the oldest. A client that sends its request at once is never the one.
static unsigned to_give_way(struct onvif_reception *r, size_t max_bytes)
{
    unsigned oldest = 0, oldest_silent = ONVIF_RECEPTION_MAX;
    for (unsigned i = 0; i < r->count; i++) {
        onvif_pending *p = &r->conns[i];
        if (p->since_ms < r->conns[oldest].since_ms) oldest = i;
        if (p->bytes.empty()) read_some(p, max_bytes);
        if (p->bytes.empty() &&
            (oldest_silent == ONVIF_RECEPTION_MAX || p->since_ms < r->conns[oldest_silent].since_ms))
            oldest_silent = i;
    }
    return oldest_silent < ONVIF_RECEPTION_MAX ? oldest_silent : oldest;
}

static void accept_all(struct onvif_reception *r, int listen_fd, size_t max_bytes, int64_t now)
{
    for (int n = 0; n < ACCEPTS_PER_PASS; n++) {
        struct sockaddr_in peer = {};
        socklen_t peer_len = sizeof(peer);
        const int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_NONBLOCK);
        if (fd < 0) return;
        if (r->count == ONVIF_RECEPTION_MAX) {
            close_at(r, to_give_way(r, max_bytes));
            r->closed_late++;
        }
        onvif_pending &p = r->conns[r->count++];
        p.fd = fd;
        p.peer = peer;
        p.since_ms = now;
        p.ended = false;
        p.continued = false;
        p.bytes.clear();
        read_some(&p, max_bytes); // a request sent with the connection is there at once
    }
}

// Whether the connection's request is to be served now: whole, or as whole as it will get.
static bool ready(onvif_pending *p, size_t max_bytes, int64_t late)
{
    size_t continue_at = 0;
    const long end = onvif_http_scan(p->bytes.data(), p->bytes.size(), max_bytes, &continue_at);
    if (end > 0) {
        p->bytes.resize(size_t(end));
        return true;
    }
    if (p->ended || p->bytes.size() >= max_bytes || end == ONVIF_HTTP_TOO_LONG) return true;
    if (end == ONVIF_HTTP_AT_CLOSE && late) return true;
    if (continue_at && !p->continued) {
        // The client waits for this before it sends the body; gSOAP, which would send it too, is then
        // not to see the header again.
        p->continued = true;
        send(p->fd, CONTINUE, sizeof(CONTINUE) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        p->bytes[continue_at] = 'X';
    }
    return false;
}

int onvif_reception_next(struct onvif_reception *r, int listen_fd, int wait_ms, size_t max_bytes,
                         int64_t limit_ms, struct onvif_request *out)
{
    const int64_t until = now_ms() + wait_ms;
    for (;;) {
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
                if (ready_at < 0 || p->since_ms < r->conns[ready_at].since_ms) ready_at = int(i);
            } else if (late) {
                close_at(r, i);
                r->closed_late++;
                continue;
            }
            i++;
        }
        if (r->closed_late && now - r->logged_ms >= limit_ms) {
            printf("onvif: %u connections closed without a whole request within %lld ms\n", r->closed_late,
                   (long long)limit_ms);
            r->closed_late = 0;
            r->logged_ms = now;
        }
        if (ready_at >= 0) {
            onvif_pending *p = &r->conns[ready_at];
            out->fd = p->fd;
            out->peer = p->peer;
            out->bytes = std::move(p->bytes);
            drop(r, unsigned(ready_at));
            return 1;
        }
        if (now >= until) return 0;
        // Each connection's deadline ends the wait as well as the caller's.
        int64_t next = until;
        for (unsigned i = 0; i < r->count; i++)
            if (r->conns[i].since_ms + limit_ms < next) next = r->conns[i].since_ms + limit_ms;
        struct pollfd fds[ONVIF_RECEPTION_MAX + 1];
        fds[0] = {listen_fd, POLLIN, 0};
        for (unsigned i = 0; i < r->count; i++)
            fds[i + 1] = {r->conns[i].fd, POLLIN, 0};
        const int64_t wait = next > now ? next - now : 0;
        if (poll(fds, r->count + 1, int(wait)) <= 0) continue;
        // Reads before accepting: accepting may move the connections around.
        for (unsigned i = 0; i < r->count;) {
            if (fds[i + 1].revents && !read_some(&r->conns[i], max_bytes)) {
                close_at(r, i);
                fds[i + 1] = fds[r->count + 1];
                continue;
            }
            i++;
        }
        if (fds[0].revents & POLLIN) accept_all(r, listen_fd, max_bytes, now_ms());
    }
}

void onvif_reception_clear(struct onvif_reception *r)
{
    while (r->count > 0)
        close_at(r, r->count - 1);
}
