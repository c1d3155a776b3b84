#include "control/tcp_client_server.h"

#include "control/camera_state.h"
#include "control/socket_helper.h"
#include "core/log.h"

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

enum { WAITING_GONE = -1, WAITING_SILENT = 0, WAITING_SPOKE = 1 };

// What a waiting connection has sent: WAITING_SPOKE when its first bytes hold a whole frame (any bytes, for
// a server without a frame test), WAITING_SILENT when nothing or no whole frame yet, WAITING_GONE when it
// is closed or failed.
static int waiting_state(const tcp_client_server *s, int fd)
{
    std::vector<uint8_t> buf(s->ops->recv_max);
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return !s->ops->holds_frame || s->ops->holds_frame(buf.data(), uint32_t(n)) ? WAITING_SPOKE
                                                                                    : WAITING_SILENT;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return WAITING_SILENT;
    return WAITING_GONE;
}

static void waiting_remove(tcp_client_server *s, uint32_t i)
{
    for (s->waiting_count--; i < s->waiting_count; i++)
        s->waiting[i] = s->waiting[i + 1];
}

// Index of the waiting connection to give way: the oldest that is gone or silent past its first moments,
// else the oldest silent one; none (-1) when every one has spoken.
static int waiting_to_drop(tcp_client_server *s)
{
    const int64_t now = int64_t(link_get_ms());
    int oldest_silent = -1;
    for (uint32_t i = 0; i < s->waiting_count; i++) {
        const int state = waiting_state(s, s->waiting[i].fd);
        if (state == WAITING_GONE ||
            (state == WAITING_SILENT && now - s->waiting[i].accepted_ms >= TCP_WAITING_GRACE_MS))
            return int(i);
        if (state == WAITING_SILENT && oldest_silent < 0) oldest_silent = int(i);
    }
    return oldest_silent;
}

// Takes one connection from the listen queue into the waiting list. When the list is full, the one that
// waiting_to_drop names (or, when all have spoken, the new one) is closed.
static void waiting_take(tcp_client_server *s, uint32_t *closed)
{
    tcp_waiting w = {-1, {}, 0};
    socklen_t len = sizeof(w.addr);
    w.fd = accept(s->listen_fd, reinterpret_cast<struct sockaddr *>(&w.addr), &len);
    if (w.fd < 0) return;
    w.accepted_ms = int64_t(link_get_ms());
    if (s->waiting_count == TCP_WAITING_MAX) {
        int i = waiting_to_drop(s);
        (*closed)++;
        if (i < 0) {
            close(w.fd);
            return;
        }
        close(s->waiting[i].fd);
        waiting_remove(s, uint32_t(i));
    }
    s->waiting[s->waiting_count++] = w;
}

// The next client from the waiting list: the oldest that has sent a whole frame, else the oldest; those gone
// meanwhile are closed. -1 when none waits.
static int waiting_next(tcp_client_server *s, struct sockaddr_in *addr)
{
    int pick = -1;
    for (uint32_t i = 0; i < s->waiting_count;) {
        int state = waiting_state(s, s->waiting[i].fd);
        if (state == WAITING_GONE) {
            close(s->waiting[i].fd);
            waiting_remove(s, i);
            continue;
        }
        if (state == WAITING_SPOKE) {
            pick = int(i);
            break;
        }
        if (pick < 0) pick = int(i);
        i++;
    }
    if (pick < 0) return -1;
    const tcp_waiting w = s->waiting[pick];
    waiting_remove(s, uint32_t(pick));
    *addr = w.addr;
    return w.fd;
}

static void serve_client(tcp_client_server *s, int fd)
{
    s->reset_request.store(TCP_RESET_RECEIVE | TCP_RESET_SEND);
    wake(s->parse_wake);
    while (s->reset_request.load() && s->running.load())
        usleep(POLL_US);
    // The alive second first: the watchdog must never see the new client with an old one.
    s->last_alive_s->store(tcp_client_server_now_s());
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
    std::vector<uint8_t> buf(s->ops->recv_max);
    while (s->client_connected.load()) {
        // The listen queue is watched as well: connections that come meanwhile wait in the list.
        struct pollfd p[2] = {{fd, POLLIN, 0}, {s->listen_fd, POLLIN, 0}};
        const nfds_t count = s->listen_ready.load() ? 2 : 1;
        if (poll(p, count, WATCH_MS) < 0 && errno != EINTR) break;
        if (count == 2 && (p[1].revents & POLLIN)) waiting_take(s, &closed_waiting);
        if (p[0].revents) {
            ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n < 1) break;
            store_received(s, buf.data(), uint32_t(n));
        }
        if (s->ops->quiet_ms && !s->client_spoke.load() && s->waiting_count > 0 &&
            int64_t(link_get_ms()) - accepted_ms >= int64_t(s->ops->quiet_ms)) {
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
        LOG_INFO("acceptting...\r\n");
        struct sockaddr_in addr = {};
        int fd = waiting_next(s, &addr);
        if (fd < 0) fd = socket_accept(s->listen_fd, &addr);
        // The stop shuts the listening socket down under a waiting accept: that is the end, not an error.
        if (fd < 0 && !s->running.load()) break;
        s->ops->accepted(fd, fd >= 0 ? &addr : nullptr);
        if (fd >= 0) serve_client(s, fd);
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
