// soak-load SECONDS [RATE]: the soak run's load on the camera besides its RTSP clients, on 127.0.0.1:
//   - the camera-SDK client with the video stream switched on (a keep-alive each second), counting the
//     frames it received and the frame numbers it never saw;
//   - RATE small-protocol requests a second over UDP (default 100; encoder parameters of the main stream,
//     which the camera answers), counting the answers.
// Prints a line at the end of each whole minute, the last one too, with the totals since the start (not the
// minute's own counts), and, at the end, "sdk video: frames F lost L" and "udp: sent S answered A".
#include "camera_sdk_client.h"
#include "sdk_client.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include "core/program_usage.h"

namespace
{

enum { CSDK_RECORD_STATUS = 0x80, CSDK_STREAM = 0x90, SDK_GET_ENCODE = 0x20 };

struct load_counts {
    std::atomic<long> frames{0}, lost{0}, sent{0}, answered{0};
    std::atomic<bool> video_ok{true};
};

void video_client(long end_ms, load_counts *c)
{
    camera_sdk_client csdk;
    if (!csdk.open(10000) || !csdk.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 1, CSDK_STREAM, {1}))) {
        fprintf(stderr, "soak-load: no camera-SDK connection\n");
        c->video_ok.store(false);
        return;
    }
    long alive = 0;
    bool first = true;
    uint32_t last = 0;
    csdk_frame f;
    while (sdk_now_ms() < end_ms) {
        if (sdk_now_ms() - alive >= 1000) {
            csdk.send_bytes(csdk_build(0, 2, CSDK_RECORD_STATUS));
            alive = sdk_now_ms();
        }
        if (!csdk.receive_cmd(&f, CSDK_STREAM, 500) || f.data.size() < 6 || f.data[5] != 0) continue;
        const uint32_t n = uint32_t(f.data[0]) | uint32_t(f.data[1]) << 8 | uint32_t(f.data[2]) << 16 |
                           uint32_t(f.data[3]) << 24;
        if (!first && n > last + 1) c->lost += long(n - last - 1);
        first = false;
        last = n;
        c->frames++;
    }
}

void udp_client(long end_ms, int rate, load_counts *c)
{
    sdk_client udp;
    if (!udp.open_udp()) {
        fprintf(stderr, "soak-load: no UDP socket\n");
        return;
    }
    const auto period = std::chrono::microseconds(1000000 / rate);
    auto next = std::chrono::steady_clock::now();
    uint16_t seq = 0;
    sdk_frame f;
    while (sdk_now_ms() < end_ms) {
        if (udp.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, ++seq, SDK_GET_ENCODE, {1}))) c->sent++;
        next += period;
        // Answers are taken until the next request is due.
        for (long wait; (wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    next - std::chrono::steady_clock::now())
                                    .count()) > 0;)
            if (udp.receive(&f, int(wait)) && f.cmdid == SDK_GET_ENCODE) c->answered++;
    }
    for (long end = sdk_now_ms() + 500; udp.receive(&f, int(end - sdk_now_ms()));)
        if (f.cmdid == SDK_GET_ENCODE) c->answered++;
}

} // namespace

int main(int argc, char *argv[])
{
    if (program_usage(argc, argv, "usage: soak-load SECONDS [RATE]\n")) return 0;
    const char usage[] = "usage: soak-load SECONDS [RATE]\n";
    long seconds = 0, rate = 100;
    if (argc < 2 || argc > 3) return program_refuse(usage, argc > 1 ? argv[3] : "(none)");
    if (!program_number(argv[1], 1, 1000000, &seconds)) return program_refuse(usage, argv[1]);
    if (argc == 3 && !program_number(argv[2], 1, 100000, &rate)) return program_refuse(usage, argv[2]);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const long start = sdk_now_ms(), end = start + seconds * 1000;
    load_counts c;
    std::thread video(video_client, end, &c);
    std::thread commands(udp_client, end, rate, &c);
    for (long minute = 1; start + minute * 60000 <= end; minute++) {
        std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(start + minute * 60000 - sdk_now_ms()));
        printf(
            "minute %ld: totals since the start: sdk video frames %ld lost %ld, udp sent %ld answered %ld\n",
            minute, c.frames.load(), c.lost.load(), c.sent.load(), c.answered.load());
    }
    video.join();
    commands.join();
    printf("sdk video: frames %ld lost %ld\n", c.frames.load(), c.lost.load());
    printf("udp: sent %ld answered %ld\n", c.sent.load(), c.answered.load());
    return c.video_ok.load() ? 0 : 1;
}
