// Video over the camera-SDK link as its client sees it, in a private network namespace (run as root):
// pieces (long-protocol commands 0x90) and bytes per second delivered, pieces lost over the run (gaps in
// the stream head's frame numbers), and the latency from the main-stream reader's hand-off of a pack to
// the client holding the whole piece (p50/p99). The pipeline is the host emulation replaying its clips in
// real time; the run lasts BENCH seconds (default 60).
#include "../e2e/camera_sdk_client.h"
#include "bench_root.h"
#include "control/sdk_stream.h"
#include "control/server.h"
#include "control/stream_queue.h"
#include "host/emu_test_api.h"
#include "video/tavo_codec.h"
#include "video/tavo_codec_reader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#include "bench_args.h"
#include "core/program_usage.h"

namespace
{

using clk = std::chrono::steady_clock;

// Packs are told apart by their content: the hand-off time of each, until the client has it.
std::mutex g_lock;
std::unordered_map<uint64_t, clk::time_point> g_handed;

uint64_t fnv(const uint8_t *p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 1099511628211ull;
    return h ^ n;
}

void stamping_sink(const CODEC_StreamPack *pack)
{
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_handed[fnv(pack->data, pack->length)] = clk::now();
    }
    main_stream_deliver_pack(pack->data, pack->length);
}

double seconds(clk::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

int main(int argc, char **argv)
{
    const char *const usage =
        "usage: camera_sdk_bench (as root)\nVideo over the camera-SDK link: pieces and bytes a second, "
        "pieces lost, hand-off latency p50/p99.\nBENCH sets the run's length in seconds (default 60).\n";
    if (program_usage(argc, argv, usage)) return 0;
    if (bench_args(argc, argv, usage) != 0) return 2;
    std::string why;
    if (!sdk_enter_private_net(&why)) {
        fprintf(stderr, "camera_sdk_bench: %s\n", why.c_str());
        return 1;
    }
    const char *env = getenv("BENCH");
    const double run_s = env ? atof(env) : 60;
    bench_host_root("camera-sdk-bench");
    emu_reset();
    main_stream_queue_init();
    CODEC_SetMainStreamSink(stamping_sink);
    CODEC_Init();
    Commond_Server_Init();

    camera_sdk_client c;
    if (!c.open() || !c.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 1, 0x80)) ||
        !c.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 2, SDK_STREAM_CMD, {1}))) {
        fprintf(stderr, "camera_sdk_bench: no camera-SDK client\n");
        return 1;
    }
    std::vector<double> latency_ms;
    uint64_t pieces = 0, bytes = 0, lost = 0, unmatched = 0;
    int64_t last = -1;
    const clk::time_point begun = clk::now();
    clk::time_point alive = begun;
    csdk_frame f;
    while (seconds(clk::now() - begun) < run_s) {
        if (seconds(clk::now() - alive) > 2) {
            c.send_bytes(csdk_build(0, 3, 0x80));
            alive = clk::now();
        }
        if (!c.receive_cmd(&f, SDK_STREAM_CMD, 2000)) {
            fprintf(stderr, "camera_sdk_bench: the stream stopped\n");
            return 1;
        }
        if (f.data.size() < STREAM_HEAD_LEN) continue;
        const clk::time_point now = clk::now();
        const uint32_t num =
            uint32_t(f.data[0] | f.data[1] << 8 | f.data[2] << 16 | uint32_t(f.data[3]) << 24);
        if (last >= 0 && num > uint32_t(last) + 1) lost += num - uint32_t(last) - 1;
        last = num;
        pieces++;
        bytes += f.data.size() + 20;
        const uint64_t key = fnv(f.data.data() + STREAM_HEAD_LEN, f.data.size() - STREAM_HEAD_LEN);
        std::lock_guard<std::mutex> lock(g_lock);
        auto it = g_handed.find(key);
        if (it == g_handed.end()) {
            unmatched++;
            continue;
        }
        latency_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
        g_handed.erase(it);
    }
    const double took = seconds(clk::now() - begun);
    std::sort(latency_ms.begin(), latency_ms.end());
    auto pct = [&](size_t p) { return latency_ms.empty() ? 0.0 : latency_ms[latency_ms.size() * p / 100]; };
    printf("camera_sdk_bench: %.0f s, %.1f pieces/s, %.0f bytes/s, %llu pieces lost, latency p50 %.2f ms "
           "p99 %.2f ms (%zu matched, %llu unmatched)\n",
           took, pieces / took, bytes / took, (unsigned long long)lost, pct(50), pct(99), latency_ms.size(),
           (unsigned long long)unmatched);
    fflush(stdout);
    _exit(0); // the pipeline and server threads run until the process ends
}
