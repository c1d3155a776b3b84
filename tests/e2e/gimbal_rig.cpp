#include "gimbal_rig.h"

#include "control/gimbal_uart.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

bool gimbal_rig::start(const std::string &root_dir, link_cmd_lookup lookup,
                       const std::vector<std::string> &extra)
{
    root = root_dir;
    mkdir((root + "/dev").c_str(), 0755);
    std::vector<std::string> argv = {std::string(CAMERA_BIN_DIR) + "/gimbal-sim", "--link",
                                     root + "/dev/ttyS1", "--control", root + "/sim.ctl"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (process_start(&sim, argv, {}) != 0 ||
        !process_wait_output(&sim, "gimbal-sim: ready", PROCESS_START_MS))
        return false;
    if (gimbal_uart_init() != 1) return false;
    protocol_init();
    protocol_get_link(0)->link.get_cmd_func = lookup;
    running.store(true);
    receiver = std::thread([this] {
        while (running.load()) {
            protocol_run_unpack();
            usleep(2000);
        }
    });
    return true;
}

void gimbal_rig::stop()
{
    if (running.exchange(false)) {
        control("raw 00"); // wakes the step waiting in the port
        receiver.join();
    }
    uart_uninit();
    protocol_get_link(0)->link.get_cmd_func = nullptr;
    process_stop(&sim, SIGTERM);
}

void gimbal_sim_control(const std::string &root, const std::string &line)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s/sim.ctl", root.c_str());
    sendto(fd, line.data(), line.size(), 0, (struct sockaddr *)&a, sizeof(a));
    close(fd);
}

bool gimbal_sim_control_acked(child_process *sim, const std::string &root, const std::string &line,
                              int timeout_ms)
{
    // The simulator answers every command with a log line: the new one comes after what was read so far.
    process_wait_output(sim, "\x01", 1);
    const size_t from = sim->output.size();
    gimbal_sim_control(root, line);
    // What came by the end of the time is looked at before the wait is given up: a test program that did not
    // run for a while (a busy machine) finds the answer that came meanwhile.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test_ms(timeout_ms));;) {
        const size_t at = sim->output.find(" ctl ", from);
        if (at != std::string::npos && sim->output.find('\n', at) != std::string::npos)
            return sim->output.compare(at, 9 + line.size(), " ctl ok " + line + "\n") == 0;
        if (std::chrono::steady_clock::now() >= end) return false;
        process_wait_output(sim, "\x01", 20);
    }
}

void gimbal_rig::control(const std::string &line)
{
    gimbal_sim_control(root, line);
}
