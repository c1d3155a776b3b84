// The camera-SDK server's rings and send pass, and the link statistics, without sockets to listen on: the
// send pass writes into one end of a socket pair that stands for the client.
#include "control/camera_state.h"
#include "control/sdk_stream.h"
#include "control/server.h"
#include "control/stream_queue.h"
#include "control/video_link_info.h"
#include "core/log.h"
#include "frame_util.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>

namespace
{

std::vector<std::string> g_app_lines;
int capture_app_line(const uint8_t *data, uint32_t length)
{
    g_app_lines.emplace_back(reinterpret_cast<const char *>(data), length);
    return int(length);
}

// The app-log channel captured, the queues empty, the statistics zero.
class CameraSdkServer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        stream_queue_init();
        tcp_camera_link_init();
        video_data_diag_init();
        g_app_lines.clear();
        get_camera_state()->app_log = 1;
        log_app_set_sender(capture_app_line);
    }
    void TearDown() override
    {
        get_camera_state()->app_log = 0xFF;
        log_app_set_sender(nullptr);
        get_camera_sdk_state()->client_connected = 0;
    }
    static size_t lines_with(const std::string &text)
    {
        size_t n = 0;
        for (const std::string &l : g_app_lines)
            n += l.find(text) != std::string::npos;
        return n;
    }
};

TEST_F(CameraSdkServer, RingsKeepOrderAndTheTransmitRingTakesWholeFramesOnly)
{
    const bytes a = hex("01 02 03"), big(TCP_CAMERA_RX_RING_LEN + 10, 7);
    bytes out(TCP_CAMERA_TX_RING_LEN);
    // The receive ring is a byte stream: it takes what fits (one byte stays free).
    EXPECT_EQ(tcp_camera_rx_write(0, a.data(), 3), 3u);
    EXPECT_EQ(tcp_camera_rx_write(0, big.data(), uint32_t(big.size())), uint32_t(TCP_CAMERA_RX_RING_LEN - 4));
    EXPECT_EQ(tcp_camera_rx_used(0), uint32_t(TCP_CAMERA_RX_RING_LEN - 1));
    EXPECT_EQ(tcp_camera_link_read(out.data(), 2), 2u);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 2), hex("01 02"));
    tcp_camera_rx_clear(0);
    EXPECT_EQ(tcp_camera_rx_used(0), 0u);

    // The transmit ring holds frames: one that does not fit is refused whole, so no cut frame goes out.
    const bytes frame(TCP_CAMERA_TX_RING_LEN / 2, 5);
    EXPECT_EQ(tcp_camera_link_write(frame.data(), uint32_t(frame.size())), uint32_t(frame.size()));
    EXPECT_EQ(tcp_camera_link_write(frame.data(), uint32_t(frame.size())), 0u);
    EXPECT_EQ(tcp_camera_tx_used(0), uint32_t(frame.size()));
    EXPECT_EQ(tcp_camera_tx_read(0, out.data(), uint32_t(out.size())), uint32_t(frame.size()));

    // Only index 0 exists.
    EXPECT_EQ(tcp_camera_rx_write(1, a.data(), 3), 0u);
    EXPECT_EQ(tcp_camera_tx_write(1, a.data(), 3), 0u);
    EXPECT_EQ(tcp_camera_rx_used(1) + tcp_camera_tx_used(1) + tcp_camera_rx_used(0), 0u);
}

TEST_F(CameraSdkServer, RollOverGivesTheLastSecondsFiguresAndStartsAgain)
{
    for (uint32_t size : {100u, 300u, 200u})
        video_link_info_count(VIDEO_LINK_SDK_SEND, size);
    video_link_info_on_tick();
    const video_link_group &g = get_video_link_info()->group[VIDEO_LINK_SDK_SEND];
    EXPECT_EQ(g.frames_last_second.load(), 3u);
    EXPECT_EQ(g.bytes_last_second.load(), 600u);
    EXPECT_EQ(g.largest.load(), 300u);
    EXPECT_EQ(g.last.load(), 200u);
    EXPECT_EQ(g.smallest.load(), 0u);
    video_link_info_on_tick();
    EXPECT_EQ(g.frames_last_second.load(), 0u);
    EXPECT_EQ(g.bytes_last_second.load(), 0u);
    EXPECT_EQ(g.largest.load(), 300u);
    // Every group rolls over; a group number out of range counts nothing.
    for (uint32_t group = 0; group <= VIDEO_LINK_GROUPS; group++)
        video_link_info_count(group, 10);
    video_link_info_on_tick();
    for (const video_link_group &each : get_video_link_info()->group)
        EXPECT_EQ(each.frames_last_second.load(), 1u);
}

TEST_F(CameraSdkServer, CongestionLinesOnlyWhenTheQueueBacksUp)
{
    const bytes entry(100, 1);
    const struct {
        uint32_t queued;
        size_t lines;
    } rows[] = {{15, 0}, {16, 1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.queued);
        stream_queue_init();
        for (uint32_t i = 0; i < r.queued; i++)
            write_main_stream_queue(entry.data(), uint32_t(entry.size()));
        g_app_lines.clear();
        video_link_info_on_tick();
        EXPECT_EQ(lines_with("tcp send info:0,0,"), r.lines);
        if (r.lines) {
            EXPECT_NE(g_app_lines[0].find("tcp send info:0,0,16,15,0\r\n"), std::string::npos);
        }
        // The record ring is empty: 0 %, no record line.
        EXPECT_EQ(lines_with("record info"), 0u);
    }
}

// An overflow of the stream queue while the client is connected reports through the app log, which sends
// on the same link the video is being sent on: the nested send is refused and the video goes on.
TEST_F(CameraSdkServer, QueueOverflowWithTheAppLogOnDoesNotHangTheStream)
{
    log_app_set_sender(tcp_camera_app_log_send);
    get_camera_sdk_state()->client_connected = 1;
    const bytes pack(50, 9);
    stdout_to_null quiet;
    for (int i = 0; i < MAIN_STREAM_QUEUE_SLOTS + 1; i++)
        sdk_stream_send_ex(pack.data(), uint32_t(pack.size()));
    EXPECT_EQ(main_stream_queue_used(), 2u);
}

// A client that stands for the socket pair's far end: what the send pass writes, frame by frame.
struct pair_client {
    int sv[2] = {-1, -1};
    pair_client()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        tcp_client_server &c = Commond_Server_GetState()->conn;
        std::lock_guard<std::mutex> lock(c.client_lock);
        c.client_fd = sv[0];
        c.client_connected = 1;
    }
    ~pair_client()
    {
        tcp_client_server &c = Commond_Server_GetState()->conn;
        {
            std::lock_guard<std::mutex> lock(c.client_lock);
            c.client_fd = -1;
            c.client_connected = 0;
        }
        close(sv[0]);
        close(sv[1]);
    }
    bytes read_all()
    {
        bytes out(65536);
        ssize_t n = recv(sv[1], out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? size_t(n) : 0);
        return out;
    }
};

// With the stream queue never empty, the answers in the transmit ring go out on every 1000th pass, and
// no stream entry is skipped on that pass.
TEST_F(CameraSdkServer, TransmitRingGetsEveryThousandthPassWhileVideoFlows)
{
    pair_client client;
    tcp_camera_send_pass(); // nothing waits: the pass count starts at 0
    const bytes answer = hex("AA AA AA");
    ASSERT_EQ(tcp_camera_tx_write(0, answer.data(), 3), 3u);
    uint32_t next_in = 0, next_out = 0;
    for (int pass = 1; pass <= 2 * TCP_CAMERA_RING_PASSES; pass++) {
        while (main_stream_queue_used() < 2) {
            const bytes entry = {uint8_t(next_in), uint8_t(next_in >> 8)};
            write_main_stream_queue(entry.data(), 2);
            next_in++;
        }
        ASSERT_EQ(tcp_camera_send_pass(), 0);
        bytes got = client.read_all();
        if (pass % TCP_CAMERA_RING_PASSES == 0) {
            EXPECT_EQ(got, pass == TCP_CAMERA_RING_PASSES ? answer : bytes()) << "pass " << pass;
            continue;
        }
        ASSERT_EQ(got, bytes({uint8_t(next_out), uint8_t(next_out >> 8)})) << "pass " << pass;
        next_out++;
    }
    EXPECT_EQ(next_out, uint32_t(2 * TCP_CAMERA_RING_PASSES - 2));
    EXPECT_EQ(get_video_link_info()->group[VIDEO_LINK_SDK_SEND].frame_counter.load(), next_out);
}

} // namespace
