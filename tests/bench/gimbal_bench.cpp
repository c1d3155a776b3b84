// The gimbal link against gimbal-sim over a pseudo-terminal, with the camera's receive loop (one step, then
// 2 ms): round trip of a 0x0D request to its answer (p50, p99), and the frames per second the receive step
// takes while the simulator floods the line.
#include "../e2e/gimbal_rig.h"
#include "control/camera_state.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace
{

typedef std::chrono::steady_clock bench_clock;

std::mutex g_lock;
std::condition_variable g_changed;
uint64_t g_frames = 0;
bench_clock::time_point g_last_frame;

int count_frame(link_pack_info *)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_frames++;
    g_last_frame = bench_clock::now();
    g_changed.notify_all();
    return 0;
}

link_cmd_handler lookup(uint8_t, uint8_t cmdid)
{
    return cmdid == 0x0D ? count_frame : nullptr;
}

// The root folder of the whole run: the port path resolves under it, and the root is fixed at first use.
const std::string &bench_root()
{
    static const std::string root = [] {
        std::string r = make_temp_dir("gimbal-bench");
        setenv("CAMERA_ROOT", r.c_str(), 1);
        atexit([] { rm_tree(bench_root()); });
        return r;
    }();
    return root;
}

bool wait_frames(uint64_t count, int timeout_ms)
{
    std::unique_lock<std::mutex> g(g_lock);
    return g_changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return g_frames >= count; });
}

void BM_GimbalRoundTrip(benchmark::State &state)
{
    // The camera's own log goes to the ring after its tenth second; nobody drains it here.
    get_custom_misc_func_state()->seconds = 11;
    gimbal_rig rig;
    if (!rig.start(bench_root(), lookup, {"--log", "/dev/null"})) {
        state.SkipWithError("no simulator");
        return;
    }
    std::vector<double> us;
    for (auto _ : state) {
        uint64_t before;
        {
            std::lock_guard<std::mutex> g(g_lock);
            before = g_frames;
        }
        std::vector<uint8_t> ratio = {0};
        link_pack_info p = gimbal_request(0x0D, ratio, 1);
        auto t0 = bench_clock::now();
        protocol_send(&p);
        if (!wait_frames(before + 1, 2000)) {
            state.SkipWithError("no answer within 2 s");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(bench_clock::now() - t0).count());
    }
    rig.stop();
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_GimbalRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_GimbalReceiveFlood(benchmark::State &state)
{
    get_custom_misc_func_state()->seconds = 11;
    gimbal_rig rig;
    if (!rig.start(bench_root(), lookup, {"--log", "/dev/null"})) {
        state.SkipWithError("no simulator");
        return;
    }
    const uint64_t flood = uint64_t(state.range(0));
    for (auto _ : state) {
        uint64_t before;
        {
            std::lock_guard<std::mutex> g(g_lock);
            before = g_frames;
        }
        auto t0 = bench_clock::now();
        rig.control("flood " + std::to_string(flood));
        if (!wait_frames(before + flood, 60000)) {
            state.SkipWithError("flood not received within 60 s");
            break;
        }
        double seconds = std::chrono::duration<double>(g_last_frame - t0).count();
        state.SetIterationTime(seconds);
        state.counters["frames_per_s"] = double(flood) / seconds;
    }
    rig.stop();
}
BENCHMARK(BM_GimbalReceiveFlood)->Arg(20000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
