#include "rtsp/qv_request_limit.h"

#include "core/log.h"
#include "rtsp/qv_handover.h"

#include <gio/gio.h>
#include <mutex>
#include <string.h>
#include <strings.h>
#include <vector>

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

// What the end of a head means for the stream around it.
enum { HEAD_PLAIN = 0, HEAD_TUNNEL_GET = 1, HEAD_TUNNEL_POST = 2 };

static const char CONTENT_LENGTH[] = "content-length:";
static const char SESSION_COOKIE[] = "x-sessioncookie:";

// The library's notion of a blank (g_ascii_isspace); the line ends never reach a kept line.
static bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// The start of the kept line after a header name of `skip` characters and the blanks that follow it.
static size_t value_start(const struct QV_MessageScan *s, size_t skip)
{
    while (skip < s->kept && blank(s->line[skip]))
        skip++;
    return skip;
}

// The announced length of a Content-Length line as the library reads it (atol: blanks, a sign, digits up
// to the first other character), or -1 when that is beyond the budget or below zero.
static int64_t content_length_of(const struct QV_MessageScan *s)
{
    size_t i = value_start(s, sizeof(CONTENT_LENGTH) - 1);
    const bool negative = i < s->kept && s->line[i] == '-';
    if (i < s->kept && (s->line[i] == '+' || s->line[i] == '-')) i++;
    int64_t value = 0;
    for (; i < s->kept && s->line[i] >= '0' && s->line[i] <= '9'; i++)
        if ((value = value * 10 + (s->line[i] - '0')) > QV_REQUEST_BODY_MAX) return -1;
    // Digits that did not fit in the kept start are a length beyond any budget.
    if (s->line_len > s->kept || (negative && value > 0)) return -1;
    return value;
}

// The request line's method is `name` when the first word is it in any case.
static bool method_is(const struct QV_MessageScan *s, const char *name)
{
    const size_t n = strlen(name);
    return s->kept >= n && strncasecmp(s->line, name, n) == 0 &&
           (s->kept == n || blank(s->line[n]) || s->line[n] == '\0');
}

static bool header_is(const struct QV_MessageScan *s, const char *name, size_t n)
{
    return s->kept >= n && strncasecmp(s->line, name, n) == 0;
}

// A head line ended (its start is in line): 0 or a negative reason.
static int head_line_end(struct QV_MessageScan *s)
{
    if (s->lines++ == 0) {
        if (method_is(s, "POST")) s->head |= HEAD_POST;
        if (method_is(s, "GET")) s->head |= HEAD_GET;
    } else if (header_is(s, CONTENT_LENGTH, sizeof(CONTENT_LENGTH) - 1)) {
        const int64_t length = content_length_of(s);
        if (length < 0) return QV_REQUEST_BODY_TOO_LONG;
        if (!(s->head & HEAD_LENGTH)) s->content_length = uint64_t(length);
        s->head |= HEAD_LENGTH;
    } else if (!(s->head & HEAD_COOKIE) && header_is(s, SESSION_COOKIE, sizeof(SESSION_COOKIE) - 1)) {
        const size_t at = value_start(s, sizeof(SESSION_COOKIE) - 1);
        const size_t n = s->kept - at < sizeof(s->cookie) - 1 ? s->kept - at : sizeof(s->cookie) - 1;
        memcpy(s->cookie, s->line + at, n);
        s->cookie[n] = '\0';
        s->head |= HEAD_COOKIE;
    }
    s->line_len = 0;
    s->kept = 0;
    return QV_REQUEST_OK;
}

// The empty line that ends the head: the body the library reads after it (none after a POST with a
// cookie, whatever its Content-Length: a tunnel's input), and what the head was.
static int head_end(struct QV_MessageScan *s)
{
    const bool cookie = s->head & HEAD_COOKIE;
    const int kind = !cookie               ? HEAD_PLAIN
                     : s->head & HEAD_POST ? HEAD_TUNNEL_POST
                     : s->head & HEAD_GET  ? HEAD_TUNNEL_GET
                                           : HEAD_PLAIN;
    s->state = AT_START;
    if (kind != HEAD_TUNNEL_POST && s->content_length > 0) {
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
        if (s->kept < sizeof(s->line)) s->line[s->kept++] = char(c);
        return QV_REQUEST_OK;
    }
    return s->line_len == 0 ? head_end(s) : head_line_end(s);
}

// Follows the messages in n bytes up to the end of a head that matters to the stream around them: *used
// is the bytes taken, the result the head's kind or a negative reason.
static int message_feed(struct QV_MessageScan *s, const uint8_t *data, size_t n, size_t *used)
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
            s->content_length = 0;
            break;
        }
        r = head_byte(s, c);
        i++;
    }
    *used = i;
    return r;
}

// ---- tunnels: the GETs whose cookie a POST of another connection may take -------------------------------

struct tunnel_get {
    char cookie[QV_TUNNEL_COOKIE_MAX];
    const struct QV_RequestScan *owner;
    bool taken; // the library joins one POST to a GET
};
static std::mutex g_tunnels_lock;
static std::vector<tunnel_get> g_tunnels;

static void tunnel_open(const struct QV_RequestScan *owner, const char *cookie)
{
    tunnel_get get = {};
    memcpy(get.cookie, cookie, sizeof(get.cookie));
    get.owner = owner;
    std::lock_guard<std::mutex> lock(g_tunnels_lock);
    g_tunnels.push_back(get);
}

static bool tunnel_take(const char *cookie)
{
    std::lock_guard<std::mutex> lock(g_tunnels_lock);
    for (tunnel_get &get : g_tunnels)
        if (!get.taken && strcmp(get.cookie, cookie) == 0) return get.taken = true;
    return false;
}

void QV_RequestScanEnd(struct QV_RequestScan *scan)
{
    if (!scan->get_seen) return;
    std::lock_guard<std::mutex> lock(g_tunnels_lock);
    for (size_t i = g_tunnels.size(); i-- > 0;)
        if (g_tunnels[i].owner == scan) g_tunnels.erase(g_tunnels.begin() + long(i));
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
            const int r = message_feed(&s->tunnelled, decoded + i, out - i, &used);
            if (r < 0) return r;
        }
    }
    return QV_REQUEST_OK;
}

int QV_RequestScanFeed(struct QV_RequestScan *s, const uint8_t *data, size_t n)
{
    for (size_t i = 0, used = 0; i < n; i += used) {
        if (s->tunnel) return tunnel_feed(s, data + i, n - i);
        const int r = message_feed(&s->plain, data + i, n - i, &used);
        if (r < 0) return r;
        if (r == HEAD_TUNNEL_GET && !s->get_seen) {
            s->get_seen = true;
            tunnel_open(s, s->plain.cookie);
        } else if (r == HEAD_TUNNEL_POST && !s->get_seen) {
            // The library gives the rest of this connection to the GET with the cookie, or, with none,
            // reads it on as requests that it never answers.
            if (!tunnel_take(s->plain.cookie)) return QV_REQUEST_BAD_TUNNEL;
            s->tunnel = true;
        }
    }
    return QV_REQUEST_OK;
}

// ---- the socket input of GIO's TCP connections, passed through a scan ------------------------------------

// The library reads a head a byte at a time; the socket is read ahead into the connection's own buffer.
enum { READ_AHEAD = 4096 };

struct QvLimitedInput {
    GInputStream parent;
    GInputStream *base; // the socket's own input
    struct QV_RequestScan scan;
    int over;         // the reason once the budget ran over, else 0
    uint32_t at, end; // the bytes read ahead and not yet passed on: ahead[at, end)
    uint8_t ahead[READ_AHEAD];
};
struct QvLimitedInputClass {
    GInputStreamClass parent_class;
};

static void qv_limited_input_pollable_init(GPollableInputStreamInterface *iface);
G_DEFINE_TYPE_WITH_CODE(QvLimitedInput, qv_limited_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, qv_limited_input_pollable_init))

static const char *over_text(int reason)
{
    switch (reason) {
    case QV_REQUEST_HEAD_TOO_LONG:
        return "request head beyond 16384 bytes";
    case QV_REQUEST_BODY_TOO_LONG:
        return "request body beyond 65536 bytes";
    case QV_REQUEST_LINE_ENDS:
        return "request head with line ends the server reads otherwise";
    default:
        return "tunnel input of no open GET or not base64";
    }
}

static gssize over_error(GError **error)
{
    g_clear_error(error);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "request beyond its budget");
    return -1;
}

// Passes up to count bytes of the read-ahead when the budget holds for them; else the read fails and the
// client is ended. fill reads the socket (blocking or not) when nothing is ahead.
static gssize limited_pass(QvLimitedInput *self, void *buffer, gsize count, GError **error,
                           gssize (*fill)(QvLimitedInput *, GCancellable *, GError **),
                           GCancellable *cancellable)
{
    QV_HANDOVER_ACQUIRE(self);
    if (self->over) return over_error(error);
    if (self->at == self->end) {
        const gssize n = fill(self, cancellable, error);
        if (n <= 0) return n;
        self->at = 0;
        self->end = uint32_t(n);
    }
    const gsize n = count < self->end - self->at ? count : self->end - self->at;
    const int r = QV_RequestScanFeed(&self->scan, self->ahead + self->at, n);
    if (r != QV_REQUEST_OK) {
        self->over = r;
        LOG_WARN("RTSP client: %s, connection closed\n", over_text(r));
        return over_error(error);
    }
    memcpy(buffer, self->ahead + self->at, n);
    self->at += uint32_t(n);
    // A tunnel's input moves from its POST's client thread to its GET's.
    QV_HANDOVER_RELEASE(self);
    return gssize(n);
}

static gssize fill_blocking(QvLimitedInput *self, GCancellable *cancellable, GError **error)
{
    return g_input_stream_read(self->base, self->ahead, sizeof(self->ahead), cancellable, error);
}

static gssize fill_nonblocking(QvLimitedInput *self, GCancellable *, GError **error)
{
    return g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(self->base), self->ahead,
                                                    sizeof(self->ahead), nullptr, error);
}

static gssize limited_read(GInputStream *stream, void *buffer, gsize count, GCancellable *cancellable,
                           GError **error)
{
    return limited_pass(reinterpret_cast<QvLimitedInput *>(stream), buffer, count, error, fill_blocking,
                        cancellable);
}

static gssize limited_read_nonblocking(GPollableInputStream *stream, void *buffer, gsize count,
                                       GError **error)
{
    return limited_pass(reinterpret_cast<QvLimitedInput *>(stream), buffer, count, error, fill_nonblocking,
                        nullptr);
}

static gboolean limited_is_readable(GPollableInputStream *stream)
{
    QvLimitedInput *self = reinterpret_cast<QvLimitedInput *>(stream);
    QV_HANDOVER_ACQUIRE(self);
    return self->at < self->end || g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(self->base));
}

// A reader's source fires on the socket and also while bytes wait ahead: the library takes one message a
// wake-up, and the rest of a read-ahead may hold whole messages when the socket has nothing more.
struct limited_source {
    GSource source;
    QvLimitedInput *stream;
};

static gboolean limited_source_ready(GSource *source)
{
    QV_HANDOVER_ACQUIRE(source);
    QvLimitedInput *self = reinterpret_cast<limited_source *>(source)->stream;
    QV_HANDOVER_ACQUIRE(self);
    return self->at < self->end;
}

static gboolean limited_source_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    return limited_source_ready(source);
}

// GLib can dispatch this source on a thread that ran neither its prepare nor its check (a ready child, or a
// check of an earlier pass, marks it ready), so the dispatch takes the hand-over too.
static gboolean limited_source_dispatch(GSource *source, GSourceFunc callback, gpointer data)
{
    QV_HANDOVER_ACQUIRE(source);
    GPollableSourceFunc func =
        reinterpret_cast<GPollableSourceFunc>(reinterpret_cast<void (*)(void)>(callback));
    return func ? func(G_OBJECT(reinterpret_cast<limited_source *>(source)->stream), data) : FALSE;
}

static void limited_source_finalize(GSource *source)
{
    QV_HANDOVER_ACQUIRE(source);
    g_object_unref(reinterpret_cast<limited_source *>(source)->stream);
}

static GSourceFuncs limited_source_funcs = {limited_source_prepare,
                                            limited_source_ready,
                                            limited_source_dispatch,
                                            limited_source_finalize,
                                            nullptr,
                                            nullptr};

static GSource *limited_create_source(GPollableInputStream *stream, GCancellable *cancellable)
{
    QvLimitedInput *self = reinterpret_cast<QvLimitedInput *>(stream);
    QV_HANDOVER_ACQUIRE(self);
    GSource *source = g_source_new(&limited_source_funcs, sizeof(limited_source));
    reinterpret_cast<limited_source *>(source)->stream = static_cast<QvLimitedInput *>(g_object_ref(self));
    // Made on the server's loop thread or a client's, polled on the client's.
    QV_HANDOVER_RELEASE(source);
    GSource *socket_source =
        g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(self->base), nullptr);
    g_source_set_dummy_callback(socket_source);
    g_source_add_child_source(source, socket_source);
    g_source_unref(socket_source);
    if (cancellable) {
        GSource *cancel_source = g_cancellable_source_new(cancellable);
        g_source_set_dummy_callback(cancel_source);
        g_source_add_child_source(source, cancel_source);
        g_source_unref(cancel_source);
    }
    return source;
}

// The connection closes the socket; this stream only stops passing bytes.
static gboolean limited_close(GInputStream *, GCancellable *, GError **)
{
    return TRUE;
}

static void limited_finalize(GObject *object)
{
    QV_HANDOVER_ACQUIRE(object);
    QvLimitedInput *self = reinterpret_cast<QvLimitedInput *>(object);
    QV_RequestScanEnd(&self->scan);
    g_object_unref(self->base);
    G_OBJECT_CLASS(qv_limited_input_parent_class)->finalize(object);
}

static void qv_limited_input_pollable_init(GPollableInputStreamInterface *iface)
{
    iface->is_readable = limited_is_readable;
    iface->create_source = limited_create_source;
    iface->read_nonblocking = limited_read_nonblocking;
}

static void qv_limited_input_class_init(QvLimitedInputClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = limited_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = limited_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = limited_close;
}

static void qv_limited_input_init(QvLimitedInput *self)
{
    self->base = nullptr;
    self->scan = QV_RequestScan();
    self->over = 0;
    self->at = self->end = 0;
}

// GIO's TCP connections hand out the limited stream over their socket's own input. (GIO's connection
// factory would take a type of ours for TCP sockets, but replacing a registered type frees the new entry
// while it is in use: the class's input operation is replaced instead.)
static GInputStream *(*socket_input)(GIOStream *io);
static GQuark limited_input_quark;

static GInputStream *limited_connection_input(GIOStream *io)
{
    GInputStream *input = static_cast<GInputStream *>(g_object_get_qdata(G_OBJECT(io), limited_input_quark));
    if (!input) {
        QvLimitedInput *limited =
            static_cast<QvLimitedInput *>(g_object_new(qv_limited_input_get_type(), nullptr));
        limited->base = G_INPUT_STREAM(g_object_ref(socket_input(io)));
        input = G_INPUT_STREAM(limited);
        // Made on the server's loop thread, read on the client's.
        QV_HANDOVER_RELEASE(limited);
        g_object_set_qdata_full(G_OBJECT(io), limited_input_quark, input, g_object_unref);
    }
    return input;
}

void QV_RequestLimitInstall(void)
{
    static gsize done = 0;
    if (!g_once_init_enter(&done)) return;
    limited_input_quark = g_quark_from_static_string("qv-limited-input");
    // Registered here, before any client, as the server's own types are.
    g_type_ensure(qv_limited_input_get_type());
    // The class stays referenced for the life of the process.
    GIOStreamClass *tcp = G_IO_STREAM_CLASS(g_type_class_ref(G_TYPE_TCP_CONNECTION));
    socket_input = tcp->get_input_stream;
    tcp->get_input_stream = limited_connection_input;
    g_once_init_leave(&done, 1);
}
