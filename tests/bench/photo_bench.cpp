// Photo latency as a camera-SDK client sees it, in a private network namespace (run as root): the camera
// program with the board simulator and a folder SD card; the time from the take-photo command 0xC6 to its
// report, which the photo thread sends after the file is synced: 0x9E when the board answers the GPS query,
// 0xC6 when the board is silent (the wait for the record runs out first). PHOTOS photos each (default 8).
#include "../e2e/camera_sdk_client.h"
#include "../e2e/gimbal_rig.h"
#include "../e2e/process.h"
#include "../record/host_card.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>
#include "bench_args.h"
#include "core/program_usage.h"

namespace
{

using clk = std::chrono::steady_clock;

// Milliseconds from request to report for each photo; empty when one got no report.
std::vector<double> take_photos(camera_sdk_client &c, uint8_t report, int count, uint16_t *seq)
{
    std::vector<double> ms;
    for (int i = 0; i < count; i++) {
        csdk_frame f;
        // The record-status command keeps the client alive.
        c.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, ++*seq, 0x80));
        c.receive_cmd(&f, 0x80, 2000);
        clk::time_point t0 = clk::now();
        c.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, ++*seq, 0xC6, {1}));
        if (!c.receive_cmd(&f, report, 5000)) return {};
        ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
        usleep(350 * 1000); // past the 300 ms throttle
    }
    return ms;
}

void report(const char *what, std::vector<double> ms)
{
    if (ms.empty()) {
        printf("photo_bench: %s: no report\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms)
        sum += v;
    printf("photo_bench: %s: %zu photos, request to synced file reported: min %.0f ms, median %.0f ms, "
           "max %.0f ms, mean %.0f ms\n",
           what, ms.size(), ms.front(), ms[ms.size() / 2], ms.back(), sum / double(ms.size()));
}

} // namespace

int main(int argc, char **argv)
{
    const char *const usage =
        "usage: photo_bench (as root)\nPhoto latency from the take-photo command to its report, with and "
        "without the board's GPS answer.\nPHOTOS sets the photos of each (default 8).\n";
    if (program_usage(argc, argv, usage)) return 0;
    if (bench_args(argc, argv, usage) != 0) return 2;
    std::string why;
    if (!sdk_enter_private_net(&why)) {
        printf("photo_bench: skipped: %s\n", why.c_str());
        return 0;
    }
    const int count = getenv("PHOTOS") ? std::max(1, atoi(getenv("PHOTOS"))) : 8;
    const std::string bin = CAMERA_BIN_DIR, root = make_temp_dir("photo-bench");
    if (!prepare_host_card(root) ||
        system(("cp -r " CAMERA_SOURCE_DIR "/scripts/host-root/. '" + root + "/'").c_str()) != 0)
        return 1;
    write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
    child_process sim, cam;
    camera_sdk_client c;
    uint16_t seq = 0;
    int rc = 1;
    if (process_start(&sim,
                      {bin + "/gimbal-sim", "--link", root + "/dev/ttyS1", "--control", root + "/sim.ctl"},
                      {}) == 0 &&
        process_wait_output(&sim, "gimbal-sim: ready", 5000) &&
        process_start(&cam, {bin + "/camera"}, {"CAMERA_ROOT=" + root}) == 0 &&
        process_wait_output(&cam, "thread_server_camera_sdk_parse", 10000) && c.open()) {
        take_photos(c, 0x9E, 1, &seq); // the first photo builds the emulation's picture path
        report("board answers the GPS query", take_photos(c, 0x9E, count, &seq));
        gimbal_sim_control(root, "set answer 0");
        usleep(100 * 1000);
        report("board silent", take_photos(c, 0xC6, count, &seq));
        rc = 0;
    } else {
        printf("photo_bench: camera or simulator did not start\n%s\n", cam.output.c_str());
    }
    if (cam.pid > 0) process_stop(&cam, SIGKILL);
    if (sim.pid > 0) process_stop(&sim, SIGTERM);
    rm_tree(root);
    return rc;
}
