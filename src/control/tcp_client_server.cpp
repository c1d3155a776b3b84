#include "control/tcp_client_server.h"

#include "control/camera_state.h"
#include "control/socket_helper.h"
#include "core/log.h"

#include <cerrno>
#include <unistd.h>
#include <vector>

enum { POLL_US = 1000 };

int64_t tcp_client_server_now_s(void)
{
    return int64_t(link_get_ms() / 1000);
}

int tcp_client_server_listen(tcp_client_server *s, uint16_t port, int backlog)
{
    int ret = tcp_server_open(&s->listen_fd, port, backlog);
    if (ret > 0) s->listen_ready.store(1);
    return ret;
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

static void serve_client(tcp_client_server *s, int fd)
{
    s->reset_request.store(TCP_RESET_RECEIVE | TCP_RESET_SEND);
    wake(s->parse_wake);
    while (s->reset_request.load() && s->running.load())
        usleep(POLL_US);
    // The alive second first: the watchdog must never see the new client with an old one.
    s->last_alive_s->store(tcp_client_server_now_s());
    {
        std::lock_guard<std::mutex> lock(s->client_lock);
        set_client(s, fd, 1);
        // A stop that came before the descriptor was published could not shut it down.
        if (!s->running.load()) shutdown(fd, SHUT_RDWR);
    }
    // The parse thread now watches the client, and the send thread has answers queued meanwhile to send.
    wake(s->parse_wake);
    wake(s->send_wake);
    std::vector<uint8_t> buf(s->ops->recv_max);
    while (s->client_connected.load()) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 1) break;
        store_received(s, buf.data(), uint32_t(n));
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
        if (s->listen_ready.load()) {
            LOG_INFO("acceptting...\r\n");
            struct sockaddr_in addr = {};
            int fd = socket_accept(s->listen_fd, &addr);
            // The stop shuts the listening socket down under a waiting accept: that is the end, not an error.
            if (fd < 0 && !s->running.load()) break;
            s->ops->accepted(fd, fd >= 0 ? &addr : nullptr);
            if (fd >= 0) serve_client(s, fd);
        }
        // Also after a failed accept: a persistent error must not spin.
        usleep(POLL_US);
    }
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
    if (s->listen_fd >= 0) shutdown(s->listen_fd, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(s->client_lock);
    if (s->client_fd >= 0) shutdown(s->client_fd, SHUT_RDWR);
}
