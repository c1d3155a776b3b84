#include "../cannot_run.h"
#include "../temp_dir.h"
#include "../test_time.h"
#include "stream_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

class RtspPeers : public ::testing::Test
{
  protected:
    stream_server server;
    void SetUp() override
    {
        if (!enter_private_network())
            CANNOT_RUN_HERE()
                << "no private network namespace (needs root or user namespaces): peer tests skipped";
    }
    void TearDown() override
    {
        if (server.port > 0) server.stop();
    }
};

TEST_F(RtspPeers, FfprobeSeesCodecSizeAndRateOverUdpAndTcp)
{
    for (bool h265 : {true, false}) {
        SCOPED_TRACE(h265 ? "H.265" : "H.264");
        ASSERT_EQ(server.start(h265), 8554);
        for (const char *transport : {"udp", "tcp"}) {
            SCOPED_TRACE(transport);
            command_result r = run_command(
                std::string("timeout 20 ffprobe -v error -rtsp_transport ") + transport +
                " -show_entries stream=codec_name,width,height,r_frame_rate -of csv=p=0 " + server.url());
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_NE(r.output.find(std::string(h265 ? "hevc" : "h264") + ",320,180,30/1"), std::string::npos)
                << r.output;
        }
        server.stop();
        server.port = -1;
    }
}

} // namespace

namespace
{

// A bare RTSP client over TCP: requests with CSeq, answers read whole (headers and body).
struct rtsp_client {
    int fd = -1;
    int cseq = 0;
    std::string session;
    ~rtsp_client()
    {
        if (fd >= 0) close(fd);
    }
    bool connect_to(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        struct timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    }
    bool send_request(const std::string &method, const std::string &url, const std::string &headers = "")
    {
        std::string req =
            method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + headers;
        if (!session.empty()) req += "Session: " + session + "\r\n";
        req += "\r\n";
        return send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
    }
    std::string request(const std::string &method, const std::string &url, const std::string &headers = "")
    {
        return send_request(method, url, headers) ? answer() : "";
    }
    // The next answer, or what came of it before the connection ended or 10 s passed.
    std::string answer()
    {
        std::string answer;
        char c;
        while (answer.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
            answer += c;
        size_t cl = answer.find("Content-Length: ");
        if (cl != std::string::npos) {
            size_t n = std::stoul(answer.substr(cl + 16));
            std::string body(n, '\0');
            size_t got = 0;
            ssize_t r;
            while (got < n && (r = recv(fd, &body[got], n - got, 0)) > 0)
                got += size_t(r);
            answer += body;
        }
        return answer;
    }
    static std::string header(const std::string &answer, const std::string &name)
    {
        size_t at = answer.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        at += name.size() + 4;
        return answer.substr(at, answer.find("\r\n", at) - at);
    }
    // DESCRIBE, SETUP of the first stream to client_port, PLAY; the SETUP answer.
    std::string play(const std::string &url, int client_port)
    {
        std::string describe = request("DESCRIBE", url, "Accept: application/sdp\r\n");
        if (describe.find("200 OK") == std::string::npos) return describe;
        std::string setup = request("SETUP", url + "/stream=0",
                                    "Transport: RTP/AVP;unicast;client_port=" + std::to_string(client_port) +
                                        "-" + std::to_string(client_port + 1) + "\r\n");
        std::string s = header(setup, "Session");
        session = s.substr(0, s.find(';'));
        request("PLAY", url);
        return setup;
    }
};

int udp_socket(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    struct timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// RTP timestamps of the packets that end a frame (marker bit), over about a second.
std::vector<uint32_t> frame_timestamps(int fd, size_t frames)
{
    std::vector<uint32_t> ts;
    uint8_t pkt[2048];
    ssize_t n;
    while (ts.size() < frames && (n = recv(fd, pkt, sizeof(pkt), 0)) > 0) {
        if (n >= 12 && (pkt[1] & 0x80))
            ts.push_back(uint32_t(pkt[4]) << 24 | uint32_t(pkt[5]) << 16 | uint32_t(pkt[6]) << 8 | pkt[7]);
    }
    return ts;
}

TEST_F(RtspPeers, TwoClientsShareOneSourceAndTheServerPorts)
{
    ASSERT_EQ(server.start(true), 8554);
    rtsp_client a, b;
    ASSERT_TRUE(a.connect_to(server.port));
    ASSERT_TRUE(b.connect_to(server.port));
    int ua = udp_socket(40000), ub = udp_socket(40010);
    std::string setup_a = a.play(server.url(), 40000);
    std::string setup_b = b.play(server.url(), 40010);
    for (const std::string *setup : {&setup_a, &setup_b}) {
        EXPECT_NE(rtsp_client::header(*setup, "Transport").find("server_port=6970-6971"), std::string::npos)
            << *setup;
        EXPECT_NE(rtsp_client::header(*setup, "Session").find(";timeout=65"), std::string::npos) << *setup;
    }
    for (int fd : {ua, ub}) {
        std::vector<uint32_t> ts = frame_timestamps(fd, 20);
        ASSERT_EQ(ts.size(), 20u);
        for (size_t i = 1; i < ts.size(); i++)
            EXPECT_EQ(ts[i] - ts[i - 1], 3000u) << i; // 90000 / 30
        close(fd);
    }
    EXPECT_EQ(server.opens.load(), 1);
    a.request("TEARDOWN", server.url());
    b.request("TEARDOWN", server.url());
    server.stop();
    server.port = -1;
    EXPECT_EQ(server.closes.load(), 1);
    EXPECT_EQ(server.live_handles.load(), 0);
}

// Whether the peer closed the stream within wait_ms (what else came is dropped).
bool closed_within(int fd, int wait_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, int(std::max(0L, left))) <= 0) return false;
        char buf[4096];
        if (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) == 0) return true;
    }
}

// A session that times out while the connection that made it is open ends with that connection closed, so
// that its player learns it at once: here a UDP player that sends neither receiver reports nor requests.
// A player that keeps its session with a request a second, as players do, is served on past the time-out.
// Before, the silent player's session ended and its connection stayed open without a word.
TEST_F(RtspPeers, ASessionThatTimesOutClosesTheConnectionThatMadeIt)
{
    server.reclaim_seconds = 1; // the library adds 5 s of grace
    ASSERT_EQ(server.start(true), 8554);
    rtsp_client silent, kept;
    ASSERT_TRUE(silent.connect_to(server.port));
    ASSERT_TRUE(kept.connect_to(server.port));
    const int silent_rtp = udp_socket(40020), kept_rtp = udp_socket(40030);
    ASSERT_NE(silent.play(server.url(), 40020).find("200 OK"), std::string::npos);
    ASSERT_NE(kept.play(server.url(), 40030).find("200 OK"), std::string::npos);
    const auto start = std::chrono::steady_clock::now();
    // The time-out, the cleanup's second and the bound of a slow build, paced by the kept player's requests.
    const int bound_ms = 6000 + 1000 + test_ms(3000);
    bool closed = false;
    std::vector<std::string> kept_answers;
    while (!closed && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(bound_ms)) {
        kept_answers.push_back(kept.request("GET_PARAMETER", server.url()).find("RTSP/1.0 200 OK") == 0
                                   ? "answered"
                                   : "no answer");
        closed = closed_within(silent.fd, 1000);
    }
    const long took =
        long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                 .count());
    EXPECT_TRUE(closed) << "the silent player's connection open " << took << " ms after its PLAY";
    EXPECT_GE(took, 5000) << "closed before its time-out";
    // The kept player: answered all along and past the silent one's end, and its stream goes on.
    for (int i = 0; i < 3; i++)
        kept_answers.push_back(kept.request("GET_PARAMETER", server.url()).find("RTSP/1.0 200 OK") == 0
                                   ? "answered"
                                   : "no answer");
    EXPECT_EQ(kept_answers, std::vector<std::string>(kept_answers.size(), "answered"));
    EXPECT_EQ(frame_timestamps(kept_rtp, 5).size(), 5u) << "the kept player's packets";
    printf("[ figures  ] the silent player's connection closed %ld ms after its PLAY\n", took);
    close(silent_rtp);
    close(kept_rtp);
}

TEST_F(RtspPeers, HeldPortMovesUpAndARestartGetsItBack)
{
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1; // earlier tests' connections to the port may linger in TIME_WAIT
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8554);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(server.start(true), 8555);
    command_result r =
        run_command("timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name "
                    "-of csv=p=0 " +
                    server.url());
    EXPECT_NE(r.output.find("hevc"), std::string::npos) << r.output;
    server.stop();
    close(holder);
    EXPECT_EQ(server.live_handles.load(), 0); // every pump joined, every handle closed
    ASSERT_EQ(server.start(true), 8554);
}

TEST_F(RtspPeers, FailedOpenGivesAnErrorAnswer)
{
    server.fail_open = true;
    ASSERT_EQ(server.start(true), 8554);
    rtsp_client c;
    ASSERT_TRUE(c.connect_to(server.port));
    std::string answer = c.request("DESCRIBE", server.url(), "Accept: application/sdp\r\n");
    EXPECT_EQ(answer.rfind("RTSP/1.0 ", 0), 0u) << answer;
    EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_GE(server.opens.load(), 1);
    EXPECT_NE(c.request("OPTIONS", server.url()).find("200 OK"), std::string::npos); // still serving
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The server's own wait for a stream's first frame (media_server.cpp). A step that a client held up behind
// it would last at least this long, so the bound on such a step stays below it however the build's time
// scale stretches the step's own bound.
const int FIRST_FRAME_WAIT_MS = 5000;

int below_first_frame_wait(int ms)
{
    return std::min(test_ms(ms), FIRST_FRAME_WAIT_MS - 500);
}

// A client whose stream has no first frame yet waits alone: others are served, and the server stops.
TEST_F(RtspPeers, SilentSourceHoldsUpNeitherOtherClientsNorTheStop)
{
    server.silent = true;
    ASSERT_EQ(server.start(true), 8554);
    rtsp_client waiting, other;
    ASSERT_TRUE(waiting.connect_to(server.port));
    ASSERT_TRUE(waiting.send_request("DESCRIBE", server.url(), "Accept: application/sdp\r\n"));
    // The DESCRIBE is being served once it opened the source, which then gives nothing.
    auto t = std::chrono::steady_clock::now();
    while (server.opens.load() == 0 && seconds_since(t) < test_ms(20000) / 1000.0)
        usleep(10 * 1000);
    ASSERT_EQ(server.opens.load(), 1) << "the waiting client's DESCRIBE opened the source within 20 s";
    ASSERT_TRUE(other.connect_to(server.port));
    // Well below the first frame's wait, which a client held up behind the other would last.
    t = std::chrono::steady_clock::now();
    EXPECT_NE(other.request("OPTIONS", server.url()).find("200 OK"), std::string::npos);
    EXPECT_LT(seconds_since(t), below_first_frame_wait(3000) / 1000.0);

    t = std::chrono::steady_clock::now();
    server.stop();
    server.port = -1;
    EXPECT_LT(seconds_since(t), below_first_frame_wait(3000) / 1000.0);
    EXPECT_EQ(server.live_handles.load(), 0);
    EXPECT_EQ(waiting.answer().find("200 OK"), std::string::npos);
}

// The first frame is waited for a bounded time; a later DESCRIBE gets the stream once frames come.
TEST_F(RtspPeers, FirstFrameWaitIsBounded)
{
    server.silent = true;
    ASSERT_EQ(server.start(true), 8554);
    rtsp_client c;
    ASSERT_TRUE(c.connect_to(server.port));
    auto t = std::chrono::steady_clock::now();
    std::string answer = c.request("DESCRIBE", server.url(), "Accept: application/sdp\r\n");
    EXPECT_EQ(answer.rfind("RTSP/1.0 503", 0), 0u) << answer;
    EXPECT_LT(seconds_since(t), test_ms(10000) / 1000.0);
    server.silent = false;
    answer = c.request("DESCRIBE", server.url(), "Accept: application/sdp\r\n");
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
}

TEST_F(RtspPeers, FfmpegCopiesAboutNinetyFramesThatDecode)
{
    ASSERT_EQ(server.start(true), 8554);
    temp_dir work("rtsp_e2e_test");
    ASSERT_NE(work.path(), "");
    const std::string &dir = work.path();
    command_result r = run_command("timeout 30 ffmpeg -v error -y -rtsp_transport tcp -i " + server.url() +
                                   " -c copy -t 3 " + dir + "/out.mkv");
    EXPECT_EQ(r.status, 0) << r.output;
    command_result count = run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                       "stream=nb_read_frames -of csv=p=0 " +
                                       dir + "/out.mkv");
    int frames = atoi(count.output.c_str());
    EXPECT_GE(frames, 80) << count.output;
    EXPECT_LE(frames, 100) << count.output;
    command_result decode = run_command("ffmpeg -v error -i " + dir + "/out.mkv -f null -");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "");
}

TEST_F(RtspPeers, GstLaunchDepayloadsSixtyFrames)
{
    for (bool h265 : {true, false}) {
        SCOPED_TRACE(h265 ? "H.265" : "H.264");
        ASSERT_EQ(server.start(h265), 8554);
        const char *codec = h265 ? "h265" : "h264";
        command_result r = gst_launch_play("rtspsrc location=" + server.url() + " ! rtp" + codec +
                                               "depay ! " + codec + "parse ! fakesink num-buffers=60",
                                           30);
        EXPECT_EQ(r.status, 0) << r.output;
        server.stop();
        server.port = -1;
    }
}

} // namespace
