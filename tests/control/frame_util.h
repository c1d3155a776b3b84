// Helpers of the control-side tests: hex text to bytes, capture of the frames handlers receive and of what
// goes to the gimbal, and capture of standard output (where the log goes during the first seconds).
#pragma once

#include "control/link_entity.h"
#include "control/small_protocol.h"
#include "../test_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

typedef std::vector<uint8_t> bytes;

inline bytes hex(const std::string &text)
{
    bytes out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One frame of the protocol vectors: the request's fields and the frame's bytes.
struct frame_vector {
    const char *name;
    uint8_t cmdid;
    bytes data;
    uint8_t need_ack, ack;
    uint16_t seq;
    bytes frame;
};

inline link_pack_info request(const frame_vector &v, uint8_t link_id)
{
    link_pack_info p{};
    p.link_id = link_id;
    p.cmdid = v.cmdid;
    p.data = v.data.data();
    p.data_len = uint32_t(v.data.size());
    p.need_ack = v.need_ack;
    p.ack = v.ack;
    return p;
}

// What a handler saw, with its data copied out and a check that the data lay inside the receive buffer.
struct received_frame {
    link_pack_info pack;
    bytes data;
    bool inside_rx_buf;
};

// The record a handler got for vector v on a link; the fields of 0xAA frames stay zero.
inline void expect_received(const received_frame &f, const frame_vector &v, uint8_t link_id,
                            uint32_t prot_type)
{
    EXPECT_EQ(f.pack.cmdid, v.cmdid);
    EXPECT_EQ(f.data, v.data);
    EXPECT_EQ(f.pack.data_len, v.data.size());
    EXPECT_EQ(f.pack.need_ack, v.need_ack);
    EXPECT_EQ(f.pack.ack, v.ack);
    EXPECT_EQ(f.pack.seq, v.seq);
    EXPECT_EQ(f.pack.link_id, link_id);
    EXPECT_EQ(f.pack.prot_type, prot_type);
    EXPECT_EQ(f.pack.src_addr | f.pack.dst_addr | f.pack.cmd_set | f.pack.check_type | f.pack.ver_high, 0);
    EXPECT_TRUE(f.inside_rx_buf);
}

// A command lookup that finds a recording handler for every command id except the one given as missing.
struct handler_capture {
    static inline std::vector<received_frame> frames;
    static inline const uint8_t *rx_buf = nullptr;
    static inline uint32_t rx_size = 0;
    static inline int missing = -1; // a command id without handler, or -1

    static int record(link_pack_info *p)
    {
        received_frame f{*p, bytes(p->data, p->data + p->data_len),
                         p->data >= rx_buf && p->data + p->data_len <= rx_buf + rx_size};
        frames.push_back(f);
        return 0;
    }
    static link_cmd_handler lookup(uint8_t cmd_set, uint8_t cmdid)
    {
        return cmd_set == 0 && int(cmdid) != missing ? record : nullptr;
    }
    static void reset(const uint8_t *buf, uint32_t size)
    {
        frames.clear();
        rx_buf = buf;
        rx_size = size;
        missing = -1;
    }
};

// A received stream in which a bulk parser has to find what a byte-wise one finds: good frames with data of
// up to data_max bytes (pack builds them), frames with one byte changed, frames cut short and noise, mixed.
typedef int (*frame_pack_func)(uint8_t *out, uint32_t size, const link_pack_info *pack, uint16_t seq);
inline bytes mixed_stream(std::mt19937 &rng, frame_pack_func pack, uint32_t data_max, int count)
{
    bytes stream;
    for (int i = 0; i < count; i++) {
        bytes data(rng() % 4 == 0 ? rng() % (data_max + 1) : rng() % 16);
        for (uint8_t &b : data)
            b = uint8_t(rng());
        link_pack_info p{};
        p.cmdid = uint8_t(rng());
        p.need_ack = rng() & 1;
        p.ack = rng() & 1;
        p.data = data.data();
        p.data_len = uint32_t(data.size());
        bytes frame(data.size() + 64);
        frame.resize(size_t(pack(frame.data(), uint32_t(frame.size()), &p, uint16_t(i))));
        switch (rng() % 6) {
        case 0:
            frame[rng() % frame.size()] ^= uint8_t(1 + rng() % 255);
            break;
        case 1:
            frame.resize(rng() % frame.size());
            break;
        case 2:
            frame = bytes(rng() % 40, uint8_t(rng() % 2 ? 0x55 : rng()));
            break;
        default:
            break;
        }
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

// Gimbal ops for small_protocol_set_gimbal_ops that record what they were given.
struct gimbal_call {
    uint8_t cmd_set, cmdid;
    bytes data;
    int need_ack; // -1 for an answer (send_ack)
};
inline std::vector<gimbal_call> g_gimbal_calls;

inline int fake_send_cmd(uint8_t cmd_set, uint8_t cmdid, const uint8_t *data, uint32_t length,
                         uint8_t need_ack)
{
    g_gimbal_calls.push_back({cmd_set, cmdid, bytes(data, data + length), need_ack});
    return 0;
}
inline int fake_send_ack(uint8_t cmd_set, uint8_t cmdid, const uint8_t *data, uint32_t length)
{
    g_gimbal_calls.push_back({cmd_set, cmdid, bytes(data, data + length), -1});
    return 0;
}
inline const small_protocol_gimbal_ops fake_gimbal = {fake_send_cmd, fake_send_ack};

// Standard output into a pipe while it lives.
class stdout_capture
{
  public:
    stdout_capture()
    {
        fflush(stdout);
        if (pipe(fds) == 0) {
            fcntl(fds[0], F_SETFL, O_NONBLOCK);
            fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
            saved = dup(1);
            dup2(fds[1], 1);
        }
    }
    ~stdout_capture()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(fds[0]);
        close(fds[1]);
    }
    std::string text()
    {
        fflush(stdout);
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0)
            out.append(buf, size_t(n));
        return out;
    }

  private:
    int fds[2] = {-1, -1};
    int saved = -1;
    std::string out;
};

// Standard output to /dev/null while it lives, for tests that log without bound.
class stdout_to_null
{
  public:
    stdout_to_null()
    {
        fflush(stdout);
        saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~stdout_to_null()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }

  private:
    int saved = -1;
};

// Hands b to parse in pieces of 1 to max bytes.
inline void feed_pieces(std::mt19937 &rng, const bytes &b, uint32_t max,
                        void (*parse)(const uint8_t *, uint32_t))
{
    for (size_t at = 0; at < b.size();) {
        uint32_t n = uint32_t(std::min<size_t>(1 + rng() % max, b.size() - at));
        parse(b.data() + at, n);
        at += n;
    }
}

inline void expect_same_frames(const std::vector<received_frame> &a, const std::vector<received_frame> &b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].pack.cmdid, b[i].pack.cmdid);
        EXPECT_EQ(a[i].pack.seq, b[i].pack.seq);
        EXPECT_EQ(a[i].pack.need_ack, b[i].pack.need_ack);
        EXPECT_EQ(a[i].pack.ack, b[i].pack.ack);
        EXPECT_EQ(a[i].data, b[i].data);
        EXPECT_TRUE(b[i].inside_rx_buf);
    }
}

// The parse threads hand over whole pieces, whose frame data are copied in bulk: 20 mixed streams, each fed
// byte by byte (byte) and again cut anywhere (piece; pieces of up to 16 bytes, then of up to 5000), the
// parser reset (reset) before each way, must give the handlers the same frames; the streams must hold some.
inline void expect_pieces_parse_as_bytes(std::mt19937 &rng, frame_pack_func pack, uint32_t data_max,
                                         void (*reset)(void), void (*byte)(uint8_t),
                                         void (*piece)(const uint8_t *, uint32_t))
{
    stdout_to_null quiet;
    size_t found = 0;
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        bytes stream = mixed_stream(rng, pack, data_max, 60);
        reset();
        handler_capture::frames.clear();
        for (uint8_t b : stream)
            byte(b);
        std::vector<received_frame> byte_wise = handler_capture::frames;
        found += byte_wise.size();
        reset();
        handler_capture::frames.clear();
        feed_pieces(rng, stream, round < 10 ? 16 : 5000, piece);
        expect_same_frames(byte_wise, handler_capture::frames);
    }
    EXPECT_GT(found, 200u);
}

// Calls tick (a housekeeping tick that writes what a period of a bounded log line counted) every 10 ms until
// the captured output holds text, within timeout_ms on the tests' time scale; whether it came.
inline bool poll_until_text(stdout_capture &out, const std::string &text, void (*tick)(void), int timeout_ms)
{
    for (int waited = 0; waited <= test_ms(timeout_ms); waited += 10) {
        tick();
        if (out.text().find(text) != std::string::npos) return true;
        usleep(10 * 1000);
    }
    return false;
}
