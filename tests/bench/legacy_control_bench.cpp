// The legacy control thread and the named workers: the control thread's CPU at idle (its 1 ms poll of an
// empty ring) and the legacy frames it takes apart per second through its ring; a worker's send-to-callback
// latency with 1 and 8 senders; the period jitter of a 500 ms worker timer whose callback takes 100 ms,
// over TEM_JITTER_SECONDS seconds (default 60).
#include "../control/legacy_frame.h"
#include "control/control_thread.h"
#include "core/tem.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using clk = std::chrono::steady_clock;

double cpu_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double since(clk::time_point t)
{
    return std::chrono::duration<double>(clk::now() - t).count();
}

// Standard output to /dev/null for the scope: the frame path logs several lines per frame.
struct quiet_stdout {
    int saved = dup(1);
    quiet_stdout()
    {
        fflush(stdout);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        close(null_fd);
    }
    ~quiet_stdout()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

// The whole process's CPU while only the control thread runs (this thread sleeps), as a share of one core.
void BM_ControlThreadIdleCpu(benchmark::State &state)
{
    for (auto _ : state) {
        Control_Init();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double cpu0 = cpu_seconds();
        const auto t0 = clk::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double wall = since(t0), cpu = cpu_seconds() - cpu0;
        Control_Uninit();
        state.SetIterationTime(wall);
        state.counters["cpu_percent_of_a_core"] = 100.0 * cpu / wall;
    }
}
BENCHMARK(BM_ControlThreadIdleCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Frames of command 0x2F (taken apart and checked, then left alone by the thread) with range(0) data
// bytes, written into the ring as fast as it takes them for 2 s: the ring stays full, so the rate is the
// thread's. At most one ring's worth (4 KiB) may still wait at the end.
void BM_LegacyFramesThroughTheRing(benchmark::State &state)
{
    const std::vector<uint8_t> frame = legacy_frame(0x2F, std::vector<uint8_t>(size_t(state.range(0)), 0xA5));
    std::vector<uint8_t> stream;
    for (int i = 0; i < 64; i++)
        stream.insert(stream.end(), frame.begin(), frame.end());
    quiet_stdout quiet;
    for (auto _ : state) {
        Control_Init();
        uint64_t bytes = 0;
        size_t at = 0;
        const auto t0 = clk::now();
        while (since(t0) < 2.0) {
            const uint32_t n = Control_Ring_Write(stream.data() + at, uint32_t(stream.size() - at));
            bytes += n;
            at = (at + n) % stream.size();
        }
        const double wall = since(t0);
        Control_Uninit();
        state.SetIterationTime(wall);
        state.counters["frames_per_s"] = double(bytes / frame.size()) / wall;
    }
}
BENCHMARK(BM_LegacyFramesThroughTheRing)
    ->Arg(0)
    ->Arg(256)
    ->ArgNames({"data"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Filled by the worker's callbacks only, read after TemClose has joined the worker.
std::vector<double> g_latency_us;
std::atomic<uint32_t> g_received{0};

void on_data(void *, uint32_t, void *data, uint32_t size)
{
    if (size != sizeof(int64_t)) return;
    int64_t sent;
    memcpy(&sent, data, sizeof(sent));
    const int64_t now = clk::now().time_since_epoch().count();
    g_latency_us.push_back(double(now - sent) / 1000.0);
    g_received++;
}

TemAttr worker_attr(uint32_t timeout, TemTimeoutCallback timeout_cb, TemDataCallback data_cb)
{
    TemAttr attr{};
    pthread_attr_init(&attr.thread_attr);
    attr.timeout = timeout;
    attr.timeout_cb = timeout_cb;
    attr.data_cb = data_cb;
    return attr;
}

// range(0) senders, each sending its send time every 100 us, 16000 events in all.
void BM_TemSendToCallback(benchmark::State &state)
{
    const int senders = int(state.range(0)), each = 16000 / senders;
    for (auto _ : state) {
        g_latency_us.clear();
        g_latency_us.reserve(size_t(senders * each));
        g_received = 0;
        TemAttr attr = worker_attr(0, nullptr, on_data);
        TemOpen("bench_worker", &attr);
        const auto t0 = clk::now();
        std::vector<std::thread> threads;
        for (int s = 0; s < senders; s++)
            threads.emplace_back([each] {
                for (int i = 0; i < each; i++) {
                    int64_t now = clk::now().time_since_epoch().count();
                    TemSend("bench_worker", &now, sizeof(now));
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            });
        for (std::thread &t : threads)
            t.join();
        while (g_received.load() < uint32_t(senders * each))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.SetIterationTime(since(t0));
        TemClose("bench_worker");
        pthread_attr_destroy(&attr.thread_attr);
        state.counters["events"] = double(g_latency_us.size());
        state.counters["p50_us"] = percentile(g_latency_us, 0.50);
        state.counters["p99_us"] = percentile(g_latency_us, 0.99);
    }
}
BENCHMARK(BM_TemSendToCallback)
    ->Arg(1)
    ->Arg(8)
    ->ArgNames({"senders"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

std::vector<clk::time_point> g_fires;

void on_timeout(void *, uint32_t)
{
    g_fires.push_back(clk::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A periodic 500 ms timer whose callback takes 100 ms: the callback's time is taken off the wait, so the
// fires keep a 500 ms period. Jitter: how far each period is from 500 ms; drift: how far the last fire is
// from where 500 ms steps from the first put it.
void BM_TemTimerJitter(benchmark::State &state)
{
    const char *env = getenv("TEM_JITTER_SECONDS");
    const int seconds = env ? atoi(env) : 60;
    for (auto _ : state) {
        g_fires.clear();
        g_fires.reserve(size_t(seconds) * 2 + 8);
        TemAttr attr = worker_attr(500, on_timeout, nullptr);
        TemOpen("bench_timer", &attr);
        const auto t0 = clk::now();
        TemStartTimer("bench_timer");
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        TemClose("bench_timer");
        pthread_attr_destroy(&attr.thread_attr);
        state.SetIterationTime(since(t0));
        std::vector<double> off_ms;
        for (size_t i = 1; i < g_fires.size(); i++)
            off_ms.push_back(std::fabs(
                std::chrono::duration<double, std::milli>(g_fires[i] - g_fires[i - 1]).count() - 500.0));
        state.counters["seconds"] = seconds;
        state.counters["fires"] = double(g_fires.size());
        state.counters["jitter_p50_ms"] = percentile(off_ms, 0.50);
        state.counters["jitter_p99_ms"] = percentile(off_ms, 0.99);
        state.counters["jitter_max_ms"] =
            off_ms.empty() ? 0 : *std::max_element(off_ms.begin(), off_ms.end());
        if (g_fires.size() > 1)
            state.counters["drift_ms"] =
                std::chrono::duration<double, std::milli>(g_fires.back() - g_fires.front()).count() -
                500.0 * double(g_fires.size() - 1);
    }
}
BENCHMARK(BM_TemTimerJitter)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
