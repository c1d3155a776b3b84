// Answers to the peer that asked, against the camera program and the board simulator in a private network
// namespace, one camera start a case: peers at once on UDP each receive only their own answers, a burst of
// commands passed to the board from one peer leaves another's answered, a request followed by a half-close
// is answered on every TCP port, a stray head before a waiting request does not lose it, and bad input
// repeated for seconds is logged a line a second with its count. Clients come from 127.0.0.x addresses of
// their own.
#include "../cannot_run.h"
#include "camera_host.h"
#include "camera_sdk_client.h"
#include "sdk_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

enum {
    CMD_TEST = 0x03,
    CMD_ENCODE_GET = 0x20,
    CMD_HEARTBEAT = 0x00,
    CMD_VERSION = 0x94,
    ONVIF_PORT = 8089,
    RTSP_PORT = 8554
};

std::string g_no_net; // why the cases cannot run, or empty

class PrivateNet : public ::testing::Environment
{
  public:
    void SetUp() override { sdk_enter_private_net(&g_no_net); }
};
const auto *g_net = ::testing::AddGlobalTestEnvironment(new PrivateNet);

// A UDP client from a loopback source address of its own, to the camera's port 37260.
struct udp_peer {
    int fd = -1;
    sdk_reader reader;
    explicit udp_peer(const char *source) : fd(sdk_udp_connect_from("127.0.0.1", SDK_PORT, source)) {}
    ~udp_peer()
    {
        if (fd >= 0) close(fd);
    }
    bool send(const sdk_bytes &b)
    {
        return fd >= 0 && ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
    }
    bool receive_until(sdk_frame *f, long end_ms)
    {
        return sdk_receive_frame_until(fd, reader, f, end_ms, false);
    }
};

// Whether the camera has accepted the client's connection fd: the server's end of it, listed in
// /proc/net/tcp, belongs to a descriptor (its inode is 0 while it waits in the listen queue).
bool accepted_by_camera(int fd)
{
    struct sockaddr_in me = {}, camera = {};
    socklen_t len = sizeof(me);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) != 0) return false;
    len = sizeof(camera);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&camera), &len) != 0) return false;
    char local[32], remote[32];
    snprintf(local, sizeof(local), "%08X:%04X", camera.sin_addr.s_addr, ntohs(camera.sin_port));
    snprintf(remote, sizeof(remote), "%08X:%04X", me.sin_addr.s_addr, ntohs(me.sin_port));
    FILE *f = fopen("/proc/net/tcp", "r");
    if (!f) return false;
    bool accepted = false;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        char l[32], r[32];
        unsigned long inode = 0;
        if (sscanf(line, " %*s %31s %31s %*s %*s %*s %*s %*s %*s %lu", l, r, &inode) == 3 &&
            std::string(l) == local && std::string(r) == remote)
            accepted = inode != 0;
    }
    fclose(f);
    return accepted;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class SdkPeers : public ::testing::Test
{
  protected:
    camera_host host;
    void SetUp() override
    {
        if (!g_no_net.empty()) CANNOT_RUN_HERE() << g_no_net;
        std::string why;
        ASSERT_TRUE(host.start({}, &why)) << why;
    }
    void TearDown() override
    {
        host.stop();
        EXPECT_EQ(host.sanitizer_report(), "");
    }
    std::string camera_tail()
    {
        const std::string &out = process_latest(&host.cam);
        return out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    }
};

// A peer asks encode get for stream 1 at a rate while a client at 127.0.0.1 asks 20 times for stream 0: each
// receives only answers that name its own stream (the answer names the stream it was asked for), and the
// client all of its own. Before, answers went to whoever had spoken last.
TEST_F(SdkPeers, UdpPeersAtOnceEachReceiveOnlyTheirOwnAnswers)
{
    const struct {
        const char *name;
        const char *other; // the other peer's address
        int per_s;         // its requests a second
    } rows[] = {
        {"a peer at 127.0.0.2 asking 200 times a second", "127.0.0.2", 200},
        {"a peer at 127.0.0.2 asking 1000 times a second", "127.0.0.2", 1000},
        {"another port of the client's address asking 200 times a second", "127.0.0.1", 200},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        udp_peer client("127.0.0.1"), other(r.other);
        ASSERT_GE(client.fd, 0);
        ASSERT_GE(other.fd, 0);
        std::atomic<bool> done{false};
        std::atomic<int> other_own{0}, other_foreign{0};
        std::thread flood([&] {
            long next = sdk_now_ms();
            for (uint16_t seq = 0; !done.load(); seq++) {
                other.send(sdk_build(SDK_CTRL_NEED_ACK, seq, CMD_ENCODE_GET, {1}));
                next += 1000 / r.per_s > 0 ? 1000 / r.per_s : 1;
                if (r.per_s > 1000) next = sdk_now_ms();
                sdk_frame f;
                // Its answers read while it waits for its next request's time.
                while (other.receive_until(&f, next))
                    if (f.cmdid == CMD_ENCODE_GET) (f.data.at(0) == 1 ? other_own : other_foreign)++;
            }
        });
        int own = 0, foreign = 0, asked_again = 0;
        long next = sdk_now_ms();
        for (uint16_t i = 0; i < 20; i++) {
            ASSERT_TRUE(client.send(sdk_build(SDK_CTRL_NEED_ACK, uint16_t(100 + i), CMD_ENCODE_GET, {0})));
            bool answered = false;
            // A datagram the flood crowded out of the camera's ring is asked again, as a client does.
            for (int tries = 1; !answered && tries <= 3; tries++) {
                sdk_frame f;
                for (long end = sdk_now_ms() + test_ms(2000); !answered && client.receive_until(&f, end);) {
                    if (f.cmdid != CMD_ENCODE_GET) continue;
                    if (f.data.at(0) == 0)
                        answered = true;
                    else
                        foreign++;
                }
                if (!answered && tries < 3) {
                    asked_again++;
                    ASSERT_TRUE(
                        client.send(sdk_build(SDK_CTRL_NEED_ACK, uint16_t(100 + i), CMD_ENCODE_GET, {0})));
                }
            }
            own += answered;
            // The client's pace: a request every 100 ms, whatever comes meanwhile is read.
            next += 100;
            sdk_frame f;
            while (client.receive_until(&f, next))
                if (f.cmdid == CMD_ENCODE_GET) (f.data.at(0) == 0 ? own : foreign)++;
        }
        done.store(true);
        flood.join();
        printf("%s: the client received %d of its own answers (asked again %d times), %d foreign; the other "
               "%d own, %d foreign\n",
               r.name, own, asked_again, foreign, other_own.load(), other_foreign.load());
        EXPECT_GE(own, 20);
        EXPECT_EQ(foreign, 0) << "answers to the other peer";
        EXPECT_GT(other_own.load(), 0);
        EXPECT_EQ(other_foreign.load(), 0) << "answers to the client";
    }
}

// One peer sends commands the camera has no handler for as fast as it can (the camera passes them to the
// board, which answers each); meanwhile a client's own such command is answered with its own answer (its
// command id and sequence number 4242), and no answer meant for the other peer reaches it, during the burst
// or after. Before, the board's answers all went to the link that had forwarded last.
TEST_F(SdkPeers, ABurstOfForwardsFromOnePeerLeavesAnothersForwardAnswered)
{
    const struct {
        const char *name;
        bool tcp;
        uint8_t cmdid;
    } rows[] = {
        {"a UDP client's 0x7D", false, 0x7D},
        {"a UDP client's 0x00 (no UDP handler either)", false, 0x00},
        {"a TCP client's 0x7D", true, 0x7D},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        udp_peer other("127.0.0.2");
        ASSERT_GE(other.fd, 0);
        std::atomic<bool> done{false};
        std::atomic<long> sent{0}, other_own{0}, other_foreign{0};
        std::thread flood([&] {
            for (uint16_t seq = 0; !done.load(); seq++) {
                const sdk_bytes b = sdk_build(SDK_CTRL_NEED_ACK, seq, 0x7E, {uint8_t(seq)});
                if (::send(other.fd, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) sent++;
                sdk_frame f;
                while (other.receive_until(&f, 0))
                    (f.cmdid == 0x7E ? other_own : other_foreign)++;
            }
        });
        // The burst is on once the board's first answer to it came back.
        EXPECT_TRUE(poll_until([&] { return other_own.load() > 0; }, test_ms(10000))) << camera_tail();
        std::unique_ptr<udp_peer> u;
        std::unique_ptr<sdk_client> t;
        const sdk_bytes mine = sdk_build(SDK_CTRL_NEED_ACK, 4242, r.cmdid, {0x42});
        if (r.tcp) {
            t = std::make_unique<sdk_client>();
            ASSERT_TRUE(t->open_tcp());
        } else {
            u = std::make_unique<udp_peer>("127.0.0.1");
        }
        auto send_mine = [&] { return r.tcp ? t->send_bytes(mine) : u->send(mine); };
        auto receive = [&](sdk_frame *f, long end) {
            return r.tcp ? t->receive_until(f, end) : u->receive_until(f, end);
        };
        ASSERT_TRUE(send_mine());
        int own = 0, foreign = 0;
        for (int tries = 1; own == 0 && tries <= 3; tries++) {
            sdk_frame f;
            for (long end = sdk_now_ms() + test_ms(3000); own == 0 && receive(&f, end);) {
                if (f.cmdid == r.cmdid && f.seq == 4242 && f.ctrl == SDK_CTRL_ACK)
                    own++;
                else
                    foreign++;
            }
            // A UDP datagram the burst crowded out is sent again, as a client does.
            if (own == 0 && !r.tcp && tries < 3) {
                ASSERT_TRUE(send_mine());
            }
        }
        // Nothing more comes to it while the burst goes on, nor after it.
        sdk_frame f;
        for (long end = sdk_now_ms() + 500; receive(&f, end);)
            (f.cmdid == r.cmdid && f.seq == 4242 ? own : foreign)++;
        done.store(true);
        flood.join();
        for (long end = sdk_now_ms() + 500; receive(&f, end);)
            (f.cmdid == r.cmdid && f.seq == 4242 ? own : foreign)++;
        printf("%s: own answers %d, foreign %d; the other peer sent %ld, received %ld own, %ld foreign\n",
               r.name, own, foreign, sent.load(), other_own.load(), other_foreign.load());
        EXPECT_GE(own, 1) << "its own answer\n" << camera_tail();
        EXPECT_EQ(foreign, 0) << "answers meant for the other peer";
        EXPECT_EQ(other_foreign.load(), 0);
    }
}

// The board's answer to a TCP client that has left by the time it comes goes to no one, not to the client
// served next; nor does a board frame that answers no forward. Before, both went to whichever client the
// TCP link served then.
TEST_F(SdkPeers, ABoardAnswerForAClientThatLeftReachesNoOther)
{
    auto hex = [](const sdk_bytes &b) {
        std::string out;
        for (uint8_t x : b) {
            char h[3];
            snprintf(h, sizeof(h), "%02x", x);
            out += h;
        }
        return out;
    };
    ASSERT_TRUE(host.sim_control("set answer 0")) << host.sim.output;
    const sdk_bytes mine = sdk_build(SDK_CTRL_NEED_ACK, 4242, 0x7D, {0x42});
    {
        sdk_client gone;
        ASSERT_TRUE(gone.open_tcp());
        ASSERT_TRUE(gone.send_bytes(mine));
        // The board has it once it logged the forward.
        EXPECT_TRUE(
            poll_until([&] { return process_wait_output(&host.sim, "cmd=16 plain", 0); }, test_ms(5000)))
            << host.sim.output;
    }
    sdk_client next;
    ASSERT_TRUE(next.open_tcp());
    sdk_frame f;
    ASSERT_TRUE(next.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, 1, CMD_TEST)));
    ASSERT_TRUE(next.receive(&f, 5000)) << "the next client is served";
    // The board's late answer to the client that left, and a frame of the board's own.
    const sdk_bytes answer = sdk_build(SDK_CTRL_ACK, 4242, 0x7D, {0x42});
    const size_t seen = process_latest(&host.cam).size();
    ASSERT_TRUE(host.sim_control("send 16 ack " + hex(answer))) << host.sim.output;
    ASSERT_TRUE(host.sim_control("send 16 ack " + hex(sdk_build(SDK_CTRL_ACK, 7, 0x71, {1}))))
        << host.sim.output;
    EXPECT_TRUE(poll_until(
        [&] {
            return process_latest(&host.cam).find("board answer to no forward dropped", seen) !=
                   std::string::npos;
        },
        test_ms(5000)))
        << "the board's own frame taken\n"
        << camera_tail();
    // Both frames are taken by now (the board sent them in this order); neither came to the next client.
    ASSERT_TRUE(next.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, 2, CMD_TEST)));
    ASSERT_TRUE(next.receive(&f, 5000));
    EXPECT_EQ(f.cmdid, CMD_TEST) << "a board frame before the answer: cmdid " << int(f.cmdid) << " seq "
                                 << f.seq;
    EXPECT_FALSE(next.receive(&f, 300)) << "cmdid " << int(f.cmdid);
}

// A client that sends whole requests and then ends its side (shutdown(SHUT_WR), as nc -N and socat do) gets
// every answer, then the camera closes the connection: on the small-protocol TCP port and the camera-SDK
// port, served at once and from the waiting list, and on ONVIF and RTSP; what it sent of a request cut short
// is not answered, and the connection closes as well. Before, the TCP ports closed such a client without an
// answer.
TEST_F(SdkPeers, RequestsFollowedByAHalfCloseAreAnswered)
{
    const std::string onvif_body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
        "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><GetDeviceInformation "
        "xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body></s:Envelope>";
    const std::string onvif = "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:8089\r\nContent-Type: "
                              "application/soap+xml; charset=utf-8\r\nContent-Length: " +
                              std::to_string(onvif_body.size()) + "\r\n\r\n" + onvif_body;
    const std::string rtsp = "OPTIONS rtsp://127.0.0.1:8554/main.264 RTSP/1.0\r\nCSeq: 7\r\n\r\n";
    auto small_answers = [](const sdk_bytes &got) {
        sdk_reader rd;
        rd.feed(got.data(), got.size());
        int n = 0;
        sdk_frame f;
        while (rd.next(&f))
            n += f.cmdid == CMD_TEST;
        return n;
    };
    auto long_answers = [](const sdk_bytes &got) {
        csdk_reader rd;
        rd.feed(got.data(), got.size());
        int n = 0;
        csdk_frame f;
        while (rd.next(&f))
            n += f.cmdid == CMD_VERSION;
        return n;
    };
    auto text_has = [](const std::string &a, const std::string &b) {
        return [a, b](const sdk_bytes &got) {
            const std::string s(got.begin(), got.end());
            return int(s.find(a) != std::string::npos && s.find(b) != std::string::npos);
        };
    };
    sdk_bytes three_tests, two_versions;
    for (uint16_t i = 1; i <= 3; i++) {
        const sdk_bytes f = sdk_build(SDK_CTRL_NEED_ACK, i, CMD_TEST);
        three_tests.insert(three_tests.end(), f.begin(), f.end());
    }
    for (uint16_t i = 1; i <= 2; i++) {
        const sdk_bytes f = csdk_build(CSDK_CTRL_NEED_ACK, i, CMD_VERSION);
        two_versions.insert(two_versions.end(), f.begin(), f.end());
    }
    const struct {
        const char *name;
        int port;
        sdk_bytes request;
        std::function<int(const sdk_bytes &)> answers;
        int want;
        bool waits; // asks while another client is served, from the waiting list
    } rows[] = {
        {"TCP 37260, one request, served at once", SDK_PORT, sdk_build(SDK_CTRL_NEED_ACK, 1, CMD_TEST),
         small_answers, 1, false},
        {"TCP 37260, three requests, served at once", SDK_PORT, three_tests, small_answers, 3, false},
        {"TCP 37260, three requests, from the waiting list", SDK_PORT, three_tests, small_answers, 3, true},
        // A client that says a little and ends its side: nothing to answer, closed at once.
        {"TCP 37260, a request cut short", SDK_PORT, sdk_bytes(three_tests.begin(), three_tests.begin() + 6),
         small_answers, 0, false},
        {"TCP 37260, a keep-alive only, from the waiting list", SDK_PORT, sdk_build(0, 1, CMD_HEARTBEAT),
         small_answers, 0, true},
        {"camera-SDK 37256, served at once", CAMERA_SDK_TEST_PORT, two_versions, long_answers, 2, false},
        {"camera-SDK 37256, from the waiting list", CAMERA_SDK_TEST_PORT, two_versions, long_answers, 2,
         true},
        {"camera-SDK 37256, a whole request and one cut short", CAMERA_SDK_TEST_PORT,
         sdk_bytes(two_versions.begin(), two_versions.begin() + 25), long_answers, 1, false},
        {"ONVIF 8089", ONVIF_PORT, sdk_bytes(onvif.begin(), onvif.end()),
         text_has("HTTP/1.1 200 OK", "GetDeviceInformationResponse"), 1, false},
        {"RTSP 8554", RTSP_PORT, sdk_bytes(rtsp.begin(), rtsp.end()), text_has("RTSP/1.0 200 OK", "CSeq: 7"),
         1, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The client served meanwhile: it asks, reads its answer, and stays until the half-closed one waits.
        int served = -1;
        if (r.waits) {
            served = sdk_tcp_connect_from("127.0.0.1", r.port, "127.0.0.3");
            ASSERT_GE(served, 0);
            const sdk_bytes ask = r.port == SDK_PORT ? sdk_build(SDK_CTRL_NEED_ACK, 9, CMD_TEST)
                                                     : csdk_build(CSDK_CTRL_NEED_ACK, 9, CMD_VERSION);
            ASSERT_TRUE(sdk_send_all(served, ask));
            sdk_bytes got;
            ASSERT_TRUE(poll_until(
                [&] {
                    uint8_t b[4096];
                    const long n = sdk_poll_recv(served, 10, b, sizeof(b));
                    if (n > 0) got.insert(got.end(), b, b + n);
                    return r.answers(got) > 0;
                },
                test_ms(5000)))
                << "the client served first";
        }
        const int fd = sdk_tcp_connect("127.0.0.1", r.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sdk_send_all(fd, r.request));
        ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
        if (r.waits) {
            // Its turn comes once the one served hangs up; it waits in the list meanwhile.
            EXPECT_TRUE(poll_until([&] { return accepted_by_camera(fd); }, test_ms(5000)))
                << "taken into the list";
            close(served);
        }
        sdk_bytes got;
        bool closed = false;
        for (long end = sdk_now_ms() + test_ms(10000); !closed && sdk_now_ms() < end;) {
            uint8_t b[65536];
            const long n = sdk_poll_recv(fd, int(end - sdk_now_ms()), b, sizeof(b));
            if (n > 0) got.insert(got.end(), b, b + n);
            closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR && errno != 0);
        }
        close(fd);
        EXPECT_EQ(r.answers(got), r.want) << got.size() << " bytes received\n" << camera_tail();
        EXPECT_TRUE(closed) << "the camera closes the connection once it has answered";
    }
}

// Connections that sent a stray head and then a whole request wait while another client is served, silent
// past the keep-alive limit: at their turn each is answered, as when served at once, on both one-client
// ports. Before, a small-protocol head claiming more than the buffer holds hid the request behind it from the
// waiting list, which closed the connection at its turn as one that had asked nothing.
TEST_F(SdkPeers, StrayHeadsBeforeAWaitingRequestDoNotLoseIt)
{
    sdk_bytes bad_crc = sdk_build(SDK_CTRL_NEED_ACK, 5, CMD_TEST);
    bad_crc.back() ^= 0xFF;
    sdk_bytes bad_head = csdk_build(CSDK_CTRL_NEED_ACK, 5, CMD_VERSION);
    bad_head[12] ^= 0xFF;
    bad_head.resize(16);
    const struct {
        int port;
        std::vector<std::pair<const char *, sdk_bytes>> heads;
    } ports[] = {
        {SDK_PORT,
         {{"a head whose length is past the buffer", {0x55, 0x66, 0x01, 0xFF, 0xFF, 0x00, 0x00}},
          {"reserved control bits", {0x55, 0x66, 0x04}},
          {"a 0x55 as control byte", {0x55, 0x66, 0x55, 0x66, 0x01, 0x01, 0x00}},
          {"a lone first byte", {0x55}},
          {"a whole frame with a bad check sum", bad_crc}}},
        {CAMERA_SDK_TEST_PORT,
         {{"a head whose length is past the buffer", {0x55, 0x66, 0xAA, 0xBB, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
          {"reserved control bits", {0x55, 0x66, 0xAA, 0xBB, 0x04}},
          {"a magic broken by a 0x55", {0x55, 0x66, 0x55}},
          {"a head with a bad head check sum", bad_head}}},
    };
    for (const auto &p : ports) {
        SCOPED_TRACE(p.port);
        const bool small = p.port == SDK_PORT;
        const sdk_bytes request = small ? sdk_build(SDK_CTRL_NEED_ACK, 7, CMD_TEST)
                                        : csdk_build(CSDK_CTRL_NEED_ACK, 7, CMD_VERSION);
        const sdk_bytes keep_alive = small ? sdk_build(0, 1, CMD_HEARTBEAT) : csdk_build(0, 1, 0x80);
        auto answered = [&](int fd, long end) {
            sdk_reader sr;
            csdk_reader lr;
            sdk_frame sf;
            csdk_frame lf;
            for (;;) {
                if (small ? sdk_receive_frame_until(fd, sr, &sf, end, true)
                          : sdk_receive_frame_until(fd, lr, &lf, end, true)) {
                    if ((small ? sf.cmdid : lf.cmdid) == (small ? CMD_TEST : CMD_VERSION)) return true;
                    continue;
                }
                return false;
            }
        };
        const int served = sdk_tcp_connect_from("127.0.0.1", p.port, "127.0.0.3");
        ASSERT_GE(served, 0);
        ASSERT_TRUE(sdk_send_all(served, request));
        ASSERT_TRUE(answered(served, sdk_now_ms() + test_ms(5000))) << "the client served first";
        std::vector<int> waiting;
        for (size_t i = 0; i < p.heads.size(); i++) {
            const std::string from = "127.0.0." + std::to_string(10 + i);
            waiting.push_back(sdk_tcp_connect_from("127.0.0.1", p.port, from.c_str()));
            ASSERT_GE(waiting.back(), 0);
            sdk_bytes says = p.heads[i].second;
            says.insert(says.end(), request.begin(), request.end());
            ASSERT_TRUE(sdk_send_all(waiting.back(), says));
            EXPECT_TRUE(poll_until([&] { return accepted_by_camera(waiting.back()); }, test_ms(5000)));
        }
        // The one served keeps its link for five keep-alives a second apart, as a real client working on
        // something else: the others wait, silent past the camera's limit of 4 s.
        for (int beat = 0; beat < 5; beat++) {
            ASSERT_TRUE(sdk_send_all(served, keep_alive));
            EXPECT_FALSE(answered(served, sdk_now_ms() + 1000)) << "nothing but keep-alives asked";
        }
        close(served);
        for (size_t i = 0; i < waiting.size(); i++) {
            EXPECT_TRUE(answered(waiting[i], sdk_now_ms() + test_ms(10000)))
                << p.heads[i].first << ": not answered at its turn\n"
                << camera_tail();
            close(waiting[i]);
        }
        EXPECT_EQ(count(process_latest(&host.cam), "closed at its turn"), 0u) << camera_tail();
    }
}

// Bad input kept up for three seconds (UDP datagrams with bad check sums, a TCP client that floods test
// commands and frames with bad check sums and reads no answer, a peer that floods the board with commands)
// is logged a line a second at most for each kind, each line with its count, and every junk datagram is
// counted. Before, each test command was a line of its own, tens of thousands a second.
TEST_F(SdkPeers, BadInputRepeatedForSecondsIsLoggedALineASecond)
{
    sdk_bytes bad_crc = sdk_build(SDK_CTRL_NEED_ACK, 1, CMD_TEST, {1, 2, 3});
    bad_crc.back() ^= 0xFF;
    udp_peer junk("127.0.0.2"), forwards("127.0.0.4");
    ASSERT_GE(junk.fd, 0);
    ASSERT_GE(forwards.fd, 0);
    sdk_client hog;
    ASSERT_TRUE(hog.open_tcp());
    const size_t seen = process_latest(&host.cam).size();
    std::atomic<bool> done{false};
    std::atomic<long> junk_sent{0};
    sdk_bytes hog_burst;
    for (int i = 0; i < 50; i++) {
        const sdk_bytes f = i % 10 ? sdk_build(SDK_CTRL_NEED_ACK, uint16_t(i), CMD_TEST) : bad_crc;
        hog_burst.insert(hog_burst.end(), f.begin(), f.end());
    }
    std::thread load([&] {
        for (uint16_t seq = 0; !done.load(); seq++) {
            if (::send(junk.fd, bad_crc.data(), bad_crc.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) junk_sent++;
            const sdk_bytes fw = sdk_build(SDK_CTRL_NEED_ACK, seq, 0x7E);
            ::send(forwards.fd, fw.data(), fw.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            ::send(hog.fd, hog_burst.data(), hog_burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            sdk_frame f;
            while (forwards.receive_until(&f, 0)) {
            }
            usleep(200); // the load's own pace, a few thousand datagrams a second
        }
    });
    const long start = sdk_now_ms();
    while (sdk_now_ms() - start < 3000)
        process_wait_output(&host.cam, "\x01", 100); // the camera's output read as it comes
    done.store(true);
    load.join();
    const long burst_s = (sdk_now_ms() - start + 999) / 1000;
    // Every junk datagram is counted once its period has ended and the housekeeping tick has come.
    unsigned long long counted = 0;
    EXPECT_TRUE(poll_until(
        [&] {
            counted = 0;
            const std::string out = process_latest(&host.cam).substr(seen);
            const char *what = "udp bad frame: ";
            for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) {
                unsigned long long d = 0;
                if (sscanf(out.c_str() + at + strlen(what), "%llu datagrams", &d) == 1) counted += d;
            }
            return counted >= (unsigned long long)junk_sent.load();
        },
        test_ms(5000)))
        << counted << " of " << junk_sent.load() << " junk datagrams counted";
    const std::string out = process_latest(&host.cam).substr(seen);
    const long lines = long(count(out, "\n"));
    const char *const kinds[] = {"neek ack",
                                 "check_data :err",
                                 "udp bad frame",
                                 "forward to the board refused",
                                 "real_len,len",
                                 "udp rx full",
                                 "board answer to no forward"};
    printf("a %ld s burst of bad input (%ld junk datagrams): %ld lines of log:", burst_s, junk_sent.load(),
           lines);
    for (const char *kind : kinds)
        printf(" %s %zu,", kind, count(out, kind));
    printf("\n");
    for (const char *kind : kinds) {
        SCOPED_TRACE(kind);
        // One at once, then one a second with the count, and the rest when the last period ends.
        EXPECT_LE(long(count(out, kind)), burst_s + 3)
            << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    }
    for (const char *kind : {"neek ack", "check_data :err", "udp bad frame", "forward to the board refused"})
        EXPECT_GT(count(out, kind), 0u) << kind << " repeated";
}

enum { CMD_GIMBAL_INFO = 0x0A, CMD_FORWARDED = 0x7E, INFO_BLOCK_LEN = 6 };

// A UDP peer at 127.0.0.2 asks for the gimbal information block (answered later, once the board reported)
// every 0.5 s while a TCP client at 127.0.0.1 sends only heartbeats, at 1 and 20 a second: the asker receives
// a block for each request, the TCP client none. Before, the block went to the link a heartbeat had last
// marked (10 of 20 and 3 of 20 reached the asker).
TEST_F(SdkPeers, TheInformationBlockGoesToItsAskerBesideAnotherLinksHeartbeats)
{
    for (int per_s : {1, 20}) {
        SCOPED_TRACE(std::to_string(per_s) + " heartbeats a second");
        udp_peer asker("127.0.0.2");
        ASSERT_GE(asker.fd, 0);
        sdk_client tcp;
        ASSERT_TRUE(tcp.open_tcp());
        std::atomic<bool> done{false};
        std::atomic<int> tcp_blocks{0};
        std::thread beats([&] {
            long next = sdk_now_ms();
            for (uint16_t seq = 0; !done.load(); seq++) {
                tcp.send_bytes(sdk_build(0, seq, CMD_HEARTBEAT));
                next += 1000 / per_s;
                sdk_frame f;
                while (tcp.receive_until(&f, next))
                    if (f.cmdid == CMD_GIMBAL_INFO) tcp_blocks++;
            }
        });
        const int asks = 8;
        int blocks = 0;
        long next = sdk_now_ms();
        for (uint16_t i = 0; i < asks; i++) {
            ASSERT_TRUE(asker.send(sdk_build(SDK_CTRL_NEED_ACK, uint16_t(300 + i), CMD_GIMBAL_INFO)));
            next += 500;
            sdk_frame f;
            // Its block is read as it comes, until the time of its next request.
            while (asker.receive_until(&f, std::max(next, sdk_now_ms() + (blocks <= i ? test_ms(2000) : 0))))
                if (f.cmdid == CMD_GIMBAL_INFO && f.data.size() == INFO_BLOCK_LEN && ++blocks > i) break;
        }
        sdk_frame f;
        for (long end = sdk_now_ms() + 500; asker.receive_until(&f, end);)
            blocks += f.cmdid == CMD_GIMBAL_INFO;
        done.store(true);
        beats.join();
        printf("%d heartbeats a second: the asker received %d blocks of %d, the TCP client %d\n", per_s,
               blocks, asks, tcp_blocks.load());
        EXPECT_EQ(blocks, asks) << camera_tail();
        EXPECT_EQ(tcp_blocks.load(), 0) << "blocks to a client that never asked";
    }
}

// Two UDP peers ask for the block at the same moment (a barrier): each receives one block, no more. Before,
// only one of them was answered.
TEST_F(SdkPeers, TwoAskersOfTheInformationBlockAtOnceEachReceiveOne)
{
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        udp_peer a("127.0.0.2"), b("127.0.0.3");
        ASSERT_GE(a.fd, 0);
        ASSERT_GE(b.fd, 0);
        std::atomic<int> ready{0};
        auto ask = [&](udp_peer *p, int *blocks) {
            ready++;
            while (ready.load() < 2) {
            }
            p->send(sdk_build(SDK_CTRL_NEED_ACK, uint16_t(round), CMD_GIMBAL_INFO));
            sdk_frame f;
            for (long end = sdk_now_ms() + test_ms(3000); *blocks == 0 && p->receive_until(&f, end);)
                *blocks += f.cmdid == CMD_GIMBAL_INFO && f.data.size() == INFO_BLOCK_LEN;
            // And nothing more after it.
            for (long end = sdk_now_ms() + 500; p->receive_until(&f, end);)
                *blocks += f.cmdid == CMD_GIMBAL_INFO;
        };
        int blocks_a = 0, blocks_b = 0;
        std::thread ta(ask, &a, &blocks_a), tb(ask, &b, &blocks_b);
        ta.join();
        tb.join();
        EXPECT_EQ(blocks_a, 1) << camera_tail();
        EXPECT_EQ(blocks_b, 1);
    }
}

// Twelve commands for the board in one datagram, or one TCP write, while the board answers at once: all
// twelve are sent and each answered to its sender. Before, the 9th to 12th were refused (the per-source
// share of eight), never sent and never answered.
TEST_F(SdkPeers, ABurstBeyondTheShareOfForwardsIsAllAnswered)
{
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "one TCP write" : "one datagram");
        sdk_bytes burst;
        for (uint16_t seq = 1; seq <= 12; seq++) {
            const sdk_bytes f =
                sdk_build(SDK_CTRL_NEED_ACK, uint16_t(500 + seq), CMD_FORWARDED, {uint8_t(seq)});
            burst.insert(burst.end(), f.begin(), f.end());
        }
        sdk_client c;
        ASSERT_TRUE(tcp ? c.open_tcp() : c.open_udp());
        ASSERT_TRUE(c.send_bytes(burst));
        std::vector<bool> answered(13, false);
        int answers = 0, others = 0;
        sdk_frame f;
        for (long end = sdk_now_ms() + test_ms(5000); answers < 12 && c.receive_until(&f, end);) {
            const int seq = f.seq - 500;
            if (f.cmdid == CMD_FORWARDED && seq >= 1 && seq <= 12 && !answered[size_t(seq)]) {
                answered[size_t(seq)] = true;
                answers++;
            } else {
                others++;
            }
        }
        printf("%s: %d of 12 forwards answered, %d other frames\n", tcp ? "TCP" : "UDP", answers, others);
        EXPECT_EQ(answers, 12) << camera_tail();
        EXPECT_EQ(others, 0);
    }
}

// The board stalls 1.45 s while a peer at 127.0.0.2 has eight forwards in flight; once they went stale it
// sends a ninth, and a peer at 127.0.0.3 a forward with the same command and sequence number as the first
// peer's first. When the board answers, the second peer receives its own answer only (its data byte), and the
// first peer's late answers reach no one. Before, the second peer received the first peer's answer and its
// own was dropped as an answer to no forward.
TEST_F(SdkPeers, ALateBoardAnswerNeverReachesAnotherPeersForward)
{
    udp_peer a("127.0.0.2"), b("127.0.0.3");
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    ASSERT_TRUE(host.sim_control("pause 1450"));
    const long t0 = sdk_now_ms();
    for (uint16_t seq = 1; seq <= 8; seq++)
        ASSERT_TRUE(a.send(sdk_build(SDK_CTRL_NEED_ACK, seq, CMD_FORWARDED, {uint8_t(0xA0 + seq)})));
    std::vector<sdk_frame> to_a, to_b;
    sdk_frame f;
    // The product's stale time, 1000 ms, passes while the board is stalled: what comes meanwhile is read.
    while (a.receive_until(&f, t0 + 1100))
        to_a.push_back(f);
    ASSERT_TRUE(a.send(sdk_build(SDK_CTRL_NEED_ACK, 9, CMD_FORWARDED, {0xA9})));
    ASSERT_TRUE(b.send(sdk_build(SDK_CTRL_NEED_ACK, 1, CMD_FORWARDED, {0xB1})));
    for (long end = sdk_now_ms() + test_ms(3000); to_b.empty() && b.receive_until(&f, end);)
        to_b.push_back(f);
    for (long end = sdk_now_ms() + 500; b.receive_until(&f, end);)
        to_b.push_back(f);
    while (a.receive_until(&f, sdk_now_ms() + 200))
        to_a.push_back(f);
    printf("the second peer received %zu frames, the first %zu\n", to_b.size(), to_a.size());
    ASSERT_EQ(to_b.size(), 1u) << camera_tail();
    EXPECT_EQ(to_b[0].seq, 1);
    EXPECT_EQ(to_b[0].data, sdk_bytes({0xB1})) << "its own answer, not the first peer's";
    for (const sdk_frame &g : to_a)
        EXPECT_NE(g.data, sdk_bytes({0xB1})) << "the second peer's answer";
}

} // namespace
