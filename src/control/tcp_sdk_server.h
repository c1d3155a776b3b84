// The TCP SDK server: small-protocol frames on TCP port 37260 from one client at a time, parsed as link 2
// ("tcp ex sdk link").
//
// Three threads: receive (accepts a client, then its bytes into link-hub channel 1's receive ring; when the
// ring is full it waits for room, so TCP's own flow control holds the client back), send (channel 1's
// transmit ring to the client) and parse (with the inactivity watchdog, every 2 ms while a client is
// connected); send and parse wake as soon as their ring is written or a client connects. A client is dropped
// when more than 4 monotonic seconds pass since its accept or its last heartbeat (command 0x00); setting
// the camera's clock does not affect it. Further clients wait in the listen queue. What is queued while no
// client is connected goes to the next one. The server runs until the process ends.
#pragma once

#include "control/link_entity.h"
#include "control/tcp_client_server.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

// A client that has sent no whole frame TCP_SDK_QUIET_MS after its accept gives way to a waiting one.
enum { TCP_SDK_RECV_MAX = 300, TCP_SDK_SEND_MAX = 4096, TCP_SDK_ALIVE_S = 4, TCP_SDK_QUIET_MS = 1000 };

struct tcp_sdk_server_state_t {
    tcp_client_server conn; // running, the listening socket, the client and its connected word
    pthread_t recv_thread{};
    pthread_t send_thread{};
    pthread_t parse_thread{};
};

// The client's keep-alive record: seconds on the monotonic clock; connected follows the server's word.
struct tcp_sdk_client_state_t {
    std::atomic<uint8_t> connected{0};
    std::atomic<int64_t> last_alive_s{0};
    std::atomic<int64_t> now_s{0}; // refreshed by the parse thread every pass
};

tcp_sdk_server_state_t *get_tcp_sdk_server_state(void);
tcp_sdk_client_state_t *get_tcp_sdk_client_state(void);

// Once per process: listens on port 37260 and starts the three threads; when the port is held (a camera
// that is still stopping, another program), the receive thread tries again every second; 0. A second call
// logs "tcp_sdk_server is running now" and returns -1.
int tcp_sdk_server_init(void);

// The TCP heartbeat (command 0x00): the client is alive as of the parse thread's current second. No answer.
int camera_sdk_heartbeat_action(link_pack_info *pack, uint8_t link);
