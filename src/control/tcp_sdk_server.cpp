/*
 * Runs the TCP SDK server on the shared one-client TCP mechanics, tying them to the link hub's TCP
 * channel and small-protocol link 2 through one hook table. Initialisation fills the shared
 * server's hooks, keep-alive record and wake signals, opens the listener and starts three threads.
 * The receive thread stores each client's bytes tagged with its connection and address. The parse
 * thread resets, parses, notes a first whole frame and runs the watchdog. The send thread passes
 * queued bytes to the client and drops answers tagged for another connection.
 */
#include "control/tcp_sdk_server.h"

#include "control/link_cmd_table.h"
#include "control/link_hub.h"
#include "control/small_protocol.h"
#include "core/log.h"

#include <arpa/inet.h>
#include <unistd.h>

// The periods given to the shared waits: the send thread's while a chunk is left or a reset is
// pending, and the parse thread's for its watchdog and while answers back up.
enum {
    TCP_SDK_PORT = 37260,
    TCP_SDK_BACKLOG = 128,
    TCP_SDK_LINK = 2,
    SEND_POLL_US = 1000,
    PARSE_POLL_US = 2000
};

static tcp_sdk_server_state_t g_server;
static tcp_sdk_client_state_t g_client;

tcp_sdk_server_state_t *get_tcp_sdk_server_state(void)
{
    return &g_server;
}

tcp_sdk_client_state_t *get_tcp_sdk_client_state(void)
{
    return &g_client;
}

int camera_sdk_heartbeat_action(link_pack_info *, uint8_t)
{
    // Uses the second the parse thread last stored rather than reading the clock.
    tcp_client_server_mark_alive(&g_server.conn, g_client.now_s.load());
    return 0;
}

static void log_accepted(int fd, const struct sockaddr_in *addr)
{
    if (fd < 0) return; // accept_one has told why
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr->sin_addr, ip, sizeof(ip));
    LOG_INFO("client info, fd:%d,IP:%s\r\n", fd, ip);
}

// The connection's number as the peer's bits above its address (link_entity.h); never 0.
static uint64_t connection_tag(uint64_t client_peer)
{
    // Keeps the tag in 1..0xFFFF so it fits the top 16 bits of a peer and 0 can mean no asker:
    // bits 0xFFFF give 0 + 1 = 1, bits 5 give 6.
    return (client_peer >> 16) % 0xFFFF + 1;
}

// The receive thread names the client served in its bytes, with its address (the share of forwards to the
// board is an address's, whatever its connection): its requests' answers are for it alone.
static uint32_t store_received(const uint8_t *buf, uint32_t n)
{
    // The receive thread serves the client: the descriptor is its own to read.
    static uint64_t tag_seen = 0;
    static uint32_t address = 0;
    const uint64_t tag = connection_tag(g_server.conn.client_peer.load());
    // A new tag means a new client, so getpeername runs once, on its first stored receive; a
    // failed lookup leaves address 0.
    if (tag != tag_seen) {
        struct sockaddr_in addr = {};
        socklen_t len = sizeof(addr);
        tag_seen = tag;
        address = getpeername(g_server.conn.client_fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0
                      ? ntohl(addr.sin_addr.s_addr)
                      : 0;
    }
    // The peer holds the tag in bits 48..63 and the IPv4 address in bits 16..47, with the low 16
    // bits 0; the send thread compares the tag bits to pick out answers for this connection.
    return link_hub_rx_write_from(LINK_HUB_TCP, buf, n, (tag << 48) | (uint64_t(address) << 16));
}

static void log_closed(void)
{
    LOG_ERR("tcp sdk server recv err!\n");
}

static int frame_at(const uint8_t *buf, uint32_t n)
{
    return small_protocol_frame_at(buf, n, small_protocol_get_link(TCP_SDK_LINK)->prot.buf_size);
}

static bool frame_cut(const uint8_t *buf, uint32_t n)
{
    return small_protocol_frame_cut(buf, n, small_protocol_get_link(TCP_SDK_LINK)->prot.buf_size);
}

// The heartbeat only keeps the link alive: it is never answered.
static bool keep_alive(const uint8_t *frame, uint32_t)
{
    return frame[7] == SDK_CMD_HEARTBEAT;
}

// Built once during static initialisation by a lambda that is called at once; the lambdas without
// captures convert to the plain function pointers the struct holds.
static const tcp_client_ops g_ops = [] {
    tcp_client_ops ops = {};
    ops.accepted = log_accepted;
    ops.store = store_received;
    ops.closed = log_closed;
    ops.recv_max = TCP_SDK_RECV_MAX;
    ops.quiet_ms = TCP_SDK_QUIET_MS;
    ops.frame_at = frame_at;
    ops.frame_cut = frame_cut;
    ops.keep_alive = keep_alive;
    ops.alive_s = TCP_SDK_ALIVE_S;
    ops.unparsed = [] { return link_hub_rx_used(LINK_HUB_TCP); };
    ops.unsent = [] { return link_hub_tx_used(LINK_HUB_TCP); };
    return ops;
}();

static void *thread_tcp_sdk_server_ex_sdk_data_recv(void *)
{
    LOG_INFO("thread_tcp_sdk_server_ex_sdk_data_recv\r\n");
    tcp_client_server_accept_loop(&g_server.conn);
    return nullptr;
}

static void clear_transmit_side(void)
{
    link_hub_tx_clear(LINK_HUB_TCP);
}

static void *thread_tcp_sdk_server_ex_sdk_send(void *)
{
    LOG_INFO("thread_tcp_sdk_server_ex_sdk_send\r\n");
    static uint8_t buf[TCP_SDK_SEND_MAX];
    tcp_send_chunk chunk = {buf, 0, 0};
    while (g_server.conn.running.load()) {
        // Runs before a new chunk is taken, so a reset for a newly accepted client drops the old
        // client's part-sent chunk first.
        tcp_client_server_serve_send_reset(&g_server.conn, &chunk, clear_transmit_side);
        // Reports queued while no client is connected go to the next one; answers only to the client that
        // asked (one that left gets none).
        if (chunk.off == chunk.len && g_server.conn.client_connected.load()) {
            uint64_t peer = 0;
            chunk = {buf, link_hub_tx_read_to(LINK_HUB_TCP, buf, sizeof(buf), &peer), 0};
            // Peer 0 carries no tag and goes to whoever is connected; a chunk tagged for another
            // connection is marked as all sent, which drops it unsent.
            if (peer != 0 && peer >> 48 != connection_tag(g_server.conn.client_peer.load()))
                chunk.off = chunk.len;
        }
        int ret = chunk.off < chunk.len ? tcp_client_server_send_chunk(&g_server.conn, &chunk) : 0;
        if (ret < 0) LOG_ERR("tcp sdk server send  error:%d\n", ret);
        // With more queued the wait returns at once; otherwise it waits on the transmit signal or
        // the period.
        tcp_client_server_send_wait(&g_server.conn, &chunk, link_hub_tx_used(LINK_HUB_TCP) > 0, SEND_POLL_US);
    }
    return nullptr;
}

static void reset_receive_side(void)
{
    link_hub_rx_clear(LINK_HUB_TCP);
    small_protocol_reset_parse(TCP_SDK_LINK);
}

static void *thread_tcp_sdk_server_ex_sdk_parse(void *)
{
    LOG_INFO("thread_tcp_sdk_server_ex_sdk_parse\r\n");
    while (g_server.conn.running.load()) {
        int64_t now = tcp_client_server_now_s();
        // Stored before parsing, so a heartbeat handled in this pass marks this second.
        g_client.now_s.store(now);
        // The reset comes before the poll, so no byte of a previous client is parsed once a new
        // one is accepted.
        tcp_client_server_serve_reset(&g_server.conn, reset_receive_side);
        // The parsed count advances the watchdog's pending judgement and the drain of a client
        // that ended its side.
        tcp_client_server_parsed(&g_server.conn, uint32_t(small_protocol_poll_link(TCP_SDK_LINK)));
        if (small_protocol_get_link(TCP_SDK_LINK)->prot.accepted)
            tcp_client_server_mark_spoke(&g_server.conn);
        if (tcp_client_server_drop_inactive(&g_server.conn, now, TCP_SDK_ALIVE_S))
            LOG_ERR("client unactive\r\n");
        // While answers back up, requests are taken at the poll pace.
        if (link_hub_tx_backlog(LINK_HUB_TCP))
            usleep(PARSE_POLL_US);
        else
            tcp_client_server_parse_wait(&g_server.conn, link_hub_rx_used(LINK_HUB_TCP) > 0, PARSE_POLL_US);
    }
    return nullptr;
}

int tcp_sdk_server_init(void)
{
    LOG_INFO("tcp_sdk_server_init \n");
    // A second call sees 1, logs and returns -1 without touching the running server.
    if (g_server.conn.running.exchange(1)) {
        LOG_ERR("tcp_sdk_server is running now\n");
        return -1;
    }
    // Set before any thread starts, as the shared code requires of these fields.
    g_server.conn.ops = &g_ops;
    g_server.conn.waiting_pool = fd_budget_pool(FD_LISTENER_TCP);
    g_server.conn.accept_episode.listener = "TCP SDK server";
    g_server.conn.client_mark = &g_client.connected;
    g_server.conn.last_alive_s = &g_client.last_alive_s;
    g_server.conn.parse_wake = link_hub_rx_signal(LINK_HUB_TCP);
    g_server.conn.send_wake = link_hub_tx_signal(LINK_HUB_TCP);
    // The result is not checked: a port still held is opened again by the receive thread every
    // second.
    tcp_client_server_listen(&g_server.conn, TCP_SDK_PORT, TCP_SDK_BACKLOG);
    pthread_create(&g_server.recv_thread, nullptr, thread_tcp_sdk_server_ex_sdk_data_recv, nullptr);
    pthread_create(&g_server.send_thread, nullptr, thread_tcp_sdk_server_ex_sdk_send, nullptr);
    pthread_create(&g_server.parse_thread, nullptr, thread_tcp_sdk_server_ex_sdk_parse, nullptr);
    return 0;
}
