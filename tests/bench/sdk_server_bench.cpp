// The UDP SDK server as a client sees it, in a private network namespace (run as root): the round trip of
// a test request with need-ack to its answer through the server's three threads, beside the plain loopback
// UDP round trip, and the request rate it answers without loss.
#include "../e2e/sdk_client.h"
#include "control/camera_state.h"
#include "control/udp_server.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "core/program_usage.h"

namespace
{

enum { ECHO_PORT = 37301 };
using clk = std::chrono::steady_clock;

void percentiles(benchmark::State &state, std::vector<double> &us)
{
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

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
    percentiles(state, us);
}
BENCHMARK(BM_UdpRequestRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The floor: a blocking echo thread on the same loopback.
void BM_LoopbackUdpRoundTrip(benchmark::State &state)
{
    int srv = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(ECHO_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(srv, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    std::thread echo([srv] {
        uint8_t buf[512];
        struct sockaddr_in from;
        for (;;) {
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(srv, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &len);
            if (n <= 0) return;
            if (n == 1 && buf[0] == 0xEE) return;
            sendto(srv, buf, size_t(n), 0, reinterpret_cast<struct sockaddr *>(&from), len);
        }
    });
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
    c.send_bytes({0xEE});
    echo.join();
    close(srv);
    percentiles(state, us);
}
BENCHMARK(BM_LoopbackUdpRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Requests sent evenly at range(0) per second for one second; answers counted until 300 ms after the last.
void BM_UdpSustainedRate(benchmark::State &state)
{
    const int rate = int(state.range(0));
    int sent = 0, answered = 0;
    for (auto _ : state) {
        sdk_client c;
        c.open_udp();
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
}
BENCHMARK(BM_UdpSustainedRate)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(15000)
    ->Arg(20000)
    ->Arg(25000)
    ->Arg(40000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (program_usage(
            argc, argv,
            "usage: sdk_server_bench (as root)\nRound trip of a UDP SDK request through the server beside "
            "plain loopback UDP, and the rate it answers\nwithout loss, in a private network namespace.\n"))
        return 0;
    std::string why;
    if (!sdk_enter_private_net(&why)) {
        fprintf(stderr, "sdk_server_bench: %s\n", why.c_str());
        return 0;
    }
    // As on the camera after its first ten seconds: log lines go to the log ring, not the console.
    get_custom_misc_func_state()->seconds = 11;
    udp_server_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
