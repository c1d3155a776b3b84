#include "control/tcp_client_server.h"

#include "control/camera_state.h"
#include "control/socket_helper.h"
#include "core/admission.h"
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

// The waiting list's places and the share of them that one source address may hold (core/fd_budget.h).
static admit_bounds waiting_bounds(const tcp_client_server *s)
{
    if (s->waiting_pool.places == 0) return {TCP_WAITING_MAX, TCP_WAITING_MAX / 2};
    return {std::min<size_t>(TCP_WAITING_MAX, s->waiting_pool.places), s->waiting_pool.per_source};
}

// What a waiting connection is now (core/admission.h): one that sent a request asks; one in its first
// moments with nothing or only keep-alives sent is a newcomer (a client that keeps its link alive from its
// connect on asks a moment later); past them, one that only keeps alive is idle until it is silent past the
// keep-alive limit, and one that has said nothing is spent: its first moments were its time to speak.
static admit_class waiting_class(const tcp_client_server *s, const tcp_waiting *w, int64_t now)
{
    const admit_facts f = {false, false, w->requests > 0, w->accepted_ms, silent_since(w)};
    return admit_class_of(&f, now, w->spoke ? s->ops->alive_s * 1000 : 0);
}

// Whether the listening socket is to be watched: not while a failed accept's pause lasts.
static bool listen_open(const tcp_client_server *s)
{
    return s->listen_ready.load() && int64_t(link_get_ms()) >= s->listen_paused_until_ms;
}

// Whether the listen queue holds a connection (or the listening socket ended) within WATCH_MS.
static bool listen_readable(const tcp_client_server *s)
{
    struct pollfd p = {s->listen_fd, POLLIN, 0};
    return poll(&p, 1, WATCH_MS) > 0;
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

// The lines of the closes that newcomers cause, each counted in its window (core/log_window.h).
static void log_refused(const tcp_client_server *s, uint64_t n)
{
    const admit_bounds b = waiting_bounds(s);
    LOG_ERR("%s: %llu newcomers closed at once: no place of the waiting list (%zu, %zu for an address) gave "
            "way to them\r\n",
            s->accept_episode.listener, (unsigned long long)n, b.total, b.per_source);
}

static void log_gave_way(const tcp_client_server *s, uint64_t n)
{
    LOG_ERR("%s: %llu waiting connections closed for newcomers\r\n", s->accept_episode.listener,
            (unsigned long long)n);
}

// At a tick: the counts of the windows that have ended.
static void waiting_logs_due(tcp_client_server *s, int64_t now)
{
    if (const uint64_t n = log_window_due(&s->refused_log, now)) log_refused(s, n);
    if (const uint64_t n = log_window_due(&s->gave_way_log, now)) log_gave_way(s, n);
}

// The verdict on a newcomer from source of class klass (core/admission.h), first on what the last look at the
// waiting connections saw; where it is not a free place, every one is looked at again (a request may have
// come, or a connection gone) and the verdict taken anew.
static admit_verdict waiting_verdict(tcp_client_server *s, uint32_t source, admit_class klass)
{
    admit_place places[TCP_WAITING_MAX];
    for (bool looked = false;; looked = true) {
        const int64_t now = int64_t(link_get_ms());
        for (uint32_t i = 0; i < s->waiting_count; i++) {
            const tcp_waiting *w = &s->waiting[i];
            const admit_class c = waiting_class(s, w, now);
            // Requests rank by their turn (the list is in the order of their accepts): the latest come gives
            // way first, the earlier are served first.
            places[i] = {w->addr.sin_addr.s_addr, c, c == ADMIT_REQUEST ? -int64_t(i) : silent_since(w)};
        }
        const admit_verdict v = admit_decide(places, s->waiting_count, waiting_bounds(s), source, klass);
        if (v.kind == ADMIT_IN || looked) return v;
        waiting_watch(s, now);
    }
}

// Gives a newcomer accepted (w) its place in the waiting list, or closes it, as the verdict on it says. Where
// it may wait and has not asked yet, while it is in its first moments and only one that has asked would get
// in, it is left for later: true then.
static bool newcomer_place(tcp_client_server *s, tcp_waiting *w, bool may_wait)
{
    const int64_t now = int64_t(link_get_ms());
    if (!waiting_look(s, w, now)) {
        close(w->fd); // gone
        return false;
    }
    const uint32_t source = w->addr.sin_addr.s_addr;
    const admit_class klass = waiting_class(s, w, now);
    const admit_verdict v = waiting_verdict(s, source, klass);
    if (v.kind == ADMIT_REFUSED && klass == ADMIT_NEW && may_wait &&
        waiting_verdict(s, source, ADMIT_REQUEST).kind != ADMIT_REFUSED)
        return true;
    if (v.kind == ADMIT_REFUSED) {
        close(w->fd);
        if (const uint64_t n = log_window_count(&s->refused_log, now, 1)) log_refused(s, n);
        return false;
    }
    if (v.kind == ADMIT_GIVE_WAY) {
        close(s->waiting[v.gives_way].fd);
        waiting_remove(s, uint32_t(v.gives_way));
        if (const uint64_t n = log_window_count(&s->gave_way_log, now, 1)) log_gave_way(s, n);
    }
    s->waiting[s->waiting_count++] = *w;
    return false;
}

// Takes one connection from the listen queue when the waiting list has a place for a newcomer from any
// address whose request may be there already: a free one, or one that would give way. 0 when it did (or its
// accept failed); else until when (link_get_ms) the listen queue is left alone: while every place holds a
// request (newcomers wait there rather than being closed at once; looked at again WATCH_MS later), or while
// the newcomer that waits for its first bytes (see tcp_client_server::newcomer) has its first moment
// (ADMIT_FIRST_BYTES_MS from its last word or its connect: time in the listen queue counts). After that,
// another newcomer settles the one that waits with what it has said.
static int64_t waiting_take(tcp_client_server *s)
{
    const int64_t now = int64_t(link_get_ms());
    if (s->newcomer_waits) {
        if (now < s->newcomer_moment_end) return s->newcomer_moment_end;
        s->newcomer_waits = newcomer_place(s, &s->newcomer, false);
    }
    if (waiting_verdict(s, ADMIT_SOURCE_UNKNOWN, ADMIT_REQUEST).kind == ADMIT_REFUSED) return now + WATCH_MS;
    tcp_waiting w = {};
    w.fd = accept_one(s, &w.addr);
    if (w.fd < 0) return 0;
    w.accepted_ms = int64_t(link_get_ms());
    if (newcomer_place(s, &w, true)) {
        s->newcomer = w;
        s->newcomer_waits = true;
        s->newcomer_moment_end = w.accepted_ms - fd_quiet_ms(w.fd) + ADMIT_FIRST_BYTES_MS;
    }
    return 0;
}

// Every WATCH_MS while a client is served: the waiting connections looked at, the newcomer that waits for its
// first bytes settled once they came or its first moments ended, and the log windows that ended written.
static void waiting_tick(tcp_client_server *s, int64_t now)
{
    waiting_watch(s, now);
    if (s->newcomer_waits) s->newcomer_waits = newcomer_place(s, &s->newcomer, true);
    waiting_logs_due(s, now);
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
        // While the queue is left alone, the wait ends when it is looked at again.
        const int64_t listen_in_ms = take_after_ms - int64_t(link_get_ms());
        const nfds_t count = listen_open(s) && listen_in_ms <= 0 ? 2 : 1;
        const int watch_ms = input_ended ? POLL_US / 1000 : WATCH_MS;
        const int wait_ms = listen_in_ms > 0 && listen_in_ms < watch_ms ? int(listen_in_ms) : watch_ms;
        if (poll(p, count, wait_ms) < 0 && errno != EINTR) break;
        if (count == 2 && (p[1].revents & POLLIN)) take_after_ms = waiting_take(s);
        const int64_t now = int64_t(link_get_ms());
        if (now - watched_ms >= WATCH_MS) {
            waiting_tick(s, now);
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
            // A newcomer that waits for its first bytes where the list has no place for it now is settled
            // before the listener is waited on: it may have one now.
            if (s->newcomer_waits) {
                s->newcomer_waits = newcomer_place(s, &s->newcomer, false);
                continue;
            }
            // A log window still open ends with its count written, not at the next client's accept.
            if ((s->refused_log.open || s->gave_way_log.open) && !listen_readable(s)) {
                waiting_logs_due(s, int64_t(link_get_ms()));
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
        // Outside peers repeat it at their rate: the line is bounded as every log line is.
        if (fd >= 0) LOG_SITE_PRINTF("成功和客户端建立连接...\n");
        s->ops->accepted(fd, fd >= 0 ? &addr : nullptr);
        if (fd >= 0) serve_client(s, fd, alive_ms);
        // Also after a failed accept: a persistent error must not spin.
        usleep(POLL_US);
    }
    for (; s->waiting_count > 0; s->waiting_count--)
        close(s->waiting[s->waiting_count - 1].fd);
    if (s->newcomer_waits) close(s->newcomer.fd);
    s->newcomer_waits = false;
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
