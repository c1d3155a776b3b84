// The gimbal link against gimbal-sim over a pseudo-terminal, with the camera's receive loop (one step, then
// 2 ms): round trip of a 0x0D request to its answer (p50, p99), and the frames per second the receive step
// takes while the simulator floods the line.
#include "../e2e/process.h"
#include "control/aa_protocol.h"
#include "control/camera_state.h"
#include "control/gimbal_uart.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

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

// The simulator, the opened port and the receive thread, for the life of one benchmark.
struct gimbal_rig {
    std::string root = bench_root();
    child_process sim;
    std::thread receiver;
    std::atomic<bool> running{true};

    gimbal_rig()
    {
        mkdir((root + "/dev").c_str(), 0755);
        process_start(&sim,
                      {std::string(CAMERA_BIN_DIR) + "/gimbal-sim", "--link", root + "/dev/ttyS1",
                       "--control", root + "/sim.ctl", "--log", "/dev/null"},
                      {});
        process_wait_output(&sim, "gimbal-sim: ready", 5000);
        gimbal_uart_init();
        protocol_init();
        protocol_get_link(0)->link.get_cmd_func = lookup;
        receiver = std::thread([this] {
            while (running.load()) {
                protocol_run_unpack();
                usleep(2000);
            }
        });
    }
    ~gimbal_rig()
    {
        running.store(false);
        control("raw 00");
        receiver.join();
        uart_uninit();
        process_stop(&sim, SIGTERM);
    }
    void control(const std::string &line)
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s/sim.ctl", root.c_str());
        sendto(fd, line.data(), line.size(), 0, (struct sockaddr *)&a, sizeof(a));
        close(fd);
    }
};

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
    std::vector<double> us;
    for (auto _ : state) {
        uint64_t before;
        {
            std::lock_guard<std::mutex> g(g_lock);
            before = g_frames;
        }
        link_pack_info p{};
        p.src_addr = 44;
        p.dst_addr = 46;
        p.check_type = 2;
        p.cmd_set = 0x6B;
        p.cmdid = 0x0D;
        p.need_ack = 1;
        uint8_t ratio = 0;
        p.data = &ratio;
        p.data_len = 1;
        auto t0 = bench_clock::now();
        protocol_send(&p);
        if (!wait_frames(before + 1, 2000)) {
            state.SkipWithError("no answer within 2 s");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(bench_clock::now() - t0).count());
    }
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
}
BENCHMARK(BM_GimbalReceiveFlood)->Arg(20000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
