#include "rtsp/qv_request_limit.h"

#include "core/log.h"
#include "rtsp/qv_handover.h"

#include <gio/gio.h>
#include <strings.h>

enum { AT_START, IN_HEAD, IN_BODY, IN_FRAME_HEAD, IN_FRAME, PASS_THROUGH };

static const char CONTENT_LENGTH[] = "content-length:";

// The announced length of a Content-Length line (its start is in line), or -1 beyond the budget.
static int64_t content_length_of(const struct QV_RequestScan *s)
{
    const size_t kept = s->line_len < sizeof(s->line) ? s->line_len : sizeof(s->line);
    size_t i = sizeof(CONTENT_LENGTH) - 1;
    while (i < kept && (s->line[i] == ' ' || s->line[i] == '\t'))
        i++;
    int64_t value = 0;
    for (; i < kept && s->line[i] >= '0' && s->line[i] <= '9'; i++)
        if ((value = value * 10 + (s->line[i] - '0')) > QV_REQUEST_BODY_MAX) return -1;
    // Digits that did not fit in the kept start are a length beyond any budget.
    return s->line_len > sizeof(s->line) ? -1 : value;
}

// A head line ended (its start is in line); the result as QV_RequestScanFeed's.
static int head_line_end(struct QV_RequestScan *s)
{
    if (s->line_len == 0) { // the empty line that ends the head
        s->head_bytes = 0;
        if (s->post) {
            s->state = PASS_THROUGH;
        } else if (s->content_length > 0) {
            s->state = IN_BODY;
            s->left = s->content_length;
        } else {
            s->state = AT_START;
        }
        s->content_length = 0;
        return QV_REQUEST_OK;
    }
    const size_t kept = s->line_len < sizeof(s->line) ? s->line_len : sizeof(s->line);
    if (s->lines++ == 0) {
        s->post = kept >= 5 && strncmp(s->line, "POST ", 5) == 0;
    } else if (kept >= sizeof(CONTENT_LENGTH) - 1 &&
               strncasecmp(s->line, CONTENT_LENGTH, sizeof(CONTENT_LENGTH) - 1) == 0) {
        const int64_t length = content_length_of(s);
        if (length < 0) return QV_REQUEST_BODY_TOO_LONG;
        s->content_length = uint64_t(length);
    }
    s->line_len = 0;
    return QV_REQUEST_OK;
}

int QV_RequestScanFeed(struct QV_RequestScan *s, const uint8_t *data, size_t n)
{
    for (size_t i = 0; i < n;) {
        const uint8_t c = data[i];
        switch (s->state) {
        case PASS_THROUGH:
            return QV_REQUEST_OK;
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
            s->lines = 0;
            s->line_len = 0;
            s->post = false;
            break;
        }
        // In a head.
        if (++s->head_bytes > QV_REQUEST_HEAD_MAX) return QV_REQUEST_HEAD_TOO_LONG;
        i++;
        if (c == '\n') {
            const int r = head_line_end(s);
            if (r != QV_REQUEST_OK) return r;
        } else if (c != '\r') {
            if (s->line_len < sizeof(s->line)) s->line[s->line_len] = char(c);
            if (s->line_len < UINT32_MAX) s->line_len++;
        }
    }
    return QV_REQUEST_OK;
}

// ---- the socket input of GIO's TCP connections, passed through a scan ------------------------------------

struct QvLimitedInput {
    GInputStream parent;
    GInputStream *base; // the socket's own input
    struct QV_RequestScan scan;
    int over; // the reason once the budget ran over, else 0
};
struct QvLimitedInputClass {
    GInputStreamClass parent_class;
};

static void qv_limited_input_pollable_init(GPollableInputStreamInterface *iface);
G_DEFINE_TYPE_WITH_CODE(QvLimitedInput, qv_limited_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, qv_limited_input_pollable_init))

// Bytes that were read pass when the budget holds; else the read fails and the client is ended.
static gssize limited_account(QvLimitedInput *self, const void *buffer, gssize n, GError **error)
{
    if (n > 0 && !self->over) {
        const int r = QV_RequestScanFeed(&self->scan, static_cast<const uint8_t *>(buffer), size_t(n));
        if (r != QV_REQUEST_OK) {
            self->over = r;
            LOG_WARN("RTSP client: request %s beyond %d bytes, connection closed\n",
                     r == QV_REQUEST_HEAD_TOO_LONG ? "head" : "body",
                     r == QV_REQUEST_HEAD_TOO_LONG ? int(QV_REQUEST_HEAD_MAX) : int(QV_REQUEST_BODY_MAX));
        }
    }
    if (!self->over || n < 0) return n;
    g_clear_error(error);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "request beyond its budget");
    return -1;
}

static gssize limited_read(GInputStream *stream, void *buffer, gsize count, GCancellable *cancellable,
                           GError **error)
{
    QvLimitedInput *self = reinterpret_cast<QvLimitedInput *>(stream);
    QV_HANDOVER_ACQUIRE(self);
    if (self->over) return limited_account(self, buffer, 0, error);
    return limited_account(self, buffer, g_input_stream_read(self->base, buffer, count, cancellable, error),
                           error);
}

static gssize limited_read_nonblocking(GPollableInputStream *stream, void *buffer, gsize count,
                                       GError **error)
{
    QvLimitedInput *self = reinterpret_cast<QvLimitedInput *>(stream);
    QV_HANDOVER_ACQUIRE(self);
    if (self->over) return limited_account(self, buffer, 0, error);
    return limited_account(self, buffer,
                           g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(self->base),
                                                                    buffer, count, nullptr, error),
                           error);
}

static gboolean limited_is_readable(GPollableInputStream *stream)
{
    QV_HANDOVER_ACQUIRE(stream);
    return g_pollable_input_stream_is_readable(
        G_POLLABLE_INPUT_STREAM(reinterpret_cast<QvLimitedInput *>(stream)->base));
}

static GSource *limited_create_source(GPollableInputStream *stream, GCancellable *cancellable)
{
    QV_HANDOVER_ACQUIRE(stream);
    GSource *socket_source = g_pollable_input_stream_create_source(
        G_POLLABLE_INPUT_STREAM(reinterpret_cast<QvLimitedInput *>(stream)->base), cancellable);
    GSource *source = g_pollable_source_new_full(stream, socket_source, cancellable);
    g_source_unref(socket_source);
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
    g_object_unref(reinterpret_cast<QvLimitedInput *>(object)->base);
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
