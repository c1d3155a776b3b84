// The UDP SDK server: small-protocol frames on UDP port 37260, parsed as link 1 ("udp ex sdk link").
//
// Three threads: receive (datagrams of at most 300 bytes; their whole frames that the parser would take into
// link-hub channel 0's receive ring with their sender, the rest dropped), send (channel 0's transmit ring,
// whole frames only, as many as fit 512 bytes per datagram, a longer frame alone) and parse. Send and parse
// wake when their ring is written (send also when a peer appears), and sleep while there is nothing to do.
// Each answer goes to the sender of its request (the request's peer, link_entity.h); a report the camera
// sends of its own accord goes to the peer, the sender of the most recent datagram that held a frame, and
// waits while none is known. The server runs until the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>

enum { SDK_SERVER_PORT = 37260, UDP_RECV_MAX = 300, UDP_SEND_MAX = 512 };

struct udp_server_state_t {
    std::atomic<uint8_t> running{0};
    pthread_t recv_thread{};
    pthread_t send_thread{};
    pthread_t parse_thread{};
    // Set before the threads start, or by the receive thread once the port is free (before socket_ready and
    // before any peer, so the send thread, which sends only to a peer, sees it set).
    int fd = -1;
    std::atomic<uint8_t> peer_valid{0};
    std::atomic<uint8_t> socket_ready{0};
    // The receive thread writes the peer, the send thread copies it: both under this lock.
    std::mutex peer_lock;
    struct sockaddr_in peer_addr = {};
    socklen_t peer_len = 0;
};

udp_server_state_t *get_udp_server_state(void);

// Once per process: binds port 37260 on every local address and starts the three threads; when the port is
// held (a camera that is still stopping, another program), the receive thread binds again every second. A
// second call logs "udp_server is running now" and does nothing.
void udp_server_init(void);

// The housekeeping thread's second: writes what the receive thread's bounded drop lines counted in a period
// that ended ("udp bad frame|rx full|longer than 300 bytes: N datagrams (N bytes) dropped").
void udp_server_log_ontick(void);
