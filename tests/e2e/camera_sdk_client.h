// A camera-SDK client for the tests and benchmarks: its own long-protocol frame code (only the CRC-32 is
// shared with the camera), over TCP to 127.0.0.1 port 37256.
#pragma once

#include "sdk_client.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

enum { CAMERA_SDK_TEST_PORT = 37256, CSDK_CTRL_NEED_ACK = 1, CSDK_CTRL_ACK = 2 };

struct csdk_frame {
    uint8_t ctrl = 0;
    uint16_t seq = 0;
    uint8_t cmdid = 0;
    sdk_bytes data;
};

// 55 66 AA BB, control, u32 length, u16 seq, cmdid, CRC-32 of the 12 bytes before, data, CRC-32 of all
// bytes before (numbers low byte first).
sdk_bytes csdk_build(uint8_t ctrl, uint16_t seq, uint8_t cmdid, const sdk_bytes &data = {});

// Finds whole frames with good check sums in a byte stream that may hold several, parts of one, or garbage.
struct csdk_reader {
    sdk_bytes buf;
    size_t start = 0; // bytes before it are consumed
    void feed(const uint8_t *data, size_t n);
    bool next(csdk_frame *out);
};

// True when a video piece (command 0x90: a 6-byte head, then stream bytes) holds an H.265 parameter set
// (a VPS NAL unit), where a decoder can join the stream.
bool csdk_piece_has_vps(const csdk_frame &f);

struct camera_sdk_client {
    int fd = -1;
    csdk_reader reader;
    std::mutex send_lock; // the keep-alive thread and the test send whole frames
    std::mutex alive_lock;
    std::condition_variable alive_wake;
    bool alive_stop = false;
    std::thread alive_thread;
    ~camera_sdk_client();
    // Connects, retrying for up to timeout_ms while the camera is not listening yet (by default as long as
    // a start may take on a busy machine). A receive buffer size above 0 makes the camera's sends stall
    // part-way, as with a slow client.
    bool open(int timeout_ms = 60000, int rcvbuf = 0);
    void close_socket();
    bool send_bytes(const sdk_bytes &b);
    // Sends the keep-alive (record status 0x80, no answer asked) now and then every period_ms from a thread
    // of its own until stop_keep_alive or the close, as a real client does while it works on something
    // else (a decoder, a file check) that may take longer than the camera's 4 s watchdog on a busy machine.
    bool keep_alive(int period_ms = 1000);
    void stop_keep_alive();
    // The next whole frame within the time; false on a timeout or when the camera closed the stream.
    bool receive(csdk_frame *out, int timeout_ms);
    // The next frame with that command id within the time, skipping others.
    bool receive_cmd(csdk_frame *out, uint8_t cmdid, int timeout_ms);
    // The same before end_ms (on sdk_now_ms's clock, not scaled).
    bool receive_cmd_until(csdk_frame *out, uint8_t cmdid, long end_ms);
    // True when the camera closed the stream within the time, on the clock (sdk_closed_within); what arrives
    // meanwhile is kept.
    bool closed_within(int timeout_ms);
};
