/*
 * Builds a throwaway host environment and drives it. start prepares a fresh temporary root from
 * the host-root scripts, launches gimbal-sim and waits for its ready line, then launches the
 * camera with CAMERA_ROOT pointing at that root. stop undoes this in reverse and deletes the root.
 * sanitizer_report and sim_logged_frames only read the captured output and log text afterwards.
 */
#include "camera_host.h"

#include "../record/host_card.h"
#include "gimbal_rig.h"
#include "sdk_client.h"

#include <csignal>
#include <sstream>

bool camera_host::start(const std::vector<std::string> &sim_extra, std::string *why)
{
    // Each start gets a new temporary root, so no state carries over between runs.
    root = make_temp_dir("camera-host");
    if (!prepare_host_card(root) ||
        system(("cp -r " CAMERA_SOURCE_DIR "/scripts/host-root/. '" + root + "/'").c_str()) != 0) {
        *why = "root folder " + root + " not prepared";
        return false;
    }
    // The emulator cache points into the source tree's build-cache, so it outlives each temporary
    // root.
    write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
    std::vector<std::string> argv = {bin + "/gimbal-sim", "--link", root + "/dev/ttyS1", "--control",
                                     root + "/sim.ctl"};
    argv.insert(argv.end(), sim_extra.begin(), sim_extra.end());
    // The simulator must print its ready line before the camera is launched, so that
    // root/dev/ttyS1 is already being served when the camera opens it.
    if (process_start(&sim, argv, {}) != 0 ||
        !process_wait_output(&sim, "gimbal-sim: ready", PROCESS_START_MS)) {
        *why = "gimbal-sim did not start: " + sim.output;
        return false;
    }
    // Under ThreadSanitizer the start takes several times longer.
    cam_started_ms = sdk_now_ms();
    if (process_start(&cam, {bin + "/camera"}, {"CAMERA_ROOT=" + root}) != 0 ||
        !process_wait_output(&cam, "thread_server_camera_sdk_parse", PROCESS_START_MS) ||
        !process_wait_output(&cam, "thread_udp_server_ex_sdk_parse", PROCESS_START_MS)) {
        *why = "camera did not start: " + cam.output;
        return false;
    }
    return true;
}

void camera_host::stop()
{
    // The pid check skips a program that never started. The camera is killed outright, while the
    // simulator gets SIGTERM.
    if (cam.pid > 0) process_stop(&cam, SIGKILL);
    if (sim.pid > 0) process_stop(&sim, SIGTERM);
    // Clearing root makes a second stop leave the file system alone.
    if (!root.empty()) rm_tree(root);
    root.clear();
}

std::string camera_host::sanitizer_report() const
{
    // The camera's output is scanned first. The first marker found returns everything from the
    // start of its line. If no newline precedes it, rfind gives npos, and npos + 1 wraps to 0, so
    // the whole output is returned.
    for (const std::string *out : {&cam.output, &sim.output})
        for (const char *mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                 "ERROR: LeakSanitizer", "runtime error:"}) {
            const size_t at = out->find(mark);
            if (at != std::string::npos) return out->substr(out->rfind('\n', at) + 1);
        }
    return "";
}

bool camera_host::sim_control(const std::string &line, int timeout_ms)
{
    return gimbal_sim_control_acked(&sim, root, line, timeout_ms);
}

std::vector<sim_logged_frame> sim_logged_frames(const std::string &log, const std::string &dir, uint8_t cmdid)
{
    char cmd[16];
    // For example, cmdid 0x0e gives " cmd=0e ", which is compared against the sixth word padded
    // with spaces.
    snprintf(cmd, sizeof(cmd), " cmd=%02x ", cmdid);
    std::vector<sim_logged_frame> frames;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        std::istringstream words(l);
        std::string time, direction, seq, route, set, id, form, len, data;
        // Only lines with at least nine words, the exact direction, the matching id and a data=
        // word are kept. Shorter lines are skipped.
        if (!(words >> time >> direction >> seq >> route >> set >> id >> form >> len >> data) ||
            direction != dir || " " + id + " " != cmd || data.rfind("data=", 0) != 0)
            continue;
        sim_logged_frame f{form, {}};
        // Starts after the 5-character "data=" prefix and reads two hex digits at a time, so
        // "data=0a1b" gives {0x0a, 0x1b}. A trailing odd digit is dropped.
        for (size_t i = 5; i + 1 < data.size(); i += 2)
            f.data.push_back(uint8_t(std::stoul(data.substr(i, 2), nullptr, 16)));
        frames.push_back(f);
    }
    return frames;
}
