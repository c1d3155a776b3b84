#include "control/udp_server.h"

#include "control/link_hub.h"
#include "control/small_protocol.h"
#include "control/socket_helper.h"
#include "core/log.h"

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

// A run of datagrams that lost bytes is logged once, with its counts, when the run ends: a flood must not
// flood the log as well.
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

// A datagram is a frame boundary: each whole frame that the parser would take goes to the receive ring
// whole (or, when the ring has no room for it, not at all), so the parser starts every datagram afresh and
// never sees what it would refuse. Bytes that are no such frame are dropped, a refused frame whole: its
// data never run as requests. A head whose frame would end past the datagram makes the rest of the
// datagram its data, which are no requests either. The sender becomes the peer before its frames are
// stored, so their answers go to it.
static void take_datagram(const uint8_t *buf, uint32_t length, const struct sockaddr_in *from, socklen_t len,
                          drop_run *bad, drop_run *full)
{
    uint32_t link_buf = small_protocol_get_link(UDP_LINK)->prot.buf_size;
    uint32_t room = link_hub_rx_free(LINK_HUB_UDP); // only grows meanwhile: the parser drains the ring
    uint8_t keep[UDP_RECV_MAX];
    uint32_t kept = 0, dropped = 0, lost = 0;
    for (uint32_t i = 0; i < length;) {
        int k = small_protocol_frame_at(buf + i, length - i, link_buf);
        uint32_t size = k < 0 ? uint32_t(-k) : k > 0 ? uint32_t(k) : 1;
        if (k == 0 && small_protocol_head_cut(buf + i, length - i)) size = length - i;
        if (k <= 0)
            dropped += size;
        else if (kept + size > room)
            lost += size;
        else {
            memcpy(keep + kept, buf + i, size);
            kept += size;
        }
        i += size;
    }
    if (dropped)
        drop_run_add(bad, dropped);
    else
        drop_run_end(bad);
    if (lost)
        drop_run_add(full, lost);
    else
        drop_run_end(full);
    if (kept == 0) return;
    set_peer(from, len, 1);
    link_hub_rx_write(LINK_HUB_UDP, keep, kept);
}

static bool still_running(void *)
{
    return g_udp.running.load() != 0;
}

static void *thread_udp_server_ex_sdk_data_recv(void *)
{
    LOG_INFO("thread_udp_server_ex_sdk_data_recv\r\n");
    uint8_t buf[UDP_RECV_MAX];
    drop_run bad = {"bad frame", 0, 0}, full = {"rx full", 0, 0}, cut = {"longer than 300 bytes", 0, 0};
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
                drop_run_add(&cut, uint32_t(n));
                continue;
            }
            drop_run_end(&cut);
            take_datagram(buf, uint32_t(n), &from, len, &bad, &full);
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
    // Frames are written to the ring whole, so a frame cut by a read is whole after the next one.
    uint8_t held[SMALL_TX_MAX + UDP_SEND_MAX];
    uint32_t count = 0;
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
        if (valid) count += link_hub_tx_read(LINK_HUB_UDP, held + count, sizeof(held) - count);
        uint32_t n = valid ? next_datagram(held, count) : 0;
        // Everything written is held, and still no whole frame: a cut one from the board goes as it is.
        if (valid && n == 0 && count > 0 && link_hub_tx_used(LINK_HUB_UDP) == 0) n = count;
        if (n > 0) {
            ssize_t ret;
            do {
                ret = sendto(g_udp.fd, held, n, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&peer),
                             peer_len);
            } while (ret < 0 && errno == EINTR);
            if (ret < 0) LOG_ERR("udp server send  error:%d\n", int(ret));
            count -= n;
            memmove(held, held + n, count);
        }
        // Answers are sent as soon as they are queued, and queued ones as soon as a peer appears: both
        // raise the ring's signal, so an idle thread need not poll.
        if (!valid || (n == 0 && link_hub_tx_used(LINK_HUB_UDP) == 0))
            wake_signal_wait_idle(link_hub_tx_signal(LINK_HUB_UDP));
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
