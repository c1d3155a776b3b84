// The MAVLink camera component end to end: the camera program in host mode with the board simulator, whose
// gimbal command 0x3F tunnel is relayed to UDP, and node-mavlink on that port as a PX4 autopilot (system 7)
// and a ground station, in a private network namespace with the camera's eth0. The peer's requests go in one
// datagram that the simulator cuts at 255 bytes; the camera's answers are cut by its own tunnel drain when
// more than a frame's worth waits.
#include "../cannot_run.h"
#include "../record/host_card.h"
#include "private_eth0.h"
#include "process.h"
#include "sdk_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace
{

const std::string bin_dir = CAMERA_BIN_DIR;
enum { MAVLINK_PORT = 37310, PEER_TIMEOUT_MS = 60000 };

// Whether one line holds every part.
bool has(const std::vector<std::string> &lines, const std::vector<std::string> &parts)
{
    for (const std::string &l : lines) {
        bool all = true;
        for (const std::string &p : parts)
            all &= l.find(p) != std::string::npos;
        if (all) return true;
    }
    return false;
}

// The data of every 0x3F frame that the simulator logged in one direction ("rx": from the camera, "tx":
// to it), one entry per tunnel frame.
std::vector<std::vector<uint8_t>> tunnel_frames(const std::string &log, const std::string &dir)
{
    std::vector<std::vector<uint8_t>> frames;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        const size_t data = l.find(" data=");
        if (l.find(" " + dir + " seq=") == std::string::npos || l.find(" cmd=3f ") == std::string::npos ||
            data == std::string::npos)
            continue;
        std::vector<uint8_t> bytes;
        for (size_t i = data + 6; i + 1 < l.size(); i += 2)
            bytes.push_back(uint8_t(std::stoul(l.substr(i, 2), nullptr, 16)));
        frames.push_back(bytes);
    }
    return frames;
}

// How many MAVLink frames of the tunnelled byte stream begin in one tunnel frame and end in a later one.
int split_messages(const std::vector<std::vector<uint8_t>> &tunnel)
{
    std::vector<uint8_t> stream;
    std::vector<size_t> ends;
    for (const auto &t : tunnel) {
        stream.insert(stream.end(), t.begin(), t.end());
        ends.push_back(stream.size());
    }
    int split = 0;
    for (size_t at = 0; at + 3 <= stream.size();) {
        size_t len = stream[at] == 0xFD   ? 12 + size_t(stream[at + 1]) + ((stream[at + 2] & 1) ? 13 : 0)
                     : stream[at] == 0xFE ? 8 + size_t(stream[at + 1])
                                          : 1;
        for (size_t e : ends)
            split += len > 1 && e > at && e < at + len;
        at += len;
    }
    return split;
}

// Everything the peer expects, in one run: heartbeats as system 7, camera information, the
// parameter, the zoom on the board, three stored photos reported with their index.
TEST(MavlinkEndToEnd, NodeMavlinkThroughTheGimbalTunnel)
{
    const std::string modules = CAMERA_SOURCE_DIR "/.cache/npm/node_modules";
    if (!std::ifstream(modules + "/node-mavlink/package.json"))
        CANNOT_RUN_HERE() << "node-mavlink not installed";
    std::string why;
    if (!sdk_enter_private_net(&why)) CANNOT_RUN_HERE() << why;
    ASSERT_EQ(private_eth0("10.50.0.2/24"), "") << "no eth0 in the private namespace";
    const std::string root = make_temp_dir("mavlink-e2e");
    ASSERT_TRUE(prepare_host_card(root));
    ASSERT_EQ(system(("cp -r " CAMERA_SOURCE_DIR "/scripts/host-root/. '" + root + "/'").c_str()), 0);
    write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
    child_process sim, cam;
    ASSERT_EQ(process_start(&sim,
                            {bin_dir + "/gimbal-sim", "--link", root + "/dev/ttyS1", "--mavlink-port",
                             std::to_string(MAVLINK_PORT), "--log", root + "/sim.log"},
                            {}),
              0);
    ASSERT_TRUE(process_wait_output(&sim, "gimbal-sim: ready", PROCESS_START_MS)) << process_latest(&sim);
    ASSERT_EQ(process_start(&cam, {bin_dir + "/camera"}, {"CAMERA_ROOT=" + root}), 0);

    std::istringstream peer(shell_output(
        "NODE_PATH=" + modules + " node " CAMERA_SOURCE_DIR "/tests/mavlink/mavlink_peer.js udp " +
        std::to_string(MAVLINK_PORT) + " " + std::to_string(PEER_TIMEOUT_MS)));
    std::vector<std::string> lines;
    for (std::string l; std::getline(peer, l);)
        lines.push_back(l);
    const std::string log = read_file(root + "/sim.log");
    process_stop(&cam, SIGKILL);
    process_stop(&sim, SIGTERM);
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    SCOPED_TRACE("peer received:\n" + all + "camera:\n" + cam.output);
    EXPECT_EQ(cam.output.find("WARNING: ThreadSanitizer"), std::string::npos);

    EXPECT_TRUE(has(lines, {"\"msgid\":0,\"sysid\":7,\"compid\":100", "\"type\":30"}));
    EXPECT_TRUE(has(lines, {"\"msgid\":77,", "\"command\":512,", "\"result\":0"}));
    EXPECT_TRUE(
        has(lines, {"\"msgid\":259,", "\"flags\":463", "\"resolutionH\":1280", "\"resolutionV\":720"}));
    EXPECT_TRUE(has(lines, {"\"msgid\":22,", "\"paramId\":\"sysid\"", "\"paramType\":1"}));
    EXPECT_TRUE(has(lines, {"\"msgid\":269,", "\"name\":\"main_stream\""}));
    EXPECT_TRUE(has(lines, {"\"msgid\":261,", "\"status\":2"}));
    EXPECT_TRUE(has(lines, {"\"msgid\":77,", "\"command\":531,", "\"result\":0"}));
    EXPECT_NE(log.find("cmd=37 req len=2 data=0f00"), std::string::npos) << "zoom range 50 on the board";
    EXPECT_TRUE(has(lines, {"\"msgid\":77,", "\"command\":2000,", "\"result\":0"}));
    for (int i = 1; i <= 3; i++) {
        EXPECT_TRUE(has(
            lines, {"\"msgid\":263,", "\"imageIndex\":" + std::to_string(i) + ",", "\"captureResult\":1"}))
            << i;
        char name[16];
        snprintf(name, sizeof name, "IMG_%04d.jpg", i);
        EXPECT_FALSE(read_file(root + "/emu/sdcard/DCIM/101TAVO_IMG/" + name).empty()) << name;
    }
    // Requests are cut by the simulator at a fixed size, so some always straddle two tunnel frames; how the
    // camera's answers are cut depends on how many wait when its drain runs, so no count is asked of them.
    EXPECT_GT(split_messages(tunnel_frames(log, "tx")), 0) << "a request cut across tunnel frames";
    rm_tree(root);
}

} // namespace
