// The UDP and TCP SDK servers against a small SDK client of the tests, in a private network namespace so
// that port 37260 is free: answers on the link and protocol of the request, commands the camera does not
// handle through the board simulator and back, the TCP keep-alive, and bad input.
#include "../cannot_run.h"
#include "../temp_root.h"
#include "camera_sdk_client.h"
#include "clock.h"
#include "control/link_cmd_table.h"
#include "control/link_send.h"
#include "control/small_protocol.h"
#include "control/tcp_sdk_server.h"
#include "control/udp_server.h"
#include "core/fd_budget.h"
#include "core/wake_signal.h"
#include "gimbal_rig.h"
#include "sdk_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <memory>
#include <mutex>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

namespace
{

const std::string camera_bin = std::string(CAMERA_BIN_DIR) + "/camera";
enum { SIM_SDK_PORT = 37300 };

std::string g_no_net; // why the tests cannot run, or empty

class PrivateNet : public ::testing::Environment
{
  public:
    void SetUp() override { sdk_enter_private_net(&g_no_net); }
};
const auto *g_net = ::testing::AddGlobalTestEnvironment(new PrivateNet);

// The camera's side in this process: the gimbal link to the simulator with the gimbal-link thread as the
// camera runs it, and both SDK servers. Started once; the servers run until the process ends.
struct camera_side {
    gimbal_rig rig;
    bool with_sim = false;

    void start()
    {
        with_sim = rig.start(temp_root(), get_gimbal_cmd_func, {"--sdk-port", std::to_string(SIM_SDK_PORT)});
        protocol_init();
        small_protocol_set_gimbal_ops(&gimbal_link_ops);
        // Idle server threads sleep until a writer wakes them: one that forgot would stall the tests.
        wake_signal_set_idle_bound(60000000);
        udp_server_init();
        tcp_sdk_server_init();
    }
};

camera_side *g_camera = nullptr;

class SdkServers : public ::testing::Test
{
  protected:
    static void TearDownTestSuite()
    {
        if (g_camera) g_camera->rig.stop();
        delete g_camera;
        g_camera = nullptr;
    }
    void SetUp() override
    {
        if (!g_no_net.empty()) CANNOT_RUN_HERE() << g_no_net;
        if (!g_camera) {
            g_camera = new camera_side;
            g_camera->start();
        }
        ASSERT_TRUE(get_udp_server_state()->socket_ready.load());
        ASSERT_TRUE(get_tcp_sdk_server_state()->conn.listen_ready.load());
    }
    // Sends a test command and expects its answer (and nothing else) on that client.
    static void expect_test_answer(sdk_client &c, uint16_t seq)
    {
        ASSERT_TRUE(c.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, seq, 0x03, {0x01})));
        sdk_frame f;
        ASSERT_TRUE(c.receive(&f, 2000)) << (c.udp ? "udp" : "tcp");
        EXPECT_EQ(f.ctrl, SDK_CTRL_ACK);
        EXPECT_EQ(f.cmdid, 0x03);
        EXPECT_TRUE(f.data.empty());
    }
    static void expect_silence(sdk_client &c, int ms)
    {
        sdk_frame f;
        EXPECT_FALSE(c.receive(&f, ms)) << "unexpected cmdid " << int(f.cmdid);
    }
};

TEST_F(SdkServers, TestCommandsAreAnsweredOnTheLinkTheyCameFrom)
{
    sdk_client u1, u2, t;
    ASSERT_TRUE(u1.open_udp());
    ASSERT_TRUE(u2.open_udp());
    ASSERT_TRUE(t.open_tcp());
    expect_test_answer(u1, 1);
    expect_test_answer(t, 1);
    // The sender of the latest datagram is the only UDP peer.
    expect_test_answer(u2, 1);
    expect_silence(u1, 100);
    expect_silence(t, 0);

    // Datagrams are read 300 bytes at most: a 300-byte frame counts, a 301-byte one is cut and dropped.
    sdk_bytes fits = sdk_build(SDK_CTRL_NEED_ACK, 2, 0x03, sdk_bytes(290, 1));
    sdk_bytes cut = sdk_build(SDK_CTRL_NEED_ACK, 3, 0x03, sdk_bytes(291, 1));
    ASSERT_TRUE(u1.send_bytes(cut));
    expect_silence(u1, 100);
    ASSERT_TRUE(u1.send_bytes(fits));
    sdk_frame f;
    ASSERT_TRUE(u1.receive(&f, 2000));
    EXPECT_EQ(f.cmdid, 0x03);
}

// A datagram is a frame boundary: one without a frame costs only itself and never changes the peer.
TEST_F(SdkServers, BadUdpDatagramsCostOnlyThemselves)
{
    sdk_client u, other;
    ASSERT_TRUE(u.open_udp());
    ASSERT_TRUE(other.open_udp());
    const sdk_bytes good = sdk_build(SDK_CTRL_NEED_ACK, 1, 0x03);
    sdk_bytes long_claim = sdk_build(SDK_CTRL_NEED_ACK, 1, 0x03, sdk_bytes(20, 0));
    long_claim[3] = 200; // a header claiming 200 data bytes
    sdk_bytes bad_crc = good;
    bad_crc.back() ^= 0xFF;
    const sdk_bytes bad[] = {
        {0x00},
        sdk_bytes(good.begin(), good.end() - 1),
        long_claim,
        bad_crc,
        sdk_build(SDK_CTRL_NEED_ACK, 1, 0x03, sdk_bytes(1000, 7)), // cut to 300 bytes
        {0x55, 0x66},
    };
    for (const sdk_bytes &b : bad) {
        SCOPED_TRACE(b.size());
        expect_test_answer(u, 5);
        // Junk from another sender, and nothing at all, leave the peer as it was.
        ASSERT_TRUE(other.send_bytes(b));
        ASSERT_EQ(send(other.fd, "", 0, 0), 0);
        expect_test_answer(u, 6);
        expect_silence(other, 0);
    }
    // Two frames in one datagram are both served.
    sdk_bytes two = good;
    two.insert(two.end(), good.begin(), good.end());
    ASSERT_TRUE(u.send_bytes(two));
    sdk_frame f;
    ASSERT_TRUE(u.receive(&f, 2000));
    ASSERT_TRUE(u.receive(&f, 2000));
    expect_silence(other, 50);
}

// Every whole frame of a datagram that the parser would take is answered; the rest is dropped, a frame that
// it would refuse whole and a head that claims more than the datagram holds with all behind it, so nothing
// inside one runs, and nothing of a datagram reaches into the next one.
TEST_F(SdkServers, EachDatagramsGoodFramesAndOnlyThoseAreServed)
{
    const sdk_bytes good = sdk_build(SDK_CTRL_NEED_ACK, 1, 0x03);
    const sdk_bytes inner_head = {0x55, 0x66, 0x00, 0xC8, 0x00, 0x01, 0x00, 0x03}; // claims 200 bytes
    const sdk_bytes reserved_bits = {0x55, 0x66, 0x04, 0x08, 0x00, 0x01, 0x00, 0x03, 0x55,
                                     0x66, 0x00, 0xC8, 0x00, 0x01, 0x00, 0x03, 0x73, 0x42};
    ASSERT_EQ(sdk_build(0x04, 1, 0x03, inner_head), reserved_bits) << "length and CRC pass";
    sdk_bytes bad_crc = good;
    bad_crc.back() ^= 0xFF;
    auto cat = [](std::initializer_list<sdk_bytes> parts) {
        sdk_bytes out;
        for (const sdk_bytes &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    sdk_bytes head_4086 = inner_head;
    head_4086[3] = 0xF6;
    head_4086[4] = 0x0F;
    const struct {
        const char *name;
        sdk_bytes datagram;
        int answers;
    } cases[] = {
        {"reserved control bits around a head claiming 200 bytes", reserved_bits, 0},
        {"reserved control bits around a head claiming 4086 bytes", sdk_build(0x04, 1, 0x03, head_4086), 0},
        {"reserved control bits around a whole request", sdk_build(0x04, 1, 0x03, good), 0},
        {"a request inside a frame whose check sum fails",
         cat({{0x55, 0x66, 0x01, 0x0A, 0, 1, 0, 0x03}, good, {0, 0}}), 0},
        {"a request and stray bytes", cat({good, {0x55, 0x66, 0x01}}), 1},
        {"a bad check sum, then a request", cat({bad_crc, good}), 1},
        {"stray bytes, a request, a head claiming 200 bytes, a request in what it claims",
         cat({{0x00, 0x55}, good, inner_head, good}), 1},
    };
    sdk_client u;
    ASSERT_TRUE(u.open_udp());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(u.send_bytes(c.datagram));
        // The next request in a datagram of its own is answered, right behind what the case earned.
        ASSERT_TRUE(u.send_bytes(good));
        sdk_frame f;
        for (int i = 0; i <= c.answers; i++) {
            ASSERT_TRUE(u.receive(&f, 2000)) << "answer " << i + 1 << " of " << c.answers + 1;
            EXPECT_EQ(f.cmdid, 0x03);
        }
        expect_silence(u, 100);
    }
}

// Answers go out in datagrams of whole frames: a client that reads each datagram on its own loses none.
TEST_F(SdkServers, AnswerDatagramsHoldWholeFrames)
{
    sdk_client u;
    ASSERT_TRUE(u.open_udp());
    expect_test_answer(u, 1); // the peer
    const sdk_bytes good = sdk_build(SDK_CTRL_NEED_ACK, 1, 0x03);
    sdk_bytes burst;
    for (int i = 0; i < 25; i++)
        burst.insert(burst.end(), good.begin(), good.end());
    enum { DATAGRAMS = 12 };
    for (int i = 0; i < DATAGRAMS; i++)
        ASSERT_TRUE(u.send_bytes(burst));
    int answers = 0, datagrams = 0;
    long end = sdk_now_ms() + test_ms(10000);
    while (answers < DATAGRAMS * 25 && sdk_now_ms() < end) {
        uint8_t buf[2048];
        long n = sdk_poll_recv(u.fd, int(end - sdk_now_ms()), buf, sizeof(buf));
        if (n <= 0) continue;
        datagrams++;
        EXPECT_LE(n, 512);
        sdk_reader alone; // this datagram only
        alone.feed(buf, size_t(n));
        sdk_frame f;
        long used = 0;
        while (alone.next(&f)) {
            answers += f.cmdid == 0x03;
            used += long(f.data.size()) + 10;
        }
        EXPECT_EQ(used, n) << "datagram " << datagrams << " holds a cut frame";
    }
    EXPECT_EQ(answers, DATAGRAMS * 25) << "in " << datagrams << " datagrams";
}

// What a departed client asked is never answered to the next one.
TEST_F(SdkServers, DepartedTcpClientsAnswersNeverReachTheNextClient)
{
    sdk_bytes burst;
    for (int i = 0; i < 300; i++) {
        sdk_bytes f = sdk_build(SDK_CTRL_NEED_ACK, uint16_t(i), 0x03);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    for (int round = 0; round < 3; round++) {
        sdk_client a, b;
        ASSERT_TRUE(a.open_tcp());
        expect_test_answer(a, 1);
        ASSERT_TRUE(a.send_bytes(burst));
        a.close_socket();
        usleep(20000);
        ASSERT_TRUE(b.open_tcp());
        expect_silence(b, 300);
        expect_test_answer(b, 2);
        expect_silence(b, 50);
    }
}

TEST_F(SdkServers, UnhandledCommandsGoThroughTheBoardAndBackToTheirClient)
{
    ASSERT_TRUE(g_camera->with_sim) << "board simulator did not start: " << g_camera->rig.sim.output;
    sdk_client u, t, uart;
    ASSERT_TRUE(u.open_udp());
    ASSERT_TRUE(t.open_tcp());
    ASSERT_TRUE(uart.open_udp(SIM_SDK_PORT));
    const sdk_bytes req = sdk_build(SDK_CTRL_NEED_ACK, 5, 0x70, {0x01, 0x02});
    for (sdk_client *c : {&u, &t}) {
        SCOPED_TRACE(c->udp ? "udp" : "tcp");
        ASSERT_TRUE(c->send_bytes(req));
        sdk_frame f;
        // The board answers the forwarded frame: the same frame in answer form.
        ASSERT_TRUE(c->receive(&f, 3000));
        EXPECT_EQ(f.cmdid, 0x70);
        EXPECT_EQ(f.ctrl, SDK_CTRL_ACK);
        EXPECT_EQ(f.seq, 5);
        EXPECT_EQ(f.data, sdk_bytes({0x01, 0x02}));
        expect_silence(c == &u ? t : u, 100);
    }
    EXPECT_TRUE(process_wait_output(&g_camera->rig.sim, "cmd=16 plain len=12", 100))
        << g_camera->rig.sim.output;

    // The UART SDK link (inside gimbal command 0x35): its test command is answered there.
    ASSERT_TRUE(uart.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, 9, 0xFF)));
    sdk_frame f;
    ASSERT_TRUE(uart.receive(&f, 3000));
    EXPECT_EQ(f.cmdid, 0xFF);
    EXPECT_EQ(f.ctrl, SDK_CTRL_ACK);
    // Now the UART SDK link was used last: a board answer has no client and is dropped.
    std::string answer;
    for (uint8_t x : sdk_build(SDK_CTRL_ACK, 1, 0x71)) {
        char h[3];
        snprintf(h, sizeof(h), "%02X", x);
        answer += h;
    }
    g_camera->rig.control("send 16 ack " + answer);
    expect_silence(u, 300);
    expect_silence(t, 0);
    expect_silence(uart, 0);
}

TEST_F(SdkServers, SilentTcpClientIsDroppedAfterFourToFiveSecondsAndTheNextOneIsServed)
{
    using clock = std::chrono::steady_clock;
    sdk_client a, b;
    ASSERT_TRUE(a.open_tcp());
    auto accepted = clock::now();
    expect_test_answer(a, 1);
    // A second client waits its turn; its request stays there meanwhile, and it keeps its link alive as a
    // real client does (a heartbeat a second), or its silence would close it when its turn comes.
    ASSERT_TRUE(b.open_tcp());
    ASSERT_TRUE(b.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, 1, 0x03)));
    expect_silence(b, 300);
    // Other commands do not keep the client alive.
    expect_test_answer(a, 2);
    bool a_closed = false;
    for (const long end = sdk_now_ms() + test_ms(6000); !a_closed && sdk_now_ms() < end;) {
        a_closed = a.closed_within(1000);
        if (!a_closed) {
            ASSERT_TRUE(b.send_bytes(sdk_build(0, 2, 0x00)));
        }
    }
    ASSERT_TRUE(a_closed);
    double after = std::chrono::duration<double>(clock::now() - accepted).count();
    EXPECT_GT(after, 3.9);
    EXPECT_LT(after, 5.5);
    sdk_frame f;
    ASSERT_TRUE(b.receive(&f, 2000));
    EXPECT_EQ(f.cmdid, 0x03);
}

TEST_F(SdkServers, HeartbeatsKeepTheClientAcrossClockJumps)
{
    sdk_client c;
    ASSERT_TRUE(c.open_tcp());
    const clock_ops *ops = clock_get_ops();
    struct timeval tv;
    for (int i = 0; i < 6; i++) {
        ASSERT_TRUE(c.send_bytes(sdk_build(0, uint16_t(i), 0x00)));
        // The camera's clock is set forward an hour, then back two: neither drops nor revives anything.
        if (i == 1 || i == 3) {
            clock_gettimeofday(&tv);
            tv.tv_sec += i == 1 ? 3600 : -7200;
            ops->set_time(&tv);
        }
        EXPECT_FALSE(c.closed_within(1000)) << "dropped after " << i + 1 << " s";
    }
    clock_gettimeofday(&tv);
    tv.tv_sec += 3600;
    ops->set_time(&tv);
    EXPECT_EQ(get_tcp_sdk_server_state()->conn.client_connected.load(), 1);
    expect_test_answer(c, 9);
}

// 1000 requests in one go, far beyond the 4096-byte receive ring: none is lost.
TEST_F(SdkServers, TcpBackPressureKeepsEveryCommand)
{
    sdk_client c;
    ASSERT_TRUE(c.open_tcp());
    sdk_bytes all;
    for (int i = 0; i < 1000; i++) {
        sdk_bytes f = sdk_build(SDK_CTRL_NEED_ACK, uint16_t(i), 0x03);
        all.insert(all.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(c.send_bytes(all));
    int answers = 0;
    sdk_frame f;
    while (answers < 1000 && c.receive(&f, 2000))
        answers += f.cmdid == 0x03;
    EXPECT_EQ(answers, 1000);
}

TEST_F(SdkServers, BadInputNeverBlocksOtherLinks)
{
    std::mt19937 rnd(7);
    sdk_client u, t;
    ASSERT_TRUE(u.open_udp());
    // Garbage, truncated frames and absurd length fields on both links, then a good request.
    std::vector<sdk_bytes> junk;
    for (int i = 0; i < 300; i++) {
        sdk_bytes b(rnd() % 400 + 1);
        for (uint8_t &x : b)
            x = uint8_t(rnd());
        junk.push_back(b);
    }
    sdk_bytes frame = sdk_build(SDK_CTRL_NEED_ACK, 1, 0x03, {1, 2, 3});
    junk.push_back(sdk_bytes(frame.begin(), frame.begin() + 7));
    junk.push_back({0x55, 0x66, 0x01, 0xFF, 0xFF, 0x00});
    junk.push_back(sdk_bytes(4000, 0));
    ASSERT_TRUE(t.open_tcp());
    for (const sdk_bytes &b : junk) {
        u.send_bytes(b);
        t.send_bytes(b);
    }
    // Zeros end any frame begun above (the longest takes 4096 bytes); UDP paced to fit its ring.
    ASSERT_TRUE(t.send_bytes(sdk_bytes(5000, 0)));
    for (int i = 0; i < 15; i++) {
        ASSERT_TRUE(u.send_bytes(sdk_bytes(300, 0)));
        usleep(5000);
    }
    usleep(100000);
    expect_test_answer(u, 2);
    expect_test_answer(t, 2);
    t.close_socket();

    // A TCP client that floods requests and never reads: the UDP link keeps answering.
    sdk_client hog;
    ASSERT_TRUE(hog.open_tcp());
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        sdk_bytes f = sdk_build(SDK_CTRL_NEED_ACK, 1, 0x03);
        sdk_bytes burst;
        for (int i = 0; i < 100; i++)
            burst.insert(burst.end(), f.begin(), f.end());
        while (flooding.load())
            if (send(hog.fd, burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) usleep(1000);
    });
    for (int i = 0; i < 20; i++)
        expect_test_answer(u, uint16_t(10 + i));
    flooding.store(false);
    flood.join();
}

// The camera program itself answers on UDP port 37260 in host mode.
TEST(CameraProgram, AnswersUdpTestCommandInHostMode)
{
    if (!g_no_net.empty()) CANNOT_RUN_HERE() << g_no_net;
    // A namespace of its own for this thread and the camera: the servers of the cases above, run in this
    // program, keep their ports in the first one until the program ends.
    std::string why;
    ASSERT_TRUE(sdk_enter_private_net(&why)) << why;
    std::string root = make_temp_dir("sdk");
    child_process cam;
    ASSERT_EQ(process_start(&cam, {camera_bin}, {"CAMERA_ROOT=" + root}), 0);
    ASSERT_TRUE(process_wait_output(&cam, "thread_udp_server_ex_sdk_parse", PROCESS_START_MS))
        << process_latest(&cam);
    sdk_client u;
    ASSERT_TRUE(u.open_udp());
    sdk_frame f;
    bool answered = false;
    for (int i = 0; i < 20 && !answered; i++) {
        u.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, uint16_t(i), 0x03));
        answered = u.receive(&f, 250) && f.cmdid == 0x03;
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(process_wait_output(&cam, "neek ack, data_len:1, 0", 5000)) << process_latest(&cam);
    process_stop(&cam, SIGKILL);
    rm_tree(root);
}

// The camera program in a namespace of its own (see above), for the cases that hold its links.
class CameraProgramLinks : public ::testing::Test
{
  protected:
    std::string root;
    child_process cam;
    unsigned limit = 0; // the descriptor limit the camera starts with, soft and hard (0: this program's)
    void SetUp() override
    {
        if (!g_no_net.empty()) CANNOT_RUN_HERE() << g_no_net;
        std::string why;
        ASSERT_TRUE(sdk_enter_private_net(&why)) << why;
        root = make_temp_dir("sdk");
        std::vector<std::string> argv = {camera_bin};
        if (limit) {
            const std::string l = std::to_string(limit);
            argv.insert(argv.begin(), {"/usr/bin/prlimit", "--nofile=" + l + ":" + l, "--"});
        }
        ASSERT_EQ(process_start(&cam, argv, {"CAMERA_ROOT=" + root}), 0);
        ASSERT_TRUE(process_wait_output(&cam, "thread_tcp_sdk_server_ex_sdk_parse", PROCESS_START_MS))
            << process_latest(&cam);
        ASSERT_TRUE(process_wait_output(&cam, "thread_udp_server_ex_sdk_parse", PROCESS_START_MS))
            << process_latest(&cam);
    }
    void TearDown() override
    {
        if (cam.pid > 0) process_stop(&cam, SIGKILL);
        if (!root.empty()) rm_tree(root);
    }
};

// A frame the datagram does not hold whole runs nothing of what it carries: neither a frame inside the
// data that a head claims beyond the datagram's end, nor one inside a datagram longer than the 300 bytes
// read (its first 300 bytes are no whole message). The sender is answered right after, each time.
TEST_F(CameraProgramLinks, UdpFramesCutByTheDatagramOrTheReadRunNothing)
{
    const sdk_bytes inner = sdk_build(SDK_CTRL_NEED_ACK, 0x6161, 0x03);
    auto claim = [&](uint16_t n, size_t zeros) {
        sdk_bytes d = {0x55, 0x66, 0x01, uint8_t(n), uint8_t(n >> 8), 0x01, 0x00, 0x7e};
        d.insert(d.end(), inner.begin(), inner.end());
        d.insert(d.end(), zeros, 0);
        return d;
    };
    auto carrying = [&](size_t total) { // a whole, valid frame of total bytes whose data start with inner
        sdk_bytes data = inner;
        data.resize(total - 10, 0);
        return sdk_build(SDK_CTRL_NEED_ACK, 1, 0x7e, data);
    };
    auto padded = [&](size_t total) {
        sdk_bytes d = inner;
        d.resize(total, 0);
        return d;
    };
    sdk_bytes claim_after_request = inner;
    const sdk_bytes c200 = claim(200, 40);
    claim_after_request.insert(claim_after_request.end(), c200.begin(), c200.end());
    const struct {
        const char *name;
        sdk_bytes datagram;
        int answers;
    } cases[] = {
        {"a head claiming 200 bytes in a 58-byte datagram", claim(200, 40), 0},
        {"a head claiming 1000 bytes", claim(1000, 40), 0},
        {"a head claiming 4086 bytes", claim(4086, 40), 0},
        {"a head claiming 11 bytes, one past the datagram", claim(11, 0), 0},
        {"a whole frame of 310 bytes", carrying(310), 0},
        {"a whole frame of 1010 bytes", carrying(1010), 0},
        {"a whole frame of 4096 bytes", carrying(4096), 0},
        {"a request, then 291 bytes of padding (301 in all)", padded(301), 0},
        {"a request, then padding to 300 bytes", padded(300), 1},
        {"a request before a head claiming 200 bytes", claim_after_request, 1},
    };
    sdk_client u;
    ASSERT_TRUE(u.open_udp());
    const sdk_bytes good = sdk_build(SDK_CTRL_NEED_ACK, 7, 0x03);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(u.send_bytes(c.datagram));
        ASSERT_TRUE(u.send_bytes(good));
        sdk_frame f;
        int answers = 0;
        while (u.receive(&f, answers < c.answers + 1 ? 3000 : 200))
            answers += f.cmdid == 0x03;
        EXPECT_EQ(answers, c.answers + 1) << "answers, the request of its own datagram the last";
    }
    // Datagrams longer than the read are told with their count and bytes, a line a second at most: the four
    // of the cases above (310, 1010, 4096 and 301 bytes) and a run of five.
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(u.send_bytes(padded(400)));
    ASSERT_TRUE(u.send_bytes(good));
    sdk_frame f;
    ASSERT_TRUE(u.receive(&f, 3000));
    unsigned long long datagrams = 0, bytes = 0;
    int lines = 0;
    EXPECT_TRUE(poll_until(
        [&] {
            datagrams = bytes = 0;
            lines = 0;
            const std::string &out = process_latest(&cam);
            const char *what = "udp longer than 300 bytes: ";
            for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) {
                unsigned long long d = 0, b = 0;
                if (sscanf(out.c_str() + at + strlen(what), "%llu datagrams (%llu bytes)", &d, &b) == 2) {
                    datagrams += d;
                    bytes += b;
                    lines++;
                }
            }
            return datagrams == 9;
        },
        test_ms(5000)))
        << process_latest(&cam);
    EXPECT_EQ(bytes, 310u + 1010 + 4096 + 301 + 5 * 400);
    EXPECT_LT(lines, 9) << "a line for some datagrams together";
}

// A connection to the TCP port from loopback address 127.0.1.source (0: the new client's own, 127.0.0.1)
// that says nothing, or only the bytes given; a silent one is not waited for, as the listen queue may be
// full.
int connect_silent(const sdk_bytes &says, int source = 0)
{
    const std::string from = source ? "127.0.1." + std::to_string(source) : "";
    const int fd = sdk_tcp_connect_from("127.0.0.1", SDK_PORT, from.c_str(), !says.empty());
    if (fd >= 0 && !says.empty() && !sdk_send_all(fd, says)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connections that never speak, or speak a frame and then fall silent, wait only briefly while one that
// speaks comes: whatever their number and sources, a new client's request is answered within a few seconds,
// not after 4 s for each of them, and a full list never closes the new client. A waiting connection's
// silence counts from its last whole frame, so one silent past the keep-alive when its turn comes is closed.
// A case a kind of crowd.
struct silent_crowd {
    const char *id; // the case's name in ctest's list
    const char *name;
    int silent;
    bool reconnect; // silent ones come back whenever closed
    sdk_bytes says; // what each of them sends at first
    int sources;    // loopback source addresses they come from, beside the new client's (0: its own)
};

void PrintTo(const silent_crowd &c, std::ostream *os)
{
    *os << c.id;
}

std::vector<silent_crowd> silent_crowds()
{
    sdk_bytes bad_crc = sdk_build(SDK_CTRL_NEED_ACK, 1, 0x03);
    bad_crc.back() ^= 0xFF;
    const sdk_bytes heartbeat = sdk_build(0, 1, 0x00);
    return {
        {"Silent10ComingBack", "10 silent connections that come back when closed", 10, true, {}, 0},
        {"Silent10", "10 silent connections", 10, false, {}, 0},
        {"Silent20", "20 silent connections", 20, false, {}, 0},
        {"Silent150", "150 silent connections, more than the listen queue", 150, false, {}, 0},
        {"HeadStart10ComingBack",
         "10 that send the start of a head and come back",
         10,
         true,
         {0x55, 0x66, 0x01},
         0},
        {"BadCrc10ComingBack", "10 that send a frame with a bad check sum and come back", 10, true, bad_crc,
         0},
        {"Heartbeat10", "10 that send one heartbeat and fall silent", 10, false, heartbeat, 0},
        {"Heartbeat40", "40 that send one heartbeat, more than the list holds", 40, false, heartbeat, 0},
        {"Heartbeat40ComingBackFrom4", "40 that send one heartbeat and come back, from four sources", 40,
         true, heartbeat, 4},
        {"Silent60ComingBackFrom3", "60 silent ones that come back, from three sources", 60, true, {}, 3},
    };
}

class SilentCrowds : public CameraProgramLinks, public ::testing::WithParamInterface<silent_crowd>
{
};

TEST_P(SilentCrowds, GiveWayToOneThatSpeaks)
{
    const silent_crowd &c = GetParam();
    sdk_flood flood(
        size_t(c.silent),
        [&](size_t i) { return connect_silent(c.says, c.sources ? 1 + int(i) % c.sources : 0); },
        c.reconnect);
    const long start = sdk_now_ms();
    sdk_client t;
    ASSERT_TRUE(t.open_tcp());
    ASSERT_TRUE(t.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, 1, 0x03)));
    // While it waits its turn it keeps its link alive, as a real client does: a heartbeat a second.
    sdk_frame f;
    bool answered = false;
    for (uint16_t beat = 100; !answered && sdk_now_ms() - start < test_ms(20000); beat++) {
        // Paced by the clock, not the tests' scale: the camera counts its silence so.
        answered = t.receive_until(&f, sdk_now_ms() + 1000) && f.cmdid == 0x03;
        if (!answered && !t.send_bytes(sdk_build(0, beat, 0x00))) break;
    }
    const long waited = sdk_now_ms() - start;
    printf("%s: the new client's 0x03 answered after %ld ms\n", c.name, waited);
    if (!answered) process_wait_output(&cam, "\x01", 0); // what the camera said meanwhile
    EXPECT_TRUE(answered) << "within 20 s\n"
                          << process_latest(&cam).substr(cam.output.size() > 4000 ? cam.output.size() - 4000
                                                                                  : 0);
    EXPECT_LT(waited, test_ms(8000));
    // A client that speaks is kept as before, though others wait: heartbeats hold it past 4 s.
    for (int i = 0; i < 6; i++) {
        ASSERT_TRUE(t.send_bytes(sdk_build(0, uint16_t(i), 0x00)));
        EXPECT_FALSE(t.closed_within(1000)) << "dropped after " << i + 1 << " s";
    }
    t.close_socket();
}

INSTANTIATE_TEST_SUITE_P(EveryCrowd, SilentCrowds, ::testing::ValuesIn(silent_crowds()));

// The two one-client TCP ports, for the cases below: what a connection that only keeps its link alive sends
// (it is never answered), and a request that asks an answer, with the command id of that answer.
struct one_client_port {
    const char *name;
    int port;
    sdk_bytes keep_alive;
    sdk_bytes request;
    uint8_t answer;
};
const one_client_port k_sdk_tcp = {"TCP 37260", SDK_PORT, sdk_build(0, 1, 0x00),
                                   sdk_build(SDK_CTRL_NEED_ACK, 1, 0x03), 0x03};
const one_client_port k_camera_sdk = {"camera-SDK 37256", CAMERA_SDK_TEST_PORT, csdk_build(0, 1, 0x80),
                                      csdk_build(CSDK_CTRL_NEED_ACK, 1, 0x94), 0x94};
const one_client_port *const k_one_client_ports[] = {&k_sdk_tcp, &k_camera_sdk};

// A client of either port on a connection of its own (from a loopback source address, or any).
struct port_client {
    const one_client_port &port;
    int fd;
    sdk_reader small;
    csdk_reader large;
    explicit port_client(const one_client_port &p, const char *source = "")
        : port(p), fd(sdk_tcp_connect_from("127.0.0.1", p.port, source))
    {
    }
    ~port_client()
    {
        if (fd >= 0) close(fd);
    }
    bool send(const sdk_bytes &b) { return fd >= 0 && sdk_send_all(fd, b); }
    void hang_up()
    {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // Whether the answer to the port's request came before end_ms (sdk_now_ms's clock); other frames are
    // skipped. *closed tells a camera that closed the connection from one that did not answer in time.
    bool answered_until(long end_ms, bool *closed = nullptr)
    {
        bool got = false, more = true;
        while (!got && more) {
            if (port.port == SDK_PORT) {
                sdk_frame f;
                more = sdk_receive_frame_until(fd, small, &f, end_ms, true);
                got = more && f.cmdid == port.answer;
            } else {
                csdk_frame f;
                more = sdk_receive_frame_until(fd, large, &f, end_ms, true);
                got = more && f.cmdid == port.answer;
            }
        }
        if (closed) *closed = !got && sdk_now_ms() < end_ms;
        return got;
    }
};

// Sends the port's keep-alive on a client's connection once a second from a thread of its own, as a real
// client does while it works on something else, until stop or its end (which joins the thread, so a fatal
// assertion never leaves it running).
struct keep_alive_sender {
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
    std::thread thread;
    explicit keep_alive_sender(port_client &c)
        : thread([this, &c] {
              std::unique_lock<std::mutex> hold(lock);
              do
                  c.send(c.port.keep_alive);
              while (!wake.wait_for(hold, std::chrono::seconds(1), [this] { return done; }));
          })
    {
    }
    ~keep_alive_sender() { stop(); }
    void stop()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            done = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }
};

// Sources that each connect, send one frame, read until the camera closes the connection and connect again
// at once, a thread each: thread i from 127.0.0.(2 + i % 249).
struct source_flood {
    std::atomic<bool> done{false};
    std::atomic<long> connects{0};
    std::vector<std::thread> threads;
    // says_after_ms: the time each waits after its connect before it says its frame.
    source_flood(const one_client_port &p, int sources, const sdk_bytes &says, int says_after_ms = 0)
    {
        for (int i = 0; i < sources; i++)
            threads.emplace_back([this, &p, i, says, says_after_ms] {
                const std::string from = "127.0.0." + std::to_string(2 + i % 249);
                while (!done.load()) {
                    const int fd = socket(AF_INET, SOCK_STREAM, 0);
                    // A connect that meets a full listen queue gives up in time for the end of the case.
                    const struct timeval limit = {0, 200 * 1000};
                    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
                    struct sockaddr_in a = {}, to = {};
                    a.sin_family = to.sin_family = AF_INET;
                    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
                    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
                    to.sin_port = htons(uint16_t(p.port));
                    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
                        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0 &&
                        usleep(useconds_t(says_after_ms) * 1000) == 0 && sdk_send_all(fd, says)) {
                        connects++;
                        uint8_t b[4096];
                        while (!done.load() && sdk_poll_recv(fd, 100, b, sizeof(b)) != 0) {
                        }
                    }
                    close(fd);
                }
            });
    }
    ~source_flood()
    {
        done.store(true);
        for (std::thread &t : threads)
            t.join();
    }
};

// A camera that stalls longer than the keep-alive limit (a busy machine, a stopped process) keeps the client
// that kept its link alive meanwhile: its keep-alives waited in the socket, and the silence was the camera's.
// One that fell silent is dropped after the stall as before. The camera is stopped with SIGSTOP for 6 s; the
// client sends its keep-alive every second from a thread of its own, as a real client does.
TEST_F(CameraProgramLinks, ACameraThatStallsKeepsAClientThatKeptItsLinkAlive)
{
    for (const one_client_port *p : k_one_client_ports) {
        for (const bool keeps_alive : {true, false}) {
            SCOPED_TRACE(std::string(p->name) + (keeps_alive ? ", keeping its link alive" : ", silent"));
            port_client c(*p);
            ASSERT_TRUE(c.send(p->request));
            ASSERT_TRUE(c.answered_until(sdk_now_ms() + test_ms(5000))) << "served\n" << process_latest(&cam);
            std::unique_ptr<keep_alive_sender> alive;
            if (keeps_alive) alive = std::make_unique<keep_alive_sender>(c);
            const size_t seen = process_latest(&cam).size();
            EXPECT_EQ(kill(cam.pid, SIGSTOP), 0);
            std::this_thread::sleep_for(std::chrono::seconds(6)); // the stall itself, not a wait for an event
            EXPECT_EQ(kill(cam.pid, SIGCONT), 0);
            bool closed = false;
            if (keeps_alive) {
                EXPECT_TRUE(c.send(p->request));
                EXPECT_TRUE(c.answered_until(sdk_now_ms() + test_ms(5000), &closed)) << "closed: " << closed;
                EXPECT_FALSE(c.answered_until(sdk_now_ms() + 1500, &closed) || closed) << "kept after it";
                EXPECT_EQ(process_latest(&cam).find("client unactive", seen), std::string::npos)
                    << process_latest(&cam).substr(seen);
            } else {
                EXPECT_FALSE(c.answered_until(sdk_now_ms() + test_ms(3000), &closed));
                EXPECT_TRUE(closed) << "dropped after the stall";
                EXPECT_TRUE(poll_until(
                    [&] { return process_latest(&cam).find("client unactive", seen) != std::string::npos; },
                    test_ms(1000)))
                    << process_latest(&cam).substr(seen);
            }
        }
    }
}

// Many source addresses that keep connecting and each say only a keep-alive never shut a normal client out:
// its request, sent at once and never followed by another frame, is answered once the client served now
// has used its keep-alive. A waiting connection holding a request is never closed for a newcomer that only
// keeps its link alive.
TEST_F(CameraProgramLinks, ManySourcesThatOnlyKeepAliveNeverShutOutARequest)
{
    const struct {
        int sources;
        int says_after_ms; // each source's keep-alive after its connect
    } rows[] = {
        {40, 0},
        {200, 0},
        // Newcomers that say their keep-alive a little late fill the list with connections in their first
        // moments: a request is not closed among them.
        {200, 100},
    };
    for (const one_client_port *p : k_one_client_ports)
        for (const auto &r : rows) {
            const std::string name = std::string(p->name) + ", " + std::to_string(r.sources) + " sources" +
                                     (r.says_after_ms ? ", keep-alives a little late" : "");
            SCOPED_TRACE(name);
            const double cpu_before = process_cpu_s(cam.pid);
            source_flood flood(*p, r.sources, p->keep_alive, r.says_after_ms);
            // The list churns: every source has connected, and as many again.
            const long flood_end = sdk_now_ms() + test_ms(20000);
            while (flood.connects.load() < 2 * r.sources && sdk_now_ms() < flood_end)
                usleep(10 * 1000);
            ASSERT_GE(flood.connects.load(), 2 * r.sources) << "the flood's connections within 20 s";
            const long start = sdk_now_ms();
            port_client c(*p);
            ASSERT_TRUE(c.send(p->request));
            bool closed = false;
            // The client served now holds its link for a keep-alive (4 to 5 s), then this one's turn comes.
            const bool answered = c.answered_until(start + test_ms(12000), &closed);
            printf("%s: the normal request answered %s after %ld ms, camera CPU %.1f s\n", name.c_str(),
                   answered ? "" : "NOT", sdk_now_ms() - start, process_cpu_s(cam.pid) - cpu_before);
            EXPECT_TRUE(answered) << (closed ? "closed by the camera" : "no answer within 12 s");
        }
}

// A client that asked and waits for its turn is answered at its turn however long it waited; one that only
// kept its link alive and is silent past the keep-alive at its turn is closed at once. One client at a time,
// each kept while it speaks within the keep-alive.
TEST_F(CameraProgramLinks, EveryClientThatAskedAndWaitsIsAnsweredAtItsTurn)
{
    // Several one-shot clients at once, each reading its answer and lingering a second before it closes: the
    // last ones' turns come more than a keep-alive after they asked.
    for (const one_client_port *p : k_one_client_ports) {
        SCOPED_TRACE(p->name);
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        const long end = sdk_now_ms() + test_ms(30000);
        for (int i = 0; i < 6; i++)
            clients.emplace_back([&] {
                port_client c(*p);
                if (!c.send(p->request) || !c.answered_until(end)) return;
                answered++;
                usleep(1000 * 1000);
            });
        for (std::thread &t : clients)
            t.join();
        EXPECT_EQ(answered.load(), 6) << "one-shot clients answered within 30 s";
    }
    // Behind connections that each sent one keep-alive and stay, a new client's request is answered once the
    // one served now has used its keep-alive; those silent past it at their turn are closed.
    for (const one_client_port *p : k_one_client_ports) {
        SCOPED_TRACE(std::string(p->name) + ", behind 48 that each sent one keep-alive");
        std::vector<std::unique_ptr<port_client>> ahead;
        for (int i = 0; i < 48; i++) {
            ahead.push_back(std::make_unique<port_client>(*p));
            // The list holds 32: a connection closed at once for a later one may see its send fail.
            ahead.back()->send(p->keep_alive);
        }
        const long start = sdk_now_ms();
        port_client c(*p);
        ASSERT_TRUE(c.send(p->request));
        bool closed = false;
        EXPECT_TRUE(c.answered_until(start + test_ms(10000), &closed))
            << (closed ? "closed by the camera" : "no answer within 10 s");
        printf("%s behind 48 keep-alives: answered after %ld ms\n", p->name, sdk_now_ms() - start);
    }
}

// One-shot clients that come while every place of the waiting list holds a request wait in the listen queue,
// none is closed, and each is answered at its turn. Each comes from an address of its own (one address
// holding more than half the list with requests gives way to newcomers).
TEST_F(CameraProgramLinks, OneShotClientsBeyondAListOfRequestsAreEachAnswered)
{
    for (const one_client_port *p : k_one_client_ports) {
        SCOPED_TRACE(p->name);
        std::atomic<int> sent{0}, answered{0}, closed{0};
        const long end = sdk_now_ms() + test_ms(50000);
        std::atomic<int> next{0};
        auto one_shot = [&] {
            const std::string from = "127.0.0." + std::to_string(2 + next++);
            port_client c(*p, from.c_str());
            bool was_closed = false;
            if (!c.send(p->request)) return;
            sent++;
            if (!c.answered_until(end, &was_closed)) {
                closed += was_closed;
                return;
            }
            answered++;
            usleep(200 * 1000);
        };
        // The one served and a full list of requests, then more.
        std::vector<std::thread> clients;
        for (int i = 0; i < 1 + TCP_WAITING_MAX; i++)
            clients.emplace_back(one_shot);
        EXPECT_TRUE(poll_until([&] { return sent.load() == 1 + TCP_WAITING_MAX; }, 20000))
            << "the first clients' requests sent within 20 s";
        for (int i = 0; i < 6; i++)
            clients.emplace_back(one_shot);
        for (std::thread &t : clients)
            t.join();
        EXPECT_EQ(answered.load(), 1 + TCP_WAITING_MAX + 6)
            << closed.load() << " closed by the camera, " << sent.load() << " sent\n"
            << process_latest(&cam).substr(cam.output.size() > 6000 ? cam.output.size() - 6000 : 0);
    }
}

// Behind 12 connections from one address that each asked once and stay, a new client's request is answered
// within one keep-alive for each connection ahead, and each of those is answered at its turn.
TEST_F(CameraProgramLinks, RequestsWaitingBehindOneAnotherAreEachAnswered)
{
    const one_client_port &p = k_sdk_tcp;
    std::vector<std::unique_ptr<port_client>> ahead;
    for (int i = 0; i < 12; i++) {
        ahead.push_back(std::make_unique<port_client>(p));
        ASSERT_TRUE(ahead.back()->send(p.request));
    }
    const long start = sdk_now_ms();
    port_client c(p);
    ASSERT_TRUE(c.send(p.request));
    bool closed = false;
    // The one served first holds its link up to a keep-alive (4 to 5 s), and so does each after it.
    const bool answered = c.answered_until(start + test_ms(13 * 5000 + 3000), &closed);
    printf("behind 12 waiting requests: answered after %ld ms\n", sdk_now_ms() - start);
    EXPECT_TRUE(answered) << (closed ? "closed by the camera" : "no answer in time");
    for (size_t i = 0; i < ahead.size(); i++)
        EXPECT_TRUE(ahead[i]->answered_until(sdk_now_ms())) << "connection " << i << " ahead";
}

// A client that keeps its link alive from its connect on and asks a moment later is a newcomer in its first
// moments, not one that only keeps alive: while one source's requests fill the waiting list past its share
// and come back whenever closed, those requests give way, never the newcomer, which is answered at its turn.
TEST_F(CameraProgramLinks, ANewcomerThatKeepsAliveAndThenAsksIsNotClosedForAFlood)
{
    for (const one_client_port *p : k_one_client_ports) {
        SCOPED_TRACE(p->name);
        // Served all along, so that the others wait; it keeps its link alive once a second.
        port_client a(*p);
        ASSERT_TRUE(a.send(p->request));
        ASSERT_TRUE(a.answered_until(sdk_now_ms() + test_ms(5000))) << "the first client's answer";
        keep_alive_sender a_alive(a);
        auto flood = std::make_unique<sdk_flood>(
            40,
            [&](size_t) {
                const int fd = sdk_tcp_connect_from("127.0.0.1", p->port, "127.0.1.1");
                if (fd >= 0 && !sdk_send_all(fd, p->request)) {
                    close(fd);
                    return -1;
                }
                return fd;
            },
            true);
        port_client t(*p);
        EXPECT_TRUE(t.send(p->keep_alive));
        usleep(50 * 1000); // busy elsewhere a moment before it asks, while the flood comes back
        const bool asked = t.send(p->request);
        EXPECT_TRUE(asked) << "closed before it asked\n" << process_latest(&cam);
        // The flood's requests then go (each closed by its client), and the served one hangs up: its turn.
        flood.reset();
        a_alive.stop();
        a.hang_up();
        bool closed = false;
        EXPECT_TRUE(asked && t.answered_until(sdk_now_ms() + test_ms(10000), &closed))
            << (!asked   ? "never asked\n"
                : closed ? "closed by the camera\n"
                         : "no answer within 10 s\n")
            << process_latest(&cam);
    }
}

// A client waiting its turn that keeps its link alive while more than the first bytes the camera looks at are
// queued is still taken for one that speaks, and answered at its turn; one that said a keep-alive and fell
// silent is closed at its turn, with a line.
TEST_F(CameraProgramLinks, AWaitingClientsQueuedBytesAreSpeechWhateverTheirAmount)
{
    const struct {
        const one_client_port *port;
        int first; // keep-alives sent at once before the request
        bool request_first;
    } rows[] = {
        {&k_sdk_tcp, 830, false},    // 8,300 bytes
        {&k_sdk_tcp, 3000, false},   // 30,000 bytes
        {&k_sdk_tcp, 3000, true},    // the request within the first bytes
        {&k_camera_sdk, 600, false}, // 12,000 bytes
    };
    for (const auto &r : rows) {
        const one_client_port &p = *r.port;
        SCOPED_TRACE(std::string(p.name) + ", " + std::to_string(r.first) + " keep-alives first" +
                     (r.request_first ? ", after the request" : ""));
        // A is served and keeps its link for 6 s; meanwhile B and C wait.
        port_client a(p);
        ASSERT_TRUE(a.send(p.request));
        ASSERT_TRUE(a.answered_until(sdk_now_ms() + test_ms(5000)));
        port_client silent(p, "127.0.0.2");
        ASSERT_TRUE(silent.send(p.keep_alive));
        port_client b(p);
        sdk_bytes first;
        if (r.request_first) first = p.request;
        for (int i = 0; i < r.first; i++)
            first.insert(first.end(), p.keep_alive.begin(), p.keep_alive.end());
        ASSERT_TRUE(b.send(first));
        const long start = sdk_now_ms();
        bool asked = r.request_first;
        for (long beat = 1; sdk_now_ms() - start < 6000; beat++) {
            // Paced by the clock, not the tests' scale: the camera counts silence so.
            while (sdk_now_ms() - start < beat * 1000)
                usleep(20 * 1000);
            ASSERT_TRUE(a.send(p.keep_alive));
            ASSERT_TRUE(b.send(asked ? p.keep_alive : p.request));
            asked = true;
        }
        a.hang_up();
        bool closed = false;
        const long turn = sdk_now_ms();
        const bool answered = b.answered_until(turn + test_ms(3000), &closed);
        printf("B with %zu bytes queued: answered %s after %ld ms\n", first.size(), answered ? "" : "NOT",
               sdk_now_ms() - turn);
        EXPECT_TRUE(answered) << (closed ? "closed by the camera at its turn" : "no answer within 3 s");
        EXPECT_TRUE(process_wait_output(&cam, "waiting connection from 127.0.0.2 closed at its turn", 3000))
            << process_latest(&cam);
        cam.output.clear();
    }
}

// The camera program at a descriptor limit: the lowest it serves at (below the reserve and every service's
// least, which it says at its start), 256, 1024 and the hard limit of this program.
class CameraAtLimit : public CameraProgramLinks, public ::testing::WithParamInterface<unsigned>
{
  protected:
    void SetUp() override
    {
        limit = GetParam();
        CameraProgramLinks::SetUp();
        // Both one-client ports listen (the camera opens them on threads of their own).
        for (const one_client_port *p : k_one_client_ports)
            ASSERT_TRUE(poll_until(
                [&] {
                    const int fd = sdk_tcp_connect("127.0.0.1", p->port);
                    if (fd >= 0) close(fd);
                    return fd >= 0;
                },
                PROCESS_START_MS, 20))
                << p->name << " listens\n"
                << process_latest(&cam);
    }
};

// Three ordinary clients of either one-client port, at any limit: one served that keeps its link alive, one
// that waits with a request, and one that comes meanwhile with its own, from one address or three. The one
// waiting is never closed for the newcomer, however short the waiting list: once the one served hangs up
// (answered all along), each is answered at its turn.
TEST_P(CameraAtLimit, ThreeOrdinaryClientsAreEachAnsweredAtTheirTurn)
{
    const bool too_low = limit && limit < FD_LIMIT_LEAST;
    EXPECT_EQ(cam.output.find("descriptor limit " + std::to_string(limit) + ": below ") != std::string::npos,
              too_low)
        << process_latest(&cam);
    for (const one_client_port *p : k_one_client_ports)
        for (const bool one_address : {true, false}) {
            SCOPED_TRACE(std::string(p->name) + (one_address ? ", from one address" : ", from three"));
            const auto from = [&](int i) { return "127.0.0." + std::to_string(one_address ? 1 : 2 + i); };
            port_client a(*p, from(0).c_str());
            ASSERT_TRUE(a.send(p->request));
            ASSERT_TRUE(a.answered_until(sdk_now_ms() + test_ms(5000))) << "the first client served";
            keep_alive_sender alive(a);
            port_client b(*p, from(1).c_str());
            ASSERT_TRUE(b.send(p->request));
            ASSERT_TRUE(poll_until([&] { return sdk_peer_held_by(b.fd, cam.pid); }, test_ms(3000)))
                << "the second client taken into the waiting list within 3 s";
            port_client c(*p, from(2).c_str());
            ASSERT_TRUE(c.send(p->request));
            ASSERT_TRUE(poll_until([&] { return sdk_peer_held_by(c.fd, cam.pid); }, test_ms(3000)))
                << "the third client taken into the waiting list within 3 s";
            bool closed = false;
            EXPECT_TRUE(a.send(p->request) && a.answered_until(sdk_now_ms() + test_ms(5000), &closed))
                << "the client served, still served: " << (closed ? "closed by the camera" : "no answer");
            alive.stop();
            a.hang_up();
            EXPECT_TRUE(b.answered_until(sdk_now_ms() + test_ms(5000), &closed))
                << "the client that waited: " << (closed ? "closed by the camera" : "no answer within 5 s")
                << "\n"
                << process_latest(&cam);
            b.hang_up();
            EXPECT_TRUE(c.answered_until(sdk_now_ms() + test_ms(5000), &closed))
                << "the newcomer: " << (closed ? "closed by the camera" : "no answer within 5 s");
        }
}

// An address that asks from more connections than its share of the waiting list, at any limit: the latest
// come of its waiting requests gives way to its newest (that client sees its connection closed unanswered,
// and the camera says so in its line), and each of the others, the newest among them, is answered at its
// turn.
TEST_P(CameraAtLimit, AnAddressPastItsShareGivesUpItsLatestRequest)
{
    struct rlimit own = {};
    getrlimit(RLIMIT_NOFILE, &own);
    // The camera's own sizes: it raises its soft limit to the hard one.
    fd_budget_size_for(limit ? limit : unsigned(std::min<rlim_t>(own.rlim_max, 1u << 20)));
    for (const one_client_port *p : k_one_client_ports) {
        SCOPED_TRACE(p->name);
        const bool small = p->port == SDK_PORT;
        const unsigned share = fd_budget_pool(small ? FD_LISTENER_TCP : FD_LISTENER_CAMERA_SDK).per_source;
        port_client a(*p);
        ASSERT_TRUE(a.send(p->request));
        ASSERT_TRUE(a.answered_until(sdk_now_ms() + test_ms(5000))) << "the first client served";
        keep_alive_sender alive(a);
        std::vector<std::unique_ptr<port_client>> waiting;
        for (unsigned i = 0; i <= share; i++) {
            waiting.push_back(std::make_unique<port_client>(*p));
            ASSERT_TRUE(waiting.back()->send(p->request));
            ASSERT_TRUE(
                poll_until([&] { return sdk_peer_held_by(waiting.back()->fd, cam.pid); }, test_ms(3000)))
                << "client " << i + 1 << " of " << share + 1 << " taken into the waiting list within 3 s";
        }
        bool closed = false;
        EXPECT_FALSE(waiting[share - 1]->answered_until(sdk_now_ms() + test_ms(3000), &closed));
        EXPECT_TRUE(closed) << "the latest come before the newest, closed by the camera within 3 s";
        EXPECT_TRUE(process_wait_output(&cam,
                                        std::string(small ? "TCP SDK" : "camera-SDK") +
                                            " server: 1 waiting connections closed for newcomers",
                                        test_ms(3000)))
            << process_latest(&cam);
        alive.stop();
        a.hang_up();
        for (unsigned i = 0; i <= share; i++) {
            if (i == share - 1) continue;
            EXPECT_TRUE(waiting[i]->answered_until(sdk_now_ms() + test_ms(5000), &closed))
                << "client " << i + 1 << ": " << (closed ? "closed by the camera" : "no answer within 5 s");
            waiting[i]->hang_up();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, CameraAtLimit, ::testing::Values(32u, 256u, 1024u, 0u),
                         [](const ::testing::TestParamInfo<unsigned> &i) {
                             return i.param ? "Limit" + std::to_string(i.param) : std::string("HardLimit");
                         });

} // namespace
