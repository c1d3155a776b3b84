// MAVLink codec figures: frames parsed and serialised per second, and the in-process COMMAND_LONG ->
// COMMAND_ACK turn (receive ring, handler, transmit ring, 0x3F frame on the gimbal line).
#include "bench_log.h"
#include "control/aa_protocol.h"
#include "control/camera_state.h"
#include "control/link_hub.h"
#include "control/link_send.h"
#include "control/small_protocol.h"
#include "mavlink/mavlink_app.h"
#include "mavlink/mavlink_codec.h"
#include "mavlink/mavlink_msgs.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <vector>

static int frame_of(uint8_t *out, const mavlink_command_long_t &c, uint8_t seq)
{
    uint8_t payload[MAVLINK_MAX_PAYLOAD_LEN] = {};
    const mavlink_msg_desc *d = mavlink_msg_find(MAVLINK_MSG_ID_COMMAND_LONG);
    mavlink_pack(d, &c, payload);
    return finalize(out, d->msgid, payload, d->len, 255, 190, seq);
}

static void BM_Serialise(benchmark::State &state)
{
    mavlink_command_long_t c{};
    c.command = 512;
    c.param1 = 259;
    uint8_t out[MAVLINK_MAX_FRAME_LEN];
    uint8_t seq = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(frame_of(out, c, seq++));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Serialise);

static void BM_Parse(benchmark::State &state)
{
    mavlink_command_long_t c{};
    c.command = 512;
    c.param1 = 259;
    uint8_t f[MAVLINK_MAX_FRAME_LEN];
    const int n = frame_of(f, c, 0);
    mavlink_parser p{};
    mavlink_message_t m;
    for (auto _ : state)
        for (int i = 0; i < n; i++)
            benchmark::DoNotOptimize(parse_byte(&p, f[i], &m));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Parse);

static uint32_t discard(const uint8_t *, uint32_t length)
{
    return length;
}

// One receive pass and one drain per request; the handler's log lines go to the log ring.
static void BM_CommandToAck(benchmark::State &state)
{
    link_hub_init();
    protocol_init();
    small_protocol_set_gimbal_ops(&gimbal_link_ops);
    protocol_get_link(0)->link.write = discard;
    mavlink_command_long_t c{};
    c.command = 530; // SET_CAMERA_MODE: ACK only
    uint8_t f[MAVLINK_MAX_FRAME_LEN];
    uint8_t seq = 0;
    for (auto _ : state) {
        const int n = frame_of(f, c, seq++);
        link_hub_rx_write(LINK_HUB_MAVLINK, f, uint32_t(n));
        mavlink_app_recv_pass();
        benchmark::DoNotOptimize(mavlink_link_tx_to_gimbal());
    }
}
BENCHMARK(BM_CommandToAck)
    ->ComputeStatistics("p99",
                        [](const std::vector<double> &v) {
                            std::vector<double> s = v;
                            std::sort(s.begin(), s.end());
                            return s[size_t(double(s.size() - 1) * 0.99)];
                        })
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

// The handler logs a line per request ("get long 530 530"). As on the camera after its first ten seconds,
// lines go to the log ring, which nothing drains here (a full ring drops them), not to the console: millions
// of lines written out would be neither the camera's cost nor anything to read. The rest go to a file.
int main(int argc, char **argv)
{
    get_custom_misc_func_state()->seconds = 11;
    return bench_main_with_log_file(argc, argv, "mavlink_bench");
}
