// A small SDK client for the tests and benchmarks: its own small-protocol frame code (only the check sums
// are shared with the camera), over UDP or TCP to 127.0.0.1, and a private network namespace for tests that
// need the fixed port 37260.
#pragma once

#include "../test_time.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

typedef std::vector<uint8_t> sdk_bytes;

enum { SDK_PORT = 37260, SDK_CTRL_NEED_ACK = 1, SDK_CTRL_ACK = 2 };

struct sdk_frame {
    uint8_t ctrl = 0;
    uint16_t seq = 0;
    uint8_t cmdid = 0;
    sdk_bytes data;
};

// 55 66, control, u16 length, u16 seq, cmdid, data, CRC-16 (all low byte first).
sdk_bytes sdk_build(uint8_t ctrl, uint16_t seq, uint8_t cmdid, const sdk_bytes &data = {});

// Finds whole frames with a good CRC in a byte stream that may hold several, parts of one, or garbage.
struct sdk_reader {
    sdk_bytes buf;
    void feed(const uint8_t *data, size_t n) { buf.insert(buf.end(), data, data + n); }
    bool next(sdk_frame *out);
};

// One socket to a port on 127.0.0.1, by default the camera's 37260.
struct sdk_client {
    int fd = -1;
    bool udp = true;
    sdk_reader reader;
    ~sdk_client();
    // UDP: a fresh socket of its own port; TCP: connected (the server may not have accepted yet).
    bool open_udp(uint16_t port = SDK_PORT);
    bool open_tcp();
    void close_socket();
    bool send_bytes(const sdk_bytes &b);
    // The next whole frame within the time (on the tests' time scale, as every bound here); false on a
    // timeout or when the server closed the stream.
    bool receive(sdk_frame *out, int timeout_ms);
    // The same before end_ms on sdk_now_ms's clock: for a loop that keeps its own deadline.
    bool receive_until(sdk_frame *out, long end_ms);
    // True when the TCP stream ended (closed by the server) within the time, on the clock
    // (sdk_closed_within).
    bool closed_within(int timeout_ms);
};

// Socket steps shared by the tests' clients.
long sdk_now_ms(void);
bool sdk_send_all(int fd, const sdk_bytes &b);
// Waits up to wait_ms (0: only what is there) for the socket to be readable and receives once into buf;
// the count received, 0 when the stream ended, -1 when nothing came or on an error (errno tells).
long sdk_poll_recv(int fd, int wait_ms, uint8_t *buf, size_t size);
// A TCP stream connected to the IPv4 address and port, or -1 (errno tells).
int sdk_tcp_connect(const char *address, int port);
// Connections of a flood, opened by connect(i) for place i (a descriptor, or -1), and with reconnect opened
// again whenever the camera closes them, by a thread of their own until the record ends (also by a failed
// assertion), which closes them.
struct sdk_flood {
    std::vector<int> fds;
    std::function<int(size_t)> connect;
    std::atomic<bool> done{false};
    std::thread again;
    sdk_flood(size_t count, std::function<int(size_t)> connect_one, bool reconnect);
    ~sdk_flood();
};

// The same from the local address source ("": any); with wait false the connect is started and not waited
// for (a full listen queue would hold it), the descriptor non-blocking.
int sdk_tcp_connect_from(const char *address, int port, const char *source, bool wait = true);
// A UDP socket bound to source and connected to address:port; -1 on failure.
int sdk_udp_connect_from(const char *address, int port, const char *source);
// Whether the process pid holds the other end of the local TCP connection fd: the server took it from its
// listen queue (and has not closed it). The process is in the caller's network namespace.
bool sdk_peer_held_by(int fd, int pid);

// The next whole frame from the reader before end_ms (on sdk_now_ms's clock); what the socket already holds
// is read once even when that passed. false on a timeout, or when the stream ended (stream: a 0-byte receive
// is the end).
template <typename Reader, typename Frame>
bool sdk_receive_frame_until(int fd, Reader &reader, Frame *out, long end_ms, bool stream)
{
    for (bool last = false;;) {
        if (reader.next(out)) return true;
        if (last) return false;
        long left = end_ms - sdk_now_ms();
        last = left <= 0;
        uint8_t buf[65536];
        long n = sdk_poll_recv(fd, last ? 0 : int(left), buf, sizeof(buf));
        if (n == 0 && stream) return false;
        if (n > 0) reader.feed(buf, size_t(n));
    }
}

// The same within timeout_ms, on the tests' time scale.
template <typename Reader, typename Frame>
bool sdk_receive_frame(int fd, Reader &reader, Frame *out, int timeout_ms, bool stream)
{
    return sdk_receive_frame_until(fd, reader, out, sdk_now_ms() + test_ms(timeout_ms), stream);
}

// True when the peer closed the stream within the time; what arrives meanwhile goes to the reader. The time
// is the clock's, not on the tests' scale: a case that watches a kept client between two keep-alives
// paces them with it (one that waits for a drop scales its bound itself).
template <typename Reader> bool sdk_closed_within(int fd, Reader &reader, int timeout_ms)
{
    long end = sdk_now_ms() + timeout_ms;
    for (long left; (left = end - sdk_now_ms()) > 0;) {
        uint8_t buf[65536];
        long n = sdk_poll_recv(fd, int(left), buf, sizeof(buf));
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != 0)) return true;
        if (n > 0) reader.feed(buf, size_t(n));
    }
    return false;
}

// Moves the calling process (from its main thread, before other threads start) into a network namespace of
// its own with the loopback interface up; false with the reason when that is not possible (not root).
bool sdk_enter_private_net(std::string *why);
