/*
 * Links the server's clients and sessions to the connection the gate accepted, through GLib object
 * data, and turns their state into admit_facts for the admission rule. The client's data slot and
 * each session's tag both hold a QV_Conn by shared_ptr, while the conn reaches its client only
 * through a weak reference. QV_HoldsOfPool folds a pool's sessions into per-connection flags that
 * QV_ConnFacts reads.
 */
#include "rtsp/qv_peers.h"

#include "rtsp/qv_handover.h"

#include <arpa/inet.h>

// Pre-increment makes the first id 1, so no connection gets 0.
static std::atomic<uint64_t> g_conn_ids{0};

QV_Conn::QV_Conn() : id(++g_conn_ids), source(0), address{}, open(true), asking(false), heard_ms(0)
{
    g_weak_ref_init(&client, nullptr);
}

QV_Conn::~QV_Conn()
{
    g_weak_ref_clear(&client);
}

std::shared_ptr<QV_Conn> QV_ConnMake(const sockaddr_in &peer, int64_t now_ms)
{
    auto conn = std::make_shared<QV_Conn>();
    conn->source = peer.sin_addr.s_addr;
    inet_ntop(AF_INET, &peer.sin_addr, conn->address, sizeof(conn->address));
    conn->heard_ms.store(now_ms);
    return conn;
}

void QV_ConnAttach(GstRTSPClient *client, const std::shared_ptr<QV_Conn> &conn)
{
    g_weak_ref_set(&conn->client, client);
    // This heap copy of the shared_ptr holds a reference for as long as the client keeps the data;
    // the destroy notify deletes it when the client is finalised.
    auto *held = new std::shared_ptr<QV_Conn>(conn);
    // Made on the server's loop thread before the client is attached to its own.
    QV_HANDOVER_RELEASE(held);
    g_object_set_data_full(G_OBJECT(client), "qv-conn", held, [](gpointer data) {
        QV_HANDOVER_ACQUIRE(data);
        delete static_cast<std::shared_ptr<QV_Conn> *>(data);
    });
}

std::shared_ptr<QV_Conn> QV_ConnOf(GstRTSPClient *client)
{
    auto *held = static_cast<std::shared_ptr<QV_Conn> *>(g_object_get_data(G_OBJECT(client), "qv-conn"));
    if (!held) return nullptr;
    QV_HANDOVER_ACQUIRE(held);
    return *held;
}

void QV_ConnClose(QV_Conn *conn)
{
    // Yields null once the client is gone; otherwise a strong reference keeps the client alive
    // through the close.
    GstRTSPClient *client = static_cast<GstRTSPClient *>(g_weak_ref_get(&conn->client));
    if (!client) return;
    gst_rtsp_client_close(client); // made to be called from any thread
    g_object_unref(client);
}

QV_SessionTag::QV_SessionTag()
    : source(0), made_ms(0), played(false), play_due(false), gave_way(false), over_udp(false)
{
}

void QV_SessionTagSet(GstRTSPSession *session, const std::shared_ptr<QV_Conn> &conn, int64_t now_ms)
{
    QV_SessionTag *tag = new QV_SessionTag;
    tag->conn = conn;
    tag->source = conn ? conn->source : 0;
    tag->made_ms = now_ms;
    QV_HANDOVER_RELEASE(tag);
    g_object_set_data_full(G_OBJECT(session), "qv-tag", tag, [](gpointer data) {
        QV_HANDOVER_ACQUIRE(data);
        delete static_cast<QV_SessionTag *>(data);
    });
}

QV_SessionTag *QV_SessionTagOf(GstRTSPSession *session)
{
    auto *tag = static_cast<QV_SessionTag *>(g_object_get_data(G_OBJECT(session), "qv-tag"));
    if (tag) QV_HANDOVER_ACQUIRE(tag);
    return tag;
}

void QV_SessionTagDone(QV_SessionTag *tag)
{
    if (tag) QV_HANDOVER_RELEASE(tag);
}

struct admit_facts QV_SessionFacts(GstRTSPSession *session, const QV_SessionTag *tag, int64_t now_us)
{
    const int64_t now_ms = now_us / 1000;
    // The library times a session out this long after its last sign of life (a request naming it, a
    // receiver report, a packet sent over its connection).
    guint extra_s = 0;
    g_object_get(session, "extra-timeout", &extra_s, nullptr);
    // Timeout and extra-timeout are in seconds: 60 s and 5 s give a limit of 65000 ms.
    const int64_t limit_ms = (int64_t(gst_rtsp_session_get_timeout(session)) + extra_s) * 1000;
    const int left_ms = gst_rtsp_session_next_timeout_usec(session, now_us); // -1: it never times out
    const bool expired = gst_rtsp_session_is_expired_usec(session, now_us);
    const bool open = tag->conn && tag->conn->open.load();
    admit_facts f = {};
    // Live and played exclude each other: a played session whose connection closed or that expired
    // counts only as played. An unplayed one is a request, and set_up only while its connection is
    // open.
    f.live = tag->played.load() && open && !expired;
    f.played = tag->played.load() && !f.live;
    f.request = !tag->played.load();
    f.set_up = f.request && open;
    f.came_ms = tag->made_ms;
    // Elapsed time is the limit minus what is left: with a 65000 ms limit and 20000 ms left,
    // heard_ms is now_ms minus 45000. A session that never times out counts as heard now.
    f.heard_ms = left_ms < 0 ? now_ms : now_ms - (limit_ms - left_ms);
    return f;
}

namespace
{
struct holds_census {
    int64_t now_us;
    QV_HoldsByConn *out;
};

GstRTSPFilterResult note_holds(GstRTSPSessionPool *, GstRTSPSession *session, gpointer data)
{
    holds_census *c = static_cast<holds_census *>(data);
    QV_SessionTag *tag = QV_SessionTagOf(session);
    if (tag && tag->conn) {
        const admit_facts f = QV_SessionFacts(session, tag, c->now_us);
        QV_ConnHolds &h = (*c->out)[tag->conn->id];
        h.live |= f.live;
        // Any unplayed session counts here, even one whose connection has closed.
        h.set_up |= f.request;
    }
    QV_SessionTagDone(tag);
    return GST_RTSP_FILTER_KEEP;
}
} // namespace

void QV_HoldsOfPool(GstRTSPSessionPool *pool, int64_t now_us, QV_HoldsByConn *out)
{
    holds_census census = {now_us, out};
    gst_rtsp_session_pool_filter(pool, note_holds, &census);
}

struct admit_facts QV_ConnFacts(const QV_Conn *conn, const QV_ConnHolds *holds, int64_t came_ms)
{
    admit_facts f = {};
    f.live = holds && holds->live;
    // A connection counts as a request while one of its sessions awaits PLAY or its own request is
    // unanswered.
    f.request = (holds && holds->set_up) || conn->asking.load();
    f.came_ms = came_ms;
    f.heard_ms = conn->heard_ms.load();
    return f;
}
