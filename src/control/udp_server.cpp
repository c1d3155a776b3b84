#include "control/udp_server.h"

#include "control/link_hub.h"
#include "control/small_protocol.h"
#include "control/socket_helper.h"
#include "core/log.h"

#include <cerrno>
#include <unistd.h>

enum { UDP_POLL_US = 2000, UDP_LINK = 1 };

static udp_server_state_t g_udp;

udp_server_state_t *get_udp_server_state(void)
{
    return &g_udp;
}

static void set_peer(const struct sockaddr_in *addr, socklen_t len, uint8_t valid)
{
    std::lock_guard<std::mutex> lock(g_udp.peer_lock);
    g_udp.peer_addr = *addr;
    g_udp.peer_len = len;
    g_udp.peer_valid.store(valid);
}

// A run of dropped datagrams is logged once, with its count, when the run ends: a flood must not flood
// the log as well.
struct drop_run {
    const char *what;
    uint32_t datagrams;
    uint32_t bytes;
};

static void drop_run_add(drop_run *r, uint32_t bytes)
{
    r->datagrams++;
    r->bytes += bytes;
}

static void drop_run_end(drop_run *r)
{
    if (r->datagrams) LOG_ERR("udp %s: %u datagrams (%u bytes) dropped\n", r->what, r->datagrams, r->bytes);
    r->datagrams = 0;
    r->bytes = 0;
}

static void *thread_udp_server_ex_sdk_data_recv(void *)
{
    LOG_INFO("thread_udp_server_ex_sdk_data_recv\r\n");
    uint8_t buf[UDP_RECV_MAX];
    drop_run bad = {"bad frame", 0, 0}, full = {"rx full", 0, 0};
    while (g_udp.running.load()) {
        while (g_udp.socket_ready.load()) {
            struct sockaddr_in from = {};
            socklen_t len = sizeof(from);
            // A longer datagram is cut to the buffer, and then no longer holds whole frames.
            ssize_t n =
                recvfrom(g_udp.fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &len);
            if (n == 0) continue; // carries nothing, changes nothing
            if (n < 0) {
                if (errno == EINTR) continue;
                struct sockaddr_in none = {};
                set_peer(&none, sizeof(none), 0);
                LOG_ERR("udp server recv err!\n");
                break;
            }
            // A datagram is a frame boundary: one that is not whole frames is dropped whole, so it can
            // neither swallow the requests behind it nor make its sender the peer.
            if (!small_protocol_whole_frames(buf, uint32_t(n))) {
                drop_run_add(&bad, uint32_t(n));
                continue;
            }
            drop_run_end(&bad);
            if (link_hub_rx_free(LINK_HUB_UDP) < uint32_t(n)) {
                drop_run_add(&full, uint32_t(n));
                continue;
            }
            drop_run_end(&full);
            set_peer(&from, len, 1);
            link_hub_rx_write(LINK_HUB_UDP, buf, uint32_t(n));
        }
        usleep(UDP_POLL_US);
    }
    return nullptr;
}

static void *thread_udp_server_ex_sdk_send(void *)
{
    LOG_INFO("thread_udp_server_ex_sdk_send\r\n");
    uint8_t buf[UDP_SEND_MAX];
    while (g_udp.running.load()) {
        struct sockaddr_in peer;
        socklen_t peer_len;
        uint8_t valid;
        {
            std::lock_guard<std::mutex> lock(g_udp.peer_lock);
            peer = g_udp.peer_addr;
            peer_len = g_udp.peer_len;
            valid = g_udp.peer_valid.load();
        }
        // Without a peer the ring keeps what is queued for the next one.
        uint32_t n = valid ? link_hub_tx_read(LINK_HUB_UDP, buf, sizeof(buf)) : 0;
        if (n > 0) {
            ssize_t ret;
            do {
                ret = sendto(g_udp.fd, buf, n, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&peer),
                             peer_len);
            } while (ret < 0 && errno == EINTR);
            if (ret < 0) LOG_ERR("udp server send  error:%d\n", int(ret));
        }
        // An answer is sent as soon as it is queued; the poll period stays the longest wait.
        if (!valid || link_hub_tx_used(LINK_HUB_UDP) == 0) link_hub_tx_wait(LINK_HUB_UDP, UDP_POLL_US);
    }
    return nullptr;
}

static void *thread_udp_server_ex_sdk_parse(void *)
{
    LOG_INFO("thread_udp_server_ex_sdk_parse\r\n");
    while (g_udp.running.load()) {
        small_protocol_poll_link(UDP_LINK);
        // A request is parsed as soon as it is stored; the poll period stays the longest wait.
        if (link_hub_rx_used(LINK_HUB_UDP) == 0) link_hub_rx_wait(LINK_HUB_UDP, UDP_POLL_US);
    }
    return nullptr;
}

void udp_server_init(void)
{
    LOG_INFO("udp_server_init \n");
    if (g_udp.running.exchange(1)) {
        LOG_ERR("udp_server is running now\n");
        return;
    }
    if (udp_server_create(&g_udp.fd, SDK_SERVER_PORT) > 0) {
        g_udp.peer_len = sizeof(g_udp.peer_addr);
        g_udp.socket_ready.store(1);
    }
    pthread_create(&g_udp.recv_thread, nullptr, thread_udp_server_ex_sdk_data_recv, nullptr);
    pthread_create(&g_udp.send_thread, nullptr, thread_udp_server_ex_sdk_send, nullptr);
    pthread_create(&g_udp.parse_thread, nullptr, thread_udp_server_ex_sdk_parse, nullptr);
}
