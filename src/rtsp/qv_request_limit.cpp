#include "rtsp/qv_request_limit.h"

#include "core/log.h"
#include "rtsp/qv_handover.h"
#include "rtsp/qv_request_scan.h"
#include "rtsp/qv_tunnel_registry.h"

#include <gio/gio.h>
#include <string.h>

// The library reads a head a byte at a time; the socket is read ahead into the connection's own buffer.
enum { READ_AHEAD = 4096 };

struct QvLimitedInput {
    GInputStream parent;
    GInputStream *base;   // the socket's own input
    GOutputStream *reply; // the socket's own output, for the answer to a refused tunnel GET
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
    case QV_REQUEST_TUNNEL_TAKEN:
        return "tunnel GET with the cookie of an open tunnel";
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

// The library never saw the GET's head end: the answer is ours. Nothing was written on a GET's connection
// before it, and the few bytes fit in any socket's send buffer.
static void refuse_tunnel_get(QvLimitedInput *self)
{
    static const char answer[] = "HTTP/1.0 400 Bad Request\r\nConnection: close\r\n\r\n";
    g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(self->reply), answer,
                                               sizeof(answer) - 1, nullptr, nullptr);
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
        if (r == QV_REQUEST_TUNNEL_TAKEN) refuse_tunnel_get(self);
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
    QV_TunnelClose(&self->scan);
    g_object_unref(self->base);
    g_object_unref(self->reply);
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
    self->reply = nullptr;
    self->scan = QV_RequestScan();
    self->scan.tunnels = QV_TunnelRegistry();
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
        limited->reply = G_OUTPUT_STREAM(g_object_ref(g_io_stream_get_output_stream(io)));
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
