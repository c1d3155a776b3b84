// The recording muxer and the whole recorder path: CPU per frame and write speed at 12 Mbit/s, as a
// multiple of real time.
#include "../record/hevc_stream.h"
#include "../record/host_card.h"
#include "chip/mi_venc.h"
#include "core/module_storage.h"
#include "host/emu_test_api.h"
#include "record/mp4_muxer.h"
#include "record/record.h"
#include "video/tavo_codec.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <unistd.h>

static void BM_MuxerAt12Mbits(benchmark::State &state)
{
    char dir[] = "/tmp/record_bench_XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string stream = std::string(dir) + "/s.hevc", file = std::string(dir) + "/Rec_0001.mp4";
    if (!make_hevc_stream(stream, 1280, 720, 60, 12000)) {
        state.SkipWithError("ffmpeg failed");
        return;
    }
    std::vector<access_unit> units = read_access_units(stream);
    uint64_t bytes = 0, frames = 0;
    uint32_t seq = 1;
    HI_PDT_CreateMp4(file.c_str());
    for (auto _ : state) {
        const access_unit &u = units[(seq - 1) % units.size()];
        HI_PDT_Pack pack = {u.data(), (uint32_t)u.size()};
        if (HI_PDT_WriteFrame(&pack, 1, seq++) < 0) state.SkipWithError("write failed");
        bytes += u.size();
        frames++;
        if (frames % 1800 == 0) { // a fresh file now and then, so the test folder stays small
            HI_PDT_CloseMp4();
            unlink(file.c_str());
            HI_PDT_CreateMp4(file.c_str());
        }
    }
    HI_PDT_CloseMp4();
    state.SetBytesProcessed((int64_t)bytes);
    state.counters["Mbit/s of the stream"] = (double)bytes * 8 * 30 / (double)frames / 1e6;
    state.counters["x real time"] = benchmark::Counter((double)frames / 30, benchmark::Counter::kIsRate);
    system((std::string("rm -rf ") + dir).c_str());
}
BENCHMARK(BM_MuxerAt12Mbits)->UseRealTime()->MinTime(3);

// The whole recorder path on the host emulation: recording frames of the default recording row (2560 x 1440,
// 12.58 Mbit/s) made as fast as the recorder takes them, read by the recorder thread and written into a
// file on the folder card. CPU is the recorder thread's own; the sync thread's fdatasync is not in it.
static void BM_RecorderAt12Mbits(benchmark::State &state)
{
    char dir[] = "/tmp/recorder_bench_XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string root = dir;
    setenv("CAMERA_ROOT", dir, 1);
    system(("mkdir -p " + root + "/emu " + root + "/customer").c_str());
    std::ofstream(root + "/emu/emu.conf")
        << "pacing=0\ncache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n";
    emu_reset();
    CODEC_DefaultArgs();
    CODEC_GetTuningArgs()->iqserver_open = 0;
    prepare_host_card(root);
    StorageFindDevice();
    if (CODEC_BaseModuleInit(CODEC_GetModuleArgs()) != 0 || CODEC_StartRow(0) != 0 || StorageMount(0) != 0) {
        state.SkipWithError("no pipeline or card");
        return;
    }
    const unsigned frames = 1800;
    uint64_t bytes = 0;
    double cpu_us = 0, wall_s = 0;
    for (auto _ : state) {
        MP4_Init();
        auto start = std::chrono::steady_clock::now();
        clockid_t clock;
        pthread_getcpuclockid(g_stMp4Info.thread, &clock);
        struct timespec cpu0, cpu1;
        for (unsigned made = 0; made < frames; made += 4) {
            emu_step_frames(4);
            MI_VENC_ChnStat st = {};
            while (MI_VENC_QueryChnStatus(0, &st) == MI_SUCCESS && st.u32LeftStreamFrames)
                usleep(20);
            if (made == 0) clock_gettime(clock, &cpu0);
        }
        clock_gettime(clock, &cpu1);
        bytes += HI_PDT_GetFileBytes();
        MP4_Uninit();
        wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu_us += (double)(cpu1.tv_sec - cpu0.tv_sec) * 1e6 + (double)(cpu1.tv_nsec - cpu0.tv_nsec) / 1e3;
        system(("rm -f " + root + "/emu/sdcard/DCIM/100TAVO_VID/*").c_str());
    }
    double total = (double)frames * (double)state.iterations();
    state.counters["recorder CPU us/frame"] = cpu_us / (total - 4 * (double)state.iterations());
    state.counters["x real time"] = total / 30 / wall_s;
    state.counters["Mbit/s of the stream"] = (double)bytes * 8 * 30 / total / 1e6;
    StorageUnMount();
    CODEC_StopRow(0);
    emu_reset();
    system(("rm -rf " + root).c_str());
}
BENCHMARK(BM_RecorderAt12Mbits)->Iterations(2)->UseRealTime();
