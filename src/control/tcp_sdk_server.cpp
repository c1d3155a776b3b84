#include "control/tcp_sdk_server.h"

#include "control/camera_state.h"
#include "control/link_hub.h"
#include "control/small_protocol.h"
#include "control/socket_helper.h"
#include "core/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <unistd.h>

enum { TCP_SDK_PORT = 37260, TCP_SDK_LINK = 2, RECV_SEND_POLL_US = 1000, PARSE_POLL_US = 2000 };

static tcp_sdk_server_state_t g_server;
static tcp_sdk_client_state_t g_client;
// Set by the receive thread after an accept; the parse thread, the ring's only reader, clears the ring and
// the parser and then resets it, before the new client's first byte is stored.
static std::atomic<uint8_t> g_reset_request{0};

tcp_sdk_server_state_t *get_tcp_sdk_server_state(void)
{
    return &g_server;
}

tcp_sdk_client_state_t *get_tcp_sdk_client_state(void)
{
    return &g_client;
}

static int64_t monotonic_s(void)
{
    return int64_t(link_get_ms() / 1000);
}

int camera_sdk_heartbeat_action(link_pack_info *, uint8_t)
{
    g_client.last_alive_s.store(g_client.now_s.load());
    g_client.connected.store(1);
    return 0;
}

// Stores all bytes, waiting for room: dropping a part would cut a command in two. Gives up only when the
// client is gone meanwhile.
static void store_received(const uint8_t *buf, uint32_t n)
{
    uint32_t done = link_hub_rx_write(LINK_HUB_TCP, buf, n);
    while (done < n && g_server.running.load() && g_server.client_connected.load()) {
        usleep(RECV_SEND_POLL_US);
        done += link_hub_rx_write(LINK_HUB_TCP, buf + done, n - done);
    }
}

static void serve_client(int fd, const struct sockaddr_in *addr)
{
    g_reset_request.store(1);
    while (g_reset_request.load() && g_server.running.load())
        usleep(RECV_SEND_POLL_US);
    // The alive second first: the watchdog must never see the new client with an old one.
    g_client.last_alive_s.store(monotonic_s());
    g_client.connected.store(1);
    {
        std::lock_guard<std::mutex> lock(g_server.client_lock);
        g_server.client_fd = fd;
        g_server.client_connected.store(1);
    }
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr->sin_addr, ip, sizeof(ip));
    LOG_INFO("client info, fd:%d,IP:%s\r\n", fd, ip);

    uint8_t buf[TCP_SDK_RECV_MAX];
    while (g_server.client_connected.load()) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 1) break;
        store_received(buf, uint32_t(n));
    }
    {
        std::lock_guard<std::mutex> lock(g_server.client_lock);
        close(fd);
        g_server.client_fd = -1;
        g_server.client_connected.store(0);
    }
    g_client.connected.store(0);
    LOG_ERR("tcp sdk server recv err!\n");
}

static void *thread_tcp_sdk_server_ex_sdk_data_recv(void *)
{
    LOG_INFO("thread_tcp_sdk_server_ex_sdk_data_recv\r\n");
    while (g_server.running.load()) {
        if (g_server.listen_ready.load()) {
            LOG_INFO("acceptting...\r\n");
            struct sockaddr_in addr = {};
            int fd = socket_accept(g_server.listen_fd, &addr);
            if (fd >= 0) serve_client(fd, &addr);
        }
        // Also after a failed accept: a persistent error must not spin.
        usleep(RECV_SEND_POLL_US);
    }
    return nullptr;
}

// Sends from buf until all is sent, the socket would block or an error; under the client lock, so the
// descriptor stays the client's. Returns the count sent, or -1 on an error (the caller drops the rest).
static int send_some(const uint8_t *buf, uint32_t n)
{
    std::lock_guard<std::mutex> lock(g_server.client_lock);
    if (g_server.client_fd < 0 || !g_server.client_connected.load()) return 0;
    uint32_t done = 0;
    while (done < n) {
        // Never blocks under the lock: a client that does not read must not hold off the watchdog.
        ssize_t ret = send(g_server.client_fd, buf + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (ret < 0 && errno == EINTR) continue;
        if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (ret < 0) {
            LOG_ERR("tcp sdk server send  error:%d\n", int(ret));
            return -1;
        }
        done += uint32_t(ret);
    }
    return int(done);
}

static void *thread_tcp_sdk_server_ex_sdk_send(void *)
{
    LOG_INFO("thread_tcp_sdk_server_ex_sdk_send\r\n");
    uint8_t buf[TCP_SDK_SEND_MAX];
    uint32_t len = 0, off = 0;
    while (g_server.running.load()) {
        if (g_server.client_connected.load()) {
            if (off == len) {
                len = link_hub_tx_read(LINK_HUB_TCP, buf, sizeof(buf));
                off = 0;
            }
            // The rest of a chunk waits for room in the socket; an error drops it.
            int sent = off < len ? send_some(buf + off, len - off) : 0;
            off = sent < 0 ? len : off + uint32_t(sent);
        }
        usleep(RECV_SEND_POLL_US);
    }
    return nullptr;
}

// Drops the client when its keep-alive ran out: only a shutdown here; the receive thread's pending receive
// then ends and it closes the descriptor.
static void drop_inactive_client(int64_t now)
{
    if (!g_server.client_connected.load() || now - g_client.last_alive_s.load() <= TCP_SDK_ALIVE_S) return;
    {
        std::lock_guard<std::mutex> lock(g_server.client_lock);
        if (g_server.client_fd < 0 || !g_server.client_connected.load()) return;
        shutdown(g_server.client_fd, SHUT_RDWR);
        g_server.client_connected.store(0);
    }
    g_client.connected.store(0);
    LOG_ERR("client unactive\r\n");
}

static void *thread_tcp_sdk_server_ex_sdk_parse(void *)
{
    LOG_INFO("thread_tcp_sdk_server_ex_sdk_parse\r\n");
    while (g_server.running.load()) {
        int64_t now = monotonic_s();
        g_client.now_s.store(now);
        if (g_reset_request.load()) {
            link_hub_rx_clear(LINK_HUB_TCP);
            small_protocol_reset_parse(TCP_SDK_LINK);
            g_reset_request.store(0);
        }
        small_protocol_poll_link(TCP_SDK_LINK);
        drop_inactive_client(now);
        usleep(PARSE_POLL_US);
    }
    return nullptr;
}

int tcp_sdk_server_init(void)
{
    LOG_INFO("tcp_sdk_server_init \n");
    if (g_server.running.exchange(1)) {
        LOG_ERR("tcp_sdk_server is running now\n");
        return -1;
    }
    if (tcp_server_create(&g_server.listen_fd, TCP_SDK_PORT) > 0) g_server.listen_ready.store(1);
    pthread_create(&g_server.recv_thread, nullptr, thread_tcp_sdk_server_ex_sdk_data_recv, nullptr);
    pthread_create(&g_server.send_thread, nullptr, thread_tcp_sdk_server_ex_sdk_send, nullptr);
    pthread_create(&g_server.parse_thread, nullptr, thread_tcp_sdk_server_ex_sdk_parse, nullptr);
    return 0;
}
