#include "rtsp/qv_conn_gate.h"

#include "core/admission.h"
#include "core/fd_budget.h"
#include "core/log.h"
#include "rtsp/qv_counted_line.h"
#include "rtsp/qv_handover.h"
#include "rtsp/qv_peers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <list>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

enum {
    ACCEPTS_PER_DISPATCH = 64, // then the loop's other sources have their turn
    SILENT_MS = 60000,         // the library closes a connection without a session silent this long
};

std::atomic<unsigned> g_held_all{0};

struct place;

// The places of one listener; shared by its source and by the connections it kept, which may end after it.
struct places {
    std::mutex lock;
    QV_ConnBounds bounds;
    unsigned held = 0;
    unsigned leaving = 0; // of them, shut down to give way and not yet gone
    std::list<place *> order;
};

struct place {
    std::shared_ptr<places> owner;
    std::shared_ptr<QV_Conn> conn; // what it serves: its own connection, or its tunnel's GET's once joined
    int64_t came_ms;
    GWeakRef socket; // the connection's, to shut it down when it gives way
    bool leaving = false;
    std::list<place *>::iterator at; // in the owner's order
};

void refused_line(uint64_t n, const char *last)
{
    LOG_WARN("RTSP: %" PRIu64 " connections refused (the last from %s)\n", n, last);
}

void gave_way_line(uint64_t n, const char *last)
{
    LOG_WARN("RTSP: %" PRIu64 " connections closed for newcomers (the last %s)\n", n, last);
}

struct gate_state {
    std::shared_ptr<places> held = std::make_shared<places>();
    QV_CountedLine refused = QV_CountedLineMake(refused_line);
    QV_CountedLine gave_way = QV_CountedLineMake(gave_way_line);
};

struct gate_source {
    GSource base;
    GstRTSPServer *server;
    GSocket *listen;
    gpointer tag;
    bool paused;
    fd_accept_episode episode;
    gate_state *state; // the loop thread's
};

GQuark place_quark(void)
{
    static GQuark quark = g_quark_from_static_string("qv-gate-place");
    return quark;
}

// The connection's socket is gone: its descriptor is closed, its place free.
void place_free(gpointer data, GObject *)
{
    place *p = static_cast<place *>(data);
    QV_HANDOVER_ACQUIRE(p);
    {
        std::lock_guard<std::mutex> lock(p->owner->lock);
        p->owner->held--;
        p->owner->leaving -= p->leaving;
        p->owner->order.erase(p->at);
    }
    g_weak_ref_clear(&p->socket);
    g_held_all.fetch_sub(1);
    delete p;
}

const char *class_text(admit_class k)
{
    switch (k) {
    case ADMIT_SPENT:
        return "silent";
    case ADMIT_IDLE:
        return "idle";
    case ADMIT_NEW:
        return "new";
    default:
        return "busy";
    }
}

// What the gate did with a newcomer.
struct admission {
    place *kept = nullptr; // null: refused
    // The connection that gave way to it: its sockets to shut down, its client to close.
    std::vector<GSocket *> shut;
    std::shared_ptr<QV_Conn> gave_way;
    admit_class gave_way_class = ADMIT_SPENT;
    unsigned held = 0, of_source = 0; // at the choice
};

// What the sessions of the server's pool hold for each connection that made them.
void census(GstRTSPServer *server, int64_t now_us, QV_HoldsByConn *holds)
{
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(server);
    if (!pool) return;
    QV_HoldsOfPool(pool, now_us, holds);
    g_object_unref(pool);
}

// Takes a place for conn, or makes one give way for it, or refuses it. What the connections hold is asked of
// the session pool only when the choice depends on it (the pool or the source's share full), outside the
// places' lock.
admission admit(GstRTSPServer *server, const std::shared_ptr<places> &owner,
                const std::shared_ptr<QV_Conn> &conn, int64_t now_us)
{
    places *ps = owner.get();
    const int64_t now_ms = now_us / 1000;
    admission a;
    QV_HoldsByConn holds;
    for (bool counted = false;; counted = true) {
        std::unique_lock<std::mutex> lock(ps->lock);
        std::vector<admit_place> entries;
        std::vector<place *> of;
        a.of_source = 0;
        for (place *p : ps->order) {
            if (p->leaving) continue;
            const auto h = holds.find(p->conn->id);
            const admit_facts f =
                QV_ConnFacts(p->conn.get(), h == holds.end() ? nullptr : &h->second, p->came_ms);
            entries.push_back({p->conn->source, admit_class_of(&f, now_ms, SILENT_MS), f.heard_ms});
            of.push_back(p);
            a.of_source += p->conn->source == conn->source;
        }
        a.held = unsigned(entries.size());
        const admit_verdict v =
            admit_decide(entries.data(), entries.size(), {ps->bounds.total, ps->bounds.per_source},
                         conn->source, ADMIT_NEW);
        if (v.kind != ADMIT_IN && !counted) {
            lock.unlock();
            census(server, now_us, &holds);
            continue;
        }
        // Places on their way out stay taken until their sockets are gone: a few beyond the bound.
        if (v.kind == ADMIT_REFUSED || ps->held >= ps->bounds.total + ps->bounds.per_source) return a;
        if (v.kind == ADMIT_GIVE_WAY) {
            // Both halves of a tunnel are one connection: they go together.
            a.gave_way = of[v.gives_way]->conn;
            a.gave_way_class = entries[v.gives_way].klass;
            for (place *p : of) {
                if (p->conn != a.gave_way) continue;
                p->leaving = true;
                ps->leaving++;
                if (GSocket *s = static_cast<GSocket *>(g_weak_ref_get(&p->socket))) a.shut.push_back(s);
            }
        }
        place *p = new place;
        p->owner = owner;
        p->conn = conn;
        p->came_ms = now_ms;
        g_weak_ref_init(&p->socket, nullptr);
        ps->held++;
        p->at = ps->order.insert(ps->order.end(), p);
        g_held_all.fetch_add(1);
        a.kept = p;
        return a;
    }
}

// The place of the connection being handed to the server: the server makes its client before the hand-over
// returns, on the same thread.
thread_local place *t_handing;

// A request came (asking) or was answered. A tunnel's GET serves the requests its POST carries: once the
// POST's socket is its connection's input, the POST's place is the GET's connection.
void note_heard(GstRTSPClient *client, bool asking)
{
    const std::shared_ptr<QV_Conn> conn = QV_ConnOf(client);
    if (!conn) return;
    conn->heard_ms.store(g_get_monotonic_time() / 1000);
    conn->asking.store(asking);
    GstRTSPConnection *c = gst_rtsp_client_get_connection(client);
    GSocket *in = c ? gst_rtsp_connection_get_read_socket(c) : nullptr;
    if (!in || in == gst_rtsp_connection_get_write_socket(c)) return;
    place *p = static_cast<place *>(g_object_get_qdata(G_OBJECT(in), place_quark()));
    if (!p) return;
    QV_HANDOVER_ACQUIRE(p);
    std::lock_guard<std::mutex> lock(p->owner->lock);
    p->conn = conn;
}

GstRTSPStatusCode on_request(GstRTSPClient *client, GstRTSPContext *, gpointer)
{
    note_heard(client, true);
    return GST_RTSP_STS_OK;
}

void on_answer(GstRTSPClient *client, gpointer, GstRTSPMessage *message, gpointer)
{
    if (message && gst_rtsp_message_get_type(message) == GST_RTSP_MESSAGE_RESPONSE) note_heard(client, false);
}

void on_closed(GstRTSPClient *client, gpointer)
{
    if (const std::shared_ptr<QV_Conn> conn = QV_ConnOf(client)) conn->open.store(false);
}

const char *const REQUEST_SIGNALS[] = {
    "pre-options-request",  "pre-describe-request", "pre-setup-request",         "pre-play-request",
    "pre-pause-request",    "pre-teardown-request", "pre-get-parameter-request", "pre-set-parameter-request",
    "pre-announce-request", "pre-record-request",
};

void pause_for(gate_source *g, int ms)
{
    g->paused = true;
    g_source_modify_unix_fd(&g->base, g->tag, GIOCondition(0));
    g_source_set_ready_time(&g->base, g_get_monotonic_time() + int64_t(ms) * 1000);
}

// One accepted connection: kept and handed to the server, or closed.
void take(gate_source *g, int fd, const sockaddr_in &peer)
{
    const int64_t now_us = g_get_monotonic_time();
    const std::shared_ptr<QV_Conn> conn = QV_ConnMake(peer, now_us / 1000);
    const std::shared_ptr<places> &ps = g->state->held;
    admission a = admit(g->server, ps, conn, now_us);
    for (GSocket *s : a.shut) {
        g_socket_shutdown(s, TRUE, TRUE, nullptr);
        g_object_unref(s);
    }
    if (a.gave_way) {
        QV_ConnClose(a.gave_way.get());
        QV_CountedLineCount(&g->state->gave_way, now_us / 1000,
                            std::string("a ") + class_text(a.gave_way_class) + " one of " +
                                a.gave_way->address + ", for one from " + conn->address);
    }
    if (!a.kept) {
        close(fd);
        const QV_ConnBounds b = ps->bounds;
        QV_CountedLineCount(&g->state->refused, now_us / 1000,
                            std::string(conn->address) + ", which holds " + std::to_string(a.of_source) +
                                " of " + std::to_string(b.per_source) + " a source; " +
                                std::to_string(a.held) + " of " + std::to_string(b.total) + " held in all");
        return;
    }
    place *p = a.kept;
    GSocket *socket = g_socket_new_from_fd(fd, nullptr);
    if (!socket) {
        close(fd);
        place_free(p, nullptr);
        return;
    }
    g_weak_ref_set(&p->socket, socket);
    g_object_set_qdata(G_OBJECT(socket), place_quark(), p);
    // Read by the threads of the clients that serve it (a tunnel's GET finds its POST's place).
    QV_HANDOVER_RELEASE(p);
    g_object_weak_ref(G_OBJECT(socket), place_free, p);
    // Takes the socket, also when it fails (and then frees it, and the place).
    t_handing = p;
    const bool served =
        gst_rtsp_server_transfer_connection(g->server, socket, conn->address, ntohs(peer.sin_port), nullptr);
    t_handing = nullptr;
    if (!served) LOG_ERR("RTSP: the connection from %s could not be served\n", conn->address);
}

gboolean gate_dispatch(GSource *source, GSourceFunc, gpointer)
{
    gate_source *g = reinterpret_cast<gate_source *>(source);
    if (g->paused) {
        if (g_source_get_ready_time(source) > g_source_get_time(source)) return G_SOURCE_CONTINUE;
        g->paused = false;
        g_source_set_ready_time(source, -1);
        g_source_modify_unix_fd(source, g->tag, G_IO_IN);
    }
    const int listen_fd = g_socket_get_fd(g->listen);
    for (int n = 0; n < ACCEPTS_PER_DISPATCH; n++) {
        sockaddr_in peer = {};
        socklen_t len = sizeof(peer);
        const int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            const int ms = fd_accept_failed(&g->episode, errno);
            if (ms > 0) {
                pause_for(g, ms);
                break;
            }
            continue;
        }
        fd_accept_ok(&g->episode);
        take(g, fd, peer);
    }
    return G_SOURCE_CONTINUE;
}

void gate_finalize(GSource *source)
{
    gate_source *g = reinterpret_cast<gate_source *>(source);
    fd_accept_ok(&g->episode);
    g_object_unref(g->listen);
    g_object_unref(g->server);
    delete g->state;
}

GSourceFuncs g_gate_funcs = {nullptr, nullptr, gate_dispatch, gate_finalize, nullptr, nullptr};

} // namespace

QV_ConnBounds QV_ConnGateBounds(void)
{
    const fd_pool pool = fd_budget_pool(FD_LISTENER_RTSP);
    return {pool.places, pool.per_source};
}

GSource *QV_ConnGateCreateSource(GstRTSPServer *server, QV_ConnBounds bounds, GError **err)
{
    GSocket *listen = gst_rtsp_server_create_socket(server, nullptr, err);
    if (!listen) return nullptr;
    GSource *source = g_source_new(&g_gate_funcs, sizeof(gate_source));
    gate_source *g = reinterpret_cast<gate_source *>(source);
    g->server = GST_RTSP_SERVER(g_object_ref(server));
    g->listen = listen;
    g->paused = false;
    g->episode = {"RTSP", 0, 0, 0};
    g->state = new gate_state;
    g->state->held->bounds = bounds;
    g->tag = g_source_add_unix_fd(source, g_socket_get_fd(listen), G_IO_IN);
    return source;
}

void QV_ConnGateServe(GstRTSPClient *client)
{
    if (!t_handing) return;
    QV_ConnAttach(client, t_handing->conn);
    for (const char *signal : REQUEST_SIGNALS)
        g_signal_connect(client, signal, G_CALLBACK(on_request), nullptr);
    g_signal_connect(client, "send-message", G_CALLBACK(on_answer), nullptr);
    g_signal_connect(client, "closed", G_CALLBACK(on_closed), nullptr);
}

void QV_ConnGateTick(GSource *source)
{
    gate_source *g = reinterpret_cast<gate_source *>(source);
    const int64_t now_ms = g_get_monotonic_time() / 1000;
    QV_CountedLineDue(&g->state->refused, now_ms);
    QV_CountedLineDue(&g->state->gave_way, now_ms);
}

unsigned QV_ConnGateHeld(void)
{
    return g_held_all.load();
}
