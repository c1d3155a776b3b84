// Live RTSP figures: latency from a pack entering rtsp_main_stream_queue to the last RTP packet of its
// frame arriving at a client on loopback (p50/p99) with 1 and 8 clients, frames lost per client (those the
// client never got and those dropped from a full queue before they were sent), the server's CPU share per
// added client, and the floor: the same latency through a bare "appsrc ! rtph265pay ! multiudpsink"
// pipeline that sends every packet to as many receivers as the server has clients. Clients run in child
// processes and the frame source's CPU time (the pacing loop that stands in for the encoder) is taken
// out, so the CPU figure is the server's alone. RTSP_BENCH_SECONDS sets the length of each run (default
// 10). Prints TABLE lines for scripts/bench.sh.
#include "control/stream_queue.h"
#include "rtsp/QV_VideoFileServerMediaSubsession.h"
#include "rtsp/media_server.h"
#include "rtsp/rtsp_module.h"
#include "../rtsp/stream_server.h"

#include <algorithm>
#include <cerrno>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "bench_args.h"
#include "core/program_usage.h"

static double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// ---- producer and callbacks: the queue with a side record of enqueue times ----

static std::mutex g_side_lock;
static std::deque<double> g_side;                  // enqueue times of the entries in the queue, in order
static std::vector<double> g_au_enqueued;          // per access unit the framer sent: its pack's enqueue time
static std::atomic<int> g_opens{0}, g_open_now{0}; // source opened in this run, and open now
static std::atomic<int> g_dropped{0};              // packs the writer cleared from a full queue (never sent)
static std::atomic<double> g_producer_cpu{0}; // CPU seconds of the frame source's thread, not the server's

static double thread_cpu_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Sleeps until the monotonic time `due` (seconds), in one wait.
static void sleep_until(double due)
{
    struct timespec ts;
    ts.tv_sec = time_t(due);
    ts.tv_nsec = long((due - double(ts.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

static void producer(double seconds)
{
    const std::vector<bytes> &clip = test_clip(true);
    const double cpu0 = thread_cpu_seconds();
    double start = now_s();
    for (size_t n = 0; now_s() - start < seconds; n++) {
        sleep_until(start + double(n) / 30.0);
        const bytes &pack = clip[n % clip.size()];
        std::lock_guard<std::mutex> lock(g_side_lock);
        if (rtsp_main_stream_queue_used() == RTSP_MAIN_STREAM_QUEUE_SLOTS - 1) {
            if (g_open_now.load() > 0)
                g_dropped += int(g_side.size()); // with no client there is none to lose
            g_side.clear();                      // the write below clears the queue
        }
        g_side.push_back(now_s());
        rtsp_write_main_stream_queue(pack.data(), uint32_t(pack.size()));
    }
    g_producer_cpu = thread_cpu_seconds() - cpu0;
}

static bool has_vps(const uint8_t *p, int n)
{
    for (int i = 0; i + 4 < n; i++)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && ((p[i + 3] >> 1) & 0x3F) == 32) return true;
    return false;
}

// The RTSP module's own callbacks do the work, so the figures include its wait for the queue's writer.
static void *bench_open(const char *name, void *user)
{
    g_opens++;
    g_open_now++;
    std::lock_guard<std::mutex> lock(g_side_lock);
    void *handle = RTSP_OpenStream(name, user); // empties the queue
    g_side.clear();
    g_au_enqueued.clear();
    return handle;
}

static int bench_read(void *handle, uint8_t *buf, int size, struct timeval *pts, void *user)
{
    int n = RTSP_ReadStream(handle, buf, size, pts, user);
    if (n <= 0) return 0;
    std::lock_guard<std::mutex> lock(g_side_lock);
    double t = g_side.front();
    g_side.pop_front();
    // The framer sends nothing before the first parameter sets, then one access unit per pack.
    if (!g_au_enqueued.empty() || has_vps(buf, n)) g_au_enqueued.push_back(t);
    return n;
}

static int bench_close(void *handle, void *user)
{
    g_open_now--;
    return RTSP_CloseStream(handle, user);
}

// ---- clients: bare RTSP over TCP, RTP over UDP, in child processes ----

static int rtsp_exchange(int fd, const std::string &req, std::string *answer)
{
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) return -1;
    answer->clear();
    char c;
    while (answer->find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
        *answer += c;
    size_t cl = answer->find("Content-Length: ");
    if (cl != std::string::npos) {
        size_t n = std::stoul(answer->substr(cl + 16)), got = 0;
        std::string body(n, '\0');
        ssize_t r;
        while (got < n && (r = recv(fd, &body[got], n - got, 0)) > 0)
            got += size_t(r);
        *answer += body;
    }
    return 0;
}

enum { KEEPALIVE_S = 20 };

struct arrival {
    uint32_t ts;
    double t;
};

// A UDP socket bound to the loopback port, with room for a burst and receives that give up after 200 ms.
static int udp_receiver(int port)
{
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    bind(u, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    int rcvbuf = 4 << 20;
    setsockopt(u, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    struct timeval tv = {0, 200000};
    setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return u;
}

// Plays the stream on UDP port udp_port for seconds; writes the frame-end arrivals to out_fd.
static void client_process(int port, int udp_port, double seconds, int out_fd)
{
    int u = udp_receiver(udp_port);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) _exit(1);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/main.264", a;
    rtsp_exchange(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n", &a);
    rtsp_exchange(fd,
                  "SETUP " + url +
                      "/stream=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
                      std::to_string(udp_port) + "-" + std::to_string(udp_port + 1) + "\r\n\r\n",
                  &a);
    size_t s = a.find("Session: ");
    std::string session = a.substr(s + 9, a.find_first_of(";\r", s + 9) - s - 9);
    rtsp_exchange(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n", &a);
    std::vector<arrival> got;
    uint8_t pkt[2048];
    double end = now_s() + seconds, keepalive = now_s() + KEEPALIVE_S;
    int cseq = 4;
    while (now_s() < end) {
        if (now_s() >= keepalive) { // the server reclaims a session that is silent for 65 s
            rtsp_exchange(fd,
                          "GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
                              "\r\nSession: " + session + "\r\n\r\n",
                          &a);
            keepalive += KEEPALIVE_S;
        }
        ssize_t n = recv(u, pkt, sizeof(pkt), 0);
        if (n >= 12 && (pkt[1] & 0x80))
            got.push_back(
                {uint32_t(pkt[4]) << 24 | uint32_t(pkt[5]) << 16 | uint32_t(pkt[6]) << 8 | pkt[7], now_s()});
    }
    rtsp_exchange(fd,
                  "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                      "\r\nSession: " + session + "\r\n\r\n",
                  &a);
    size_t count = got.size();
    if (write(out_fd, &count, sizeof(count)) < 0 || write(out_fd, got.data(), count * sizeof(arrival)) < 0)
        _exit(1);
    _exit(0);
}

struct latency_figures {
    double p50 = 0, p99 = 0; // seconds; 0 without samples
};

static latency_figures percentiles(const char *what, std::vector<double> v)
{
    if (v.empty()) {
        printf("%-52s no samples\n", what);
        return {};
    }
    std::sort(v.begin(), v.end());
    latency_figures f{v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
    printf("%-52s p50 %.2f ms  p99 %.2f ms  (%zu frames)\n", what, f.p50 * 1e3, f.p99 * 1e3, v.size());
    return f;
}

// One line of the table of scripts/bench.sh: a latency of the server against the floor's.
static void table_line(const char *figure, const char *floor_what, double floor_s, double ours_s)
{
    if (floor_s <= 0 || ours_s <= 0) return;
    printf("TABLE\t%s\t%s %.2f ms\t%.2f ms\t%.2f\n", figure, floor_what, floor_s * 1e3, ours_s * 1e3,
           ours_s / floor_s);
}

static double cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// One run of the server with `clients` clients; prints latency, loss and CPU, and answers the latency.
static latency_figures run_server(int clients, double seconds)
{
    std::vector<int> pipes;
    std::vector<pid_t> pids;
    int port = 8554;
    for (int c = 0; c < clients; c++) {
        int p[2];
        if (pipe(p) != 0) return {};
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            usleep(useconds_t(500000 + c * 20000)); // the server is up by then
            client_process(port, 42000 + 2 * c, seconds, p[1]);
        }
        close(p[1]);
        pipes.push_back(p[0]);
        pids.push_back(pid);
    }
    MediaServer ms{};
    MediaServer_Create(&ms);
    if (MediaServer_CreateRTSPServer(&ms, uint16_t(port)) < 0) {
        printf("port %d taken\n", port);
        return {};
    }
    MediaServerSession *session = nullptr;
    MediaServer_CreateSession(&ms, &session, "main.264", nullptr, nullptr, 0, nullptr, 1000000);
    MediaServer_AddSubsession(&ms, session,
                              QV_H265VideoFileServerMediaSubsession::createNew(
                                  MediaServer_GetEnv(&ms), "main.264", bench_open, bench_read, 30.0,
                                  bench_close, nullptr, 0, false, true));
    MediaServer_AddSession(&ms, session);
    MediaServer_Start(&ms);
    double cpu0 = cpu_seconds();
    std::thread prod(producer, seconds + 1.0);
    std::vector<std::vector<arrival>> all;
    for (size_t c = 0; c < pipes.size(); c++) {
        size_t count = 0;
        std::vector<arrival> got;
        if (read(pipes[c], &count, sizeof(count)) == ssize_t(sizeof(count))) {
            got.resize(count);
            size_t want = count * sizeof(arrival), have = 0;
            ssize_t r;
            while (have < want &&
                   (r = read(pipes[c], reinterpret_cast<char *>(got.data()) + have, want - have)) > 0)
                have += size_t(r);
        }
        waitpid(pids[c], nullptr, 0);
        close(pipes[c]);
        if (!got.empty()) all.push_back(got);
    }
    prod.join();
    const double cpu = cpu_seconds() - cpu0 - g_producer_cpu.exchange(0);
    MediaServer_Destroy(&ms); // every pump joined: the access-unit record is complete
    // All clients share one payloader: the earliest first frame any client saw is access unit 0.
    uint32_t base = all.empty() ? 0 : all[0][0].ts;
    for (const auto &got : all)
        if (int32_t(got[0].ts - base) < 0) base = got[0].ts;
    std::vector<double> latency;
    int lost_total = 0;
    for (const auto &got : all) {
        int32_t first_k = int32_t(got[0].ts - base) / 3000, last_k = first_k;
        for (const arrival &a : got) {
            int32_t k = int32_t(a.ts - base) / 3000;
            last_k = std::max(last_k, k);
            if (k >= 0 && size_t(k) < g_au_enqueued.size()) latency.push_back(a.t - g_au_enqueued[size_t(k)]);
        }
        lost_total += (last_k - first_k + 1) - int(got.size());
    }
    char what[64];
    snprintf(what, sizeof(what), "server, %d client(s), %.0f s:", clients, seconds);
    latency_figures f = percentiles(what, latency);
    // A pack dropped from a full queue is never sent, so no client sees a gap for it: every client lost it.
    const int dropped = g_dropped.exchange(0);
    printf("%-52s frames lost per client %.1f (%d of them dropped from a full queue), server CPU %.1f %% of "
           "one core, source opened %d time(s)\n",
           "", double(lost_total) / clients + dropped, dropped, 100.0 * cpu / (seconds + 1.0),
           g_opens.exchange(0));
    return f;
}

// The floor: a bare pipeline from appsrc to `receivers` UDP sockets (every packet sent to each, as the
// server sends it to each client); the latency of every receiver's frames.
static latency_figures run_floor(int receivers, double seconds)
{
    std::string sink = "multiudpsink sync=false clients=";
    std::vector<int> sockets;
    for (int r = 0; r < receivers; r++) {
        const int port = 43000 + 2 * r;
        sink += (r ? "," : "") + std::string("127.0.0.1:") + std::to_string(port);
        sockets.push_back(udp_receiver(port));
    }
    GstElement *pipe = gst_parse_launch(("appsrc name=src is-live=true format=time "
                                         "caps=video/x-h265,stream-format=byte-stream,alignment=au ! "
                                         "rtph265pay ! " +
                                         sink)
                                            .c_str(),
                                        nullptr);
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipe), "src");
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    const std::vector<bytes> &clip = test_clip(true);
    std::vector<double> pushed, latency;
    std::atomic<bool> run{true};
    std::vector<std::thread> rx;
    for (int u : sockets)
        rx.emplace_back([&, u] {
            uint8_t pkt[2048];
            uint32_t base = 0;
            bool have_base = false;
            while (run) {
                ssize_t n = recv(u, pkt, sizeof(pkt), 0);
                if (n < 12 || !(pkt[1] & 0x80)) continue;
                uint32_t ts =
                    uint32_t(pkt[4]) << 24 | uint32_t(pkt[5]) << 16 | uint32_t(pkt[6]) << 8 | pkt[7];
                if (!have_base) base = ts, have_base = true;
                size_t k = (ts - base) / 3000;
                double t = now_s();
                std::lock_guard<std::mutex> lock(g_side_lock);
                if (k < pushed.size()) latency.push_back(t - pushed[k]);
            }
        });
    double start = now_s();
    for (size_t n = 0; now_s() - start < seconds; n++) {
        sleep_until(start + double(n) / 30.0);
        const bytes &pack = clip[n % clip.size()];
        GstBuffer *buf = gst_buffer_new_memdup(pack.data(), pack.size());
        GST_BUFFER_PTS(buf) = GST_BUFFER_DTS(buf) = uint64_t(std::ceil(double(n) * 1e9 / 30.0));
        {
            std::lock_guard<std::mutex> lock(g_side_lock);
            pushed.push_back(now_s());
        }
        gst_app_src_push_buffer(GST_APP_SRC(src), buf);
    }
    usleep(300000);
    run = false;
    for (std::thread &t : rx)
        t.join();
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipe);
    for (int u : sockets)
        close(u);
    char what[80];
    snprintf(what, sizeof(what),
             "floor, appsrc ! rtph265pay ! multiudpsink, %d receiver(s), %.0f s:", receivers, seconds);
    return percentiles(what, latency);
}

int main(int argc, char **argv)
{
    const char *const usage =
        "usage: rtsp_bench\nLive RTSP latency p50/p99 with 1 and 8 clients, frames lost, "
        "server CPU per client, and the bare\npipeline's floor. RTSP_BENCH_SECONDS sets the "
        "length of each run (default 10).\n";
    if (program_usage(argc, argv, usage)) return 0;
    if (bench_args(argc, argv, usage) != 0) return 2;
    signal(SIGPIPE, SIG_IGN);
    const char *env = getenv("RTSP_BENCH_SECONDS");
    double seconds = env ? atof(env) : 10.0;
    if (!enter_private_network())
        printf(
            "no private network namespace: using the machine's loopback (ports 8554, 6970 must be free)\n");
    main_stream_queue_init();
    if (test_clip(true).empty()) {
        printf("no test clip (ffmpeg with libx265 missing)\n");
        return 1;
    }
    gst_init(nullptr, nullptr);
    const latency_figures floor1 = run_floor(1, seconds), floor8 = run_floor(8, seconds);
    const latency_figures ours1 = run_server(1, seconds), ours8 = run_server(8, seconds);
    table_line("RTSP latency p50, 1 client", "appsrc ! rtph265pay ! multiudpsink p50", floor1.p50, ours1.p50);
    table_line("RTSP latency p99, 8 clients", "the same to 8 receivers p99", floor8.p99, ours8.p99);
    table_line("RTSP latency p50, 8 clients", "the same to 8 receivers p50", floor8.p50, ours8.p50);
    return 0;
}
