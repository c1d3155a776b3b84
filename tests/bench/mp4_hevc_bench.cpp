// H.265 figures of the MP4 library: the time of hevc_config_add_nal for the SPS of a 2560x1440 libx265
// stream with VUI and HRD, and, for the four kinds of stream the tests use, the 'hvcC' the library writes
// against the one libavformat writes for the same stream (size and bytes that differ).
#include "../e2e/process.h"
#include "../mp4/mp4_fixture.h"
#include "mp4_hevc_config.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include "core/program_usage.h"

namespace
{

// Temporary folder that main creates before either part runs. It holds every generated stream and
// MP4 and is removed at the end.
std::string g_dir;

// The NAL units of an Annex-B stream, without start codes.
std::vector<std::vector<uint8_t>> nal_units(const std::vector<uint8_t> &b)
{
    // Each unit runs from just past its 00 00 01 to three bytes before the next start code, or to
    // the end of the buffer, and then loses its trailing zero bytes. In 40 01 00 00 00 01 42, the
    // starts are at 5 and 10, so the first unit ends at 7: 40 01, with the four-byte start code's
    // extra zero trimmed.
    std::vector<std::vector<uint8_t>> units;
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= b.size(); i++)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) starts.push_back(i + 3);
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        while (end > starts[k] && b[end - 1] == 0)
            end--;
        units.emplace_back(b.begin() + long(starts[k]), b.begin() + long(end));
    }
    return units;
}

// The six type bits follow the forbidden bit in the first header byte. For example, 0x42 >> 1 &
// 0x3F gives 33, the SPS.
int type_of(const std::vector<uint8_t> &nal)
{
    return (nal[0] >> 1) & 0x3F;
}

// An empty vector means no unit of that type; the benchmark reports that as "no SPS".
std::vector<uint8_t> first_of_type(const std::vector<std::vector<uint8_t>> &units, int type)
{
    for (const auto &u : units)
        if (type_of(u) == type) return u;
    return {};
}

// Encodes one second of 30 fps test video into g_dir/<name>.265 as Annex-B. The path is returned
// whether or not ffmpeg succeeded.
std::string make_stream(const std::string &name, const std::string &size, const std::string &args)
{
    std::string raw = g_dir + "/" + name + ".265";
    shell_output("ffmpeg -v error -y -f lavfi -i testsrc=size=" + size + ":rate=30 -t 1 -c:v libx265 " +
                 args + " -f hevc " + raw);
    return raw;
}

// The benchmark library may call this function several times while it settles the iteration count,
// so the encode and the scan rerun each time. Only the loop is timed.
void BM_AddSps1440pVuiHrd(benchmark::State &state)
{
    std::string raw = make_stream("sps1440", "2560x1440",
                                  "-pix_fmt yuv420p -x265-params "
                                  "bframes=0:log-level=error:hrd=1:vbv-bufsize=20000:vbv-maxrate=10000");
    std::vector<uint8_t> sps = first_of_type(nal_units(read_bytes(raw)), 33);
    if (sps.empty()) {
        state.SkipWithError("no SPS");
        return;
    }
    state.SetLabel(std::to_string(sps.size()) + "-byte SPS");
    for (auto _ : state) {
        // A fresh record on every iteration, so each timed call starts from an empty record.
        hevc_config_record rec;
        benchmark::DoNotOptimize(hevc_config_add_nal(sps.data(), uint32_t(sps.size()), &rec));
    }
}
BENCHMARK(BM_AddSps1440pVuiHrd);

std::vector<uint8_t> hvcC_of(const std::string &path)
{
    std::vector<uint8_t> file = read_bytes(path);
    // Adding 8 skips the box's size and type fields, so the result is the record body. The result
    // is empty when the path is not found.
    mp4_box box = mp4_find(file, "moov.trak.mdia.minf.stbl.stsd.hvc1.hvcC");
    if (box.size == 0) return {};
    return std::vector<uint8_t>(file.begin() + long(box.offset + 8),
                                file.begin() + long(box.offset + box.size));
}

// The reference file is ffmpeg's stream copy tagged hvc1, so both files have an hvc1.hvcC path.
// The library's file gets only the parameter sets and no samples.
void compare_with_libavformat()
{
    const struct {
        const char *name, *args;
    } streams[] = {
        {"main", "-pix_fmt yuv420p -x265-params bframes=0:log-level=error"},
        {"main10", "-pix_fmt yuv420p10le -x265-params bframes=0:log-level=error"},
        {"rext444", "-pix_fmt yuv444p -x265-params bframes=0:log-level=error"},
        {"hrd",
         "-pix_fmt yuv420p -x265-params bframes=0:log-level=error:hrd=1:vbv-bufsize=2000:vbv-maxrate=1000"},
    };
    for (const auto &s : streams) {
        std::string raw = make_stream(s.name, "640x360", s.args);
        std::string ref = g_dir + "/" + s.name + "_ref.mp4", ours = g_dir + "/" + s.name + ".mp4";
        shell_output("ffmpeg -v error -y -i " + raw + " -c copy -tag:v hvc1 " + ref);
        MP4FileHandle f = MP4Create(ours.c_str());
        MP4TrackId t = MP4AddH265VideoTrack(f, 90000, 3000, 640, 360, 0, 0, 0, 0);
        // Types 32, 33 and 34 are the VPS, SPS and PPS. Every occurrence in the stream is passed
        // on, not just the first.
        for (const auto &u : nal_units(read_bytes(raw))) {
            if (type_of(u) == 32) MP4AddH265VideoParameterSet(f, t, u.data(), uint16_t(u.size()));
            if (type_of(u) == 33) MP4AddH265SequenceParameterSet(f, t, u.data(), uint16_t(u.size()));
            if (type_of(u) == 34) MP4AddH265PictureParameterSet(f, t, u.data(), uint16_t(u.size()));
        }
        MP4Close(f);
        std::vector<uint8_t> a = hvcC_of(ours), b = hvcC_of(ref);
        // The first 23 bytes are the record's fixed fields, up to and including numOfArrays. Only
        // the common length is compared, so bytes past the shorter record show up only in the two
        // sizes.
        size_t header = 0, other = 0;
        for (size_t i = 0; i < a.size() && i < b.size(); i++)
            if (a[i] != b[i]) (i < 23 ? header : other)++;
        printf(
            "mp4_hevc_bench: %-8s hvcC %zu bytes, libavformat's %zu; header bytes differing %zu, later bytes "
            "differing %zu\n",
            s.name, a.size(), b.size(), header, other);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (program_usage(argc, argv,
                      "usage: mp4_hevc_bench\nTime of hevc_config_add_nal and the 'hvcC' written against "
                      "libavformat's for four H.265 streams.\n"))
        return 0;
    // Initialize takes the benchmark library's own flags out of argv. Anything left over is
    // reported and ends with exit code 2.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    g_dir = make_temp_dir("mp4-hevc-bench");
    // Runs before the timed benchmarks. Both parts need g_dir, which is set just above.
    compare_with_libavformat();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rm_tree(g_dir);
    return 0;
}
