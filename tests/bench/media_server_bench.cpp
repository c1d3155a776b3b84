// Figures of media-server-demo on 127.0.0.1, each client a plain RTSP client with RTP interleaved on its TCP
// connection (so a lost frame is the server's, not the network's):
//   - time from DESCRIBE to the first RTP packet of a fresh dynamic session, per stream;
//   - JPEG 1280x720 at 30 pictures a second: frames a client got (RTP marker bits) against pictures the
//     server read, and the server's CPU share over the run;
//   - RTP timestamp drift against the monotonic clock for L16 8000 Hz mono and AAC 44100 Hz stereo, both
//     played at once: at the end of the run and the largest on the way.
// MEDIA_BENCH_SECONDS sets the length of the drift run (default 60, counted from one second into the play);
// the JPEG run lasts a third of it.
#include "../e2e/process.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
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

// ---- a minimal RTSP client: one TCP connection, RTP and RTCP interleaved on channels 0 and 1 ----

struct rtsp_client {
    int fd = -1;
    int cseq = 0;
    std::string url;     // rtsp://127.0.0.1:<port>/<name>
    std::string pending; // bytes received and not yet taken
    std::string session;
    unsigned clock_rate = 0;
};

static bool fill(rtsp_client &c)
{
    char buf[65536];
    ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    c.pending.append(buf, size_t(n));
    return true;
}

// Takes one RTSP answer (headers and body) off the stream, skipping interleaved packets in front of it.
static bool take_answer(rtsp_client &c, std::string &answer)
{
    for (;;) {
        if (!c.pending.empty() && c.pending[0] == '$') {
            if (c.pending.size() < 4 && !fill(c)) return false;
            size_t len = size_t(uint8_t(c.pending[2])) << 8 | uint8_t(c.pending[3]);
            if (c.pending.size() < 4 + len) {
                if (!fill(c)) return false;
                continue;
            }
            c.pending.erase(0, 4 + len);
            continue;
        }
        size_t end = c.pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t body = 0, cl = c.pending.find("Content-Length: ");
            if (cl != std::string::npos && cl < end) body = std::stoul(c.pending.substr(cl + 16));
            if (c.pending.size() >= end + 4 + body) {
                answer = c.pending.substr(0, end + 4 + body);
                c.pending.erase(0, end + 4 + body);
                return true;
            }
        }
        if (!fill(c)) return false;
    }
}

static std::string header(const std::string &answer, const std::string &name)
{
    size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return answer.substr(at, answer.find("\r\n", at) - at);
}

static std::string request(rtsp_client &c, const std::string &method, const std::string &url,
                           const std::string &extra)
{
    std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++c.cseq) + "\r\n" + extra;
    if (!c.session.empty()) text += "Session: " + c.session + "\r\n";
    text += "\r\n";
    std::string answer;
    if (send(c.fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()) || !take_answer(c, answer))
        return "";
    return answer;
}

// DESCRIBE, SETUP of the one stream over TCP, PLAY: true when every answer was 200.
static bool play(rtsp_client &c, int port, const std::string &name)
{
    c.url = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + name;
    c.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv = {10, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (connect(c.fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) return false;
    std::string sdp = request(c, "DESCRIBE", c.url, "Accept: application/sdp\r\n");
    if (sdp.rfind("RTSP/1.0 200", 0) != 0) return false;
    std::string base = header(sdp, "Content-Base");
    if (base.empty()) base = c.url + "/";
    size_t rtpmap = sdp.find("a=rtpmap:");
    size_t slash = rtpmap == std::string::npos ? rtpmap : sdp.find('/', rtpmap);
    if (slash != std::string::npos) c.clock_rate = unsigned(std::stoul(sdp.substr(slash + 1)));
    size_t media = sdp.find("m=");
    size_t control = media == std::string::npos ? media : sdp.find("a=control:", media);
    if (control == std::string::npos || c.clock_rate == 0) return false;
    std::string track = sdp.substr(control + 10, sdp.find("\r\n", control) - control - 10);
    if (track.rfind("rtsp://", 0) != 0) track = base + track;
    std::string setup = request(c, "SETUP", track, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    c.session = header(setup, "Session").substr(0, header(setup, "Session").find(';'));
    if (setup.rfind("RTSP/1.0 200", 0) != 0 || c.session.empty()) return false;
    return request(c, "PLAY", base, "Range: npt=0-\r\n").rfind("RTSP/1.0 200", 0) == 0;
}

// The next RTP packet of channel 0 (RTCP on channel 1 is passed over): false at the end or on a stray byte.
static bool next_rtp(rtsp_client &c, std::string &packet)
{
    for (;;) {
        while (c.pending.size() < 4)
            if (!fill(c)) return false;
        if (c.pending[0] != '$') return false;
        size_t len = size_t(uint8_t(c.pending[2])) << 8 | uint8_t(c.pending[3]);
        while (c.pending.size() < 4 + len)
            if (!fill(c)) return false;
        bool rtp = c.pending[1] == 0 && len >= 12;
        if (rtp) packet = c.pending.substr(4, len);
        c.pending.erase(0, 4 + len);
        if (rtp) return true;
    }
}

static void stop(rtsp_client &c)
{
    if (c.fd < 0) return;
    std::string text = "TEARDOWN " + c.url + " RTSP/1.0\r\nCSeq: " + std::to_string(++c.cseq) +
                       "\r\nSession: " + c.session + "\r\n\r\n";
    send(c.fd, text.data(), text.size(), MSG_NOSIGNAL);
    close(c.fd);
    c.fd = -1;
}

static uint32_t rtp_timestamp(const std::string &p)
{
    return uint32_t(uint8_t(p[4])) << 24 | uint32_t(uint8_t(p[5])) << 16 | uint32_t(uint8_t(p[6])) << 8 |
           uint8_t(p[7]);
}

// ---- the figures ----

static double cpu_seconds(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return 0;
    // Fields from the state on: utime and stime are the 12th and 13th.
    std::vector<std::string> fields;
    for (size_t i = at + 2, next; i < stat.size(); i = next + 1) {
        next = stat.find(' ', i);
        if (next == std::string::npos) next = stat.size();
        fields.push_back(stat.substr(i, next - i));
    }
    if (fields.size() < 13) return 0;
    return double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

static void first_packet_times(int port)
{
    for (const char *name : {"cam.jpg", "audio.wav", "audio.aac"}) {
        std::vector<double> ms;
        for (int round = 0; round < 5; round++) {
            rtsp_client c;
            std::string packet;
            double start = now_s();
            if (play(c, port, name) && next_rtp(c, packet)) ms.push_back((now_s() - start) * 1000);
            stop(c);
        }
        std::sort(ms.begin(), ms.end());
        if (ms.empty())
            printf("DESCRIBE to first RTP, %s: no packet\n", name);
        else
            printf("DESCRIBE to first RTP, %s (fresh session, %zu runs): median %.1f ms, max %.1f ms\n", name,
                   ms.size(), ms[ms.size() / 2], ms.back());
    }
}

static void jpeg_delivery(child_process &demo, int port, double seconds)
{
    rtsp_client c;
    std::string packet;
    if (!play(c, port, "cam.jpg")) {
        printf("JPEG: cannot play cam.jpg\n");
        return;
    }
    double cpu0 = cpu_seconds(demo.pid), start = now_s();
    long frames = 0;
    while (now_s() - start < seconds && next_rtp(c, packet))
        frames += (uint8_t(packet[1]) & 0x80) != 0;
    double wall = now_s() - start, cpu = cpu_seconds(demo.pid) - cpu0;
    stop(c);
    process_wait_output(&demo, "pictures read", 5000);
    size_t at = demo.output.rfind("close cam.jpg: ");
    long read = at == std::string::npos ? -1 : atol(demo.output.c_str() + at + 15);
    printf(
        "JPEG 1280x720 at 30/s over %.1f s: %ld frames delivered (%.2f/s), %ld pictures read in the session "
        "(DESCRIBE to TEARDOWN); server CPU %.1f %% of one core\n",
        wall, frames, double(frames) / wall, read, 100 * cpu / wall);
}

struct drift_run {
    const char *name;
    unsigned clock_rate = 0;
    long packets = 0;
    double seconds = 0, lead_ms = 0, end_ms = 0, worst_ms = 0, worst_at = 0;
};

// The drift counts from the first packet one second into the play, past the burst of what the pipeline
// held before PLAY; that burst is told as the lead of RTP time over the clock at that packet.
static void measure_drift(int port, double seconds, drift_run &r)
{
    const double settle = 1.0;
    rtsp_client c;
    std::string packet;
    if (!play(c, port, r.name) || !next_rtp(c, packet)) return;
    r.clock_rate = c.clock_rate;
    double start = now_s(), t = start, ref_t = -1;
    uint32_t last = rtp_timestamp(packet);
    int64_t ticks = 0, ref_ticks = 0; // since the first packet, past any wrap of the 32-bit field
    while (t - start < settle + seconds && next_rtp(c, packet)) {
        t = now_s();
        uint32_t ts = rtp_timestamp(packet);
        ticks += int32_t(ts - last);
        last = ts;
        if (ref_t < 0 && t - start >= settle) {
            ref_t = t;
            ref_ticks = ticks;
            r.lead_ms = (double(ticks) / c.clock_rate - (t - start)) * 1000;
        }
        if (ref_t < 0) continue;
        double drift = (double(ticks - ref_ticks) / c.clock_rate - (t - ref_t)) * 1000;
        if (std::fabs(drift) > std::fabs(r.worst_ms)) {
            r.worst_ms = drift;
            r.worst_at = t - ref_t;
        }
        r.end_ms = drift;
        r.packets++;
    }
    r.seconds = ref_t < 0 ? 0 : t - ref_t;
    stop(c);
}

int main(int argc, char **argv)
{
    const char *const usage =
        "usage: media_server_bench\nmedia-server-demo on 127.0.0.1: first RTP packet per "
        "stream, JPEG frames and CPU, RTP drift of L16 and\nAAC. MEDIA_BENCH_SECONDS sets the "
        "run's length (default 60).\n";
    if (program_usage(argc, argv, usage)) return 0;
    if (bench_args(argc, argv, usage) != 0) return 2;
    signal(SIGPIPE, SIG_IGN);
    double seconds = getenv("MEDIA_BENCH_SECONDS") ? atof(getenv("MEDIA_BENCH_SECONDS")) : 60;
    if (seconds < 3) seconds = 3;
    std::string dir = make_temp_dir("media_bench");
    std::string audio_seconds = std::to_string(int(seconds) + 30); // outlasts the run and its start
    shell_output(
        "mkdir " + dir + "/jpg && cd " + dir +
        " && ffmpeg -v error -f lavfi -i testsrc=size=1280x720:rate=30 -pix_fmt yuvj420p -frames:v 30"
        " jpg/p%02d.jpg && ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=8000 -t " +
        audio_seconds + " -c:a pcm_s16le s16.wav && ffmpeg -v error -f lavfi -i sine=sample_rate=44100 -t " +
        audio_seconds + " -ac 2 -c:a aac -f adts a.aac");
    int port = free_tcp_port();
    child_process demo;
    if (process_start(&demo,
                      {std::string(CAMERA_BIN_DIR) + "/media-server-demo", std::to_string(port), dir + "/jpg",
                       dir + "/s16.wav", dir + "/a.aac", "30"},
                      {}) < 0 ||
        !process_wait_output(&demo, "serving", 5000)) {
        fprintf(stderr, "media-server-demo did not start: %s\n", demo.output.c_str());
        rm_tree(dir);
        return 1;
    }
    jpeg_delivery(demo, port, seconds / 3); // first: its session's close line is the demo's only one
    first_packet_times(port);
    drift_run runs[] = {{"audio.wav"}, {"audio.aac"}};
    std::thread other(measure_drift, port, seconds, std::ref(runs[1]));
    measure_drift(port, seconds, runs[0]);
    other.join();
    for (const drift_run &r : runs)
        printf(
            "RTP drift %s (%u Hz) over %.1f s, %ld packets: %+.1f ms at the end (%+.0f ppm), largest %+.1f "
            "ms at %.1f s; lead at 1 s %+.1f ms (RTP time ahead of the clock is positive)\n",
            r.name, r.clock_rate, r.seconds, r.packets, r.end_ms, r.seconds ? r.end_ms / r.seconds * 1000 : 0,
            r.worst_ms, r.worst_at, r.lead_ms);
    process_stop(&demo, SIGTERM);
    rm_tree(dir);
    return 0;
}
