// Host emulation figures: CPU share of replaying the recording (2560 x 1440 H.265) and live (1280 x 720
// H.265) streams at 30 frames a second with a reader like the program's, and the time to build each
// default clip (and one photo) from nothing.
#include "bench_log.h"
#include "chip/mi_venc.h"
#include "host/emu_clip.h"
#include "host/emu_test_api.h"
#include "video/st_common.h"
#include "video/st_venc.h"
#include "video/st_vpe.h"
#include "video/tavo_codec.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/select.h>
#include <thread>
#include <unistd.h>

namespace
{

// A root folder for the process, with the clip cache in the repository's build-cache/.
const std::string &bench_root()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/emu-bench-XXXXXX";
        std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
        setenv("CAMERA_ROOT", d.c_str(), 1);
        system(("mkdir -p " + d + "/emu").c_str());
        return d;
    }();
    return dir;
}

double cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void BM_ReplayCpuShare(benchmark::State &state)
{
    const bool recording = state.range(0) == 0;
    std::ofstream(bench_root() + "/emu/emu.conf")
        << "pacing=1\ncache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n";
    emu_reset();
    CODEC_ModuleArgs_s args = {0, 1, 0, 0, 0, 0, 1};
    CODEC_BaseModuleInit(&args);
    const MI_U32 w = recording ? 2560 : 1280, h = recording ? 1440 : 720;
    const MI_VENC_CHN chn = recording ? 0 : 1;
    ST_VPE_PortInfo_T port = {0, MI_U16(w), MI_U16(h), 11, 0};
    ST_Vpe_StartPort(MI_U32(chn), &port);
    MI_VENC_ChnAttr attr = {};
    attr.stVeAttr.eType = E_MI_VENC_MODTYPE_H265E;
    attr.stVeAttr.stAttrH265e = {w, h, 0, 0, 1, w, h, 0, 0};
    attr.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_H265CBR;
    attr.stRcAttr.stAttrH265Cbr = {recording ? 30u : 60u, 0, 30, 1, recording ? 12582912u : 1646264u, 0, {}};
    ST_Venc_CreateChannel(chn, &attr);
    ST_Venc_StartChannel(chn);
    MI_U32 dev = 0;
    MI_VENC_GetChnDevid(chn, &dev);
    ST_Sys_BindInfo_T bind = {
        {E_MI_MODULE_ID_VPE, 0, 0, MI_U32(chn)}, {E_MI_MODULE_ID_VENC, dev, MI_U32(chn), 0}, 30, 30, 1, 0};
    ST_Sys_Bind(&bind);

    // The reader: wait on the descriptor, take the stream, give it back.
    std::atomic<bool> stop{false};
    std::atomic<unsigned> frames{0};
    std::thread reader([&] {
        MI_VENC_Pack packs[16];
        while (!stop) {
            int fd = MI_VENC_GetFd(chn);
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            timeval tv = {0, 200000};
            if (select(fd + 1, &set, nullptr, nullptr, &tv) == 1) {
                MI_VENC_Stream stream = {packs, 16, 0};
                if (MI_VENC_GetStream(chn, &stream, 40) == 0) {
                    MI_VENC_ReleaseStream(chn, &stream);
                    frames++;
                }
            }
            MI_VENC_CloseFd(chn);
        }
    });
    while (frames == 0) // the clip may be built first
        usleep(10000);
    for (auto _ : state) {
        const unsigned f0 = frames;
        const double c0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        sleep(3);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["cpu_percent_of_core"] = 100.0 * (cpu_seconds() - c0) / wall;
        state.counters["fps"] = (frames - f0) / wall;
    }
    stop = true;
    reader.join();
    emu_reset();
}
BENCHMARK(BM_ReplayCpuShare)->Arg(0)->Arg(1)->ArgNames({"live"})->Iterations(1)->Unit(benchmark::kSecond);

void BM_ClipBuildFromNothing(benchmark::State &state)
{
    static const emu_clip_key keys[] = {
        {3, 2560, 1440, 30, 12582912, 30, 1}, // recording
        {3, 1280, 720, 60, 1646264, 30, 1},   // live, default
        {2, 1920, 1080, 30, 2097152, 30, 1},  // live, custom H.264 1080p
    };
    bench_root();
    for (auto _ : state) {
        if (state.range(0) < 3) {
            emu_clip clip;
            std::string error;
            emu_clip_encode(keys[state.range(0)], &clip, &error);
            state.counters["bytes"] = double(clip.data.size());
        } else {
            std::vector<uint8_t> jpeg;
            emu_jpeg_encode(2560, 1440, 90, 1, "JPEG", &jpeg);
            state.counters["bytes"] = double(jpeg.size());
        }
    }
}
BENCHMARK(BM_ClipBuildFromNothing)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->ArgNames({"rec0_live1_h264_2_photo3"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

// The camera code's log (its start-up and channel lines) goes to a file; the output holds the figures.
int main(int argc, char **argv)
{
    return bench_main_with_log_file(argc, argv, "emu_bench");
}
