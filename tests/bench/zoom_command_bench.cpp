// From a UDP zoom-in command (small 0x05 {1}) to the gimbal command 0x04 leaving on the serial line, beside
// the UDP round trip of a test command. The camera's control side runs in this process with its real
// threads, in a private network namespace (run as root); the board's end of the serial line is a
// pseudo-terminal read here, with the board simulator's own frame parser.
#include "../../tools/gimbal_sim/sim_frame.h"
#include "../e2e/sdk_client.h"
#include "bench_root.h"
#include "control/custom_misc_func.h"
#include "control/udp_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>
#include "bench_args.h"
#include "core/program_usage.h"

namespace
{

using clk = std::chrono::steady_clock;

double ms_since(clk::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

void report(const char *name, std::vector<double> &ms)
{
    if (ms.empty()) {
        printf("%s: no samples\n", name);
        return;
    }
    std::sort(ms.begin(), ms.end());
    printf("%s: %zu samples, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", name, ms.size(), ms[ms.size() / 2],
           ms[ms.size() * 99 / 100], ms.back());
}

// Reads the board's end until a camera frame with that command id arrives; false after timeout_ms.
bool wait_gimbal_cmd(int master, sim_parser &parser, uint8_t cmdid, int timeout_ms)
{
    auto t0 = clk::now();
    for (;;) {
        sim_frame f;
        size_t skipped = 0;
        sim_parser::result r;
        while ((r = parser.next(&f, &skipped)) != sim_parser::NEED_MORE)
            if (r == sim_parser::FRAME && f.cmdid == cmdid) return true;
        int left = timeout_ms - int(ms_since(t0));
        if (left <= 0) return false;
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        uint8_t buf[4096];
        ssize_t n = read(master, buf, sizeof(buf));
        if (n > 0) parser.buf.insert(parser.buf.end(), buf, buf + n);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *const usage =
        "usage: zoom_command_bench (as root)\nFrom a UDP zoom-in command to the gimbal command on the "
        "serial line, beside a UDP round trip.\nZOOM_BENCH_ROUNDS sets the rounds (default 300).\n";
    if (program_usage(argc, argv, usage)) return 0;
    if (bench_args(argc, argv, usage) != 0) return 2;
    std::string why;
    if (!sdk_enter_private_net(&why)) {
        fprintf(stderr, "zoom_command_bench: %s\n", why.c_str());
        return 1;
    }
    bench_host_root("zoom-command-bench");
    const std::string root = getenv("CAMERA_ROOT");
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 1;
    struct termios t;
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    if (system(
            ("mkdir -p " + root + "/dev && ln -sf " + ptsname(master) + " " + root + "/dev/ttyS1").c_str()) !=
        0)
        return 1;

    custom_camera_sdk_init();
    udp_server_init();
    sleep(1);

    const int rounds = atoi(getenv("ZOOM_BENCH_ROUNDS") ? getenv("ZOOM_BENCH_ROUNDS") : "300");
    sdk_client c;
    c.open_udp();
    sim_parser parser;
    std::vector<double> zoom_ms, rtt_ms;
    for (int i = 0; i < rounds; i++) {
        auto t0 = clk::now();
        c.send_bytes(sdk_build(0, uint16_t(i), 0x05, {1}));
        if (wait_gimbal_cmd(master, parser, 0x04, 1000)) zoom_ms.push_back(ms_since(t0));
        t0 = clk::now();
        c.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, uint16_t(i), 0x03));
        sdk_frame f;
        if (c.receive(&f, 1000)) rtt_ms.push_back(ms_since(t0));
        usleep(20000);
    }
    report("UDP zoom-in 0x05 -> gimbal 0x04 on the serial line", zoom_ms);
    report("UDP test command round trip", rtt_ms);
    fflush(stdout);
    // The control side's threads run until the process ends.
    _exit(0);
}
