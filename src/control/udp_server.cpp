#include "control/udp_server.h"

#include "control/camera_state.h"
#include "control/link_hub.h"
#include "control/small_protocol.h"
#include "control/socket_helper.h"
#include "core/log.h"
#include "core/log_window.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <unistd.h>

enum { UDP_POLL_US = 2000, UDP_LINK = 1 };

static udp_server_state_t g_udp;

udp_server_state_t *get_udp_server_state(void)
{
    return &g_udp;
}

static void set_peer(const struct sockaddr_in *addr, socklen_t len, uint8_t valid)
{
    uint8_t was;
    {
        std::lock_guard<std::mutex> lock(g_udp.peer_lock);
        g_udp.peer_addr = *addr;
        g_udp.peer_len = len;
        was = g_udp.peer_valid.exchange(valid);
    }
    // What was queued while there was no peer goes to the new one at once.
    if (valid && !was) wake_signal_raise(link_hub_tx_signal(LINK_HUB_UDP));
}

// A sender as the link's peer (link_entity.h): its address is the source, its port the low 16 bits; the bit
// above the address tells a sender from none (0).
static uint64_t peer_of(const struct sockaddr_in *addr)
{
    return (uint64_t(1) << 48) | (uint64_t(ntohl(addr->sin_addr.s_addr)) << 16) | ntohs(addr->sin_port);
}

static bool addr_of(uint64_t peer, struct sockaddr_in *addr)
{
    if (!(peer >> 48)) return false;
    *addr = {};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(uint32_t(peer >> 16));
    addr->sin_port = htons(uint16_t(peer));
    return true;
}

// Datagrams that lost bytes, by reason: a flood must not flood the log as well, so each reason is a line
// once a period with the datagrams and bytes it counted. The receive thread counts, the housekeeping thread
// writes what a period left.
struct drop_line {
    const char *what;
    log_window window;
    uint64_t bytes; // since the last line
};
enum { DROP_BAD_FRAME, DROP_RX_FULL, DROP_TOO_LONG, DROP_KINDS, DROP_LOG_PERIOD_MS = 1000 };
static std::mutex g_drop_lock;
static drop_line g_drops[DROP_KINDS] = {
    {"bad frame", log_window_make(DROP_LOG_PERIOD_MS), 0},
    {"rx full", log_window_make(DROP_LOG_PERIOD_MS), 0},
    {"longer than 300 bytes", log_window_make(DROP_LOG_PERIOD_MS), 0},
};

static void write_drops(drop_line *d, uint64_t datagrams)
{
    LOG_ERR("udp %s: %llu datagrams (%llu bytes) dropped\n", d->what,
            static_cast<unsigned long long>(datagrams), static_cast<unsigned long long>(d->bytes));
    d->bytes = 0;
}

static void count_drop(int kind, uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(g_drop_lock);
    drop_line *d = &g_drops[kind];
    d->bytes += bytes;
    if (uint64_t datagrams = log_window_count(&d->window, int64_t(link_get_ms()), 1))
        write_drops(d, datagrams);
}

void udp_server_log_ontick(void)
{
    std::lock_guard<std::mutex> lock(g_drop_lock);
    for (drop_line &d : g_drops)
        if (uint64_t datagrams = log_window_due(&d.window, int64_t(link_get_ms())))
            write_drops(&d, datagrams);
}

// A datagram is a frame boundary: each whole frame that the parser would take goes to the receive ring
// whole (or, when the ring has no room for it, not at all), with its sender, so the parser starts every
// datagram afresh, never sees what it would refuse, and each request is answered to its sender. Bytes that
// are no such frame are dropped, a refused frame whole: its data never run as requests. A head that the
// parser would take and whose frame would end past the datagram makes the rest of the datagram its data,
// which are no requests either. The sender of a datagram that held a frame becomes the peer that reports go
// to.
static void take_datagram(const uint8_t *buf, uint32_t length, const struct sockaddr_in *from, socklen_t len)
{
    uint32_t link_buf = small_protocol_get_link(UDP_LINK)->prot.buf_size;
    uint32_t room = link_hub_rx_free(LINK_HUB_UDP); // only grows meanwhile: the parser drains the ring
    uint8_t keep[UDP_RECV_MAX];
    uint32_t kept = 0, dropped = 0, lost = 0;
    for (uint32_t i = 0; i < length;) {
        const uint8_t *at = buf + i;
        int k = small_protocol_frame_at(at, length - i, link_buf);
        if (k < 0) k = -int(std::max(uint32_t(-k), small_protocol_checked_length(at, length - i)));
        uint32_t size = k < 0                                                ? uint32_t(-k)
                        : k > 0                                              ? uint32_t(k)
                        : small_protocol_frame_cut(at, length - i, link_buf) ? length - i
                                                                             : 1;
        if (k <= 0)
            dropped += size;
        else if (kept + size > room)
            lost += size;
        else {
            memcpy(keep + kept, at, size);
            kept += size;
        }
        i += size;
    }
    if (kept > 0) {
        set_peer(from, len, 1);
        // Only a ring that notes as many other senders as it can refuses them now.
        if (link_hub_rx_write_from(LINK_HUB_UDP, keep, kept, peer_of(from)) != kept) lost += kept;
    }
    if (dropped) count_drop(DROP_BAD_FRAME, dropped);
    if (lost) count_drop(DROP_RX_FULL, lost);
}

static bool still_running(void *)
{
    return g_udp.running.load() != 0;
}

static void *thread_udp_server_ex_sdk_data_recv(void *)
{
    LOG_INFO("thread_udp_server_ex_sdk_data_recv\r\n");
    uint8_t buf[UDP_RECV_MAX];
    const socket_port_wait wait = {still_running, nullptr};
    while (g_udp.running.load()) {
        if (!g_udp.socket_ready.load()) {
            // Waits while the port is in use; a step that failed otherwise is tried again a second later.
            if (udp_server_open_wait(&g_udp.fd, SDK_SERVER_PORT, &wait) < 0) {
                sleep(1);
                continue;
            }
            g_udp.socket_ready.store(1);
        }
        while (g_udp.socket_ready.load()) {
            struct sockaddr_in from = {};
            socklen_t len = sizeof(from);
            // A longer datagram is cut to the buffer; MSG_TRUNC tells its whole length. What the cut left of
            // it is no whole message, and a frame inside its first bytes may be the data of a longer one:
            // none of it runs.
            ssize_t n = recvfrom(g_udp.fd, buf, sizeof(buf), MSG_TRUNC,
                                 reinterpret_cast<struct sockaddr *>(&from), &len);
            if (n == 0) continue; // carries nothing, changes nothing
            if (n < 0) {
                if (errno == EINTR) continue;
                struct sockaddr_in none = {};
                set_peer(&none, sizeof(none), 0);
                LOG_ERR("udp server recv err!\n");
                break;
            }
            if (size_t(n) > sizeof(buf)) {
                count_drop(DROP_TOO_LONG, uint32_t(n));
                continue;
            }
            take_datagram(buf, uint32_t(n), &from, len);
        }
        usleep(UDP_POLL_US);
    }
    return nullptr;
}

// How many bytes at the start of the held ones make the next datagram: whole frames only, as many as fit
// UDP_SEND_MAX, or one longer frame alone; 0 while the first frame is not whole yet. Bytes that are no frame
// of ours (a board's answer passed on unchanged) go out as they are, up to the next frame head.
static uint32_t next_datagram(const uint8_t *held, uint32_t count)
{
    uint32_t end = 0;
    while (end < count) {
        const uint8_t *p = held + end;
        uint32_t left = count - end;
        uint32_t frame = 0;
        if (left >= 2 && p[0] == 0x55 && p[1] == 0x66) {
            if (left < SMALL_PROT_HEAD_LEN) break;
            frame = uint32_t(p[3] | (p[4] << 8)) + SMALL_PROT_OVERHEAD;
        }
        if (frame == 0 || frame > SMALL_TX_MAX) {
            if (end > 0) break;
            uint32_t k = 1;
            while (k < count && k < UDP_SEND_MAX &&
                   !(held[k] == 0x55 && (k + 1 == count || held[k + 1] == 0x66)))
                k++;
            return k;
        }
        if (frame > left) break;
        if (end > 0 && end + frame > UDP_SEND_MAX) break;
        end += frame;
    }
    return end;
}

static void *thread_udp_server_ex_sdk_send(void *)
{
    LOG_INFO("thread_udp_server_ex_sdk_send\r\n");
    // One peer's bytes at a time (0: the peer of the moment): an answer goes to the sender of its request, a
    // report to the peer. Frames are written to the ring whole, so a frame cut by a read is whole after the
    // next one, which takes the rest of the same run.
    uint8_t held[SMALL_TX_MAX + UDP_SEND_MAX];
    uint32_t count = 0;
    uint64_t held_peer = 0;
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
        // Bytes for the peer of the moment wait in the ring while there is none.
        uint64_t next = 0;
        if (link_hub_tx_next(LINK_HUB_UDP, &next) > 0 &&
            (count == 0 ? next != 0 || valid : next == held_peer))
            count += link_hub_tx_read_to(LINK_HUB_UDP, held + count, sizeof(held) - count, &held_peer);
        const bool addressed = addr_of(held_peer, &peer);
        if (addressed) peer_len = sizeof(peer);
        uint32_t n = count > 0 && (addressed || valid) ? next_datagram(held, count) : 0;
        // All of this peer's bytes that are written are held, and still no whole frame: a cut one from the
        // board goes as it is.
        if (n == 0 && count > 0 && (addressed || valid) &&
            !(link_hub_tx_next(LINK_HUB_UDP, &next) > 0 && next == held_peer))
            n = count;
        if (n > 0) {
            ssize_t ret;
            do {
                ret = sendto(g_udp.fd, held, n, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&peer),
                             peer_len);
            } while (ret < 0 && errno == EINTR);
            if (ret < 0) LOG_ERR("udp server send  error:%d\n", int(ret));
            count -= n;
            memmove(held, held + n, count);
        } else {
            // Answers are sent as soon as they are queued, and queued ones as soon as a peer appears: both
            // raise the ring's signal, so an idle thread need not poll.
            wake_signal_wait_idle(link_hub_tx_signal(LINK_HUB_UDP));
        }
    }
    return nullptr;
}

static void *thread_udp_server_ex_sdk_parse(void *)
{
    LOG_INFO("thread_udp_server_ex_sdk_parse\r\n");
    while (g_udp.running.load()) {
        small_protocol_poll_link(UDP_LINK);
        // A request is parsed as soon as it is stored: each write raises the ring's signal, so an idle
        // thread need not poll. While answers back up, requests are taken at the poll pace.
        if (link_hub_tx_backlog(LINK_HUB_UDP))
            usleep(UDP_POLL_US);
        else if (link_hub_rx_used(LINK_HUB_UDP) == 0)
            wake_signal_wait_idle(link_hub_rx_signal(LINK_HUB_UDP));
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
