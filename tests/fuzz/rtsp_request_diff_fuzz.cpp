// The request scan against the server library's own request reader (a GstRTSPConnection over a socket
// pair) on the same bytes: over what the scan lets through, both must find the same messages, each ending
// at the same byte (the reader's end is what it took from the socket when it returned the message: the bytes
// written less those still queued), with the same body lengths and the same tunnel heads with the same
// cookie; a tunnel's decoded requests are compared alike. The reader must find every message the scan took
// as whole: one that it runs out of input inside is a message longer than the scan's budget. The reader's
// answer ends the comparison where it fails or hands the connection over (a GET or POST: a tunnel's half or
// an HTTP request the server does not serve).
//
// QV_DIFF_MUTANT=bare_cr in the environment puts a scan that ends a line at a bare CR in place of the real
// one: the mutant check runs the target so on an input where that differs, and the target must fail.
#include "rtsp/qv_request_scan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gio/gio.h>
#include <gst/gst.h>
#include <gst/rtsp/rtsp.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

enum { KIND_PLAIN, KIND_TUNNEL_GET, KIND_TUNNEL_POST, KIND_HTTP }; // HTTP: a GET or POST of no tunnel

struct message {
    int kind;
    uint64_t body;
    std::string cookie;
    size_t end; // the byte after it (its head's, for a tunnel's or HTTP head)
};

// The mutant's scan: a CR that no LF follows ends a line, as if the LF were there.
bool mutant_bare_cr()
{
    static const bool on = [] {
        const char *m = getenv("QV_DIFF_MUTANT");
        return m && strcmp(m, "bare_cr") == 0;
    }();
    return on;
}

// The messages whose head and body lie wholly in what the scan passes; *passed is that many bytes and
// *tunnel_input where a tunnel's base64 starts (0: none).
std::vector<message> scan_messages(const uint8_t *data, size_t size, size_t *passed, size_t *tunnel_input)
{
    QV_MessageScan s = {};
    std::vector<message> out;
    std::vector<size_t> ends;
    size_t i = 0;
    *tunnel_input = 0;
    for (size_t used = 0; i < size; i++) {
        int r = QV_MessageScanFeed(&s, data + i, 1, &used);
        if (r == 0 && mutant_bare_cr() && data[i] == '\r' && (i + 1 == size || data[i + 1] != '\n')) {
            static const uint8_t lf = '\n';
            r = QV_MessageScanFeed(&s, &lf, 1, &used);
        }
        if (r < 0) break;
        if (r == 0) continue;
        const int kind = r == QV_HEAD_TUNNEL_GET    ? KIND_TUNNEL_GET
                         : r == QV_HEAD_TUNNEL_POST ? KIND_TUNNEL_POST
                                                    : KIND_PLAIN;
        const uint64_t body = kind == KIND_TUNNEL_POST ? 0 : s.content_length;
        out.push_back({kind, body, kind == KIND_PLAIN ? "" : s.cookie, i + 1 + size_t(body)});
        ends.push_back(out.back().end);
        if (kind == KIND_TUNNEL_POST) {
            *tunnel_input = ++i;
            break;
        }
    }
    *passed = i;
    while (!ends.empty() && ends.back() > *passed) {
        ends.pop_back();
        out.pop_back();
    }
    return out;
}

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// The messages the library's reader takes from data, up to its first failure or a GET or POST; *ran_out
// tells whether it stopped for want of input (inside a message, or between two).
std::vector<message> reader_messages(const uint8_t *data, size_t size, bool *ran_out)
{
    std::vector<message> out;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) abort();
    if (size && write(pair[0], data, size) != ssize_t(size)) abort();
    shutdown(pair[0], SHUT_WR);
    GSocket *socket = g_socket_new_from_fd(pair[1], nullptr);
    GstRTSPConnection *conn = nullptr;
    if (!socket ||
        gst_rtsp_connection_create_from_socket(socket, "127.0.0.1", 0, nullptr, &conn) != GST_RTSP_OK)
        abort();
    gst_rtsp_connection_set_content_length_limit(conn, QV_REQUEST_BODY_MAX);
    for (;;) {
        GstRTSPMessage *msg = nullptr;
        gst_rtsp_message_new(&msg);
        GTimeVal wait = {1, 0};
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        const GstRTSPResult r = gst_rtsp_connection_receive(conn, msg, &wait);
        G_GNUC_END_IGNORE_DEPRECATIONS
        const gchar *tunnel = gst_rtsp_connection_get_tunnelid(conn);
        int queued = 0;
        if (ioctl(pair[1], FIONREAD, &queued) != 0) abort();
        const size_t taken = size - size_t(queued);
        if (r == GST_RTSP_ETGET || r == GST_RTSP_ETPOST) {
            const int kind = !tunnel ? KIND_HTTP : r == GST_RTSP_ETGET ? KIND_TUNNEL_GET : KIND_TUNNEL_POST;
            out.push_back({kind, 0, tunnel ? tunnel : "", taken});
        } else if (r == GST_RTSP_OK && gst_rtsp_message_get_type(msg) != GST_RTSP_MESSAGE_DATA) {
            guint8 *body = nullptr;
            guint body_size = 0;
            gst_rtsp_message_get_body(msg, &body, &body_size);
            out.push_back(
                {KIND_PLAIN, body_size ? body_size - 1 : 0, "", taken}); // it ends a body with a NUL
        }
        gst_rtsp_message_free(msg);
        *ran_out = r == GST_RTSP_EEOF;
        if (r != GST_RTSP_OK) break;
    }
    gst_rtsp_connection_free(conn);
    g_object_unref(socket);
    close(pair[0]);
    return out;
}

void disagree(const char *what, size_t a, size_t b)
{
    fprintf(stderr, "the scan and the reader disagree: %s (%zu, %zu)\n", what, a, b);
    abort();
}

// Both readings of one stream of messages agree; the tunnel input after it is compared at depth 0.
void compare(const uint8_t *data, size_t size, int depth)
{
    size_t passed = 0, tunnel_input = 0;
    const std::vector<message> scanned = scan_messages(data, size, &passed, &tunnel_input);
    bool ran_out = false;
    const std::vector<message> read = reader_messages(data, passed, &ran_out);
    // The reader takes every whole message the scan passes, unless it fails or stops at one before.
    const bool stopped =
        !read.empty() && read.back().kind != KIND_PLAIN && read.back().kind != KIND_TUNNEL_POST;
    if (read.size() > scanned.size() + (stopped ? 1 : 0))
        disagree("the reader found more messages", read.size(), scanned.size());
    for (size_t i = 0; i < read.size() && i < scanned.size(); i++) {
        const message &a = scanned[i], &b = read[i];
        if (b.kind == KIND_HTTP) {
            if (a.kind != KIND_PLAIN) disagree("a GET or POST without cookie is a tunnel to the scan", i, 0);
            if (a.end != b.end) disagree("another end of a GET or POST head", a.end, b.end);
            return;
        }
        // The reader hands back no body with a tunnel's head: the GET's is seen in where it ends.
        if (a.kind != b.kind || (a.kind == KIND_PLAIN && a.body != b.body) || a.cookie != b.cookie)
            disagree("another kind, body or cookie", i, 0);
        if (a.end != b.end) disagree("another end of a message", a.end, b.end);
        if (a.kind == KIND_TUNNEL_GET) return;
    }
    // Out of input inside a message, or before one, that the scan took as whole.
    if (ran_out && read.size() < scanned.size())
        disagree("the reader found fewer messages", read.size(), scanned.size());
    if (depth == 0 || !tunnel_input || read.size() != scanned.size() || read.empty() ||
        read.back().kind != KIND_TUNNEL_POST)
        return;
    // The library decodes a tunnel's input with glib and skips what is not base64; the scan refuses that.
    size_t end = tunnel_input;
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    while (end < size && data[end] && strchr(alphabet, data[end]))
        end++;
    std::vector<uint8_t> decoded((end - tunnel_input) / 4 * 3 + 3);
    gint state = 0;
    guint save = 0;
    const size_t n = g_base64_decode_step(reinterpret_cast<const gchar *>(data + tunnel_input),
                                          end - tunnel_input, decoded.data(), &state, &save);
    compare(decoded.data(), n, depth - 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        gst_init(nullptr, nullptr);
        // The reader's connection asks a socket pair for an internet address it has not.
        g_log_set_handler("GLib-GIO", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), quiet,
                          nullptr);
        g_log_set_handler("GLib-GObject", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), quiet,
                          nullptr);
        return true;
    }();
    (void)ready;
    if (size > 65536) return 0; // the socket pair takes it whole
    compare(data, size, 1);
    return 0;
}
