#include "control/tcp_client_server.h"

#include "control/camera_state.h"
#include "control/socket_helper.h"
#include "core/log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

enum {
    POLL_US = 1000,
    WATCH_MS = 100, // the receive wait, so that a quiet client is seen to be quiet while nothing comes
};

int64_t tcp_client_server_now_s(void)
{
    return int64_t(link_get_ms() / 1000);
}

static int listen_as(tcp_client_server *s, const socket_port_wait *wait)
{
    int fd;
    int ret = tcp_server_open_wait(&fd, s->port, s->backlog, wait);
    // The descriptor before the running check of the accept loop: a stop either sees it or is seen there.
    s->listen_fd.store(fd);
    if (ret > 0) s->listen_ready.store(1);
    return ret;
}

int tcp_client_server_listen(tcp_client_server *s, uint16_t port, int backlog)
{
    s->port = port;
    s->backlog = backlog;
    return listen_as(s, nullptr);
}

static bool still_running(void *server)
{
    return static_cast<tcp_client_server *>(server)->running.load() != 0;
}

// Once a second until the port is free, or a second after a step that failed otherwise.
static void listen_again(tcp_client_server *s)
{
    const socket_port_wait wait = {still_running, s};
    if (listen_as(s, &wait) > 0 || !s->running.load()) return;
    for (int i = 0; i < SOCKET_PORT_WAIT_STEPS && s->running.load(); i++)
        usleep(1000000 / SOCKET_PORT_WAIT_STEPS);
}

// The connected word and the client record's mark move together, under the client lock.
static void set_client(tcp_client_server *s, int fd, uint32_t connected)
{
    s->client_fd = fd;
    s->client_connected.store(connected);
    s->client_mark->store(uint8_t(connected));
}

static void store_received(tcp_client_server *s, const uint8_t *buf, uint32_t n)
{
    s->rx_arrived.fetch_add(n);
    uint32_t done = s->ops->store(buf, n);
    while (done < n && s->running.load() && s->client_connected.load()) {
        usleep(POLL_US);
        done += s->ops->store(buf + done, n - done);
    }
    // Counted once the receive is stored whole: the bytes stored part-way are still the ring's unparsed ones
    // meanwhile, so the count of parsed bytes never runs ahead of the parse.
    s->rx_stored.fetch_add(n);
}

static void wake(wake_signal *signal)
{
    if (signal) wake_signal_raise(signal);
}

uint32_t tcp_client_server_scan(const tcp_client_ops *ops, const uint8_t *buf, uint32_t from, uint32_t n,
                                uint32_t *frames, uint32_t *requests)
{
    uint32_t i = from;
    while (i < n) {
        const int len = ops->frame_at(buf + i, n - i);
        if (len == 0) {
            if (ops->frame_cut(buf + i, n - i)) break;
            i++;
            continue;
        }
        if (len > 0) {
            (*frames)++;
            *requests += !ops->keep_alive(buf + i, uint32_t(len));
        }
        i += uint32_t(len > 0 ? len : -len);
    }
    return i;
}

// Scans a waiting connection's first bytes (buf, n of them) from where the last look stopped. True when a
// whole frame was found.
static bool scan_frames(const tcp_client_ops *ops, tcp_waiting *w, const uint8_t *buf, uint32_t n)
{
    uint32_t frames = 0;
    w->scanned = tcp_client_server_scan(ops, buf, w->scanned, n, &frames, &w->requests);
    return frames > 0;
}

static void waiting_spoke(tcp_waiting *w, int64_t now)
{
    w->spoke = true;
    w->spoke_ms = now;
}

// Looks at what a waiting connection has sent without taking it: false when it is closed or failed. A whole
// frame among its first TCP_WAITING_PEEK bytes, or bytes arriving beyond them, is the connection speaking
// now: a patient client that has queued more than those while it waits is not taken for a silent one.
static bool waiting_look(const tcp_client_server *s, tcp_waiting *w, int64_t now)
{
    int queued = 0;
    if (ioctl(w->fd, FIONREAD, &queued) < 0) return false;
    static thread_local uint8_t buf[TCP_WAITING_PEEK];
    if (queued <= 0) {
        // Nothing queued: a closed connection reads its end.
        const ssize_t n = recv(w->fd, buf, 1, MSG_PEEK | MSG_DONTWAIT);
        return !(n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR));
    }
    const uint32_t now_queued = uint32_t(queued);
    if (now_queued == w->queued) return true;
    const uint32_t window = now_queued < uint32_t(TCP_WAITING_PEEK) ? now_queued : uint32_t(TCP_WAITING_PEEK);
    if (window > w->scanned) {
        const ssize_t n = recv(w->fd, buf, window, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
        if (n > 0 && scan_frames(s->ops, w, buf, uint32_t(n))) waiting_spoke(w, now);
    }
    if (now_queued > TCP_WAITING_PEEK && now_queued > w->queued) waiting_spoke(w, now);
    w->queued = now_queued;
    return true;
}

// When the connection last spoke, or its accept while it has not.
static int64_t silent_since(const tcp_waiting *w)
{
    return w->spoke ? w->spoke_ms : w->accepted_ms;
}

static void waiting_remove(tcp_client_server *s, uint32_t i)
{
    for (s->waiting_count--; i < s->waiting_count; i++)
        s->waiting[i] = s->waiting[i + 1];
}

// The waiting list's room within the server's places: the client served and a newcomer's place besides.
static uint32_t waiting_room(const tcp_client_server *s)
{
    if (s->places == 0) return TCP_WAITING_MAX;
    return s->places > 3 ? std::min<uint32_t>(TCP_WAITING_MAX, s->places - 2) : 1;
}

// The places of the list that a source address may hold with requests before its requests give way to
// newcomers: no source takes every place, whatever it asks.
static uint32_t waiting_share(const tcp_client_server *s)
{
    return waiting_room(s) / 2;
}

// A newcomer: in its first moments and holding no request yet, whether it has said nothing yet or already a
// keep-alive (a client that keeps its link alive from its connect on asks a moment later).
static bool waiting_is_new(const tcp_waiting *w, int64_t now)
{
    return !w->requests && now - w->accepted_ms < TCP_WAITING_GRACE_MS;
}

// How soon a connection gives way, the lowest first: 0 past its use (only keep-alives and silent past the
// keep-alive limit, or nothing said past its first moments), 1 only keep-alives past its first moments,
// 2 requests from a source over its share, 3 a newcomer, 4 a request.
enum { GIVE_WAY_SPENT, GIVE_WAY_KEEP_ALIVE, GIVE_WAY_OVER_SHARE, GIVE_WAY_NEW, GIVE_WAY_REQUEST };
// asking: the places of the connection's source address that hold a request.
static int give_way_class(const tcp_client_server *s, const tcp_waiting *w, uint32_t asking, int64_t now)
{
    if (w->requests) return asking > waiting_share(s) ? GIVE_WAY_OVER_SHARE : GIVE_WAY_REQUEST;
    if (waiting_is_new(w, now)) return GIVE_WAY_NEW;
    if (w->spoke) return now - w->spoke_ms > s->ops->alive_s * 1000 ? GIVE_WAY_SPENT : GIVE_WAY_KEEP_ALIVE;
    return GIVE_WAY_SPENT;
}

struct give_way_rank {
    int klass;
    uint32_t places; // the connection's source address's places in the list
    int64_t since;   // the longest silent first; of those holding a request, the latest come
};

// Whether a goes before b: by class, then the source that holds the most places, then by since.
static bool gives_way_before(const give_way_rank &a, const give_way_rank &b)
{
    if (a.klass != b.klass) return a.klass < b.klass;
    if (a.places != b.places) return a.places > b.places;
    return a.since < b.since;
}

// Index of the waiting connection to give way first (the newcomer, if taken, last): one that is gone (its
// class then -1), else the first by gives_way_before, its class in *klass.
static uint32_t waiting_to_drop(tcp_client_server *s, int64_t now, int *klass)
{
    *klass = -1;
    for (uint32_t i = 0; i < s->waiting_count; i++)
        if (!waiting_look(s, &s->waiting[i], now)) return i;
    uint32_t pick = 0;
    give_way_rank best = {};
    for (uint32_t i = 0; i < s->waiting_count; i++) {
        const tcp_waiting *w = &s->waiting[i];
        uint32_t places = 0, asking = 0;
        for (uint32_t j = 0; j < s->waiting_count; j++) {
            const bool same = s->waiting[j].addr.sin_addr.s_addr == w->addr.sin_addr.s_addr;
            places += same;
            asking += same && s->waiting[j].requests;
        }
        const int klass_i = give_way_class(s, w, asking, now);
        give_way_rank r = {klass_i, places, w->requests ? -w->accepted_ms : silent_since(w)};
        if (i == 0 || gives_way_before(r, best)) {
            pick = i;
            best = r;
        }
    }
    *klass = best.klass;
    return pick;
}

// Whether the listening socket is to be watched: not while a failed accept's pause lasts.
static bool listen_open(const tcp_client_server *s)
{
    return s->listen_ready.load() && int64_t(link_get_ms()) >= s->listen_paused_until_ms;
}

// One connection from the listen queue; -1 when accept failed. A failure for want of descriptors begins a
// pause of the listener (logged once an episode, core/fd_budget.h); others are told as before.
static int accept_one(tcp_client_server *s, struct sockaddr_in *addr)
{
    socklen_t len = sizeof(*addr);
    const int fd = accept(s->listen_fd, reinterpret_cast<struct sockaddr *>(addr), &len);
    if (fd >= 0) {
        fd_accept_ok(&s->accept_episode);
        return fd;
    }
    const int err = errno;
    const int pause_ms = fd_accept_failed(&s->accept_episode, err);
    if (pause_ms > 0) {
        s->listen_paused_until_ms = int64_t(link_get_ms()) + pause_ms;
    } else if (s->running.load()) {
        errno = err;
        perror("accept");
    }
    errno = err;
    return -1;
}

static void waiting_close(tcp_client_server *s, uint32_t i, uint32_t *closed)
{
    (*closed)++;
    close(s->waiting[i].fd);
    waiting_remove(s, i);
}

// The newcomers of the waiting list.
static uint32_t waiting_new(const tcp_client_server *s, int64_t now)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < s->waiting_count; i++)
        count += waiting_is_new(&s->waiting[i], now);
    return count;
}

// Takes one connection from the listen queue into the waiting list. When the list is full, the one that
// waiting_to_drop names is closed (the newcomer among the candidates). While every place holds a request,
// none is taken: newcomers wait in the listen queue until a turn frees a place, rather than being closed at
// once; and so while the others are requests and a few newcomers whose first bytes may be on their way (a
// burst of clients; a flood of silent newcomers, filling the list, is not waited for). False then: the
// caller looks again a little later.
static bool waiting_take(tcp_client_server *s, uint32_t *closed)
{
    const int64_t now = int64_t(link_get_ms());
    // A look at every place only when each may hold a request: one known to have sent only keep-alives, or
    // nothing, past its first moments gives way first anyway.
    bool all_may_ask = s->waiting_count >= waiting_room(s);
    for (uint32_t i = 0; all_may_ask && i < s->waiting_count; i++)
        all_may_ask = s->waiting[i].requests || waiting_is_new(&s->waiting[i], now);
    if (all_may_ask) {
        int klass = 0;
        const uint32_t i = waiting_to_drop(s, now, &klass);
        if (klass < 0)
            waiting_close(s, i, closed); // gone: its place is free
        else if (klass == GIVE_WAY_REQUEST ||
                 (klass == GIVE_WAY_NEW && waiting_new(s, now) <= waiting_room(s) / 4))
            return false;
    }
    tcp_waiting w = {};
    w.fd = accept_one(s, &w.addr);
    if (w.fd < 0) return true;
    w.accepted_ms = int64_t(link_get_ms());
    s->waiting[s->waiting_count++] = w;
    if (s->waiting_count > waiting_room(s)) {
        int klass = 0;
        const uint32_t i = waiting_to_drop(s, w.accepted_ms, &klass);
        if (klass == GIVE_WAY_OVER_SHARE) {
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &s->waiting[i].addr.sin_addr, ip, sizeof(ip));
            LOG_ERR(
                "waiting connection from %s closed unanswered for a newcomer: its address holds more than "
                "%u waiting requests\r\n",
                ip, waiting_share(s));
        }
        waiting_close(s, i, closed);
    }
    return true;
}

// Every WATCH_MS while a client is served: looks at the waiting connections, so that each one's frames are
// seen when they come (its silence counts from then), and closes those gone.
static void waiting_watch(tcp_client_server *s, int64_t now)
{
    for (uint32_t i = 0; i < s->waiting_count;) {
        if (!waiting_look(s, &s->waiting[i], now)) {
            close(s->waiting[i].fd);
            waiting_remove(s, i);
            continue;
        }
        i++;
    }
}

// The next client from the waiting list: the oldest holding a request, else the oldest that has spoken,
// else the oldest; those gone meanwhile, or holding no request and silent past the keep-alive limit, are
// closed (the latter logged). -1 when none waits; *alive_ms is when the keep-alive clock of the one taken
// starts: when it last spoke (or its accept), or now for one holding a request, which is answered at its
// turn however long it waited.
static int waiting_next(tcp_client_server *s, struct sockaddr_in *addr, int64_t *alive_ms)
{
    const int64_t now = int64_t(link_get_ms());
    int pick = -1, pick_rank = -1;
    for (uint32_t i = 0; i < s->waiting_count;) {
        tcp_waiting *w = &s->waiting[i];
        if (!waiting_look(s, w, now)) {
            close(w->fd);
            waiting_remove(s, i);
            continue;
        }
        if (!w->requests && now - silent_since(w) > s->ops->alive_s * 1000) {
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &w->addr.sin_addr, ip, sizeof(ip));
            LOG_ERR("waiting connection from %s closed at its turn: no request, silent for %lld ms\r\n", ip,
                    static_cast<long long>(now - silent_since(w)));
            close(w->fd);
            waiting_remove(s, i);
            continue;
        }
        const int rank = w->requests ? 2 : w->spoke ? 1 : 0;
        if (rank > pick_rank) {
            pick = int(i);
            pick_rank = rank;
        }
        i++;
    }
    if (pick < 0) return -1;
    const tcp_waiting w = s->waiting[pick];
    waiting_remove(s, uint32_t(pick));
    *addr = w.addr;
    *alive_ms = w.requests ? now : silent_since(&w);
    return w.fd;
}

// After the client ended its side: whether it is done with, its requests parsed and their answers sent (the
// send given the quiet limit, or a second without one). ended_ms is when its requests were all parsed, 0
// before.
static bool drained(tcp_client_server *s, uint64_t sent_to_end, int64_t now, int64_t *ended_ms)
{
    if (!*ended_ms) {
        if (s->rx_parsed.load() < sent_to_end) return false;
        *ended_ms = now;
        s->drain_request.store(1);
        wake(s->send_wake);
    }
    const int64_t limit = s->ops->quiet_ms ? int64_t(s->ops->quiet_ms) : WATCH_MS * 10;
    return !s->drain_request.load() || now - *ended_ms >= limit;
}

// Serves the client until it goes; its keep-alive clock runs from alive_ms.
static void serve_client(tcp_client_server *s, int fd, int64_t alive_ms)
{
    s->reset_request.store(TCP_RESET_RECEIVE | TCP_RESET_SEND);
    wake(s->parse_wake);
    while (s->reset_request.load() && s->running.load())
        usleep(POLL_US);
    // The alive second first: the watchdog must never see the new client with an old one.
    s->last_alive_s->store(alive_ms / 1000);
    s->client_spoke.store(0);
    s->drain_request.store(0);
    s->client_peer.fetch_add(uint64_t(1) << 16);
    {
        std::lock_guard<std::mutex> lock(s->client_lock);
        set_client(s, fd, 1);
        // A stop that came before the descriptor was published could not shut it down.
        if (!s->running.load()) shutdown(fd, SHUT_RDWR);
    }
    // The parse thread now watches the client, and the send thread has answers queued meanwhile to send.
    wake(s->parse_wake);
    wake(s->send_wake);
    const int64_t accepted_ms = int64_t(link_get_ms());
    uint32_t closed_waiting = 0;
    int64_t watched_ms = accepted_ms, take_after_ms = 0;
    // Once the client has ended its side: all it sent, and when that was parsed.
    bool input_ended = false;
    uint64_t sent_to_end = 0;
    int64_t ended_ms = 0;
    std::vector<uint8_t> buf(s->ops->recv_max);
    while (s->client_connected.load()) {
        // The listen queue is watched as well: connections that come meanwhile wait in the list, unless it
        // holds no place to give (then the queue is looked at again at the next watch). A client that has
        // ended its side is looked at for its end only, while its answers go out.
        struct pollfd p[2] = {{fd, short(input_ended ? 0 : POLLIN), 0}, {s->listen_fd, POLLIN, 0}};
        const nfds_t count = listen_open(s) && int64_t(link_get_ms()) >= take_after_ms ? 2 : 1;
        if (poll(p, count, input_ended ? POLL_US / 1000 : WATCH_MS) < 0 && errno != EINTR) break;
        if (count == 2 && (p[1].revents & POLLIN) && !waiting_take(s, &closed_waiting))
            take_after_ms = int64_t(link_get_ms()) + WATCH_MS;
        const int64_t now = int64_t(link_get_ms());
        if (now - watched_ms >= WATCH_MS) {
            waiting_watch(s, now);
            watched_ms = now;
        }
        if (input_ended) {
            // Gone altogether (reset, both sides closed): no answer can reach it.
            if ((p[0].revents & (POLLERR | POLLHUP)) || drained(s, sent_to_end, now, &ended_ms)) break;
            continue;
        }
        if (p[0].revents) {
            ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n < 0) break;
            if (n == 0) {
                input_ended = true;
                sent_to_end = s->rx_stored.load();
                continue;
            }
            store_received(s, buf.data(), uint32_t(n));
        }
        if (s->ops->quiet_ms && !s->client_spoke.load() && s->waiting_count > 0 &&
            now - accepted_ms >= int64_t(s->ops->quiet_ms)) {
            LOG_ERR("client sent no whole frame within %u ms while another waits\r\n", s->ops->quiet_ms);
            break;
        }
    }
    if (closed_waiting) LOG_ERR("%u waiting connections closed: the queue was full\r\n", closed_waiting);
    {
        std::lock_guard<std::mutex> lock(s->client_lock);
        close(fd);
        set_client(s, -1, 0);
    }
    s->ops->closed();
}

void tcp_client_server_accept_loop(tcp_client_server *s)
{
    while (s->running.load()) {
        if (!s->listen_ready.load()) {
            listen_again(s);
            continue;
        }
        struct sockaddr_in addr = {};
        int64_t alive_ms = 0;
        int fd = waiting_next(s, &addr, &alive_ms);
        if (fd < 0) {
            // Paused after a failed accept: the waiting list is looked at again meanwhile.
            const int64_t paused_ms = s->listen_paused_until_ms - int64_t(link_get_ms());
            if (paused_ms > 0) {
                usleep(useconds_t(std::min<int64_t>(paused_ms, WATCH_MS)) * 1000);
                continue;
            }
            if (!s->accept_episode.failures) LOG_INFO("acceptting...\r\n");
            fd = accept_one(s, &addr);
            alive_ms = int64_t(link_get_ms());
        }
        // The stop shuts the listening socket down under a waiting accept: that is the end, not an error.
        if (fd < 0 && !s->running.load()) break;
        // A pause for want of descriptors is told once an episode, not at every try.
        if (fd < 0 && s->listen_paused_until_ms > int64_t(link_get_ms())) continue;
        if (fd >= 0) puts("成功和客户端建立连接...");
        s->ops->accepted(fd, fd >= 0 ? &addr : nullptr);
        if (fd >= 0) serve_client(s, fd, alive_ms);
        // Also after a failed accept: a persistent error must not spin.
        usleep(POLL_US);
    }
    for (; s->waiting_count > 0; s->waiting_count--)
        close(s->waiting[s->waiting_count - 1].fd);
}

int tcp_client_server_send_chunk(tcp_client_server *s, tcp_send_chunk *c)
{
    std::lock_guard<std::mutex> lock(s->client_lock);
    if (s->client_fd < 0 || !s->client_connected.load()) {
        c->off = c->len;
        return 0;
    }
    while (c->off < c->len) {
        ssize_t ret = send(s->client_fd, c->buf + c->off, c->len - c->off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (ret < 0 && errno == EINTR) continue;
        if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
        if (ret < 0) {
            c->off = c->len;
            return int(ret);
        }
        c->off += uint32_t(ret);
    }
    return 0;
}

void tcp_client_server_serve_reset(tcp_client_server *s, void (*reset)(void))
{
    if (!(s->reset_request.load() & TCP_RESET_RECEIVE)) return;
    reset();
    s->judge_after = 0;
    // The receive thread waits for this reset and stores nothing meanwhile: what the ring held is done with.
    s->rx_parsed.store(s->rx_stored.load());
    s->reset_request.fetch_and(~uint32_t(TCP_RESET_RECEIVE));
    wake(s->send_wake); // its turn to reset
}

void tcp_client_server_serve_send_reset(tcp_client_server *s, tcp_send_chunk *c, void (*clear_tx)(void))
{
    // The answers to a client that ended its side were all queued before the receive thread asked: once the
    // chunk in hand is sent and nothing waits, they are out.
    if (s->drain_request.load() && c->off == c->len && s->ops->unsent() == 0) s->drain_request.store(0);
    // After the receive side: answers to the old client's last requests are queued by then.
    if (s->reset_request.load() != TCP_RESET_SEND) return;
    c->off = c->len;
    clear_tx();
    s->reset_request.fetch_and(~uint32_t(TCP_RESET_SEND));
}

void tcp_client_server_mark_spoke(tcp_client_server *s)
{
    s->client_spoke.store(1);
}

void tcp_client_server_parsed(tcp_client_server *s, uint32_t n)
{
    s->rx_parsed.fetch_add(n);
}

void tcp_client_server_mark_alive(tcp_client_server *s, int64_t now_s)
{
    // A keep-alive command can arrive on another link before this server started: it has no client to
    // keep, and its client record is not attached yet.
    if (!s->last_alive_s) return;
    s->last_alive_s->store(now_s);
    std::lock_guard<std::mutex> lock(s->client_lock);
    s->client_mark->store(uint8_t(s->client_connected.load()));
}

int tcp_client_server_drop_inactive(tcp_client_server *s, int64_t now_s, int64_t alive_limit_s)
{
    if (!s->client_connected.load() || now_s - s->last_alive_s->load() <= alive_limit_s) {
        s->judge_after = 0;
        return 0;
    }
    std::lock_guard<std::mutex> lock(s->client_lock);
    if (s->client_fd < 0 || !s->client_connected.load()) return 0;
    // The stored count before the ring's fill: a store between the two reads makes the parsed count smaller,
    // never larger.
    const uint64_t stored = s->rx_stored.load();
    const uint64_t parsed = stored - s->ops->unparsed();
    if (!s->judge_after) {
        int queued = 0;
        if (ioctl(s->client_fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
        s->judge_after = s->rx_arrived.load() + uint64_t(queued);
    }
    if (parsed < s->judge_after) return 0;
    s->judge_after = 0;
    shutdown(s->client_fd, SHUT_RDWR);
    // The descriptor stays the receive thread's to close.
    s->client_connected.store(0);
    s->client_mark->store(0);
    return 1;
}

void tcp_client_server_parse_wait(tcp_client_server *s, bool more_queued, uint32_t period_us)
{
    if (more_queued) return;
    if (s->client_connected.load())
        wake_signal_wait(s->parse_wake, period_us);
    else
        wake_signal_wait_idle(s->parse_wake);
}

void tcp_client_server_send_wait(tcp_client_server *s, const tcp_send_chunk *c, bool more_queued,
                                 uint32_t period_us)
{
    // The socket says nothing when it has room again, a reset waits for the parse thread first, and a client
    // that ended its side waits to hear that its answers are out.
    if (c->off < c->len || s->reset_request.load() || s->drain_request.load())
        wake_signal_wait(s->send_wake, period_us);
    else if (!more_queued || !s->client_connected.load())
        wake_signal_wait_idle(s->send_wake);
}

void tcp_client_server_stop(tcp_client_server *s)
{
    s->running.store(0);
    wake(s->parse_wake);
    wake(s->send_wake);
    const int listen_fd = s->listen_fd.load();
    if (listen_fd >= 0) shutdown(listen_fd, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(s->client_lock);
    if (s->client_fd >= 0) shutdown(s->client_fd, SHUT_RDWR);
}
