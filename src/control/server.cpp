/*
 * Runs the camera-SDK TCP server around one shared record, g_state.conn, whose accept, send and
 * watchdog mechanics live in tcp_client_server and call back through g_ops. Bytes from the client
 * go through store_received into the receive ring and wake the parse thread, which feeds the
 * long-protocol parser and runs the inactivity watchdog. Command frames go into the transmit ring
 * through tcp_camera_tx_write, and video entries go into main_stream_queue. The send thread drains
 * both, one chunk at a time through g_send_buf. Commond_Server_Init wires conn before starting the
 * threads, and Commond_Server_Uninit stops conn before joining them.
 */
#include "control/server.h"

#include "control/aa_protocol.h"
#include "control/camera_action.h"
#include "control/camera_state.h"
#include "control/link_entity.h"
#include "control/long_protocol.h"
#include "control/socket_helper.h"
#include "control/sdk_stream.h"
#include "control/stream_queue.h"
#include "control/video_link_info.h"
#include "core/log.h"
#include "core/ring_buffer.h"
#include "core/wake_signal.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unistd.h>

// The listen queue holds what the waiting list cannot take yet (every place holds a request): with a queue of
// one, the kernel drops the others' handshakes and they come in only at TCP's next retransmission, up to a
// minute later, though their turn comes within seconds.
enum {
    CAMERA_SDK_BACKLOG = TCP_WAITING_MAX,
    CAMERA_SDK_RECV_MAX = 300,
    // These bound each thread's wait when no wake arrives: 1 ms for the send thread and 2 ms for
    // the parse and gimbal-link threads.
    SEND_POLL_US = 1000,
    PARSE_POLL_US = 2000
};

// The storage is static, so both rings exist before any init call.
static uint8_t g_tx_store[TCP_CAMERA_TX_RING_LEN];
static uint8_t g_rx_store[TCP_CAMERA_RX_RING_LEN];

// tx_write_lock covers the transmit ring's writers, clears and init; reads of either ring take no
// lock.
struct tcp_camera_rings {
    uint8_t *tx_storage;
    uint8_t *rx_storage;
    uint32_t tx_size;
    uint32_t rx_size;
    RingBuffer tx;
    RingBuffer rx;
    std::mutex tx_write_lock; // the transmit ring has several writers
};

// Ready without init: the gimbal link and actions may send before the start-up reaches the server.
static tcp_camera_rings g_rings = {g_tx_store,
                                   g_rx_store,
                                   TCP_CAMERA_TX_RING_LEN,
                                   TCP_CAMERA_RX_RING_LEN,
                                   {{0}, {0}, TCP_CAMERA_TX_RING_LEN, g_tx_store},
                                   {{0}, {0}, TCP_CAMERA_RX_RING_LEN, g_rx_store},
                                   {}};

static Commond_Server_State g_state;

// The send thread wakes when a command frame or a video entry is queued, the parse thread when bytes are
// received; both when a client connects.
static wake_signal g_send_wake;
static wake_signal g_parse_wake;

Commond_Server_State *Commond_Server_GetState(void)
{
    return &g_state;
}

// The transmit lock keeps a writer from being mid-frame during init; the receive ring has no lock,
// hence the rule that init runs only while no client is served.
void tcp_camera_ring_init(void)
{
    std::lock_guard<std::mutex> lock(g_rings.tx_write_lock);
    RingBuffer_Init(&g_rings.tx, g_rings.tx_storage, g_rings.tx_size);
    RingBuffer_Init(&g_rings.rx, g_rings.rx_storage, g_rings.rx_size);
}

void tcp_camera_link_init(void)
{
    tcp_camera_ring_init();
}

static void sdk_ring_clear(RingBuffer *ring)
{
    RingBuffer_Clear(ring);
}

static uint32_t sdk_ring_used(const RingBuffer *ring)
{
    return RingBuffer_DataLen(ring);
}

uint32_t tcp_camera_rx_write(uint32_t index, const uint8_t *data, uint32_t count)
{
    // A partial store is accepted because the parser consumes a byte stream; the parse thread is
    // woken only when at least one byte was stored.
    uint32_t n = index == 0 ? RingBuffer_Write(&g_rings.rx, data, count) : 0;
    if (n > 0) wake_signal_raise(&g_parse_wake);
    return n;
}

uint32_t tcp_camera_tx_write(uint32_t index, const uint8_t *data, uint32_t count)
{
    if (index != 0) return 0;
    {
        std::lock_guard<std::mutex> lock(g_rings.tx_write_lock);
        // WriteAll keeps frames whole: with 10 bytes free, a 12-byte frame is refused and 0 is
        // returned, never 10 bytes of it.
        if (!RingBuffer_WriteAll(&g_rings.tx, data, count)) return 0;
    }
    wake_signal_raise(&g_send_wake);
    return count;
}

uint32_t tcp_camera_rx_read(uint32_t index, uint8_t *dest, uint32_t max)
{
    return index == 0 ? RingBuffer_Read(dest, &g_rings.rx, max) : 0;
}

uint32_t tcp_camera_tx_read(uint32_t index, uint8_t *dest, uint32_t max)
{
    return index == 0 ? RingBuffer_Read(dest, &g_rings.tx, max) : 0;
}

void tcp_camera_tx_clear(uint32_t index)
{
    if (index != 0) return;
    // Holding the writers' lock keeps a frame from being written into the ring while it is being
    // emptied.
    std::lock_guard<std::mutex> lock(g_rings.tx_write_lock);
    sdk_ring_clear(&g_rings.tx);
}

// This is the callback tcp_client_server_serve_send_reset uses to drop queued command frames.
static void clear_transmit_side(void)
{
    tcp_camera_tx_clear(0);
}

void tcp_camera_rx_clear(uint32_t index)
{
    if (index == 0) sdk_ring_clear(&g_rings.rx);
}

uint32_t tcp_camera_rx_used(uint32_t index)
{
    return index == 0 ? sdk_ring_used(&g_rings.rx) : 0;
}

uint32_t tcp_camera_tx_used(uint32_t index)
{
    return index == 0 ? sdk_ring_used(&g_rings.tx) : 0;
}

int tcp_camera_app_log_send(const uint8_t *data, uint32_t length)
{
    // need_ack is 0, so the client is not asked to answer log lines.
    return tcp_camera_send_cmd(0, TCP_CAMERA_APP_LOG_CMD, data, length, 0);
}

void tcp_camera_client_alive(void)
{
    // The second used is the one the parse thread last stored in sdk->now, so liveness is judged
    // on the watchdog's own clock.
    tcp_client_server_mark_alive(&g_state.conn, get_camera_sdk_state()->now.load());
}

static void log_accepted(int fd, const struct sockaddr_in *)
{
    LOG_INFO("accept sock fd = %d\n", fd);
    if (fd < 0) LOG_ERR("accept error:%d\r\n", fd);
}

static uint32_t store_received(const uint8_t *buf, uint32_t n)
{
    return tcp_camera_rx_write(0, buf, n);
}

static void log_closed(void)
{
    LOG_ERR("Server Recieve Data Failed!\n");
}

// A whole frame of the long protocol is what counts as speaking, never a stray byte.
static int frame_at(const uint8_t *buf, uint32_t n)
{
    // Frame bounds are checked against the parse buffer size of long-protocol link 0.
    return long_protocol_frame_at(buf, n, long_protocol_get_link(0)->prot.buf_size);
}

static bool frame_cut(const uint8_t *buf, uint32_t n)
{
    return long_protocol_frame_cut(buf, n, long_protocol_get_link(0)->prot.buf_size);
}

// The record-status command asking no answer only keeps the link alive; asking one, it is a request.
static bool keep_alive(const uint8_t *frame, uint32_t)
{
    return frame[11] == CAMERA_SDK_CMD_RECORD_STATUS && !(frame[4] & 1);
}

// Built once by an immediately invoked lambda; unparsed and unsent report the ring fill levels to
// tcp_client_server.
static const tcp_client_ops g_ops = [] {
    tcp_client_ops ops = {};
    ops.accepted = log_accepted;
    ops.store = store_received;
    ops.closed = log_closed;
    ops.recv_max = CAMERA_SDK_RECV_MAX;
    ops.quiet_ms = CAMERA_SDK_QUIET_MS;
    ops.frame_at = frame_at;
    ops.frame_cut = frame_cut;
    ops.keep_alive = keep_alive;
    ops.alive_s = CAMERA_SDK_ALIVE_S;
    ops.unparsed = [] { return tcp_camera_rx_used(0); };
    ops.unsent = [] { return tcp_camera_tx_used(0); };
    return ops;
}();

static void *thread_server_camera_sdk_tcp_recv(void *)
{
    int ret = tcp_client_server_listen(&g_state.conn, CAMERA_SDK_PORT, CAMERA_SDK_BACKLOG);
    // The accept loop tries again every second: the port may be held by a camera that is still stopping.
    if (ret == TCP_OPEN_SOCKET_ERR) LOG_ERR("socket Error\r\n");
    if (ret == TCP_OPEN_BIND_ERR) LOG_ERR("Bind Error\r\n");
    if (ret == TCP_OPEN_LISTEN_ERR) LOG_ERR("listen Error\r\n");
    tcp_client_server_accept_loop(&g_state.conn);
    return nullptr;
}

// g_chunk.off counts the bytes the socket has taken of g_chunk.len; g_pass counts passes since the
// transmit ring last had its turn.
static uint8_t g_send_buf[TCP_CAMERA_SEND_MAX];
static tcp_send_chunk g_chunk = {g_send_buf, 0, 0};
static uint32_t g_pass;

// Video wins until g_pass reaches 1000: passes 1 to 999 take a stream entry while one waits, and
// the 1000th reads the transmit ring and resets g_pass. Command frames therefore wait behind at
// most 999 video chunks, and an empty queue hands the ring its turn at once.
static uint32_t take_next_chunk(void)
{
    g_pass++;
    uint32_t n = g_pass < TCP_CAMERA_RING_PASSES ? read_main_stream_queue(g_send_buf) : 0;
    if (n > 0) {
        video_link_info_count(VIDEO_LINK_SDK_SEND, n);
        return n;
    }
    g_pass = 0;
    return tcp_camera_tx_read(0, g_send_buf, sizeof(g_send_buf));
}

int tcp_camera_send_pass(void)
{
    tcp_client_server_serve_send_reset(&g_state.conn, &g_chunk, clear_transmit_side);
    // A new chunk is taken only after the previous one went out whole, so chunks never interleave;
    // with no client connected, nothing is dequeued.
    if (g_chunk.off == g_chunk.len) {
        if (!g_state.conn.client_connected.load()) return 0;
        g_chunk = {g_send_buf, take_next_chunk(), 0};
    }
    int ret = tcp_client_server_send_chunk(&g_state.conn, &g_chunk);
    if (ret >= 0) return 0;
    LOG_INFO("send is error:%u\n", unsigned(ret));
    return ret;
}

static void *thread_server_camera_sdk_tcp_send(void *)
{
    while (g_state.conn.running.load()) {
        tcp_camera_send_pass();
        // The third argument tells the wait whether work is already pending, so it need not sleep
        // out the poll.
        tcp_client_server_send_wait(&g_state.conn, &g_chunk,
                                    main_stream_queue_used() > 0 || tcp_camera_tx_used(0) > 0, SEND_POLL_US);
    }
    return nullptr;
}

static void reset_receive_side(void)
{
    tcp_camera_rx_clear(0);
    long_protocol_reset_parse(0);
}

static void *thread_server_camera_sdk_parse(void *)
{
    LOG_INFO("thread_server_camera_sdk_parse\r\n");
    // Sized to the whole receive ring, so one read can empty it.
    static uint8_t buf[TCP_CAMERA_RX_RING_LEN];
    camera_sdk_state_t *sdk = get_camera_sdk_state();
    while (g_state.conn.running.load()) {
        int64_t now = tcp_client_server_now_s();
        // Stored before parsing, so tcp_camera_client_alive, reached through the 0x80 handling,
        // marks liveness at this pass's second.
        sdk->now.store(now);
        tcp_client_server_serve_reset(&g_state.conn, reset_receive_side);
        // One ring's worth per pass: a client that floods must not starve the watchdog.
        uint32_t n = tcp_camera_link_read(buf, sizeof(buf));
        long_prot_parse_bytes(long_protocol_get_link(0), buf, n);
        tcp_client_server_parsed(&g_state.conn, n);
        // A nonzero accepted count in link 0's parser marks the client as having spoken.
        if (long_protocol_get_link(0)->prot.accepted) tcp_client_server_mark_spoke(&g_state.conn);
        if (tcp_client_server_drop_inactive(&g_state.conn, now, CAMERA_SDK_ALIVE_S))
            LOG_ERR("client unactive\r\n");
        tcp_client_server_parse_wait(&g_state.conn, tcp_camera_rx_used(0) > 0, PARSE_POLL_US);
    }
    return nullptr;
}

static void *thread_server_camera_sdk_uart_parse(void *)
{
    LOG_INFO("thread_server_camera_sdk_uart_parse\r\n");
    while (g_state.conn.running.load()) {
        protocol_run_unpack();
        // Polled every 2 ms with no wake signal; neither ring of this file feeds it.
        usleep(PARSE_POLL_US);
    }
    return nullptr;
}

void Commond_Server_Init(void)
{
    LOG_INFO("Commond Server start \n");
    // exchange makes check-and-set one step: of two concurrent calls, only one sees 0 and starts
    // the threads.
    if (g_state.conn.running.exchange(1)) {
        LOG_ERR("The server is running now\n");
        return;
    }
    camera_sdk_state_t *sdk = get_camera_sdk_state();
    // Every hook of conn is set before the first thread starts, since the threads use them from
    // their first pass.
    g_state.conn.ops = &g_ops;
    g_state.conn.waiting_pool = fd_budget_pool(FD_LISTENER_CAMERA_SDK);
    g_state.conn.accept_episode.listener = "camera-SDK server";
    g_state.conn.client_mark = &sdk->client_connected;
    g_state.conn.last_alive_s = &sdk->last_rx_second;
    g_state.conn.parse_wake = &g_parse_wake;
    g_state.conn.send_wake = &g_send_wake;
    // A newly queued video entry wakes the send thread instead of waiting out its 1 ms poll.
    main_stream_queue_set_reader_wake(&g_send_wake);
    pthread_create(&g_state.recv_thread, nullptr, thread_server_camera_sdk_tcp_recv, nullptr);
    pthread_create(&g_state.send_thread, nullptr, thread_server_camera_sdk_tcp_send, nullptr);
    pthread_create(&g_state.parse_thread, nullptr, thread_server_camera_sdk_parse, nullptr);
    // Never joined: its port read may wait 10 s.
    if (pthread_create(&g_state.uart_thread, nullptr, thread_server_camera_sdk_uart_parse, nullptr) == 0)
        pthread_detach(g_state.uart_thread);
}

int Commond_Server_Uninit(void)
{
    LOG_INFO("\n");
    if (!g_state.conn.running.load()) return 0; // never started: no thread to join
    tcp_client_server_stop(&g_state.conn);
    pthread_join(g_state.recv_thread, nullptr);
    pthread_join(g_state.send_thread, nullptr);
    pthread_join(g_state.parse_thread, nullptr);
    // exchange(-1) gives the descriptor to exactly one closer and leaves -1 behind.
    const int listen_fd = g_state.conn.listen_fd.exchange(-1);
    if (listen_fd >= 0) close(listen_fd);
    g_state.conn.listen_ready.store(0);
    LOG_INFO("Commond Server stop \n");
    return 0;
}

int Commond_Server_SendHex(const uint8_t *data, uint32_t length)
{
    // One line of the log: "%x " a byte, as many as the line holds.
    char line[1024];
    size_t used = 0;
    // Each "%x " adds at most 3 characters plus the terminator, so the loop stops while 4 bytes
    // remain; byte 0x0a prints as "a ".
    for (uint32_t i = 0; i < length && used + 4 < sizeof(line); i++)
        used += size_t(snprintf(line + used, sizeof(line) - used, "%x ", data[i]));
    LOG_PLAIN("%.*s\n", int(used), line);
    tcp_send_chunk chunk = {data, length, 0};
    // One attempt only: the result is chunk.off, the bytes the socket took, which may be fewer
    // than length.
    int ret = tcp_client_server_send_chunk(&g_state.conn, &chunk);
    return ret < 0 ? ret : int(chunk.off);
}

void printf_less(uint32_t value, uint32_t time)
{
    static std::atomic<uint32_t> calls{0};
    // Calls 1 to 99 log when time exceeds 3000; the 100th returns silently and restarts the count
    // at 0.
    if (calls.fetch_add(1) + 1 >= 100) {
        calls.store(0);
        return;
    }
    if (time > 3000) LOG_ERR("TimeUse[%u]:%u\n", value, time);
}
