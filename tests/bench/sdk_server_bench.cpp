// The UDP SDK server as a client sees it, in a private network namespace (run as root): the round trip of
// a test request with need-ack to its answer through the server's three threads, and the request rate it
// answers without loss, each beside its floor, a blocking echo thread on the same loopback. Prints TABLE
// lines for scripts/bench.sh.
#include "../e2e/sdk_client.h"
#include "control/camera_state.h"
#include "control/udp_server.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <map>
#include <cstdio>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "core/program_usage.h"

namespace
{

enum { ECHO_PORT = 37301 };
using clk = std::chrono::steady_clock;

// Figures for the table, by the server's or the floor's name.
std::map<std::string, double> g_p50_us, g_rate_without_loss;
std::map<std::string, bool> g_rate_lost;

void percentiles(benchmark::State &state, std::vector<double> &us, const char *who)
{
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = g_p50_us[who] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// The floor: a blocking thread that sends every datagram back, on the same loopback.
struct echo_server {
    int fd = -1;
    std::thread thread;
    echo_server()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(ECHO_PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
        thread = std::thread([this] {
            uint8_t buf[512];
            struct sockaddr_in from;
            for (;;) {
                socklen_t len = sizeof(from);
                ssize_t n =
                    recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &len);
                if (n <= 0 || (n == 1 && buf[0] == 0xEE)) return;
                sendto(fd, buf, size_t(n), 0, reinterpret_cast<struct sockaddr *>(&from), len);
            }
        });
    }
    ~echo_server()
    {
        sdk_client c;
        c.open_udp(ECHO_PORT);
        c.send_bytes({0xEE});
        thread.join();
        close(fd);
    }
};

// Round trip of one request at a time through the server's receive, parse and send threads.
void BM_UdpRequestRoundTrip(benchmark::State &state)
{
    sdk_client c;
    c.open_udp();
    std::vector<double> us;
    uint16_t seq = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        c.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, seq++, 0x03));
        sdk_frame f;
        if (!c.receive(&f, 1000)) state.SkipWithError("no answer");
        double d = std::chrono::duration<double>(clk::now() - t0).count();
        state.SetIterationTime(d);
        us.push_back(d * 1e6);
    }
    percentiles(state, us, "server");
}
BENCHMARK(BM_UdpRequestRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_LoopbackUdpRoundTrip(benchmark::State &state)
{
    echo_server echo;
    sdk_client c;
    c.open_udp(ECHO_PORT);
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = clk::now();
        c.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, 1, 0x03));
        sdk_frame f;
        if (!c.receive(&f, 1000)) state.SkipWithError("no echo");
        double d = std::chrono::duration<double>(clk::now() - t0).count();
        state.SetIterationTime(d);
        us.push_back(d * 1e6);
    }
    percentiles(state, us, "floor");
}
BENCHMARK(BM_LoopbackUdpRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Requests sent evenly at range(0) per second for one second to `port`; answers counted until 300 ms after
// the last. A rate with less than 1 % lost counts as answered without loss.
void sustained_rate(benchmark::State &state, int port, const char *who)
{
    const int rate = int(state.range(0));
    int sent = 0, answered = 0;
    for (auto _ : state) {
        sdk_client c;
        c.open_udp(port);
        auto start = clk::now();
        sdk_frame f;
        for (int i = 0; i < rate; i++) {
            auto due = start + std::chrono::nanoseconds(int64_t(1e9) * i / rate);
            while (clk::now() < due)
                while (c.receive(&f, 0))
                    answered++;
            c.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, uint16_t(i), 0x03));
            sent++;
        }
        while (c.receive(&f, 300))
            answered++;
    }
    state.counters["sent"] = sent;
    state.counters["answered"] = answered;
    state.counters["lost_pct"] = sent ? 100.0 * (sent - answered) / sent : 0;
    // The rates run from low to high: the figure is the highest rate below which none lost more.
    if (!sent || 100.0 * (sent - answered) / sent >= 1.0)
        g_rate_lost[who] = true;
    else if (!g_rate_lost[who])
        g_rate_without_loss[who] = double(rate);
}
void BM_UdpSustainedRate(benchmark::State &state)
{
    sustained_rate(state, SDK_PORT, "server");
}
void BM_LoopbackUdpSustainedRate(benchmark::State &state)
{
    echo_server echo;
    sustained_rate(state, ECHO_PORT, "floor");
}
// The same rates, from low to high, for the server and its floor.
void rates(benchmark::internal::Benchmark *b)
{
    for (int rate : {5000, 10000, 15000, 20000, 25000, 40000})
        b->Arg(rate);
    b->Iterations(1)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_UdpSustainedRate)->Apply(rates);
BENCHMARK(BM_LoopbackUdpSustainedRate)->Apply(rates);

// The table lines; a figure that was not measured (filtered out, or nothing answered) is left out.
void table_lines(void)
{
    if (g_p50_us.count("server") && g_p50_us.count("floor"))
        printf("TABLE\tUDP SDK request round trip p50\tloopback UDP echo thread %.1f us\t%.1f us\t%.2f\n",
               g_p50_us["floor"], g_p50_us["server"], g_p50_us["server"] / g_p50_us["floor"]);
    // The rate runs took place when either side has a result; a side that lost at the lowest rate says so.
    if (!g_rate_lost.empty()) {
        auto rate = [](const char *who) {
            return g_rate_without_loss.count(who) ? std::to_string(int(g_rate_without_loss[who])) + "/s"
                                                  : std::string("below 5000/s");
        };
        char ratio[16] = "-";
        if (g_rate_without_loss.count("server") && g_rate_without_loss.count("floor"))
            snprintf(ratio, sizeof(ratio), "%.2f",
                     g_rate_without_loss["server"] / g_rate_without_loss["floor"]);
        printf("TABLE\tUDP SDK requests a second answered, each rate up to it <1 %% lost (5k-40k tried)\t"
               "loopback UDP echo thread %s\t%s\t%s\n",
               rate("floor").c_str(), rate("server").c_str(), ratio);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (program_usage(
            argc, argv,
            "usage: sdk_server_bench (as root)\nRound trip of a UDP SDK request through the server beside "
            "plain loopback UDP, and the rate it answers\nwithout loss, in a private network namespace.\n"))
        return 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    std::string why;
    if (!sdk_enter_private_net(&why)) {
        fprintf(stderr, "sdk_server_bench: %s\n", why.c_str());
        return 0;
    }
    // As on the camera after its first ten seconds: log lines go to the log ring, not the console.
    get_custom_misc_func_state()->seconds = 11;
    udp_server_init();
    benchmark::RunSpecifiedBenchmarks();
    fflush(stdout);
    table_lines();
    return 0;
}
