// Ring buffer throughput beside plain memcpy, and the cost of one log line.
#include "control/camera_state.h"
#include "core/log.h"
#include "core/ring_buffer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

// One writer thread (this one) and one reader thread moving chunk-sized pieces through a 64 KiB ring.
static void BM_RingSpsc(benchmark::State &state)
{
    const uint32_t chunk = uint32_t(state.range(0));
    std::vector<uint8_t> store(65536), src(chunk, 0x5A), dst(chunk);
    RingBuffer ring{};
    RingBuffer_Init(&ring, store.data(), uint32_t(store.size()));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed))
            RingBuffer_Read(dst.data(), &ring, chunk);
    });
    for (auto _ : state) {
        uint32_t done = 0;
        while (done < chunk)
            done += RingBuffer_Write(&ring, src.data() + done, chunk - done);
    }
    stop = true;
    reader.join();
    state.SetBytesProcessed(int64_t(state.iterations()) * chunk);
}
BENCHMARK(BM_RingSpsc)->Arg(64)->Arg(4096);

static void BM_Memcpy(benchmark::State &state)
{
    const size_t chunk = size_t(state.range(0));
    std::vector<uint8_t> src(chunk, 0x5A), dst(chunk);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), chunk);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk));
}
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(4096);

// A typical information line into the ring (drained when it fills) and straight to standard output,
// which is sent to /dev/null here so the terminal does not weigh in.
static void BM_LogLine(benchmark::State &state)
{
    int saved = dup(1), devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    get_custom_misc_func_state()->seconds = state.range(0) ? 11 : 0;
    for (auto _ : state) {
        LOG_INFO("zoom ratio %d link %d\n", 35, 1);
        if (state.range(0) && state.iterations() % 32 == 0)
            log_drain();
    }
    while (log_drain() > 0) {
    }
    get_custom_misc_func_state()->seconds = 0;
    dup2(saved, 1);
    close(saved);
    close(devnull);
}
BENCHMARK(BM_LogLine)->Arg(0)->Arg(1)->ArgNames({"ring"});
