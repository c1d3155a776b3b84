// The video pipeline in host mode (default settings, real-time emulation, clips from the shared cache):
// time from CODEC_Init to the first main-stream pack handed off, and main-stream frames lost by the reader
// at 30 frames a second over CODEC_LOSS_SECONDS (default 120).
#include "bench_log.h"
#include "bench_root.h"
#include "host/emu_test_api.h"
#include "video/tavo_codec.h"
#include "video/tavo_codec_reader.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace
{

std::atomic<uint64_t> g_packs, g_frames, g_lost;
std::atomic<int64_t> g_last_seq{-1};

void count_sink(const CODEC_StreamPack *p)
{
    g_packs++;
    if (p->index != 0) return;
    g_frames++;
    const int64_t last = g_last_seq.exchange(p->seq);
    if (last >= 0 && p->seq > uint32_t(last) + 1) g_lost += p->seq - uint32_t(last) - 1;
}

void host_root(void)
{
    static bool done = false;
    if (done) return;
    done = true;
    bench_host_root("codec-bench");
}

void start(void)
{
    host_root();
    emu_reset();
    g_packs = g_frames = g_lost = 0;
    g_last_seq = -1;
    CODEC_SetMainStreamSink(count_sink);
    CODEC_Init();
}

void BM_InitToFirstFrame(benchmark::State &state)
{
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        start();
        while (g_packs == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        CODEC_Uninit();
    }
}
BENCHMARK(BM_InitToFirstFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_MainStreamLoss(benchmark::State &state)
{
    const char *env = getenv("CODEC_LOSS_SECONDS");
    const int seconds = env ? atoi(env) : 120;
    for (auto _ : state) {
        start();
        while (g_packs == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        state.counters["seconds"] = seconds;
        state.counters["frames"] = double(g_frames);
        state.counters["lost"] = double(g_lost);
        CODEC_Uninit();
    }
}
BENCHMARK(BM_MainStreamLoss)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

// The camera code's log (its start-up and channel lines) goes to a file; the output holds the figures.
int main(int argc, char **argv)
{
    return bench_main_with_log_file(argc, argv, "codec_bench");
}
