// A small SDK client for the tests and benchmarks: its own small-protocol frame code (only the check sums
// are shared with the camera), over UDP or TCP to 127.0.0.1, and a private network namespace for tests that
// need the fixed port 37260.
#pragma once

#include <cstdint>
#include <string>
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
    // The next whole frame within the time; false on a timeout or when the server closed the stream.
    bool receive(sdk_frame *out, int timeout_ms);
    // True when the TCP stream ended (closed by the server) within the time.
    bool closed_within(int timeout_ms);
};

// Moves the calling process (from its main thread, before other threads start) into a network namespace of
// its own with the loopback interface up; false with the reason when that is not possible (not root).
bool sdk_enter_private_net(std::string *why);
