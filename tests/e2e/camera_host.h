// The camera program in host mode against the board simulator, for the end-to-end scenarios: a fresh root
// folder with the default settings files and a folder SD card, gimbal-sim on the gimbal port with its
// control socket, the camera started with its SDK servers listening; and the simulator's frame log read back.
#pragma once

#include "process.h"

#include <cstdint>
#include <string>
#include <vector>

struct camera_host {
    std::string bin =
        CAMERA_BIN_DIR; // the programs' folder: this build's (a benchmark may measure another's)
    std::string root;
    child_process sim, cam;
    long cam_started_ms = 0; // sdk_now_ms() when the camera program was started

    // Starts gimbal-sim (sim_extra behind its link and control options), then the camera, and waits for
    // the UDP and camera-SDK servers; false with the reason and both programs' output otherwise.
    bool start(const std::vector<std::string> &sim_extra, std::string *why);
    // Kills the camera, ends the simulator and removes the root folder.
    void stop();
    // One control command to the simulator (a line of its control language), waited for until the
    // simulator logged that it took it; false when it refused it or the time ran out.
    bool sim_control(const std::string &line, int timeout_ms = 2000);
    // A sanitizer's report in either program's output so far (from its first line on), or empty.
    std::string sanitizer_report() const;
};

// One frame of the simulator's log: "rx" from the camera, "tx" to it.
struct sim_logged_frame {
    std::string form; // plain, req or ack
    std::vector<uint8_t> data;
};

// The frames of one direction and command id in the simulator's log, in log order.
std::vector<sim_logged_frame> sim_logged_frames(const std::string &log, const std::string &dir,
                                                uint8_t cmdid);
