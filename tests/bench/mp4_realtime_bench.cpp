// Figures of the MP4 library's real-time modes on a synthetic 12 Mbit/s, 30 fps stream (sizes 40000 to
// 60000 bytes, a sync sample each second): CPU per sample in MP4_RT_STREAM against MP4WriteSample to disk,
// the zero fill of the packets for three packet sizes, the peak memory of a 30-minute stream, and the tail
// estimate against the real tail after 1 and 30 minutes. MP4_BENCH_DIR sets the work folder (default /tmp).
#include <mp4v2/mp4v2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>
#include "bench_args.h"
#include "core/program_usage.h"

// Totals that count() adds to. write() zeroes them at its start, so only one file can be counted
// at a time.
static uint64_t g_bytes, g_tail;

// Callback for the real-time file: sizes of kind 10 go to g_tail, and every other kind goes to
// g_bytes.
static void count(MP4FileHandle, uint32_t kind, uint8_t *, uint64_t size)
{
    (kind == 10 ? g_tail : g_bytes) += size;
}

static long vm_hwm_kib()
{
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = -1;
    // Reads the first word of each line and skips the rest of the line when it is not "VmHWM:".
    // Returns -1 if that key never appears.
    while (in >> key) {
        if (key == "VmHWM:") {
            in >> value;
            break;
        }
        std::getline(in, key);
    }
    return value;
}

static double cpu_seconds()
{
    // clock() counts the CPU time of the whole process, not wall time.
    return double(clock()) / CLOCKS_PER_SEC;
}

struct run {
    double cpu_per_sample_us;
    uint64_t sample_bytes, stream_bytes, tail, estimate;
};

// samples at 30 fps; mode 0 writes path on disk with MP4WriteSample.
static run write(uint32_t mode, uint64_t packet, uint32_t samples, const std::string &path)
{
    g_bytes = g_tail = 0;
    // Any nonzero mode streams through count() with packet as the packet size. Mode 0 writes a
    // normal file at path.
    MP4FileHandle f = mode ? MP4CreateRTV2(nullptr, 0, 1, 1, nullptr, 0, nullptr, 0, mode, packet, false,
                                           count, nullptr, nullptr)
                           : MP4Create(path.c_str());
    // Any create or write failure ends the whole program with status 1.
    if (!f) exit(1);
    MP4SetTimeScale(f, 90000);
    // No parameter set is added. Bytes 1 to 3 only feed the track's profile, compatibility and
    // level arguments.
    const uint8_t sps[] = {0x67, 0x64, 0x00, 0x28};
    MP4TrackId t = MP4AddH264VideoTrack(f, 90000, 3000, 1920, 1080, sps[1], sps[2], sps[3], 3);
    // One 60000-byte buffer is reused for every sample; only its first n bytes are written.
    std::vector<uint8_t> sample(60000, 0x55);
    run r = {};
    uint32_t seed = 1;
    double t0 = cpu_seconds();
    for (uint32_t i = 0; i < samples; i++) {
        // Because the seed restarts at 1 on every call, every run writes the same sizes. The first
        // is 1103527590 >> 8 = 4310654, and 4310654 % 20001 = 10439, so n = 50439.
        seed = seed * 1103515245 + 12345;
        uint32_t n = 40000 + (seed >> 8) % 20001;
        r.sample_bytes += n;
        bool ok =
            mode ? MP4WriteSampleRT(f, t, sample.data(), n, 3000, 0, i % 30 == 0, false, nullptr, nullptr)
                 : MP4WriteSample(f, t, sample.data(), n, 3000, 0, i % 30 == 0);
        if (!ok) exit(1);
    }
    r.cpu_per_sample_us = (cpu_seconds() - t0) * 1e6 / samples;
    // The estimate is taken before the close, so it can be compared with the tail bytes count()
    // has gathered once the close is done.
    r.estimate = MP4GetFileTailSize(f);
    if (mode)
        MP4CloseRT(f, 0, nullptr, nullptr);
    else
        MP4Close(f);
    r.stream_bytes = g_bytes + g_tail;
    r.tail = g_tail;
    return r;
}

int main(int argc, char **argv)
{
    const char *const usage =
        "usage: mp4_realtime_bench\nThe MP4 library's real-time modes on a 12 Mbit/s, 30 fps "
        "stream: CPU per sample, zero fill, peak\nmemory and tail estimates. MP4_BENCH_DIR "
        "sets the work folder (default /tmp).\n";
    if (program_usage(argc, argv, usage)) return 0;
    if (bench_args(argc, argv, usage) != 0) return 2;
    const char *env = getenv("MP4_BENCH_DIR");
    std::string disk = std::string(env ? env : "/tmp") + "/mp4_realtime_bench.mp4";
    run d = write(0, 0, 1800, disk);
    run s = write(1, 0x400000, 1800, "");
    printf("CPU per sample (1800 samples): MP4WriteSample to disk %.1f us, MP4_RT_STREAM %.1f us\n",
           d.cpu_per_sample_us, s.cpu_per_sample_us);
    remove(disk.c_str());
    for (uint64_t packet : {uint64_t(64) << 10, uint64_t(1) << 20, uint64_t(4) << 20}) {
        run r = write(1, packet, 1800, "");
        // What the stream carries beyond the samples and the tail, less a fixed 160 bytes.
        uint64_t fill = r.stream_bytes - r.sample_bytes - r.tail - 160;
        printf("packets of %llu KiB: fill and headers %llu bytes = %.3f %% of the media\n",
               (unsigned long long)(packet >> 10), (unsigned long long)fill,
               100.0 * double(fill) / r.sample_bytes);
    }
    // VmHWM is never reset, so "before" already includes the peak of the earlier runs.
    long before = vm_hwm_kib();
    run m1 = write(1, 0x400000, 1800, "");
    // 54000 samples is 30 minutes at 30 fps.
    run m30 = write(1, 0x400000, 54000, "");
    printf("peak memory (VmHWM) %ld KiB before, %ld KiB after a 30-minute stream\n", before, vm_hwm_kib());
    // Converted to signed so that an estimate below the real tail prints as negative.
    printf("tail estimate minus real tail: 1 min %lld bytes (tail %llu), 30 min %lld bytes (tail %llu)\n",
           (long long)(m1.estimate - m1.tail), (unsigned long long)m1.tail,
           (long long)(m30.estimate - m30.tail), (unsigned long long)m30.tail);
    return 0;
}
