#include "control/tcp_client_server.h"

#include "control/camera_state.h"
#include "control/socket_helper.h"
#include "core/log.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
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
    uint32_t done = s->ops->store(buf, n);
    while (done < n && s->running.load() && s->client_connected.load()) {
        usleep(POLL_US);
        done += s->ops->store(buf + done, n - done);
    }
}

static void wake(wake_signal *signal)
{
    if (signal) wake_signal_raise(signal);
}

// Whole frames in buf: those the server would take, past the bytes of those it would refuse.
static uint32_t count_frames(const tcp_client_ops *ops, const uint8_t *buf, uint32_t n)
{
    uint32_t frames = 0;
    for (uint32_t i = 0; i < n;) {
        const int len = ops->frame_at(buf + i, n - i);
        frames += len > 0;
        i += len > 0 ? uint32_t(len) : len < 0 ? uint32_t(-len) : 1;
    }
    return frames;
}

// Looks at what a waiting connection has sent without taking it: false when it is closed or failed. A
// count of whole frames that grew since the last look is the connection speaking now.
static bool waiting_look(const tcp_client_server *s, tcp_waiting *w, int64_t now)
{
    static thread_local uint8_t buf[TCP_WAITING_PEEK];
    const ssize_t n = recv(w->fd, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    if (uint32_t(n > 0 ? n : 0) == w->peeked) return true;
    w->peeked = uint32_t(n > 0 ? n : 0);
    const uint32_t frames = count_frames(s->ops, buf, w->peeked);
    if (frames > w->frames) {
        w->frames = frames;
        w->spoke_ms = now;
    }
    return true;
}

// When the connection last spoke a whole frame, or its accept while it has spoken none.
static int64_t silent_since(const tcp_waiting *w)
{
    return w->frames ? w->spoke_ms : w->accepted_ms;
}

static void waiting_remove(tcp_client_server *s, uint32_t i)
{
    for (s->waiting_count--; i < s->waiting_count; i++)
        s->waiting[i] = s->waiting[i + 1];
}

// How soon a connection gives way: 0 past its use (silent past the keep-alive limit since its last whole
// frame, or no whole frame past its first moments), 1 in its first moments, 2 alive.
static int give_way_class(const tcp_client_server *s, const tcp_waiting *w, int64_t now)
{
    if (w->frames) return now - w->spoke_ms > s->ops->alive_s * 1000 ? 0 : 2;
    return now - w->accepted_ms >= TCP_WAITING_GRACE_MS ? 0 : 1;
}

struct give_way_rank {
    uint32_t places; // the connection's source address's places in the list
    int klass;
    int64_t silent_since;
};

// Whether a goes before b: the source that holds the most places first, then by class, then the longest
// silence.
static bool gives_way_before(const give_way_rank &a, const give_way_rank &b)
{
    if (a.places != b.places) return a.places > b.places;
    if (a.klass != b.klass) return a.klass < b.klass;
    return a.silent_since < b.silent_since;
}

// Index of the waiting connection to give way when the list holds one more than its room (the newcomer
// last): one that is gone, else the first by gives_way_before.
static uint32_t waiting_to_drop(tcp_client_server *s, int64_t now)
{
    uint32_t pick = 0;
    give_way_rank best = {};
    for (uint32_t i = 0; i < s->waiting_count; i++) {
        tcp_waiting *w = &s->waiting[i];
        if (!waiting_look(s, w, now)) return i;
        give_way_rank r = {0, give_way_class(s, w, now), silent_since(w)};
        for (uint32_t j = 0; j < s->waiting_count; j++)
            r.places += s->waiting[j].addr.sin_addr.s_addr == w->addr.sin_addr.s_addr;
        if (i == 0 || gives_way_before(r, best)) {
            pick = i;
            best = r;
        }
    }
    return pick;
}

// The waiting list's room within the server's places: the client served and a newcomer's place besides.
static uint32_t waiting_room(const tcp_client_server *s)
{
    if (s->places == 0) return TCP_WAITING_MAX;
    return s->places > 3 ? std::min<uint32_t>(TCP_WAITING_MAX, s->places - 2) : 1;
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

// Takes one connection from the listen queue into the waiting list. When the list is full, the one that
// waiting_to_drop names is closed (the newcomer among the candidates).
static void waiting_take(tcp_client_server *s, uint32_t *closed)
{
    tcp_waiting w = {-1, {}, 0, 0, 0, 0};
    w.fd = accept_one(s, &w.addr);
    if (w.fd < 0) return;
    w.accepted_ms = int64_t(link_get_ms());
    s->waiting[s->waiting_count++] = w;
    if (s->waiting_count > waiting_room(s)) {
        const uint32_t i = waiting_to_drop(s, w.accepted_ms);
        (*closed)++;
        close(s->waiting[i].fd);
        waiting_remove(s, i);
    }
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

// The next client from the waiting list: the oldest that has sent a whole frame, else the oldest; those gone
// meanwhile, or silent past the keep-alive limit, are closed. -1 when none waits; *silent_ms is when the one
// taken last spoke (or its accept).
static int waiting_next(tcp_client_server *s, struct sockaddr_in *addr, int64_t *silent_ms)
{
    const int64_t now = int64_t(link_get_ms());
    int pick = -1;
    for (uint32_t i = 0; i < s->waiting_count;) {
        tcp_waiting *w = &s->waiting[i];
        if (!waiting_look(s, w, now) || now - silent_since(w) > s->ops->alive_s * 1000) {
            close(w->fd);
            waiting_remove(s, i);
            continue;
        }
        if (pick < 0 || (w->frames && !s->waiting[pick].frames)) pick = int(i);
        i++;
    }
    if (pick < 0) return -1;
    const tcp_waiting w = s->waiting[pick];
    waiting_remove(s, uint32_t(pick));
    *addr = w.addr;
    *silent_ms = silent_since(&w);
    return w.fd;
}

// Serves the client until it goes; its silence counts from silent_ms, as it did while it waited.
static void serve_client(tcp_client_server *s, int fd, int64_t silent_ms)
{
    s->reset_request.store(TCP_RESET_RECEIVE | TCP_RESET_SEND);
    wake(s->parse_wake);
    while (s->reset_request.load() && s->running.load())
        usleep(POLL_US);
    // The alive second first: the watchdog must never see the new client with an old one.
    s->last_alive_s->store(silent_ms / 1000);
    s->client_spoke.store(0);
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
    int64_t watched_ms = accepted_ms;
    std::vector<uint8_t> buf(s->ops->recv_max);
    while (s->client_connected.load()) {
        // The listen queue is watched as well: connections that come meanwhile wait in the list.
        struct pollfd p[2] = {{fd, POLLIN, 0}, {s->listen_fd, POLLIN, 0}};
        const nfds_t count = listen_open(s) ? 2 : 1;
        if (poll(p, count, WATCH_MS) < 0 && errno != EINTR) break;
        if (count == 2 && (p[1].revents & POLLIN)) waiting_take(s, &closed_waiting);
        const int64_t now = int64_t(link_get_ms());
        if (now - watched_ms >= WATCH_MS) {
            waiting_watch(s, now);
            watched_ms = now;
        }
        if (p[0].revents) {
            ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n < 1) break;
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
        int64_t silent_ms = 0;
        int fd = waiting_next(s, &addr, &silent_ms);
        if (fd < 0) {
            // Paused after a failed accept: the waiting list is looked at again meanwhile.
            const int64_t paused_ms = s->listen_paused_until_ms - int64_t(link_get_ms());
            if (paused_ms > 0) {
                usleep(useconds_t(std::min<int64_t>(paused_ms, WATCH_MS)) * 1000);
                continue;
            }
            if (!s->accept_episode.failures) LOG_INFO("acceptting...\r\n");
            fd = accept_one(s, &addr);
            silent_ms = int64_t(link_get_ms());
        }
        // The stop shuts the listening socket down under a waiting accept: that is the end, not an error.
        if (fd < 0 && !s->running.load()) break;
        // A pause for want of descriptors is told once an episode, not at every try.
        if (fd < 0 && s->listen_paused_until_ms > int64_t(link_get_ms())) continue;
        if (fd >= 0) puts("成功和客户端建立连接...");
        s->ops->accepted(fd, fd >= 0 ? &addr : nullptr);
        if (fd >= 0) serve_client(s, fd, silent_ms);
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
    s->reset_request.fetch_and(~uint32_t(TCP_RESET_RECEIVE));
    wake(s->send_wake); // its turn to reset
}

void tcp_client_server_serve_send_reset(tcp_client_server *s, tcp_send_chunk *c, void (*clear_tx)(void))
{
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
    if (!s->client_connected.load() || now_s - s->last_alive_s->load() <= alive_limit_s) return 0;
    std::lock_guard<std::mutex> lock(s->client_lock);
    if (s->client_fd < 0 || !s->client_connected.load()) return 0;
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
    // The socket says nothing when it has room again, and a reset waits for the parse thread first.
    if (c->off < c->len || s->reset_request.load())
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
