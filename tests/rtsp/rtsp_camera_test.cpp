// The camera program in host mode (default settings, real-size clips) serves its live stream to ffprobe,
// ffmpeg and gst-launch over UDP and TCP, in a private network namespace.
#include "../cannot_run.h"
#include "../e2e/process.h"
#include "stream_server.h"

#include "../e2e/sdk_client.h"
#include "core/admission.h"
#include "core/fd_budget.h"
#include "rtsp/qv_conn_gate.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

const std::string camera = std::string(CAMERA_BIN_DIR) + "/camera";
const std::string url = "rtsp://127.0.0.1:8554/main.264";

// The signals the process ignores (SigIgn of its status).
unsigned long long ignored_signals(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// The camera program with default settings in a private network namespace, serving RTSP; with a descriptor
// limit (hard and soft, so that nothing raises it) where a case sets one.
class CameraRtsp : public ::testing::Test
{
  protected:
    std::string root;
    child_process p;
    unsigned descriptor_limit = 0; // 0: the machine's
    void SetUp() override
    {
        if (!enter_private_network())
            CANNOT_RUN_HERE() << "no private network namespace (needs root or user namespaces): test skipped";
        root = make_temp_dir("rtsp-camera");
        ASSERT_EQ(run_command("cp -r " CAMERA_SOURCE_DIR "/scripts/host-root/. " + root + "/").status, 0);
        write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
        std::vector<std::string> argv = {camera};
        if (descriptor_limit) {
            const std::string limit = std::to_string(descriptor_limit);
            argv.insert(argv.begin(), {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"});
        }
        ASSERT_EQ(process_start(&p, argv, {"CAMERA_ROOT=" + root}), 0);
        ASSERT_TRUE(process_wait_output(&p, "rtsp server listening on port 8554\n", PROCESS_START_MS))
            << process_latest(&p);
    }
    // The codec that ffprobe reads from the live stream over TCP: "hevc\n" when it plays.
    static std::string probed_codec(int timeout_s = 90)
    {
        return run_command(
                   "timeout " + std::to_string(timeout_s) +
                   " ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 " + url)
            .output;
    }
    void TearDown() override
    {
        if (p.pid > 0) process_stop(&p, SIGKILL);
        EXPECT_EQ(p.output.find("Sanitizer"), std::string::npos) << process_latest(&p);
        if (!root.empty()) rm_tree(root);
    }
};

TEST_F(CameraRtsp, ServesTheLiveStreamToPeers)
{

    // The first probe may wait for the emulation to encode its clips (once per cache). http: RTSP tunnelled
    // through a GET and a POST whose base64 carries the requests, as players behind proxies play it.
    for (const char *transport : {"tcp", "udp", "http"}) {
        SCOPED_TRACE(transport);
        command_result r =
            run_command(std::string("timeout 90 ffprobe -v error -rtsp_transport ") + transport +
                        " -show_entries stream=codec_name,width,height,r_frame_rate -of csv=p=0 " + url);
        EXPECT_EQ(r.output, "hevc,1280,720,30/1\n");
    }

    const std::string mkv = root + "/out.mkv";
    command_result copy =
        run_command("timeout 30 ffmpeg -v error -y -rtsp_transport tcp -i " + url + " -c copy -t 3 " + mkv);
    EXPECT_EQ(copy.status, 0) << copy.output;
    const int frames = atoi(run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                        "stream=nb_read_frames -of csv=p=0 " +
                                        mkv)
                                .output.c_str());
    EXPECT_GE(frames, 80);
    EXPECT_LE(frames, 100);
    command_result decode = run_command("ffmpeg -v error -i " + mkv + " -f null -");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "");

    for (const std::string &location : {url, "rtsph" + url.substr(4)}) {
        command_result gst = gst_launch_play(
            "rtspsrc location=" + location + " ! rtph265depay ! h265parse ! fakesink num-buffers=60", 30);
        EXPECT_EQ(gst.status, 0) << location << "\n" << gst.output;
    }

    EXPECT_TRUE(ignored_signals(p.pid) & (1ull << (SIGPIPE - 1))) << "SIGPIPE no longer ignored";
    const bool alive = waitpid(p.pid, nullptr, WNOHANG) == 0;
    process_stop(&p, SIGKILL);
    EXPECT_TRUE(alive) << "the camera ended:\n" << process_latest(&p);
}

// The sanitizers' allocators keep freed memory (quarantine, caches per thread) and add shadow memory, so a
// camera built with one shows its growth only roughly and does not give memory back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool g_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool g_sanitized = true;
#else
const bool g_sanitized = false;
#endif
#else
const bool g_sanitized = false;
#endif

// The camera's CPU time (user and system) in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; i++)
        if (i >= 14) ticks += std::stoull(field);
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

std::string base64(const std::string &text)
{
    gchar *coded = g_base64_encode(reinterpret_cast<const guchar *>(text.data()), text.size());
    std::string out(coded);
    g_free(coded);
    return out;
}

// Header lines of a length that is a whole number of base64 groups, so that their base64 repeats too.
std::string header_lines()
{
    std::string lines;
    while (lines.size() < 64 * 1024 - 24)
        lines += "X-A: b\r\nX-A: b\r\nX-A: b\r\n";
    return lines;
}

// A hostile client's requests: an optional tunnel GET (its cookie made unique per connection), the start
// of a request on the next connection, and a chunk sent after it without end.
struct hostile_case {
    const char *what;
    bool tunnel;
    std::string start, chunk;
};

// One hostile client: connections one after another until `until`, each the case's bytes until the camera
// closes it; one still open `grace_ms` after `until`, or that carried `cap` bytes, counts as uncut.
struct flood_result {
    int connections = 0;
    int uncut = 0;
};

// A tunnel's GET (its answer read) from the source address ("": any), or -1.
int tunnel_get(const std::string &cookie, const char *source = "")
{
    const int fd = sdk_tcp_connect_from("127.0.0.1", 8554, source);
    const std::string get = "GET /main.264 HTTP/1.0\r\nx-sessioncookie: " + cookie +
                            "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n";
    uint8_t answer[1024];
    if (fd >= 0 && (!sdk_send_all(fd, sdk_bytes(get.begin(), get.end())) ||
                    sdk_poll_recv(fd, 10000, answer, sizeof(answer)) <= 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

flood_result flood(const hostile_case &c, int index, long until, long grace_ms, size_t cap)
{
    flood_result r;
    const timeval send_wait = {0, 200 * 1000};
    while (sdk_now_ms() < until) {
        const std::string cookie = "h" + std::to_string(index) + "-" + std::to_string(r.connections);
        const int get = c.tunnel ? tunnel_get(cookie) : -1;
        const int fd = sdk_tcp_connect("127.0.0.1", 8554);
        if (fd < 0 || (c.tunnel && get < 0)) break;
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof(send_wait));
        r.connections++;
        std::string start = c.start;
        const size_t at = start.find("@");
        if (at != std::string::npos) start.replace(at, 1, cookie);
        size_t sent = 0;
        bool open = send(fd, start.data(), start.size(), MSG_NOSIGNAL) > 0;
        while (open && sent < cap && sdk_now_ms() < until + grace_ms) {
            const ssize_t n = send(fd, c.chunk.data(), c.chunk.size(), MSG_NOSIGNAL);
            open = n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
            sent += n > 0 ? size_t(n) : 0;
        }
        if (open) r.uncut++;
        close(fd);
        if (get >= 0) close(get);
    }
    return r;
}

// Requests whose head never ends or whose announced body is huge cost only their own connection, whatever
// their spelling: a POST before them, a signed length, or a tunnel whose base64 carries them. Each
// connection is closed, the camera's memory stays near its rest level, and a player is served meanwhile.
TEST_F(CameraRtsp, OversizedRequestsCostOnlyTheirConnection)
{
    // Once played, the stream's pipeline has been built and torn down: the rest level.
    ASSERT_EQ(probed_codec(), "hevc\n");
    const long rest_kb = process_rss_kb(p.pid);

    std::atomic<long> peak_kb{rest_kb};
    std::atomic<bool> attacking{true};
    std::thread watch([&] {
        while (attacking.load()) {
            peak_kb.store(std::max(peak_kb.load(), process_rss_kb(p.pid)));
            process_wait_output(&p, "\x01never\x01", 50); // takes in the log, which must not fill its pipe
        }
    });
    const std::string lines = header_lines(), body(64 * 1024, 'x'), blank_lines(64 * 1024, '\n');
    const std::string options = "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n";
    const std::string huge =
        "SET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 900000000\r\n\r\n";
    const std::string post = "POST /main.264 HTTP/1.0\r\nCSeq: 1\r\n\r\n";
    const std::string tunnel_post =
        "POST /main.264 HTTP/1.0\r\nx-sessioncookie: @\r\nContent-Length: 32767\r\n\r\n";
    const hostile_case cases[] = {
        {"a head without end", false, options, lines},
        {"a body beyond the budget", false,
         "SET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 999999999\r\n\r\n", body},
        {"a POST head, then a head without end", false, post + options, lines},
        {"a POST head, then a body beyond the budget", false, post + huge, body},
        {"a signed length, then blank lines", false,
         "SET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 1\r\nContent-Length: +900000000\r\n\r\n", blank_lines},
        {"a POST with the cookie of no GET, then a head without end", false,
         "POST /main.264 HTTP/1.0\r\nx-sessioncookie: none\r\n\r\n" + options, lines},
        {"a tunnel whose input is not base64", true, tunnel_post + options, lines},
        {"a tunnel whose requests' head has no end", true, tunnel_post + base64(options + "X-B: c\r\n"),
         base64(lines)},
        {"a tunnel whose request's body is beyond the budget", true, tunnel_post + base64(huge + "x"),
         base64(body.substr(0, 64 * 1024 - 1))},
        {"a length named with blanks before its colon", false,
         "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nContent-Length \t : 209715200\r\n\r\n",
         std::string(60000, 'a') + "\r\n\r\n"},
        {"a tunnel whose POST names its cookie with a blank before the colon", true,
         "POST /main.264 HTTP/1.0\r\nx-sessioncookie : @\r\nContent-Length: 32767\r\n\r\n" +
             base64(huge + "x"),
         base64(body.substr(0, 64 * 1024 - 1))},
    };
    const long until = sdk_now_ms() + 4000;
    const size_t cap = 48u << 20; // a bound for the case that the camera never closes
    std::vector<flood_result> results(sizeof(cases) / sizeof(cases[0]));
    std::vector<std::thread> hostile;
    for (size_t i = 0; i < results.size(); i++)
        hostile.emplace_back([&, i] { results[i] = flood(cases[i], int(i), until, 10000, cap); });
    const std::string played = probed_codec();
    for (std::thread &t : hostile)
        t.join();
    attacking.store(false);
    watch.join();

    EXPECT_EQ(played, "hevc\n") << "a player while the camera was flooded";
    for (size_t i = 0; i < results.size(); i++) {
        EXPECT_GE(results[i].connections, 1) << cases[i].what;
        EXPECT_EQ(results[i].uncut, 0) << cases[i].what << ": a connection the camera did not close";
    }
    EXPECT_LT(peak_kb.load() - rest_kb, (g_sanitized ? 256 : 30) * 1024) << "rest " << rest_kb << " KiB";
    if (g_sanitized) return;
    long after_kb = process_rss_kb(p.pid);
    for (long end = sdk_now_ms() + test_ms(10000); after_kb - rest_kb >= 20 * 1024 && sdk_now_ms() < end;
         process_wait_output(&p, "\x01never\x01", 100))
        after_kb = process_rss_kb(p.pid);
    EXPECT_LT(after_kb - rest_kb, 20 * 1024) << "memory after the flood, rest " << rest_kb << " KiB";
}

// Clients that send header lines without end and reconnect whenever the camera closes them at the bound:
// each such connection costs the camera a small fixed amount of CPU (the server reads a head a byte at a
// time; the socket is not), and OPTIONS is answered meanwhile.
TEST_F(CameraRtsp, ClientsClosedAtTheBoundCostLittleCpu)
{
    const std::string options = "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n";
    const hostile_case endless = {"a head without end", false, options, header_lines()};
    const double cpu0 = cpu_seconds(p.pid);
    const long until = sdk_now_ms() + 4000;
    std::vector<flood_result> results(8);
    std::vector<std::thread> hostile;
    for (size_t i = 0; i < results.size(); i++)
        hostile.emplace_back([&, i] { results[i] = flood(endless, int(i), until, 10000, 48u << 20); });
    long answered = 0;
    while (sdk_now_ms() < until) {
        // The listen queue may be full of the flood's connections: a client tries again while it goes on.
        int fd = -1;
        poll_until([&] { return (fd = sdk_tcp_connect("127.0.0.1", 8554)) >= 0 || sdk_now_ms() >= until; },
                   int(until - sdk_now_ms()), 50);
        if (fd < 0) break;
        const std::string ask = options + "\r\n";
        uint8_t answer[1024];
        const long n = !sdk_send_all(fd, sdk_bytes(ask.begin(), ask.end()))
                           ? -1
                           : sdk_poll_recv(fd, test_ms(10000), answer, sizeof(answer) - 1);
        close(fd);
        // The flood's threads are joined below however this ends.
        EXPECT_GT(n, 0) << "OPTIONS while the camera was flooded: no answer within 10 s";
        if (n <= 0) break;
        answered += std::string(reinterpret_cast<char *>(answer), size_t(n)).rfind("RTSP/1.0 200 OK", 0) == 0;
    }
    for (std::thread &t : hostile)
        t.join();
    const double cpu = cpu_seconds(p.pid) - cpu0;
    int connections = 0;
    for (const flood_result &r : results) {
        connections += r.connections;
        EXPECT_EQ(r.uncut, 0) << "a connection the camera did not close";
    }
    EXPECT_GE(answered, 1);
    ASSERT_GT(connections, 0);
    // Read a byte per recv, a 16 KiB head cost the camera about 100 ms; read ahead, a few.
    const double per_connection_ms = cpu * 1000 / connections;
    EXPECT_LT(per_connection_ms, g_sanitized ? 150 : 25)
        << connections << " connections closed at the bound took " << cpu << " s of CPU";
    std::cout << "[ figures  ] " << connections << " connections, " << cpu << " s CPU, " << per_connection_ms
              << " ms each\n";
}

// The status lines of the next `count` answers on fd (fewer when it closes or stays silent for wait_ms);
// each answer is a head without body.
std::vector<std::string> answers(int fd, size_t count, int wait_ms)
{
    std::vector<std::string> out;
    std::string text;
    uint8_t buf[65536];
    while (out.size() < count) {
        size_t end;
        while (out.size() < count && (end = text.find("\r\n\r\n")) != std::string::npos) {
            out.push_back(text.substr(0, text.find("\r\n")));
            text.erase(0, end + 4);
        }
        if (out.size() == count) break;
        const long n = sdk_poll_recv(fd, wait_ms, buf, sizeof(buf));
        if (n <= 0) break;
        text.append(reinterpret_cast<char *>(buf), size_t(n));
    }
    return out;
}

bool send_text(int fd, const std::string &text)
{
    return sdk_send_all(fd, sdk_bytes(text.begin(), text.end()));
}

std::string setup_request(int cseq)
{
    return "SETUP " + url + "/stream=0 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
           "\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n";
}

// A client's reading of one connection: answers with their bodies, and the interleaved packets between them.
struct rtsp_reader {
    int fd;
    std::string pending;
    int frames = 0; // interleaved packets received

    explicit rtsp_reader(int fd_ = -1) : fd(fd_) {}

    // Takes in what came within wait_ms (until end_ms at most); false when the connection closed or
    // nothing came.
    bool more(long end_ms)
    {
        uint8_t buf[65536];
        const long n = sdk_poll_recv(fd, int(std::max(0L, end_ms - sdk_now_ms())), buf, sizeof(buf));
        if (n > 0) pending.append(reinterpret_cast<char *>(buf), size_t(n));
        return n > 0;
    }
    // Drops the whole interleaved packets at the front.
    void skip_packets()
    {
        while (pending.size() >= 4 && pending[0] == '$') {
            const size_t len = size_t(uint8_t(pending[2])) << 8 | uint8_t(pending[3]);
            if (pending.size() < 4 + len) break;
            pending.erase(0, 4 + len);
            frames++;
        }
    }
    // The next answer's head (its body read past), "" when none came within wait_ms.
    std::string answer(int wait_ms)
    {
        const long end = sdk_now_ms() + wait_ms;
        for (;;) {
            skip_packets();
            const size_t head_end = pending.find("\r\n\r\n");
            if (!pending.empty() && pending[0] != '$' && head_end != std::string::npos) {
                std::string head = pending.substr(0, head_end + 2), lower = head;
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                const size_t cl = lower.find("\r\ncontent-length:");
                const size_t body = cl == std::string::npos ? 0 : size_t(atol(head.c_str() + cl + 17));
                if (pending.size() >= head_end + 4 + body) {
                    pending.erase(0, head_end + 4 + body);
                    return head;
                }
            }
            if (!more(end)) return "";
        }
    }
    // Waits for an interleaved packet.
    bool frame(int wait_ms)
    {
        const long end = sdk_now_ms() + wait_ms;
        for (const int before = frames; frames == before;) {
            skip_packets();
            if (frames == before && !more(end)) return false;
        }
        return true;
    }
};

std::string status_of(const std::string &head)
{
    return head.substr(0, head.find("\r\n"));
}

std::string session_of(const std::string &head)
{
    const size_t at = head.find("Session: ");
    return at == std::string::npos ? "" : head.substr(at + 9, head.find_first_of(";\r", at + 9) - at - 9);
}

// A UDP socket on an even port of a loopback address (the RTP port of a client_port pair), or -1.
int rtp_socket(int *port, const char *address = "127.0.0.1")
{
    for (int tries = 0; tries < 20; tries++) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, address, &sa.sin_addr);
        socklen_t len = sizeof(sa);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0 && ntohs(sa.sin_port) % 2 == 0) {
            *port = ntohs(sa.sin_port);
            return fd;
        }
        if (fd >= 0) close(fd);
    }
    return -1;
}

std::string transport_header(const std::string &transport, int rtp_port)
{
    return transport == "tcp" ? "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
                              : "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp_port) + "-" +
                                    std::to_string(rtp_port + 1) + "\r\n";
}

// A player's steps on its own connection: DESCRIBE (optional), SETUP over `transport` and PLAY. A tunnelled
// player sends its requests in base64 through its POST and reads the answers and packets on its GET (r).
struct rtsp_player {
    rtsp_reader r{-1};
    int post = -1;
    std::string session;
    int cseq = 1;

    std::string ask(const std::string &method, const std::string &target, const std::string &headers,
                    int wait_ms)
    {
        const std::string request = method + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
                                    "\r\n" + (session.empty() ? "" : "Session: " + session + "\r\n") +
                                    headers + "\r\n";
        const bool sent = post >= 0 ? send_text(post, base64(request)) : send_text(r.fd, request);
        return sent ? r.answer(wait_ms) : "";
    }
    // The statuses of SETUP and PLAY ("" for a step not taken).
    std::vector<std::string> setup_and_play(const std::string &transport, int rtp_port, int wait_ms)
    {
        const std::string setup =
            ask("SETUP", url + "/stream=0", transport_header(transport, rtp_port), wait_ms);
        if (status_of(setup) != "RTSP/1.0 200 OK") return {status_of(setup), ""};
        session = session_of(setup);
        return {status_of(setup), status_of(ask("PLAY", url, "", wait_ms))};
    }
};

// Each session's answer to a GET_PARAMETER asked on a connection of its own, oldest first; beside it what an
// address that holds only its newest 16 answers (454 for the older ones).
std::pair<std::vector<std::string>, std::vector<std::string>>
newest_16_live(const std::vector<std::string> &sessions)
{
    rtsp_player ask;
    ask.r.fd = sdk_tcp_connect("127.0.0.1", 8554);
    std::vector<std::string> live, expected;
    for (size_t i = 0; i < sessions.size(); i++) {
        ask.session = sessions[i];
        live.push_back(status_of(ask.ask("GET_PARAMETER", url, "", test_ms(10000))));
        expected.push_back(i + 16 < sessions.size() ? "RTSP/1.0 454 Session Not Found" : "RTSP/1.0 200 OK");
    }
    close(ask.r.fd);
    return {live, expected};
}

// Players of the live stream under every URL it has (a query, a bare "?", another host and a slash) each
// receive every frame in order, at once and beside a client that only asked for the description with a query
// and went silent.
TEST_F(CameraRtsp, EveryUrlOfTheLiveStreamGetsEveryFrame)
{
    ASSERT_EQ(probed_codec(), "hevc\n");
    // The probe's media may still be on its way down: the client gets it or a fresh one, never a refusal.
    const int idle = sdk_tcp_connect("127.0.0.1", 8554);
    rtsp_reader idle_reader{idle};
    ASSERT_TRUE(
        send_text(idle, "DESCRIBE " + url + "?x=1 RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"));
    const std::string described = idle_reader.answer(test_ms(10000));
    ASSERT_EQ(status_of(described), "RTSP/1.0 200 OK") << "the idle client's DESCRIBE: " << described;

    const std::string urls[] = {url, url + "?x=1", url + "?", "rtsp://localhost:8554/main.264/"};
    std::vector<std::thread> players;
    std::vector<command_result> copies(4);
    for (size_t i = 0; i < 4; i++)
        players.emplace_back([&, i] {
            copies[i] = run_command("timeout 60 ffmpeg -v error -y -rtsp_transport tcp -i '" + urls[i] +
                                    "' -c copy -frames:v 90 " + root + "/p" + std::to_string(i) + ".mkv");
        });
    for (std::thread &t : players)
        t.join();
    close(idle);
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(urls[i]);
        const std::string mkv = root + "/p" + std::to_string(i) + ".mkv";
        EXPECT_EQ(copies[i].status, 0) << copies[i].output;
        // Every frame in order: a step of one frame's duration (33 or 34 ms) between packets. The copy
        // starts at the first key frame the player received (one that joined the shared stream between
        // key frames skips those before it).
        std::istringstream packets(run_command("ffprobe -v error -select_streams v:0 -show_entries "
                                               "packet=pts -of csv=p=0 " +
                                               mkv)
                                       .output);
        std::string line;
        long last = -1, frames = 0;
        std::vector<long> gaps;
        while (std::getline(packets, line)) {
            const long pts = atol(line.c_str());
            if (pts == last) continue; // the parameter sets before a key frame come as a packet of its time
            if (last >= 0 && (pts - last < 33 || pts - last > 34)) gaps.push_back(pts);
            last = pts;
            frames++;
        }
        EXPECT_NEAR(frames, 90, 1) << "the copy's 90 packets, a parameter-set packet among them";
        EXPECT_EQ(gaps, std::vector<long>()) << "frames missing or out of order before these times (ms)";
        // Frames that a reader shares with another miss about every other reference. A frame lost to a
        // busy machine (the queue's writer empties it when its reader lags half a second) misses one.
        command_result decode = run_command("ffmpeg -v error -i " + mkv + " -f null -");
        EXPECT_EQ(decode.status, 0);
        EXPECT_LT(std::count(decode.output.begin(), decode.output.end(), '\n'), frames / 10)
            << "decoder errors:\n"
            << decode.output;
    }
}

// The last viewer leaves (a player over TCP or UDP that tears down or just closes, a client that only asked
// for the description) while another client, connected before, asks at once: the media on its way down
// is kept for it or a fresh one is made, and every answer is 200, as a player that does not try again
// (ffprobe, ffmpeg) needs. The camera logs no refusal.
TEST_F(CameraRtsp, AClientAskingAsTheLastViewerLeavesIsServed)
{
    ASSERT_EQ(probed_codec(), "hevc\n");
    struct leave_case {
        const char *what;
        const char *transport; // of the leaving viewer; "" for one that only described
        bool teardown;
        const char *ask; // the next client's request
    };
    const leave_case cases[] = {
        {"a TCP player tears down, the next describes", "tcp", true, "DESCRIBE"},
        {"a TCP player closes, the next describes", "tcp", false, "DESCRIBE"},
        {"a UDP player tears down, the next describes", "udp", true, "DESCRIBE"},
        {"a client that only described closes, the next describes", "", false, "DESCRIBE"},
        {"a TCP player tears down, the next sets up", "tcp", true, "SETUP"},
        {"a TCP player closes, the next sets up", "tcp", false, "SETUP"},
    };
    const int rounds = 15;
    std::map<std::string, int> seen;
    for (const leave_case &c : cases) {
        std::map<std::string, int> counts;
        for (int round = 0; round < rounds; round++) {
            rtsp_player a;
            a.r.fd = sdk_tcp_connect("127.0.0.1", 8554);
            int rtp_port = 0;
            const int rtp = std::string(c.transport) == "udp" ? rtp_socket(&rtp_port) : -1;
            ASSERT_EQ(status_of(a.ask("DESCRIBE", url, "Accept: application/sdp\r\n", test_ms(10000))),
                      "RTSP/1.0 200 OK")
                << c.what << ", round " << round << ": the viewer's DESCRIBE";
            if (*c.transport) {
                ASSERT_EQ(a.setup_and_play(c.transport, rtp_port, test_ms(10000)),
                          std::vector<std::string>(2, "RTSP/1.0 200 OK"))
                    << c.what << ", round " << round;
                uint8_t packet[2048];
                ASSERT_TRUE(rtp >= 0 ? sdk_poll_recv(rtp, test_ms(10000), packet, sizeof(packet)) > 0
                                     : a.r.frame(test_ms(10000)))
                    << c.what << ", round " << round << ": no packet within 10 s";
            }
            const int b = sdk_tcp_connect("127.0.0.1", 8554);
            if (c.teardown)
                send_text(a.r.fd,
                          "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + a.session + "\r\n\r\n");
            close(a.r.fd);
            if (rtp >= 0) close(rtp);
            const std::string ask =
                std::string(c.ask) == "SETUP"
                    ? "SETUP " + url + "/stream=0 RTSP/1.0\r\nCSeq: 1\r\n" + transport_header("tcp", 0) +
                          "\r\n"
                    : "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
            rtsp_reader next{b};
            const std::string status = send_text(b, ask) ? status_of(next.answer(test_ms(10000))) : "";
            close(b);
            counts[status.empty() ? "no answer within 10 s" : status]++;
            seen[status]++;
        }
        std::string all;
        for (const auto &n : counts)
            all += n.first + ": " + std::to_string(n.second) + "; ";
        EXPECT_EQ(counts["RTSP/1.0 200 OK"], rounds) << c.what << ": " << all;
        process_wait_output(&p, "\x01never\x01", 0); // takes in the log, which must not fill its pipe
    }
    std::cout << "[ figures  ] " << cases[0].what << " ... : " << seen["RTSP/1.0 200 OK"] << " of "
              << rounds * int(sizeof(cases) / sizeof(cases[0])) << " answered 200\n";
    EXPECT_EQ(p.output.find(" answered 5"), std::string::npos) << "a refusal logged:\n" << process_latest(&p);
}

// A connection that sets up the stream again and again without a session holds a few sessions and gets
// 453 past them; connections that set up and leave without playing leave nothing behind; an address holds
// 16 sessions at most, its oldest ending for its newest (logged), so every SETUP of a player is served.
// Meanwhile a player plays and the memory stays put.
TEST_F(CameraRtsp, SessionsAreBoundedPerConnectionAndInAll)
{
    ASSERT_EQ(probed_codec(), "hevc\n");
    const long rest_kb = process_rss_kb(p.pid);

    const int flood = sdk_tcp_connect("127.0.0.1", 8554);
    ASSERT_GE(flood, 0);
    // The probe's media may still be on its way down when the first SETUP comes: it gets it or a fresh one.
    ASSERT_TRUE(send_text(flood, setup_request(0)));
    ASSERT_EQ(answers(flood, 1, test_ms(10000)), std::vector<std::string>{"RTSP/1.0 200 OK"})
        << "the first SETUP";
    std::map<std::string, int> counts = {{"RTSP/1.0 200 OK", 1}};
    for (int sent = 0; sent < 10000; sent += 100) {
        std::string batch;
        for (int i = 0; i < 100; i++)
            batch += setup_request(1 + sent + i);
        ASSERT_TRUE(send_text(flood, batch));
        const std::vector<std::string> got = answers(flood, 100, test_ms(10000));
        ASSERT_EQ(got.size(), 100u) << "answers to SETUPs " << sent << " on, within 10 s";
        for (const std::string &status : got)
            counts[status]++;
        process_wait_output(&p, "\x01never\x01", 0); // takes in the log, which must not fill its pipe
    }
    std::string all;
    for (const auto &c : counts)
        all += c.first + ": " + std::to_string(c.second) + "\n";
    EXPECT_EQ(counts["RTSP/1.0 200 OK"], 4) << all;
    EXPECT_EQ(counts["RTSP/1.0 453 Not Enough Bandwidth"], 10000 - 3) << all;
    EXPECT_EQ(probed_codec(), "hevc\n") << "a player beside the flooding connection";
    EXPECT_LT(process_rss_kb(p.pid) - rest_kb, (g_sanitized ? 256 : 20) * 1024)
        << "rest " << rest_kb << " KiB";
    // A connection's unplayed sessions end with it once the camera has seen its close; until then, in
    // their first moments, they keep their places as sessions whose PLAY may be on its way.
    auto leave = [&](int fd, const std::string &what) {
        shutdown(fd, SHUT_WR);
        EXPECT_TRUE(poll_until([&] { return !sdk_peer_held_by(fd, p.pid); }, test_ms(10000), 10))
            << "the camera let go of " << what;
        close(fd);
    };
    leave(flood, "the flooding connection");

    // 20 connections of 4 unplayed sessions each, one after another: more than the 64 of all and the 16
    // of one address. Each takes its first answers, as a player does, and leaves.
    for (int c = 0; c < 20; c++) {
        const int fd = sdk_tcp_connect("127.0.0.1", 8554);
        EXPECT_TRUE(send_text(fd, setup_request(1) + setup_request(2) + setup_request(3) + setup_request(4)));
        EXPECT_EQ(answers(fd, 4, test_ms(10000)), std::vector<std::string>(4, "RTSP/1.0 200 OK"))
            << "connection " << c;
        leave(fd, "connection " + std::to_string(c));
    }

    // 17 connections of 4 sessions from one address, held, each once the sessions it would take the place
    // of are past their first moments (a session just set up keeps its place: its PLAY may be on its way):
    // every SETUP is served and the address keeps its newest 16 (asked from another connection: the oldest
    // 52 are gone).
    std::vector<int> holders;
    std::vector<std::string> sessions;
    std::vector<long> answered_ms;
    for (int c = 0; c < 17; c++) {
        if (c >= 4) {
            const long wait_ms = answered_ms[size_t(c - 4)] + ADMIT_GRACE_MS - sdk_now_ms();
            if (wait_ms > 0) usleep(useconds_t(wait_ms) * 1000);
        }
        holders.push_back(sdk_tcp_connect("127.0.0.1", 8554));
        ASSERT_TRUE(send_text(holders.back(),
                              setup_request(1) + setup_request(2) + setup_request(3) + setup_request(4)));
        rtsp_reader holder{holders.back()};
        for (int k = 0; k < 4; k++) {
            const std::string head = holder.answer(test_ms(10000));
            EXPECT_EQ(status_of(head), "RTSP/1.0 200 OK") << "connection " << c << ", SETUP " << k;
            sessions.push_back(session_of(head));
        }
        answered_ms.push_back(sdk_now_ms());
    }
    const auto live = newest_16_live(sessions);
    EXPECT_EQ(live.first, live.second) << "the 68 sessions of the held connections, oldest first";
    // A connection whose sessions gave way is closed, so that its player learns at once; the others are held.
    std::vector<bool> held(holders.size()), expected(holders.size());
    poll_until(
        [&] {
            for (size_t c = 0; c < holders.size(); c++) {
                held[c] = sdk_peer_held_by(holders[c], p.pid);
                expected[c] = c + 4 >= holders.size();
            }
            return held == expected;
        },
        test_ms(5000), 50);
    EXPECT_EQ(held, expected) << "the held connections the camera holds, oldest first";
    EXPECT_TRUE(process_wait_output(
        &p, "RTSP client 127.0.0.1: the address holds 16 sessions: its oldest ends", test_ms(5000)));
    EXPECT_EQ(probed_codec(), "hevc\n") << "a player from the address that holds its 16";
    for (int fd : holders)
        close(fd);
    EXPECT_EQ(probed_codec(), "hevc\n") << "a player once the holders left";
}

// A player that goes away without a TEARDOWN (a killed player, a recorder that reconnects after a network
// cut) leaves its UDP session until its timeout. Such sessions of the address end for its newest, the oldest
// first: the next player from it is served and plays at once. (Players behind one address that keep their
// connections are viewers: LiveViewersNeverGiveWay.)
TEST_F(CameraRtsp, AnAddressThatReconnectsWithoutTeardownIsServed)
{
    ASSERT_EQ(probed_codec(), "hevc\n");
    const char *source = "127.0.0.7";
    const int rounds = 20;
    std::vector<std::string> sessions;
    for (int round = 0; round < rounds; round++) {
        rtsp_player player;
        player.r.fd = sdk_tcp_connect_from("127.0.0.1", 8554, source);
        ASSERT_GE(player.r.fd, 0);
        EXPECT_EQ(player.setup_and_play("udp", 5000, test_ms(10000)),
                  std::vector<std::string>(2, "RTSP/1.0 200 OK"))
            << "round " << round;
        sessions.push_back(player.session);
        close(player.r.fd);
    }
    // The next player from the address: SETUP, PLAY and its first packet over UDP.
    rtsp_player next;
    int rtp_port = 0;
    const int rtp = rtp_socket(&rtp_port, source); // where the camera sends a player's packets
    ASSERT_GE(rtp, 0);
    const long start = sdk_now_ms();
    next.r.fd = sdk_tcp_connect_from("127.0.0.1", 8554, source);
    std::vector<std::string> got = next.setup_and_play("udp", rtp_port, test_ms(10000));
    uint8_t packet[2048];
    got.push_back(sdk_poll_recv(rtp, test_ms(5000), packet, sizeof(packet)) > 0 ? "a packet"
                                                                                : "no packet within 5 s");
    const long took = sdk_now_ms() - start;
    EXPECT_EQ(got, std::vector<std::string>({"RTSP/1.0 200 OK", "RTSP/1.0 200 OK", "a packet"}))
        << "the next player from " << source;
    std::cout << "[ figures  ] players over UDP that close without a TEARDOWN: the next player: "
              << got.back() << " after " << took << " ms\n";
    sessions.push_back(next.session);
    // The address holds its newest 16; each connection that made room for its session logged it once.
    const auto live = newest_16_live(sessions);
    EXPECT_EQ(live.first, live.second) << "the sessions of " << source << ", oldest first";
    process_wait_output(&p, "\x01never\x01", 0);
    const std::string line = "RTSP client " + std::string(source) + ": the address holds 16 sessions";
    size_t lines = 0;
    for (size_t at = p.output.find(line); at != std::string::npos; at = p.output.find(line, at + 1))
        lines++;
    EXPECT_EQ(lines, size_t(rounds + 1 - 16)) << process_latest(&p);
    close(next.r.fd);
    close(rtp);
    EXPECT_EQ(p.output.find(" answered 5"), std::string::npos) << "a refusal logged:\n" << process_latest(&p);
}

// Players from a few addresses that take every session they can, over UDP or over the connection, held
// open and then closed. An address holds a share of the sessions; while the players watch (their
// connections open) every session is a viewer's and a player from another address is refused (503), each
// hog keeping all it was granted; once they closed, a player from another address plays within a few seconds
// (the address holding the most gives way). The played sessions of a closed TCP connection end with it; those
// played over UDP outlive it (the player may still be there) until their timeout or another player's need.
TEST_F(CameraRtsp, NoAddressTakesEverySession)
{
    ASSERT_EQ(probed_codec(), "hevc\n");
    const char *hog_sources[] = {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    // A player from 127.0.0.2: DESCRIBE, SETUP and PLAY over the connection, then its first packet; served,
    // or refused at its SETUP.
    auto play_beside = [&](const std::string &when, bool served) {
        rtsp_player player;
        const long start = sdk_now_ms();
        player.r.fd = sdk_tcp_connect_from("127.0.0.1", 8554, "127.0.0.2");
        std::vector<std::string> got = {
            status_of(player.ask("DESCRIBE", url, "Accept: application/sdp\r\n", test_ms(10000)))};
        for (const std::string &status : player.setup_and_play("tcp", 0, test_ms(10000)))
            got.push_back(status);
        if (got[2] == "RTSP/1.0 200 OK")
            got.push_back(player.r.frame(test_ms(5000)) ? "a packet" : "no packet within 5 s");
        const long took = sdk_now_ms() - start;
        close(player.r.fd);
        const std::vector<std::string> expected =
            served ? std::vector<std::string>(
                         {"RTSP/1.0 200 OK", "RTSP/1.0 200 OK", "RTSP/1.0 200 OK", "a packet"})
                   : std::vector<std::string>({"RTSP/1.0 200 OK", "RTSP/1.0 503 Service Unavailable", ""});
        EXPECT_EQ(got, expected) << "the player from another address " << when;
        std::cout << "[ figures  ] the player " << when << ": " << got.back() << " after " << took << " ms\n";
    };
    // TCP first: its closed connections leave nothing, UDP sessions would fill the pool for 65 s.
    for (const std::string transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        // Each hog address: 16 connections of 4 sessions, each played; every connection is drained.
        std::vector<int> hogs;
        std::map<std::string, std::vector<std::string>> granted; // the sessions granted to each address
        std::string newest;                                      // the last session granted
        for (const char *source : hog_sources)
            for (int c = 0; c < 16; c++) {
                rtsp_player hog;
                hog.r.fd = sdk_tcp_connect_from("127.0.0.1", 8554, source);
                ASSERT_GE(hog.r.fd, 0) << source;
                hogs.push_back(hog.r.fd);
                for (int k = 0; k < 4; k++) {
                    hog.session.clear();
                    if (hog.setup_and_play(transport, 5000, test_ms(10000)) ==
                        std::vector<std::string>(2, "RTSP/1.0 200 OK")) {
                        granted[source].push_back(hog.session);
                        newest = hog.session;
                    }
                }
                process_wait_output(&p, "\x01never\x01", 0);
            }
        std::atomic<bool> holding{true};
        std::thread drain([&] {
            while (holding.load())
                for (size_t i = 0; i < hogs.size(); i++) {
                    uint8_t buf[65536];
                    sdk_poll_recv(hogs[i], 0, buf, sizeof(buf));
                    if (i == 0) usleep(10 * 1000);
                }
        });
        // Each address holds 16 at most of the sessions it was granted (asked from another connection).
        rtsp_player census;
        census.r.fd = sdk_tcp_connect("127.0.0.1", 8554);
        std::map<std::string, int> live;
        std::string shares;
        for (const auto &g : granted) {
            for (const std::string &session : g.second) {
                census.session = session;
                live[g.first] +=
                    status_of(census.ask("GET_PARAMETER", url, "", test_ms(10000))) == "RTSP/1.0 200 OK";
            }
            shares += g.first + ": " + std::to_string(g.second.size()) + " granted, " +
                      std::to_string(live[g.first]) + " held; ";
        }
        close(census.r.fd);
        std::cout << "[ figures  ] sessions over " << transport << ": " << shares << "\n";
        for (const auto &g : granted) {
            EXPECT_LE(g.second.size(), 16u) << shares;
            EXPECT_EQ(live[g.first], int(g.second.size())) << "a viewer's session ended: " << shares;
        }
        play_beside("while the hogs hold their sessions over " + transport, false);
        // The hogs leave. The camera learns of each close on that connection's own thread: the player comes
        // once the camera has let go of every hog connection (a real one comes that moment later anyway).
        for (int fd : hogs)
            shutdown(fd, SHUT_WR);
        EXPECT_TRUE(poll_until(
            [&] {
                for (int fd : hogs)
                    if (sdk_peer_held_by(fd, p.pid)) return false;
                return true;
            },
            test_ms(10000), 50))
            << "the camera let go of the hogs' connections";
        holding.store(false);
        drain.join();
        for (int fd : hogs)
            close(fd);
        play_beside("once the hogs closed their connections (" + transport + ")", true);
        // A played session of a closed TCP connection ends with it (asked on as a keep-alive would, until
        // it is gone); one played over UDP lives on.
        rtsp_player ask;
        ask.r.fd = sdk_tcp_connect("127.0.0.1", 8554);
        ask.session = newest;
        std::string status;
        const bool ended = poll_until(
            [&] {
                status = status_of(ask.ask("GET_PARAMETER", url, "", test_ms(10000)));
                return status != "RTSP/1.0 200 OK" || transport == "udp";
            },
            test_ms(5000), 100);
        close(ask.r.fd);
        EXPECT_TRUE(ended);
        EXPECT_EQ(status, transport == "udp" ? "RTSP/1.0 200 OK" : "RTSP/1.0 454 Session Not Found")
            << "a played session once its " << transport << " connection closed";
    }
}

// Takes in what each viewer's connection holds now, as a watching player reads (answers wait in its reader).
void take_in(std::vector<rtsp_player> &viewers)
{
    for (rtsp_player &v : viewers) {
        v.r.more(sdk_now_ms());
        v.r.skip_packets();
    }
}

// What a viewer sees next: the answer to its GET_PARAMETER, then a packet sent after it (over its connection,
// or on its UDP socket once what waited there was read).
std::vector<std::string> next_of_viewer(rtsp_player &v, int rtp)
{
    std::vector<std::string> got = {status_of(v.ask("GET_PARAMETER", url, "", test_ms(10000)))};
    bool packet;
    if (rtp >= 0) {
        uint8_t buf[2048];
        while (sdk_poll_recv(rtp, 0, buf, sizeof(buf)) > 0) {
        }
        packet = sdk_poll_recv(rtp, test_ms(5000), buf, sizeof(buf)) > 0;
    } else {
        packet = v.r.frame(test_ms(5000));
    }
    got.push_back(packet ? "a packet" : "no packet within 5 s");
    return got;
}

// The sum of the counts the camera's lines "... COUNT<what>" gave so far, and the number of those lines.
std::pair<uint64_t, int> counted(const std::string &log, const std::string &what)
{
    std::pair<uint64_t, int> sum = {0, 0};
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
        size_t digits = at;
        while (digits > 0 && isdigit(static_cast<unsigned char>(log[digits - 1])))
            digits--;
        sum.first += std::stoull(log.substr(digits, at - digits));
        sum.second++;
    }
    return sum;
}

// Waits until the camera's lines "... COUNT<what>" counted `want` in all (bound_ms of the clock); their sum
// and number.
std::pair<uint64_t, int> wait_counted(child_process *p, const std::string &what, uint64_t want, int bound_ms)
{
    std::pair<uint64_t, int> got;
    poll_until(
        [&] {
            process_wait_output(p, "\x01never\x01", 0);
            got = counted(p->output, what);
            return got.first >= want;
        },
        bound_ms, 100);
    return got;
}

// Players that watch (over their own connection, or over UDP with their connection open: players behind one
// address each watch on theirs) keep their sessions however many others ask: a SETUP that no session can
// make room for is answered 503, and each viewer goes on receiving the stream and its next request is
// answered. Before, the address's oldest viewer, or with every session taken one of the address holding the
// most, ended silently for the newcomer (its connection open, no more packets, 454 to its next request).
TEST_F(CameraRtsp, LiveViewersNeverGiveWay)
{
    ASSERT_EQ(probed_codec(), "hevc\n");
    struct viewers_case {
        const char *what;
        std::string transport;
        std::vector<std::string> sources; // 16 viewers from each
        const char *newcomer;
    };
    const viewers_case cases[] = {
        {"16 viewers over TCP of one address, a 17th player from it", "tcp", {"127.0.0.3"}, "127.0.0.3"},
        {"16 viewers over UDP behind one address, their connections open, a 17th player from it",
         "udp",
         {"127.0.0.4"},
         "127.0.0.4"},
        {"64 viewers over TCP of four addresses, a player from a fifth",
         "tcp",
         {"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"},
         "127.0.0.9"},
    };
    for (const viewers_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<rtsp_player> viewers;
        std::vector<int> rtp; // each viewer's UDP socket, or -1
        for (const std::string &source : c.sources)
            for (int i = 0; i < 16; i++) {
                int port = 0;
                rtp.push_back(c.transport == "udp" ? rtp_socket(&port, source.c_str()) : -1);
                viewers.emplace_back();
                viewers.back().r.fd = sdk_tcp_connect_from("127.0.0.1", 8554, source.c_str());
                ASSERT_EQ(viewers.back().setup_and_play(c.transport, port, test_ms(10000)),
                          std::vector<std::string>(2, "RTSP/1.0 200 OK"))
                    << source << ", viewer " << i;
                take_in(viewers);
            }
        rtsp_player newcomer;
        int port = 0;
        const int newcomer_rtp = c.transport == "udp" ? rtp_socket(&port, c.newcomer) : -1;
        newcomer.r.fd = sdk_tcp_connect_from("127.0.0.1", 8554, c.newcomer);
        EXPECT_EQ(status_of(newcomer.ask("SETUP", url + "/stream=0", transport_header(c.transport, port),
                                         test_ms(10000))),
                  "RTSP/1.0 503 Service Unavailable")
            << "the newcomer";
        int watching = 0;
        for (size_t i = 0; i < viewers.size(); i++) {
            const std::vector<std::string> got = next_of_viewer(viewers[i], rtp[i]);
            EXPECT_EQ(got, std::vector<std::string>({"RTSP/1.0 200 OK", "a packet"})) << "viewer " << i;
            watching += got == std::vector<std::string>({"RTSP/1.0 200 OK", "a packet"});
            take_in(viewers);
        }
        std::cout << "[ figures  ] " << c.what << ": " << watching << " of " << viewers.size()
                  << " watch on after the newcomer\n";
        // They leave as players do.
        for (rtsp_player &v : viewers) {
            v.ask("TEARDOWN", url, "", test_ms(10000));
            close(v.r.fd);
        }
        for (int fd : rtp)
            if (fd >= 0) close(fd);
        close(newcomer.r.fd);
        if (newcomer_rtp >= 0) close(newcomer_rtp);
    }
    // Each refusal is counted in the camera's log within its window; no viewer's session ended for it.
    const auto refused = wait_counted(&p, " SETUPs refused", 3, 10000 + test_ms(3000));
    EXPECT_EQ(refused.first, 3u) << process_latest(&p);
    for (const char *line : {"its oldest ends", "ended for players of addresses"})
        EXPECT_EQ(p.output.find(line), std::string::npos) << process_latest(&p);
}

// A tunnel through HTTP from source: its GET (where answers and packets come), then its POST (where its
// requests go, in base64); false when either could not be opened.
bool open_tunnel(rtsp_player *player, const std::string &cookie, const char *source)
{
    player->r.fd = tunnel_get(cookie, source);
    player->post = sdk_tcp_connect_from("127.0.0.1", 8554, source);
    return player->r.fd >= 0 && player->post >= 0 &&
           send_text(player->post, "POST /main.264 HTTP/1.0\r\nx-sessioncookie: " + cookie +
                                       "\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                                       "Content-Length: 32767\r\n\r\n");
}

// What a player that came with others saw.
enum arrival_outcome {
    PLAYED,        // PLAY 200, then its stream
    SILENT,        // PLAY 200, then nothing
    PLAY_GONE,     // SETUP 200, then PLAY 454
    SETUP_REFUSED, // SETUP 503
    LEFT,          // SETUP 200, then a TEARDOWN or a close before its PLAY
    FAILED,        // anything else: a step not answered, another status
    OUTCOMES,
};
const char *const outcome_names[OUTCOMES] = {"played with data", "PLAY 200 without data", "PLAY 454",
                                             "SETUP 503",        "left in the handshake", "other"};

// Holds threads until the last of `count` arrives, then lets them all go at once.
struct start_line {
    std::mutex lock;
    std::condition_variable all_in;
    int waiting;
    explicit start_line(int count) : waiting(count) {}
    void arrive()
    {
        std::unique_lock<std::mutex> l(lock);
        if (--waiting == 0) all_in.notify_all();
        all_in.wait(l, [this] { return waiting <= 0; });
    }
};

// How a player that leaves in its handshake goes: after its SETUP's answer, before its PLAY.
enum leave_kind { STAYS, TEARS_DOWN, CLOSES };

// One player of an arrival: its connection (both of a tunnel) opened before the start line, then DESCRIBE,
// SETUP over `transport` and PLAY, and its first packet; or a leave in the handshake. Its UDP socket in *rtp;
// with FAILED, the step and its answer in *failed.
arrival_outcome arrive_and_play(rtsp_player *player, int *rtp, const std::string &transport,
                                const std::string &source, const std::string &cookie, leave_kind leave,
                                int after_ms, start_line *start, std::string *failed)
{
    int port = 0;
    if (transport == "udp") *rtp = rtp_socket(&port, source.c_str());
    const bool opened = transport == "http"
                            ? open_tunnel(player, cookie, source.c_str())
                            : (player->r.fd = sdk_tcp_connect_from("127.0.0.1", 8554, source.c_str())) >= 0;
    start->arrive();
    if (after_ms) usleep(useconds_t(after_ms) * 1000);
    const int wait = test_ms(10000);
    const std::string ok = "RTSP/1.0 200 OK";
    if (!opened) {
        *failed = "connect";
        return FAILED;
    }
    const std::string described =
        status_of(player->ask("DESCRIBE", url, "Accept: application/sdp\r\n", wait));
    if (described != ok) {
        *failed = "DESCRIBE: " + described;
        return FAILED;
    }
    const std::string setup = player->ask("SETUP", url + "/stream=0",
                                          transport_header(transport == "udp" ? "udp" : "tcp", port), wait);
    if (status_of(setup) == "RTSP/1.0 503 Service Unavailable") return SETUP_REFUSED;
    if (status_of(setup) != ok) {
        *failed = "SETUP: " + status_of(setup);
        return FAILED;
    }
    player->session = session_of(setup);
    if (leave == TEARS_DOWN) {
        *failed = "TEARDOWN: " + status_of(player->ask("TEARDOWN", url, "", wait));
        return *failed == "TEARDOWN: " + ok ? LEFT : FAILED;
    }
    if (leave == CLOSES) {
        if (player->post >= 0) close(player->post);
        close(player->r.fd);
        player->post = player->r.fd = -1;
        return LEFT;
    }
    const std::string play = status_of(player->ask("PLAY", url, "", wait));
    if (play == "RTSP/1.0 454 Session Not Found") return PLAY_GONE;
    if (play != ok) {
        *failed = "PLAY: " + play;
        return FAILED;
    }
    uint8_t packet[2048];
    const bool data =
        *rtp >= 0 ? sdk_poll_recv(*rtp, wait, packet, sizeof(packet)) > 0 : player->r.frame(wait);
    return data ? PLAYED : SILENT;
}

struct arrival_case {
    const char *what;
    std::string transport; // "tcp", "udp" or "http" (a tunnel, the stream interleaved over its GET)
    std::vector<std::string> sources;
    int per_source;  // players from each address
    int leave_every; // every nth player leaves in its handshake, by TEARDOWN and by close in turn; 0: none
    int served;      // players that play (-1: as many as the leavers leave room for)
    int spread_ms;   // each player this long after the one before it; 0: all at once
};

// Players released together from a start line (a room behind one address that reconnects at once, several
// such rooms at a full pool), round after round: each is served (PLAY 200, then its stream, and its session
// lives on) or refused at its SETUP (503); none is answered SETUP 200 and then PLAY 454, none PLAY 200 and
// then silence. Before, a session whose PLAY was being answered gave way to another player's SETUP (its PLAY
// 200 was followed by nothing on a connection left open), and one just set up did too (PLAY 454); the log
// named a session whose PLAY was answered "never played".
TEST_F(CameraRtsp, PlayersThatComeTogetherPlayOrAreRefusedAtTheirSetup)
{
    ASSERT_EQ(probed_codec(), "hevc\n");
    const std::vector<std::string> five = {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14",
                                           "127.0.0.15"};
    const arrival_case cases[] = {
        {"24 TCP players of one address", "tcp", {"127.0.0.10"}, 24, 0, 16, 0},
        {"24 TCP players of one address 10 ms apart", "tcp", {"127.0.0.10"}, 24, 0, 16, 10},
        {"24 UDP players of one address", "udp", {"127.0.0.10"}, 24, 0, 16, 0},
        {"5 addresses of 16 TCP players", "tcp", five, 16, 0, 63, 0},
        {"5 addresses of 16 UDP players", "udp", five, 16, 0, 63, 0},
        {"5 addresses of 13 tunnelled players", "http", five, 13, 0, 63, 0},
        {"24 TCP players of one address, every third leaving in its handshake",
         "tcp",
         {"127.0.0.10"},
         24,
         3,
         -1,
         0},
    };
    // A viewer of another address watches throughout (the 64th session), so that each round finds the live
    // media up, as a room that reconnects beside other viewers does; it is never cut.
    rtsp_player keeper;
    int keeper_port = 0;
    const int keeper_rtp = rtp_socket(&keeper_port, "127.0.0.2");
    keeper.r.fd = sdk_tcp_connect_from("127.0.0.1", 8554, "127.0.0.2");
    ASSERT_EQ(keeper.setup_and_play("udp", keeper_port, test_ms(10000)),
              std::vector<std::string>(2, "RTSP/1.0 200 OK"));
    const int rounds = 3;
    for (const arrival_case &c : cases) {
        SCOPED_TRACE(c.what);
        process_wait_output(&p, "\x01never\x01", 0);
        const size_t log_from = p.output.size();
        for (int round = 0; round < rounds; round++) {
            const size_t n = c.sources.size() * size_t(c.per_source);
            std::vector<rtsp_player> players(n);
            std::vector<int> rtp(n, -1);
            std::vector<arrival_outcome> outcome(n, FAILED);
            std::vector<std::string> failed(n);
            start_line start{int(n)};
            std::vector<std::thread> threads;
            for (size_t i = 0; i < n; i++) {
                const leave_kind leave = c.leave_every && i % size_t(c.leave_every) == 0
                                             ? (i / size_t(c.leave_every) % 2 ? CLOSES : TEARS_DOWN)
                                             : STAYS;
                threads.emplace_back([&, i, leave] {
                    outcome[i] = arrive_and_play(&players[i], &rtp[i], c.transport,
                                                 c.sources[i / size_t(c.per_source)],
                                                 "r" + std::to_string(round) + "-" + std::to_string(i), leave,
                                                 int(i) * c.spread_ms, &start, &failed[i]);
                });
            }
            for (std::thread &t : threads)
                t.join();
            int counts[OUTCOMES] = {};
            std::string figures, failures;
            for (size_t i = 0; i < n; i++) {
                counts[outcome[i]]++;
                if (outcome[i] == FAILED) failures += "; player " + std::to_string(i) + ": " + failed[i];
            }
            for (int o = 0; o < OUTCOMES; o++)
                figures += std::string(o ? ", " : "") + outcome_names[o] + " " + std::to_string(counts[o]);
            std::cout << "[ figures  ] " << c.what << ", round " << round << ": " << figures << "\n";
            EXPECT_EQ(counts[SILENT] + counts[PLAY_GONE] + counts[FAILED], 0)
                << "round " << round << ": " << figures << failures << "\n"
                << (failures.empty() ? "" : process_latest(&p));
            if (c.served >= 0) {
                EXPECT_EQ(counts[PLAYED], c.served) << "round " << round << ": " << figures;
            } else {
                EXPECT_GT(counts[PLAYED], 0) << "round " << round << ": " << figures;
            }
            // The sessions served live on: each viewer's next request is answered and its stream goes on.
            for (size_t i = 0; i < n; i++) {
                take_in(players);
                if (outcome[i] != PLAYED) continue;
                EXPECT_EQ(next_of_viewer(players[i], rtp[i]),
                          std::vector<std::string>({"RTSP/1.0 200 OK", "a packet"}))
                    << "round " << round << ", player " << i;
            }
            EXPECT_EQ(next_of_viewer(keeper, keeper_rtp),
                      std::vector<std::string>({"RTSP/1.0 200 OK", "a packet"}))
                << "round " << round << ": the viewer that watches throughout";
            // They leave as players do; the next round comes once the camera let go of their connections.
            std::vector<int> fds;
            for (rtsp_player &pl : players) {
                if (pl.r.fd < 0) continue;
                if (!pl.session.empty()) pl.ask("TEARDOWN", url, "", test_ms(10000));
                for (int fd : {pl.r.fd, pl.post})
                    if (fd >= 0) {
                        shutdown(fd, SHUT_WR);
                        fds.push_back(fd);
                    }
            }
            EXPECT_TRUE(poll_until(
                [&] {
                    take_in(players);
                    for (int fd : fds)
                        if (sdk_peer_held_by(fd, p.pid)) return false;
                    return true;
                },
                test_ms(10000), 50))
                << "the camera let go of the round's connections";
            for (int fd : fds)
                close(fd);
            for (int fd : rtp)
                if (fd >= 0) close(fd);
            process_wait_output(&p, "\x01never\x01", 0); // takes in the log, which must not fill its pipe
        }
        // No session gave way: each was a viewer's or in its handshake (a leaver's may be let go of after its
        // close is seen, as a session of a closed connection).
        if (c.leave_every) continue;
        for (const char *line : {"its oldest ends", "ended for players of addresses"})
            EXPECT_EQ(p.output.find(line, log_from), std::string::npos) << process_latest(&p);
    }
    close(keeper.r.fd);
    close(keeper_rtp);
}

// What the connections of a source address did when a newcomer comes to a full listener.
enum filler_kind {
    ASKED_ONCE, // asked OPTIONS once
    TORN_DOWN,  // DESCRIBE, SETUP and TEARDOWN: it holds no session
    WATCHING,   // SETUP and PLAY over the connection, receiving
    UDP_VIEWER, // SETUP and PLAY over UDP, receiving, its connection open
    TUNNEL,     // a tunnel (two connections) that plays
};

// Opens a filler's connection (both of a tunnel) from source and takes it to where it stands (a UDP viewer's
// socket in *rtp); the step that failed, or "".
std::string open_filler(rtsp_player *f, filler_kind kind, const char *source, const std::string &cookie,
                        int *rtp)
{
    const std::string ok = "RTSP/1.0 200 OK";
    const int wait = test_ms(10000);
    if (kind == TUNNEL ? !open_tunnel(f, cookie, source)
                       : (f->r.fd = sdk_tcp_connect_from("127.0.0.1", 8554, source)) < 0)
        return "connect";
    switch (kind) {
    case ASKED_ONCE:
        return status_of(f->ask("OPTIONS", url, "", wait)) == ok ? "" : "OPTIONS";
    case TORN_DOWN: {
        if (status_of(f->ask("DESCRIBE", url, "Accept: application/sdp\r\n", wait)) != ok) return "DESCRIBE";
        const std::string setup = f->ask("SETUP", url + "/stream=0", transport_header("tcp", 0), wait);
        if (status_of(setup) != ok) return "SETUP";
        f->session = session_of(setup);
        if (status_of(f->ask("TEARDOWN", url, "", wait)) != ok) return "TEARDOWN";
        f->session.clear();
        return "";
    }
    case UDP_VIEWER: {
        int port = 0;
        *rtp = rtp_socket(&port, source);
        uint8_t packet[2048];
        if (f->setup_and_play("udp", port, wait) != std::vector<std::string>(2, ok)) return "SETUP and PLAY";
        return sdk_poll_recv(*rtp, test_ms(5000), packet, sizeof(packet)) > 0 ? "" : "a packet";
    }
    default:
        if (f->setup_and_play("tcp", 0, wait) != std::vector<std::string>(2, ok)) return "SETUP and PLAY";
        return f->r.frame(test_ms(5000)) ? "" : "a packet";
    }
}

// Whether the camera closed the connection (its end read; what else came is dropped).
bool closed_by_camera(int fd)
{
    uint8_t buf[65536];
    long n;
    while ((n = sdk_poll_recv(fd, 0, buf, sizeof(buf))) > 0) {
    }
    return n == 0;
}

// A full listener: every place of the camera's RTSP listener, at a descriptor limit of 256, taken by
// connections of a few addresses, a share each; the connections of 127.0.0.2 are looked at after the
// newcomer.
struct full_case {
    std::string id; // the case's name in ctest's list
    filler_kind watched, rest;
    bool served; // whether ffprobe, from an address that holds none, plays
};

void PrintTo(const full_case &c, std::ostream *os)
{
    *os << c.id;
}

class CameraRtspFullListener : public CameraRtsp, public ::testing::WithParamInterface<full_case>
{
  protected:
    void SetUp() override
    {
        descriptor_limit = 256;
        CameraRtsp::SetUp();
    }
};

// A newcomer to a full listener is served when a connection that serves no one gives way to it (one that
// only asked, or set up a session and tore it down), which the camera closes; it is refused while every
// connection serves a viewer (a player over its connection or over UDP, either half of a playing tunnel),
// and each viewer goes on receiving and is answered. Before, a connection that once made a session never gave
// way, and the POST of a playing tunnel gave way as an idle one (the tunnel played on without a way to ask).
TEST_P(CameraRtspFullListener, MakesRoomOnlyFromConnectionsThatServeNoOne)
{
    const full_case &c = GetParam();
    fd_budget_size_for(256); // the camera's bounds at its limit
    const QV_ConnBounds bounds = QV_ConnGateBounds();
    ASSERT_EQ(probed_codec(), "hevc\n");
    struct filler {
        rtsp_player player;
        filler_kind kind;
        std::string source;
        int rtp; // a UDP viewer's socket, or -1
    };
    std::vector<filler> fillers;
    unsigned places = 0;
    for (int a = 0; places < bounds.total; a++) {
        const filler_kind kind = a == 0 ? c.watched : c.rest;
        const std::string source = "127.0.0." + std::to_string(2 + a);
        const unsigned share = std::min(bounds.per_source, bounds.total - places);
        for (unsigned taken = 0; taken + (kind == TUNNEL ? 2 : 1) <= share; taken += kind == TUNNEL ? 2 : 1) {
            fillers.push_back({rtsp_player(), kind, source, -1});
            const std::string failed =
                open_filler(&fillers.back().player, kind, source.c_str(),
                            "full-" + std::to_string(fillers.size()), &fillers.back().rtp);
            ASSERT_EQ(failed, "") << source << ", connection " << taken;
            places += kind == TUNNEL ? 2 : 1;
        }
    }
    std::vector<std::string> played;
    for (int i = 0; i < 3; i++)
        played.push_back(probed_codec(60));
    for (const std::string &out : played)
        EXPECT_EQ(out == "hevc\n", c.served) << "ffprobe: " << out;
    int closed = 0, watching = 0, viewers_seen = 0;
    if (c.served)
        poll_until(
            [&] {
                closed = 0;
                for (filler &f : fillers)
                    if (f.kind == ASKED_ONCE || f.kind == TORN_DOWN)
                        closed += closed_by_camera(f.player.r.fd);
                return closed >= 1;
            },
            test_ms(5000), 50);
    for (filler &f : fillers) {
        if (f.kind == ASKED_ONCE || f.kind == TORN_DOWN) continue;
        viewers_seen++;
        const std::vector<std::string> got = next_of_viewer(f.player, f.rtp);
        EXPECT_EQ(got, std::vector<std::string>({"RTSP/1.0 200 OK", "a packet"}))
            << f.source << (f.kind == TUNNEL ? ": the tunnel" : ": a viewer");
        watching += got == std::vector<std::string>({"RTSP/1.0 200 OK", "a packet"});
    }
    // One place given way for each ffprobe at most (its place is free once it ends), none while viewers fill.
    EXPECT_GE(closed, c.served ? 1 : 0);
    EXPECT_LE(closed, c.served ? 3 : 0);
    std::cout << "[ figures  ] " << c.id << ": ffprobe played "
              << std::count(played.begin(), played.end(), "hevc\n") << " of 3; connections closed for it "
              << closed << "; viewers watching on " << watching << " of " << viewers_seen << "\n";
    for (filler &f : fillers) {
        close(f.player.r.fd);
        if (f.player.post >= 0) close(f.player.post);
        if (f.rtp >= 0) close(f.rtp);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CameraRtspFullListener,
                         ::testing::Values(full_case{"SessionsTornDown", TORN_DOWN, TORN_DOWN, true},
                                           full_case{"TunnelBesideIdle", TUNNEL, ASKED_ONCE, true},
                                           full_case{"TunnelBesideViewers", TUNNEL, WATCHING, false},
                                           full_case{"ViewersEverywhere", WATCHING, WATCHING, false},
                                           full_case{"UdpViewersEverywhere", UDP_VIEWER, UDP_VIEWER, false}));

class CameraRtspAtLimit : public CameraRtsp
{
  protected:
    void SetUp() override
    {
        descriptor_limit = 256;
        CameraRtsp::SetUp();
    }
};

// A burst of connections from an address that holds its share of the listener (at a descriptor limit of
// 256): newcomers refused at the door while its share watches, or its oldest closed for its newest while
// they only asked. Each connection sees its end at once, the viewers watch on, and every closed connection
// is counted in a line within its window: the first at once, the rest when the window ends 10 s later,
// however quiet the listener is then. Before, the rest waited for a later refusal, which may never come.
TEST_F(CameraRtspAtLimit, EveryClosedConnectionIsCountedWithinItsWindow)
{
    fd_budget_size_for(256);
    const QV_ConnBounds bounds = QV_ConnGateBounds();
    ASSERT_EQ(probed_codec(), "hevc\n");
    struct burst_case {
        const char *what;
        filler_kind share; // what the address's first connections do
        const char *source;
        const char *line; // the camera's line that counts the closed connections, after the count
    };
    const burst_case cases[] = {
        {"its share watches: the burst is refused", WATCHING, "127.0.0.3", " connections refused ("},
        {"its share only asked: its oldest close for its newest", ASKED_ONCE, "127.0.0.4",
         " connections closed for newcomers ("},
    };
    const size_t burst = 40;
    for (const burst_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<rtsp_player> first(bounds.per_source);
        for (size_t i = 0; i < first.size(); i++)
            ASSERT_EQ(open_filler(&first[i], c.share, c.source, "", nullptr), "") << "connection " << i;
        const long start = sdk_now_ms();
        std::vector<int> fds;
        for (size_t i = 0; i < burst; i++) {
            fds.push_back(sdk_tcp_connect_from("127.0.0.1", 8554, c.source));
            ASSERT_GE(fds.back(), 0);
        }
        // Refused: the whole burst. Given way: as many of the address's oldest, its first connections
        // among them.
        const size_t expected = burst;
        size_t closed = 0;
        std::vector<bool> gone(burst + first.size(), false);
        poll_until(
            [&] {
                closed = 0;
                for (size_t i = 0; i < first.size(); i++)
                    if (c.share == ASKED_ONCE && !gone[i]) gone[i] = closed_by_camera(first[i].r.fd);
                for (size_t i = 0; i < burst; i++)
                    if (!gone[first.size() + i]) gone[first.size() + i] = closed_by_camera(fds[i]);
                closed = size_t(std::count(gone.begin(), gone.end(), true));
                return closed >= expected;
            },
            test_ms(10000), 50);
        EXPECT_EQ(closed, expected) << "connections closed by the camera";
        if (c.share == ASKED_ONCE)
            for (size_t i = burst + first.size() - bounds.per_source; i < gone.size(); i++)
                EXPECT_FALSE(gone[i]) << "the address's newest connection " << i << " closed";
        else
            for (size_t i = 0; i < first.size(); i++)
                EXPECT_EQ(next_of_viewer(first[i], -1),
                          std::vector<std::string>({"RTSP/1.0 200 OK", "a packet"}))
                    << "viewer " << i;
        const auto lines = wait_counted(&p, c.line, expected, 10000 + test_ms(3000));
        const long took = sdk_now_ms() - start;
        EXPECT_EQ(lines.first, expected) << process_latest(&p);
        EXPECT_EQ(lines.second, 2) << "the first at once, the rest when the window ended\n"
                                   << process_latest(&p);
        std::cout << "[ figures  ] " << c.what << ": " << closed << " closed, counted in " << lines.second
                  << " lines within " << took << " ms\n";
        for (rtsp_player &f : first)
            close(f.r.fd);
        for (int fd : fds)
            close(fd);
    }
}

// A GET with the cookie of an open tunnel, however its header is spelled, is answered and closed; the
// tunnel it named goes on.
TEST_F(CameraRtsp, ASecondGetOfAnOpenTunnelLeavesItWorking)
{
    ASSERT_EQ(probed_codec(), "hevc\n");
    const int get = tunnel_get("shared-cookie");
    ASSERT_GE(get, 0);
    for (const char *header : {"x-sessioncookie: shared-cookie", "X-SessionCookie \t:  shared-cookie "}) {
        SCOPED_TRACE(header);
        const int again = sdk_tcp_connect("127.0.0.1", 8554);
        ASSERT_TRUE(send_text(again, "GET /main.264 HTTP/1.0\r\n" + std::string(header) +
                                         "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n"));
        const std::vector<std::string> got = answers(again, 1, test_ms(10000));
        EXPECT_EQ(got, std::vector<std::string>{"HTTP/1.0 400 Bad Request"});
        uint8_t rest[64];
        EXPECT_EQ(sdk_poll_recv(again, test_ms(10000), rest, sizeof(rest)), 0) << "the second GET not closed";
        close(again);
    }
    const int post = sdk_tcp_connect("127.0.0.1", 8554);
    ASSERT_TRUE(send_text(post, "POST /main.264 HTTP/1.0\r\nx-sessioncookie: shared-cookie\r\n"
                                "Content-Length: 32767\r\n\r\n" +
                                    base64("OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n")));
    EXPECT_EQ(answers(get, 1, test_ms(10000)), std::vector<std::string>{"RTSP/1.0 200 OK"})
        << "the tunnel's answer";
    close(post);
    close(get);
}

} // namespace
