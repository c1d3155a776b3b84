// The recording muxer path: CPU per frame and write speed at 12 Mbit/s, as a multiple of real time.
#include "../record/hevc_stream.h"
#include "record/mp4_muxer.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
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
