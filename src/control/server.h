// The camera-SDK server: long-protocol frames (55 66 AA BB) on TCP port 37256 from one client at a time,
// parsed as the "tcp camera" link, and the live video to that client as command 0x90.
//
// Two byte rings: transmit (command frames that the link's write function stores, 204800 bytes) and receive
// (bytes from the client, 1024 bytes; when it is full the receive thread waits for room, so TCP's own flow
// control holds the client back). Four threads: receive (listen with a backlog of 1, again every second while
// that fails, e.g. on a port still held by a camera that is stopping; accept, receive), send
// (video entries of main_stream_queue first; every 1000th pass, or when no video waits, the transmit ring; a
// pass as soon as something is queued), parse (the long-protocol parser as soon as bytes arrive, and the
// inactivity watchdog every 2 ms while a client is connected) and the gimbal link (the 0xAA receive step
// every 2 ms). A client stays connected only while it sends the record-status command 0x80 at least every 4
// monotonic seconds; it is dropped when more than 4 s passed since its accept or last 0x80. The TCP mechanics
// are those of tcp_client_server.
#pragma once

#include "control/tcp_client_server.h"

#include <cstdint>
#include <pthread.h>

enum {
    CAMERA_SDK_PORT = 37256,
    CAMERA_SDK_ALIVE_S = 4,
    // A client with no whole frame this long after its accept gives way to one that waits.
    CAMERA_SDK_QUIET_MS = 1000,
    TCP_CAMERA_TX_RING_LEN = 204800,
    TCP_CAMERA_RX_RING_LEN = 1024,
    TCP_CAMERA_SEND_MAX = 204800, // one send thread pass: a stream entry or transmit-ring bytes
    TCP_CAMERA_READ_MAX = 262144, // the link's read function
    TCP_CAMERA_RING_PASSES = 1000,
    TCP_CAMERA_APP_LOG_CMD = 0xA1,
};

// conn holds the running flag, the client connected word (in step with camera_sdk_state's
// client_connected), the listening and the client socket.
struct Commond_Server_State {
    tcp_client_server conn;
    pthread_t recv_thread{};
    pthread_t send_thread{};
    pthread_t parse_thread{};
    pthread_t uart_thread{};
};

Commond_Server_State *Commond_Server_GetState(void);

// Logs "Commond Server start" and starts the four threads; a second call while running logs "The server
// is running now" and changes nothing.
void Commond_Server_Init(void);
// Stops the server: drops the client, closes the listening socket, joins the receive, send and parse
// threads (the gimbal-link thread ends by itself after its current port read); 0.
int Commond_Server_Uninit(void);
// Prints the bytes in hex, then sends them to the client without blocking; the count sent, negative on
// a send error.
int Commond_Server_SendHex(const uint8_t *data, uint32_t length);
// Debug aid for timings: logs "TimeUse[value]:time" when time exceeds 3000, except on every 100th call.
void printf_less(uint32_t value, uint32_t time);

// The rings (one record, index 0; other indices do nothing and answer 0). They are usable from the start;
// the init functions empty them and may run only while no client is served.
void tcp_camera_link_init(void);
void tcp_camera_ring_init(void);
// Receive ring: stores min(count, free) bytes; the count stored.
uint32_t tcp_camera_rx_write(uint32_t index, const uint8_t *data, uint32_t count);
// Transmit ring: stores a whole frame or nothing (a cut frame would corrupt the stream); the count stored.
// Several threads may write.
uint32_t tcp_camera_tx_write(uint32_t index, const uint8_t *data, uint32_t count);
uint32_t tcp_camera_rx_read(uint32_t index, uint8_t *dest, uint32_t max);
uint32_t tcp_camera_tx_read(uint32_t index, uint8_t *dest, uint32_t max);
// Only the receive ring's reader (the parse thread) may clear it.
void tcp_camera_rx_clear(uint32_t index);
// Only the send thread may clear the transmit ring; writers wait meanwhile.
void tcp_camera_tx_clear(uint32_t index);
uint32_t tcp_camera_rx_used(uint32_t index);
uint32_t tcp_camera_tx_used(uint32_t index);

// One pass of the send thread, which runs it as soon as something is queued for a connected client, and every
// 1 ms while the socket has not taken a chunk: the rest of a chunk the socket did not take yet; else, below
// the 1000th pass in a row, the oldest stream entry (counted in the statistics); else (the 1000th pass, or no
// entry waits) up to 204800 bytes of the transmit ring, and the pass count starts again. A stream entry is
// never taken on a ring pass. 0, or the negative result of a failed send (logged "send is error:%u"; the
// chunk is dropped).
int tcp_camera_send_pass(void);

// The app-log sender (log_app_set_sender): the line as long-protocol command 0xA1 to the client.
int tcp_camera_app_log_send(const uint8_t *data, uint32_t length);

// The record-status command 0x80 keeps the client alive as of the parse thread's current second.
void tcp_camera_client_alive(void);
