// Check-sum throughput on 4 KiB buffers (compare with BM_Memcpy/4096 of core_bench) and the parse rate of
// valid small- and long-protocol frames fed byte by byte, as the parse threads do.
#include "control/camera_state.h"
#include "control/check_sum.h"
#include "control/long_protocol.h"
#include "control/small_protocol.h"

#include <benchmark/benchmark.h>

#include <vector>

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

static int g_handled;
static int count_frame(link_pack_info *)
{
    return ++g_handled;
}
static link_cmd_handler find_counter(uint8_t, uint8_t)
{
    return count_frame;
}

// One frame of range(0) bytes in all, parsed again and again.
static void BM_SmallParse(benchmark::State &state)
{
    std::vector<uint8_t> data = pattern(size_t(state.range(0)) - SMALL_PROT_OVERHEAD),
                         frame(size_t(state.range(0)));
    link_pack_info p{};
    p.cmdid = 0x05;
    p.data = data.data();
    p.data_len = uint32_t(data.size());
    small_protocol_pack(frame.data(), uint32_t(frame.size()), &p, 1);
    small_link_entity *l = small_protocol_get_link(1);
    l->link.get_cmd_func = find_counter;
    g_handled = 0;
    for (auto _ : state)
        for (uint8_t b : frame)
            small_prot_parse_char(l, b);
    l->link.get_cmd_func = nullptr;
    if (g_handled != int(state.iterations())) state.SkipWithError("frames lost");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SmallParse)->Arg(64)->Arg(4096);

static void BM_LongParse(benchmark::State &state)
{
    std::vector<uint8_t> data = pattern(size_t(state.range(0)) - LONG_PROT_OVERHEAD),
                         frame(size_t(state.range(0)));
    link_pack_info p{};
    p.cmdid = 0x80;
    p.data = data.data();
    p.data_len = uint32_t(data.size());
    long_protocol_pack(frame.data(), uint32_t(frame.size()), &p, 1);
    long_link_entity *l = long_protocol_get_link(0);
    l->link.get_cmd_func = find_counter;
    g_handled = 0;
    for (auto _ : state)
        for (uint8_t b : frame)
            long_prot_parse_char(l, b);
    l->link.get_cmd_func = nullptr;
    if (g_handled != int(state.iterations())) state.SkipWithError("frames lost");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_LongParse)->Arg(64)->Arg(4096);
