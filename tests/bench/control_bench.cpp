// Check-sum throughput on 4 KiB buffers beside zlib's CRC-32 (another polynomial order, the same work) and
// the parse rate of valid small- and long-protocol frames fed in the pieces the parse threads read (400
// bytes from the UDP and TCP rings, at most a 1024-byte ring's worth on the camera-SDK link) beside memcpy.
// The figures against their floors end the output as TABLE lines.
#include "control/camera_state.h"
#include "control/check_sum.h"
#include "control/long_protocol.h"
#include "control/small_protocol.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

static std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i * 131 + 7);
    return b;
}

static void BM_Crc16(benchmark::State &state)
{
    std::vector<uint8_t> buf = pattern(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16_table_calc(buf.data(), uint32_t(buf.size()), 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(4096);

static void BM_Crc32(benchmark::State &state)
{
    std::vector<uint8_t> buf = pattern(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_table_calc(buf.data(), uint32_t(buf.size()), 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(4096);

static void BM_ZlibCrc32(benchmark::State &state)
{
    std::vector<uint8_t> buf = pattern(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, buf.data(), uInt(buf.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibCrc32)->Arg(4096);

static void BM_Memcpy(benchmark::State &state)
{
    std::vector<uint8_t> src = pattern(size_t(state.range(0))), dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(4096);

static int g_handled;
static int count_frame(link_pack_info *)
{
    return ++g_handled;
}
static link_cmd_handler find_counter(uint8_t, uint8_t)
{
    return count_frame;
}

// Each protocol's pack and parse, so one benchmark body serves both.
struct small_prot {
    static constexpr uint32_t overhead = SMALL_PROT_OVERHEAD;
    static int pack(uint8_t *out, uint32_t size, const link_pack_info *p)
    {
        return small_protocol_pack(out, size, p, 1);
    }
    static constexpr uint32_t piece = 400;
    static link_entity *link() { return &small_protocol_get_link(1)->link; }
    static void parse(const uint8_t *d, uint32_t n)
    {
        small_prot_parse_bytes(small_protocol_get_link(1), d, n);
    }
};

struct long_prot {
    static constexpr uint32_t overhead = LONG_PROT_OVERHEAD;
    static int pack(uint8_t *out, uint32_t size, const link_pack_info *p)
    {
        return long_protocol_pack(out, size, p, 1);
    }
    static constexpr uint32_t piece = 1023;
    static link_entity *link() { return &long_protocol_get_link(0)->link; }
    static void parse(const uint8_t *d, uint32_t n)
    {
        long_prot_parse_bytes(long_protocol_get_link(0), d, n);
    }
};

// One valid frame of range(0) bytes in all, parsed again and again.
template <class Prot> static void BM_Parse(benchmark::State &state)
{
    std::vector<uint8_t> data = pattern(size_t(state.range(0)) - Prot::overhead),
                         frame(size_t(state.range(0)));
    link_pack_info p{};
    p.cmdid = 0x05;
    p.data = data.data();
    p.data_len = uint32_t(data.size());
    Prot::pack(frame.data(), uint32_t(frame.size()), &p);
    Prot::link()->get_cmd_func = find_counter;
    g_handled = 0;
    for (auto _ : state)
        for (uint32_t at = 0; at < frame.size(); at += Prot::piece)
            Prot::parse(frame.data() + at, std::min(Prot::piece, uint32_t(frame.size()) - at));
    Prot::link()->get_cmd_func = nullptr;
    if (g_handled != int(state.iterations())) state.SkipWithError("frames lost");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_TEMPLATE(BM_Parse, small_prot)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_Parse, long_prot)->Arg(64)->Arg(4096);

// The console output, and each benchmark's bytes per second by name for the TABLE lines: its run, or the
// median of its repetitions.
class table_reporter : public benchmark::ConsoleReporter
{
  public:
    // Colours only on a terminal: a colour code must not stand in front of a TABLE line in a log.
    table_reporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (it != r.counters.end() && (r.run_type == Run::RT_Iteration || median))
                rate[r.run_name.str()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// One TABLE line: figure, floor, ours, ours / floor; nothing when either run was filtered out.
static void table_line(const table_reporter &r, const char *figure, const char *floor_name,
                       const char *floor_run, const char *our_run)
{
    auto f = r.rate.find(floor_run), o = r.rate.find(our_run);
    if (f == r.rate.end() || o == r.rate.end() || f->second <= 0) return;
    printf("TABLE\t%s\t%s %.2f GB/s\t%.2f GB/s\t%.2f\n", figure, floor_name, f->second / 1e9, o->second / 1e9,
           o->second / f->second);
}

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    table_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    table_line(reporter, "CRC-32 on 4 KiB", "zlib crc32", "BM_ZlibCrc32/4096", "BM_Crc32/4096");
    table_line(reporter, "CRC-16 on 4 KiB", "zlib crc32", "BM_ZlibCrc32/4096", "BM_Crc16/4096");
    table_line(reporter, "small-protocol parse, 4 KiB frames", "memcpy", "BM_Memcpy/4096",
               "BM_Parse<small_prot>/4096");
    table_line(reporter, "long-protocol parse, 4 KiB frames", "memcpy", "BM_Memcpy/4096",
               "BM_Parse<long_prot>/4096");
    return 0;
}
