// The camera program in host mode (default settings, real-size clips) serves its live stream to ffprobe,
// ffmpeg and gst-launch over UDP and TCP, in a private network namespace.
#include "../e2e/process.h"
#include "stream_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

namespace
{

const std::string camera = std::string(CAMERA_BIN_DIR) + "/camera";
const std::string url = "rtsp://127.0.0.1:8554/main.264";

// The signals the process ignores (SigIgn of its status).
unsigned long long ignored_signals(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

TEST(CameraRtsp, ServesTheLiveStreamToPeers)
{
    if (!enter_private_network())
        GTEST_SKIP() << "no private network namespace (needs root or user namespaces): test skipped";
    const std::string root = make_temp_dir("rtsp-camera");
    ASSERT_EQ(run_command("cp -r " CAMERA_SOURCE_DIR "/scripts/host-root/. " + root + "/").status, 0);
    write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
    child_process p;
    ASSERT_EQ(process_start(&p, {camera}, {"CAMERA_ROOT=" + root}), 0);
    ASSERT_TRUE(process_wait_output(&p, "rtsp server listening on port 8554\n", PROCESS_START_MS))
        << p.output;

    // The first probe may wait for the emulation to encode its clips (once per cache).
    for (const char *transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        command_result r =
            run_command(std::string("timeout 90 ffprobe -v error -rtsp_transport ") + transport +
                        " -show_entries stream=codec_name,width,height,r_frame_rate -of csv=p=0 " + url);
        EXPECT_EQ(r.output, "hevc,1280,720,30/1\n");
    }

    const std::string mkv = root + "/out.mkv";
    command_result copy =
        run_command("timeout 30 ffmpeg -v error -y -rtsp_transport tcp -i " + url + " -c copy -t 3 " + mkv);
    EXPECT_EQ(copy.status, 0) << copy.output;
    const int frames = atoi(run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                        "stream=nb_read_frames -of csv=p=0 " +
                                        mkv)
                                .output.c_str());
    EXPECT_GE(frames, 80);
    EXPECT_LE(frames, 100);
    command_result decode = run_command("ffmpeg -v error -i " + mkv + " -f null -");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "");

    command_result gst = gst_launch_play(
        "rtspsrc location=" + url + " ! rtph265depay ! h265parse ! fakesink num-buffers=60", 30);
    EXPECT_EQ(gst.status, 0) << gst.output;

    EXPECT_TRUE(ignored_signals(p.pid) & (1ull << (SIGPIPE - 1))) << "SIGPIPE no longer ignored";
    const bool alive = waitpid(p.pid, nullptr, WNOHANG) == 0;
    process_stop(&p, SIGKILL);
    EXPECT_TRUE(alive) << "the camera ended:\n" << p.output;
    EXPECT_EQ(p.output.find("Sanitizer"), std::string::npos) << p.output;
    rm_tree(root);
}

} // namespace
