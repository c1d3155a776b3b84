// The legacy control thread's answers on a real camera-SDK connection while the video stream runs: the
// camera-SDK server and the control thread in this process, in a private network namespace, the tests'
// camera-SDK client on loopback. The client reads its socket as one strict sequence of whole frames, so an
// answer that landed inside a video frame would break the frame it landed in.
#include "camera_sdk_client.h"
#include "control/legacy_frame.h"

#include "../cannot_run.h"
#include "control/camera_state.h"
#include "control/check_sum.h"
#include "control/control_thread.h"
#include "control/long_protocol.h"
#include "control/sdk_stream.h"
#include "control/server.h"
#include "control/stream_queue.h"
#include "control/video_link_info.h"
#include "core/wake_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace
{

enum { CMD_RECORD_STATUS = 0x80, CMD_STREAM = 0x90, LONG_HEAD = 16, LEGACY_HEAD = 14 };
using steady = std::chrono::steady_clock;

std::string g_no_net; // why the test cannot run, or empty

// A namespace of its own, whose small TCP send buffers (for this namespace only) make the server's sends
// stop part-way through a video frame as soon as the client reads slower than the video comes.
class PrivateNet : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        if (!sdk_enter_private_net(&g_no_net)) return;
        std::ofstream wmem("/proc/sys/net/ipv4/tcp_wmem");
        wmem << "4096 16384 32768\n";
        if (!wmem.flush()) g_no_net = "cannot set the namespace's TCP send buffers";
    }
};
const auto *g_net = ::testing::AddGlobalTestEnvironment(new PrivateNet);

// One frame of either kind as it came off the socket.
struct wire_frame {
    bool legacy = false;
    uint8_t ctrl = 0;
    uint8_t cmdid = 0;
    sdk_bytes data;
};

// Takes the stream apart frame by frame from its first byte: each frame must start where the last one
// ended and be whole with good CRCs. A long frame's head CRC covers 12 bytes, a legacy frame's 10, which is
// what tells the two apart behind their common magic. Legacy frames are checked with the tests' own CRC.
struct strict_reader {
    sdk_bytes buf;
    std::string fault; // set at the first byte that starts no frame

    // 1 a frame, 0 more bytes needed, -1 a fault.
    int next(wire_frame *out)
    {
        static const uint8_t magic[4] = {0x55, 0x66, 0xAA, 0xBB};
        const size_t have = buf.size();
        if (have < LEGACY_HEAD) return 0;
        const uint8_t *p = buf.data();
        if (!std::equal(magic, magic + 4, p)) return stop("no frame starts here");
        size_t len = 0;
        if (legacy_get32(p + 10) == legacy_crc32(p, 10)) {
            len = size_t(p[5] | p[6] << 8) + 18;
            if (have < len) return 0;
            sdk_bytes f(p, p + len);
            if (!legacy_frame_ok(f)) return stop("legacy frame with a bad data CRC");
            *out = wire_frame{true, p[4], p[9], sdk_bytes(p + LEGACY_HEAD, p + len - 4)};
        } else {
            if (have < LONG_HEAD) return 0;
            if (legacy_get32(p + 12) != crc32_table_calc(p, 12, 0)) return stop("head CRC of neither kind");
            len = size_t(legacy_get32(p + 5)) + LONG_HEAD + 4;
            if (have < len) return 0;
            if (legacy_get32(p + len - 4) != crc32_table_calc(p, uint32_t(len - 4), 0))
                return stop("long frame with a bad data CRC");
            *out = wire_frame{false, p[4], p[11], sdk_bytes(p + LONG_HEAD, p + len - 4)};
        }
        buf.erase(buf.begin(), buf.begin() + long(len));
        return 1;
    }
    int stop(const char *why)
    {
        fault = why;
        return -1;
    }
};

// A video pack that starts with its number and whose bytes tell their position, with the magic inside to
// tempt a loose reader.
sdk_bytes video_pack(uint32_t number)
{
    sdk_bytes pack(8000 + (number * 7919) % 24000);
    for (size_t i = 0; i < pack.size(); i++)
        pack[i] = i < 4 ? uint8_t(number >> (8 * i)) : uint8_t(number + i);
    const uint8_t magic[4] = {0x55, 0x66, 0xAA, 0xBB};
    std::copy(magic, magic + 4, pack.begin() + long(pack.size() / 2));
    return pack;
}

bool video_pack_matches(const sdk_bytes &piece)
{
    if (piece.size() < STREAM_HEAD_LEN + 4) return false;
    const uint32_t number = legacy_get32(piece.data() + STREAM_HEAD_LEN);
    return sdk_bytes(piece.begin() + STREAM_HEAD_LEN, piece.end()) == video_pack(number);
}

// The server, the control thread and a video source that hands packs to the stream path as the encoder's
// reader does; the stream goes to the client once it asks for it.
class LegacyControlOnTheLink : public ::testing::Test
{
  protected:
    camera_sdk_client client;
    strict_reader reader;
    std::atomic<bool> feeding{false};
    std::thread feeder;
    steady::time_point last_alive;
    // Reading slower than the video comes fills the server's socket, and its sends stop part-way.
    bool slow = true;

    void SetUp() override
    {
        if (!g_no_net.empty()) CANNOT_RUN_HERE() << g_no_net;
        tcp_camera_link_init();
        long_protocol_init();
        stream_queue_init();
        video_data_diag_init();
        get_camera_sdk_state()->cur_sd_insert_status = 0; // no card: the record status is 2
        // Idle server threads sleep until a writer wakes them: one that forgot would stall the tests.
        wake_signal_set_idle_bound(60000000);
        Commond_Server_Init();
        ASSERT_EQ(Control_Init(), 0);
        feeding = true;
        feeder = std::thread([this] {
            for (uint32_t n = 0; feeding; n++) {
                const sdk_bytes pack = video_pack(n);
                main_stream_deliver_pack(pack.data(), uint32_t(pack.size()));
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    void TearDown() override
    {
        feeding = false;
        if (feeder.joinable()) feeder.join();
        client.close_socket();
        Control_Uninit();
        Commond_Server_Uninit();
        get_camera_sdk_state()->sdk_stream_on = 0;
    }
    // The next frame within the time, keeping the client alive with 0x80 every second meanwhile; false
    // on a timeout, a closed stream or a fault (recorded).
    bool receive(wire_frame *out, int timeout_ms)
    {
        const auto end = steady::now() + std::chrono::milliseconds(test_ms(timeout_ms));
        for (;;) {
            const int r = reader.next(out);
            if (r != 0) return r > 0;
            if (steady::now() > end) return false;
            if (steady::now() - last_alive > std::chrono::seconds(1)) {
                if (!client.send_bytes(csdk_build(0, 1, CMD_RECORD_STATUS))) return false;
                last_alive = steady::now();
            }
            struct pollfd p = {client.fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t buf[4096];
            const ssize_t n = recv(client.fd, buf, sizeof(buf), 0);
            if (n <= 0) return false;
            reader.buf.insert(reader.buf.end(), buf, buf + n);
            if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST_F(LegacyControlOnTheLink, AnswerArrivesBetweenWholeVideoFrames)
{
    // A small receive window keeps the server's send of a video frame part-way most of the time: an
    // answer sent past the frame-wise send would then land inside a frame.
    ASSERT_TRUE(client.open(5000, 4096));
    ASSERT_TRUE(client.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 1, CMD_RECORD_STATUS)));
    last_alive = steady::now();
    ASSERT_TRUE(client.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 2, CMD_STREAM, {1})));

    int video_before = 0, video_after = 0, answers = 0;
    wire_frame f;
    while (video_before < 20 && receive(&f, 3000)) {
        ASSERT_FALSE(f.legacy) << "a legacy frame before any was asked for";
        video_before += f.cmdid == CMD_STREAM;
    }
    ASSERT_EQ(video_before, 20) << reader.fault;

    // Noise and a frame with a broken data CRC (no answer), then record-status asks a few ms apart, the
    // first in two writes: each meets the server in the middle of some video frame.
    sdk_bytes broken = legacy_frame(CMD_RECORD_STATUS, {}, 1, 7);
    broken.back() ^= 1;
    const sdk_bytes ask = legacy_frame(CMD_RECORD_STATUS, {}, 1, 8);
    for (const sdk_bytes &b : {sdk_bytes{0x55, 0x66, 0x00}, broken, sdk_bytes(ask.begin(), ask.begin() + 9),
                               sdk_bytes(ask.begin() + 9, ask.end())})
        ASSERT_EQ(Control_Ring_Write(b.data(), uint32_t(b.size())), b.size());
    const int asks = 3;
    for (uint16_t seq = 9; seq < 8 + asks; seq++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const sdk_bytes more = legacy_frame(CMD_RECORD_STATUS, {}, 1, seq);
        ASSERT_EQ(Control_Ring_Write(more.data(), uint32_t(more.size())), more.size());
    }

    // At full speed the backlog drains, and with it the server's transmit ring (read when no video waits).
    slow = false;
    const auto asked = steady::now();
    while (steady::now() - asked < std::chrono::seconds(5) && video_after < 20 && receive(&f, 3000)) {
        if (f.legacy) {
            answers++;
            EXPECT_EQ(f.cmdid, CMD_RECORD_STATUS);
            EXPECT_EQ(f.ctrl, 2) << "answer form: ack, no need_ack";
            EXPECT_EQ(f.data, sdk_bytes({2})) << "no card";
            continue;
        }
        if (f.cmdid != CMD_STREAM) continue;
        EXPECT_TRUE(video_pack_matches(f.data)) << "video frame " << legacy_get32(f.data.data());
        video_after += answers == asks;
    }
    EXPECT_EQ(reader.fault, "");
    EXPECT_EQ(answers, asks);
    EXPECT_EQ(video_after, 20) << "the stream goes on after the answers";
}

} // namespace
