// The camera's gimbal link against the board simulator, for tests and benchmarks: gimbal-sim on a
// pseudo-terminal linked at <root>/dev/ttyS1 (root: the process's CAMERA_ROOT), the port opened, and a
// receive thread that runs the 0xAA receive step every 2 ms as the gimbal-link thread does.
#pragma once

#include "control/aa_protocol.h"
#include "process.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// A camera -> board record of the gimbal command set.
inline link_pack_info gimbal_request(uint8_t cmdid, const std::vector<uint8_t> &data, uint8_t need_ack)
{
    link_pack_info p{};
    p.link_id = 0;
    p.src_addr = AA_CAMERA_ADDR;
    p.dst_addr = AA_GIMBAL_ADDR;
    p.check_type = 2;
    p.cmd_set = 0x6B;
    p.cmdid = cmdid;
    p.need_ack = need_ack;
    p.data = data.data();
    p.data_len = uint32_t(data.size());
    return p;
}

// One control command to the board simulator started with "--control <root>/sim.ctl".
void gimbal_sim_control(const std::string &root, const std::string &line);
// The same, then waits for the simulator's confirmation (" ctl ok LINE") in the output of sim, its process:
// the command has taken effect when this returns true; false on another answer or none within the time.
bool gimbal_sim_control_acked(child_process *sim, const std::string &root, const std::string &line,
                              int timeout_ms = 2000);

struct gimbal_rig {
    child_process sim;
    std::string root;
    std::thread receiver;
    std::atomic<bool> running{false};

    // Starts the simulator (extra arguments behind its link and control options), opens the port and starts
    // the receive thread with lookup as the gimbal link's command lookup. False when the port did not open.
    bool start(const std::string &root_dir, link_cmd_lookup lookup, const std::vector<std::string> &extra);
    // Stops the thread, closes the port and ends the simulator.
    void stop();
    // One control command to the simulator.
    void control(const std::string &line);
};
