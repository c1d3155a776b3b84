// MP4 library figures: the write speed of MP4WriteSample for a 10-minute 12 Mbit/s H.264 stream against
// "ffmpeg -c copy" of the same raw input in the same run, the bytes of overhead (file size minus sample
// bytes) of both, and the library's peak memory for 54000 samples (one 1800 s segment at 30 fps).
// The stream is a 10 s libx264 clip at 12 Mbit/s repeated; MP4_BENCH_DIR sets the work folder (default /tmp).
#include "../e2e/process.h"
#include "../mp4/mp4_fixture.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "bench_args.h"
#include "core/program_usage.h"

static double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

static uint64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// A "Name: N kB" line of /proc/self/status.
static long status_kib(const char *name)
{
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = -1;
    while (in >> key) {
        if (key == name) {
            in >> value;
            break;
        }
        std::getline(in, key);
    }
    return value;
}

// Writes repeats of the clip; answers the sample bytes written, 0 on failure.
static uint64_t write_mp4(const std::string &path, const h264_stream &clip, int repeats,
                          const MP4FileProvider *provider)
{
    MP4FileHandle f = MP4CreateProvider(path.c_str(), 0, provider);
    if (!f) return 0;
    MP4SetTimeScale(f, 90000);
    const std::vector<uint8_t> &sps = clip.sps[0];
    MP4TrackId t = MP4AddH264VideoTrack(f, 90000, 3000, 1280, 720, sps[1], sps[2], sps[3], 3);
    MP4AddH264SequenceParameterSet(f, t, sps.data(), uint16_t(sps.size()));
    MP4AddH264PictureParameterSet(f, t, clip.pps[0].data(), uint16_t(clip.pps[0].size()));
    uint64_t bytes = 0;
    for (int r = 0; r < repeats; r++)
        for (const h264_access_unit &au : clip.units) {
            if (!MP4WriteSample(f, t, au.sample.data(), uint32_t(au.sample.size()), MP4_INVALID_DURATION, 0,
                                au.sync))
                return 0;
            bytes += au.sample.size();
        }
    MP4Close(f);
    return bytes;
}

// A provider that only counts: the library's own memory, without the page cache of a file.
static int64_t g_pos;
static void *null_open(const char *, MP4FileMode)
{
    return &g_pos;
}
static int null_seek(void *, int64_t pos)
{
    g_pos = pos;
    return 0;
}
static int null_read(void *, void *, int64_t, int64_t *, int64_t)
{
    return 1;
}
static int null_write(void *, const void *, int64_t size, int64_t *nout, int64_t)
{
    g_pos += size;
    *nout = size;
    return 0;
}
static int null_close(void *)
{
    return 0;
}
static const MP4FileProvider null_provider = {null_open, null_seek, null_read, null_write, null_close};

int main(int argc, char **argv)
{
    const char *const usage =
        "usage: mp4_bench\nMP4 library write speed against ffmpeg -c copy, overhead bytes and "
        "peak memory for a 10-minute\n12 Mbit/s stream. MP4_BENCH_DIR sets the work folder "
        "(default /tmp; about 2.7 GB a file).\n";
    if (program_usage(argc, argv, usage)) return 0;
    if (bench_args(argc, argv, usage) != 0) return 2;
    const char *env = getenv("MP4_BENCH_DIR");
    std::string dir = std::string(env ? env : "/tmp") + "/mp4-bench";
    shell_output("rm -rf " + dir + " && mkdir -p " + dir);
    std::string clip_path = dir + "/clip.h264", raw = dir + "/raw.h264";
    shell_output(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -t 10 -pix_fmt yuv420p -c:v libx264 "
        "-preset ultrafast -bf 0 -b:v 12M -minrate 12M -maxrate 12M -bufsize 12M -f h264 " +
        clip_path);
    h264_stream clip = h264_parse(read_bytes(clip_path));
    if (clip.units.size() != 300 || clip.sps.empty() || clip.pps.empty()) {
        fprintf(stderr, "mp4_bench: clip of %zu units\n", clip.units.size());
        return 1;
    }
    // Peak memory of 54000 samples, in a child whose peak is reset first; the clip it writes from is
    // resident before and nothing else ran yet, so the rise is the library's.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        std::ofstream("/proc/self/clear_refs") << "5";
        long before = status_kib("VmRSS:");
        uint64_t n = write_mp4("null", clip, 180, &null_provider);
        long peak = status_kib("VmHWM:");
        printf("mp4_bench: 54000 samples (%llu bytes): peak RSS %ld KiB, %ld KiB above the start\n",
               (unsigned long long)n, peak, peak - before);
        fflush(stdout);
        _exit(n ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);

    // 10 minutes: the clip 60 times, on disk as well for ffmpeg.
    shell_output("for i in $(seq 60); do cat " + clip_path + "; done > " + raw);
    uint64_t rawBytes = file_size(raw);

    auto t0 = std::chrono::steady_clock::now();
    uint64_t sampleBytes = write_mp4(dir + "/library.mp4", clip, 60, nullptr);
    double ours = seconds_since(t0);
    uint64_t oursSize = file_size(dir + "/library.mp4");

    t0 = std::chrono::steady_clock::now();
    shell_output("ffmpeg -v error -y -r 30 -i " + raw + " -c copy " + dir + "/ffmpeg.mp4");
    double theirs = seconds_since(t0);
    uint64_t theirsSize = file_size(dir + "/ffmpeg.mp4");
    std::string packets = shell_output("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                                       "stream=nb_read_packets -of default=nw=1:nk=1 " +
                                       dir + "/library.mp4");

    printf("mp4_bench: 10 min at 12 Mbit/s: %zu samples, %llu sample bytes (raw stream %llu bytes)\n",
           clip.units.size() * 60, (unsigned long long)sampleBytes, (unsigned long long)rawBytes);
    printf("mp4_bench: MP4WriteSample file: %.2f s (%.0f MB/s), %llu bytes, overhead %lld bytes; ffprobe "
           "packets %s",
           ours, sampleBytes / ours / 1e6, (unsigned long long)oursSize, (long long)(oursSize - sampleBytes),
           packets.c_str());
    // ffmpeg stores the parameter sets in the samples as they come in the stream: its overhead is its file
    // size minus the same sample bytes plus those in-band sets.
    printf("mp4_bench: ffmpeg -c copy:        %.2f s (%.0f MB/s), %llu bytes, overhead %lld bytes\n", theirs,
           sampleBytes / theirs / 1e6, (unsigned long long)theirsSize, (long long)(theirsSize - sampleBytes));

    shell_output("rm -rf " + dir);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
