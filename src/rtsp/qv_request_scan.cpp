#include "rtsp/qv_request_scan.h"

#include <glib.h>
#include <string.h>
#include <strings.h>

enum { AT_START, IN_HEAD, IN_BODY, IN_FRAME_HEAD, IN_FRAME };

// What a head said so far, and how its last line ended.
enum {
    HEAD_POST = 1,     // the method is POST (any case, as the library compares it)
    HEAD_GET = 2,      // the method is GET
    HEAD_COOKIE = 4,   // it carries x-sessioncookie (the first one is in cookie)
    HEAD_LENGTH = 8,   // it announced a Content-Length (the first one counts)
    HEAD_BARE_LF = 16, // the last line ended in a bare "\n"
    HEAD_CR = 32,      // a "\r" was just read: only "\n" may follow
};

static const char CONTENT_LENGTH[] = "content-length";
static const char SESSION_COOKIE[] = "x-sessioncookie";

// What the C library's atol skips before a number; the line ends never reach a kept line.
static bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// What the library folds into one space inside a head line (g_ascii_isspace but the line ends).
static bool fold_blank(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\f';
}

// The start of the value of a header named `name` in the kept line (the library's reading: the name ends
// at the first colon, one space before it trimmed, one after it skipped), or -1 for another header or one
// without a value (which the library skips).
static int value_of(const struct QV_MessageScan *s, const char *name)
{
    const char *colon = static_cast<const char *>(memchr(s->line, ':', s->kept));
    if (!colon) return -1;
    size_t end = size_t(colon - s->line);
    const size_t at = end + 1 + (end + 1 < s->kept && s->line[end + 1] == ' ');
    if (end > 0 && s->line[end - 1] == ' ') end--;
    if (end != strlen(name) || strncasecmp(s->line, name, end) != 0) return -1;
    return at < s->kept || s->cut ? int(at) : -1;
}

// The announced length of a Content-Length value as the library reads it (atol: blanks, a sign, digits up
// to the first other character), or -1 when that is beyond the budget or below zero.
static int64_t content_length_of(const struct QV_MessageScan *s, size_t i)
{
    while (i < s->kept && blank(s->line[i]))
        i++;
    const bool negative = i < s->kept && s->line[i] == '-';
    if (i < s->kept && (s->line[i] == '+' || s->line[i] == '-')) i++;
    int64_t value = 0;
    for (; i < s->kept && s->line[i] >= '0' && s->line[i] <= '9'; i++)
        if ((value = value * 10 + (s->line[i] - '0')) > QV_REQUEST_BODY_MAX) return -1;
    // Digits that did not fit in the kept start are a length beyond any budget.
    if (s->cut || (negative && value > 0)) return -1;
    return value;
}

// The request line's method is `name` when the first word is it in any case.
static bool method_is(const struct QV_MessageScan *s, const char *name)
{
    const size_t n = strlen(name);
    return s->kept >= n && strncasecmp(s->line, name, n) == 0 &&
           (s->kept == n || blank(s->line[n]) || s->line[n] == '\0');
}

// A head line ended (its start is in line): 0 or a negative reason.
static int head_line_end(struct QV_MessageScan *s)
{
    // The library drops a line's trailing blanks.
    if (!s->cut && s->kept > 0 && s->line[s->kept - 1] == ' ') s->kept--;
    int at;
    if (s->lines++ == 0) {
        if (method_is(s, "POST")) s->head |= HEAD_POST;
        if (method_is(s, "GET")) s->head |= HEAD_GET;
    } else if ((at = value_of(s, CONTENT_LENGTH)) >= 0) {
        const int64_t length = content_length_of(s, size_t(at));
        if (length < 0) return QV_REQUEST_BODY_TOO_LONG;
        if (!(s->head & HEAD_LENGTH)) s->content_length = uint64_t(length);
        s->head |= HEAD_LENGTH;
    } else if (!(s->head & HEAD_COOKIE) && (at = value_of(s, SESSION_COOKIE)) >= 0) {
        const size_t n =
            s->kept - size_t(at) < sizeof(s->cookie) - 1 ? s->kept - size_t(at) : sizeof(s->cookie) - 1;
        memcpy(s->cookie, s->line + at, n);
        s->cookie[n] = '\0';
        s->head |= HEAD_COOKIE;
    }
    s->line_len = 0;
    s->kept = 0;
    s->cut = 0;
    s->nul = 0;
    return QV_REQUEST_OK;
}

// The empty line that ends the head: the body the library reads after it (none after a POST with a
// cookie, whatever its Content-Length: the library takes its Content-Length for the tunnel's and its input
// starts at the head's end; a GET with a cookie has its body read before the library takes it as a tunnel),
// and what the head was.
static int head_end(struct QV_MessageScan *s)
{
    const bool cookie = s->head & HEAD_COOKIE;
    const int kind = !cookie               ? QV_HEAD_PLAIN
                     : s->head & HEAD_POST ? QV_HEAD_TUNNEL_POST
                     : s->head & HEAD_GET  ? QV_HEAD_TUNNEL_GET
                                           : QV_HEAD_PLAIN;
    s->state = AT_START;
    if (kind != QV_HEAD_TUNNEL_POST && s->content_length > 0) {
        s->state = IN_BODY;
        s->left = s->content_length;
    }
    return kind;
}

// One byte of a head. The library ends a line at "\r", "\n" or "\r\n", ends the head at two line ends in
// a row, joins a line that starts with a blank to the one before, and after a bare "\n" reads "\r\n" and
// the byte after it as one more line end; only the plain forms pass, so that every head ends where the
// library ends it and every header line is the line it reads.
static int head_byte(struct QV_MessageScan *s, uint8_t c)
{
    if (++s->head_bytes > QV_REQUEST_HEAD_MAX) return QV_REQUEST_HEAD_TOO_LONG;
    if (s->head & HEAD_CR) {
        if (c != '\n') return QV_REQUEST_LINE_ENDS;
        s->head &= uint8_t(~(HEAD_CR | HEAD_BARE_LF));
    } else if (c == '\r') {
        if (s->line_len == 0 && (s->head & HEAD_BARE_LF)) return QV_REQUEST_LINE_ENDS;
        s->head |= HEAD_CR;
        return QV_REQUEST_OK;
    } else if (c == '\n') {
        s->head |= HEAD_BARE_LF;
    } else {
        if (s->line_len == 0 && s->lines > 0 && (c == ' ' || c == '\t')) return QV_REQUEST_LINE_ENDS;
        if (s->line_len < UINT32_MAX) s->line_len++;
        // The library skips the request line's leading blanks before its method.
        if (s->lines == 0 && s->kept == 0 && blank(char(c))) return QV_REQUEST_OK;
        // The library reads a line as a C string: a NUL ends it, and one that ends it empty ends the head.
        if (c == '\0' && s->kept == 0 && !s->nul) return QV_REQUEST_LINE_ENDS;
        if (c == '\0') s->nul = 1;
        if (s->nul) return QV_REQUEST_OK;
        if (fold_blank(c)) {
            if (s->kept > 0 && s->line[s->kept - 1] == ' ') return QV_REQUEST_OK;
            c = ' ';
        }
        if (s->kept < sizeof(s->line))
            s->line[s->kept++] = char(c);
        else
            s->cut = 1;
        return QV_REQUEST_OK;
    }
    return s->line_len == 0 ? head_end(s) : head_line_end(s);
}

int QV_MessageScanFeed(struct QV_MessageScan *s, const uint8_t *data, size_t n, size_t *used)
{
    size_t i = 0;
    int r = QV_REQUEST_OK;
    while (i < n && r == QV_REQUEST_OK) {
        const uint8_t c = data[i];
        switch (s->state) {
        case IN_BODY:
        case IN_FRAME: {
            const size_t take = s->left < n - i ? size_t(s->left) : n - i;
            s->left -= take;
            i += take;
            if (s->left == 0) s->state = AT_START;
            continue;
        }
        case IN_FRAME_HEAD: // channel, then the length's high and low byte
            if (s->frame_head == 2) s->left = uint64_t(c) << 8;
            if (s->frame_head == 3) s->left |= c;
            if (++s->frame_head == 4) s->state = s->left ? IN_FRAME : AT_START;
            i++;
            continue;
        case AT_START:
            if (c == '$') {
                s->state = IN_FRAME_HEAD;
                s->frame_head = 1;
                i++;
                continue;
            }
            if (c == '\r' || c == '\n') { // blank lines between messages
                i++;
                continue;
            }
            s->state = IN_HEAD;
            s->head = 0;
            s->head_bytes = 0;
            s->lines = 0;
            s->line_len = 0;
            s->kept = 0;
            s->cut = 0;
            s->nul = 0;
            s->content_length = 0;
            break;
        }
        r = head_byte(s, c);
        i++;
    }
    *used = i;
    return r;
}

// The base64 of a tunnel's input, decoded as the library decodes it (glib's decoder, which skips what is
// not base64: that is refused instead), with the messages it carries scanned on their own budget.
static int tunnel_feed(struct QV_RequestScan *s, const uint8_t *data, size_t n)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    enum { PIECE = 256 };
    guchar decoded[PIECE / 4 * 3 + 3];
    for (size_t at = 0; at < n; at += PIECE) {
        const size_t len = n - at < PIECE ? n - at : size_t(PIECE);
        for (size_t i = 0; i < len; i++)
            if (data[at + i] == '\0' || !strchr(alphabet, data[at + i])) return QV_REQUEST_BAD_TUNNEL;
        const size_t out = g_base64_decode_step(reinterpret_cast<const gchar *>(data + at), len, decoded,
                                                &s->b64_state, &s->b64_save);
        for (size_t i = 0, used = 0; i < out; i += used) {
            const int r = QV_MessageScanFeed(&s->tunnelled, decoded + i, out - i, &used);
            if (r < 0) return r;
        }
    }
    return QV_REQUEST_OK;
}

int QV_RequestScanFeed(struct QV_RequestScan *s, const uint8_t *data, size_t n)
{
    for (size_t i = 0, used = 0; i < n; i += used) {
        if (s->tunnel) return tunnel_feed(s, data + i, n - i);
        const int r = QV_MessageScanFeed(&s->plain, data + i, n - i, &used);
        if (r < 0) return r;
        if (r == QV_HEAD_TUNNEL_GET && !s->get_seen) {
            if (s->tunnels->open(s, s->plain.cookie) < 0) return QV_REQUEST_TUNNEL_TAKEN;
            s->get_seen = true;
        } else if (r == QV_HEAD_TUNNEL_POST && !s->get_seen) {
            // The library gives the rest of this connection to the GET with the cookie, or, with none,
            // reads it on as requests that it never answers.
            if (s->tunnels->take(s->plain.cookie) < 0) return QV_REQUEST_BAD_TUNNEL;
            s->tunnel = true;
        }
    }
    return QV_REQUEST_OK;
}
