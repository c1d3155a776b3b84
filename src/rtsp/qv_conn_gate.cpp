#include "rtsp/qv_conn_gate.h"

#include "core/fd_budget.h"
#include "core/log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

enum {
    ACCEPTS_PER_DISPATCH = 64, // then the loop's other sources have their turn
    REFUSED_LOG_MS = 10000,    // refusals are counted into one line at most this often
};

std::atomic<unsigned> g_held_all{0};

struct place;

// The places of one listener; shared by its source and by the connections it kept, which may end after it.
struct places {
    std::mutex lock;
    QV_ConnBounds bounds;
    unsigned held = 0;
    unsigned leaving = 0; // of them, shut down to give way and not yet gone
    std::map<std::string, unsigned> by_source;
    std::list<place *> order; // oldest first
};

struct place {
    std::shared_ptr<places> owner;
    std::string source;
    GWeakRef socket;                 // the connection's, to shut it down when it gives way
    bool session = false;            // its client made a session: it plays or is about to (under the lock)
    bool leaving = false;            // shut down to give way (under the owner's lock)
    std::list<place *>::iterator at; // in the owner's order
};

struct gate_source {
    GSource base;
    GstRTSPServer *server;
    GSocket *listen;
    gpointer tag;
    bool paused;
    fd_accept_episode episode;
    std::shared_ptr<places> *held;
    unsigned refused;       // since the last refusal line
    int64_t refused_log_us; // when that line was written (0: none yet)
};

// The connection's socket is gone: its descriptor is closed, its place free.
void place_free(gpointer data, GObject *)
{
    place *p = static_cast<place *>(data);
    {
        std::lock_guard<std::mutex> lock(p->owner->lock);
        p->owner->held--;
        p->owner->leaving -= p->leaving;
        p->owner->order.erase(p->at);
        auto it = p->owner->by_source.find(p->source);
        if (it != p->owner->by_source.end() && --it->second == 0) p->owner->by_source.erase(it);
    }
    g_weak_ref_clear(&p->socket);
    g_held_all.fetch_sub(1);
    delete p;
}

// With every place taken, a connection from a source that holds fewer than the one holding the most is
// served all the same: that source's oldest connection without a session gives way (its socket shut down,
// its client ends on its own thread). Its place stays taken until it is gone; the places of connections on
// their way out are few beyond the bound. Under the lock; the socket to shut down into *out, for the caller
// to shut down and release once the lock is free (its release may free a place).
bool give_way(places *ps, unsigned mine, GSocket **out)
{
    if (ps->held >= ps->bounds.total + ps->bounds.per_source) return false;
    const std::pair<const std::string, unsigned> *most = nullptr;
    for (const auto &entry : ps->by_source)
        if (!most || entry.second > most->second) most = &entry;
    if (!most || most->second <= mine + 1) return false;
    for (place *p : ps->order) {
        if (p->leaving || p->session || p->source != most->first) continue;
        *out = static_cast<GSocket *>(g_weak_ref_get(&p->socket));
        if (!*out) continue;
        p->leaving = true;
        ps->leaving++;
        return true;
    }
    return false;
}

// Takes a place for a connection from source: null when the source holds its share, or when the server
// holds its bound and no other source gives way.
place *place_take(const std::shared_ptr<places> &ps, const std::string &source, unsigned *held,
                  unsigned *of_source)
{
    GSocket *gives_way = nullptr;
    place *p = nullptr;
    {
        std::lock_guard<std::mutex> lock(ps->lock);
        auto it = ps->by_source.find(source);
        const unsigned mine = it == ps->by_source.end() ? 0 : it->second;
        *held = ps->held;
        *of_source = mine;
        if (mine >= ps->bounds.per_source) return nullptr;
        if (ps->held - ps->leaving >= ps->bounds.total && !give_way(ps.get(), mine, &gives_way))
            return nullptr;
        p = new place;
        p->owner = ps;
        p->source = source;
        g_weak_ref_init(&p->socket, nullptr);
        ps->held++;
        ps->by_source[source]++;
        p->at = ps->order.insert(ps->order.end(), p);
        g_held_all.fetch_add(1);
    }
    if (gives_way) {
        g_socket_shutdown(gives_way, TRUE, TRUE, nullptr);
        g_object_unref(gives_way);
    }
    return p;
}

// The place of the connection being handed to the server: the server names its client in client-connected
// before the hand-over returns, on the same thread.
thread_local place *t_handing;

// On the client's thread, while the client holds the socket (so the place); the place is freed, under the
// same lock, on whichever thread drops the socket last.
void on_new_session(GstRTSPClient *, GstRTSPSession *, gpointer data)
{
    place *p = static_cast<place *>(data);
    std::lock_guard<std::mutex> lock(p->owner->lock);
    p->session = true;
}

// A client the server took from the gate: its first session marks its place as one that no newcomer takes.
// The place lives as long as the client's socket, so as long as the client.
void on_client_connected(GstRTSPServer *, GstRTSPClient *client, gpointer)
{
    if (t_handing) g_signal_connect(client, "new-session", G_CALLBACK(on_new_session), t_handing);
}

void note_refused(gate_source *g, const std::string &source, unsigned held, unsigned of_source)
{
    g->refused++;
    const int64_t now = g_get_monotonic_time();
    if (g->refused_log_us && now - g->refused_log_us < int64_t(REFUSED_LOG_MS) * 1000) return;
    const QV_ConnBounds b = (*g->held)->bounds;
    LOG_WARN(
        "RTSP: %u connections refused (the last from %s, which holds %u of %u a source; %u of %u held in "
        "all)\n",
        g->refused, source.c_str(), of_source, b.per_source, held, b.total);
    g->refused = 0;
    g->refused_log_us = now;
}

void pause_for(gate_source *g, int ms)
{
    g->paused = true;
    g_source_modify_unix_fd(&g->base, g->tag, GIOCondition(0));
    g_source_set_ready_time(&g->base, g_get_monotonic_time() + int64_t(ms) * 1000);
}

// One accepted connection: kept and handed to the server, or closed.
void take(gate_source *g, int fd, const sockaddr_in &peer)
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
    unsigned held = 0, of_source = 0;
    place *p = place_take(*g->held, ip, &held, &of_source);
    if (!p) {
        close(fd);
        note_refused(g, ip, held, of_source);
        return;
    }
    GSocket *socket = g_socket_new_from_fd(fd, nullptr);
    if (!socket) {
        close(fd);
        place_free(p, nullptr);
        return;
    }
    g_weak_ref_set(&p->socket, socket);
    g_object_weak_ref(G_OBJECT(socket), place_free, p);
    // Takes the socket, also when it fails (and then frees it, and the place).
    t_handing = p;
    const bool served =
        gst_rtsp_server_transfer_connection(g->server, socket, ip, ntohs(peer.sin_port), nullptr);
    t_handing = nullptr;
    if (!served) LOG_ERR("RTSP: the connection from %s could not be served\n", ip);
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
    delete g->held;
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
    g->held = new std::shared_ptr<places>(std::make_shared<places>());
    (*g->held)->bounds = bounds;
    g->refused = 0;
    g->refused_log_us = 0;
    g->tag = g_source_add_unix_fd(source, g_socket_get_fd(listen), G_IO_IN);
    g_signal_connect(server, "client-connected", G_CALLBACK(on_client_connected), nullptr);
    return source;
}

unsigned QV_ConnGateHeld(void)
{
    return g_held_all.load();
}
