// The camera program in host mode (default settings, real-size clips) serves its live stream to ffprobe,
// ffmpeg and gst-launch over UDP and TCP, in a private network namespace.
#include "../cannot_run.h"
#include "../e2e/process.h"
#include "stream_server.h"

#include "../e2e/sdk_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

// The camera program with default settings in a private network namespace, serving RTSP.
class CameraRtsp : public ::testing::Test
{
  protected:
    std::string root;
    child_process p;
    void SetUp() override
    {
        if (!enter_private_network())
            CANNOT_RUN_HERE() << "no private network namespace (needs root or user namespaces): test skipped";
        root = make_temp_dir("rtsp-camera");
        ASSERT_EQ(run_command("cp -r " CAMERA_SOURCE_DIR "/scripts/host-root/. " + root + "/").status, 0);
        write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
        ASSERT_EQ(process_start(&p, {camera}, {"CAMERA_ROOT=" + root}), 0);
        ASSERT_TRUE(process_wait_output(&p, "rtsp server listening on port 8554\n", PROCESS_START_MS))
            << p.output;
    }
    void TearDown() override
    {
        if (p.pid > 0) process_stop(&p, SIGKILL);
        EXPECT_EQ(p.output.find("Sanitizer"), std::string::npos) << p.output;
        if (!root.empty()) rm_tree(root);
    }
};

TEST_F(CameraRtsp, ServesTheLiveStreamToPeers)
{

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
}

// The sanitizers' allocators keep freed memory (quarantine, caches per thread) and add shadow memory, so a
// camera built with one shows its growth only roughly and does not give memory back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool g_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool g_sanitized = true;
#else
const bool g_sanitized = false;
#endif
#else
const bool g_sanitized = false;
#endif

// One hostile client: connections one after another, each a request start and then bytes that never end
// the request, until the camera closes it or it carried `cap` bytes. Counts the connections and those that
// reached the cap.
struct flood_result {
    int connections = 0;
    int uncut = 0;
};

flood_result flood(const std::string &start, const std::string &chunk, long until_ms, size_t cap)
{
    flood_result r;
    while (sdk_now_ms() < until_ms) {
        const int fd = sdk_tcp_connect("127.0.0.1", 8554);
        if (fd < 0) break;
        r.connections++;
        size_t sent = 0;
        bool open = send(fd, start.data(), start.size(), MSG_NOSIGNAL) > 0;
        while (open && sent < cap) {
            const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            open = n > 0;
            sent += open ? size_t(n) : 0;
        }
        if (sent >= cap) r.uncut++;
        close(fd);
    }
    return r;
}

// Requests whose head never ends or whose announced body is huge cost only their own connection: each is
// closed, the camera's memory stays near its rest level, and a player is served meanwhile.
TEST_F(CameraRtsp, OversizedRequestsCostOnlyTheirConnection)
{
    const std::string probe =
        "timeout 90 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name "
        "-of csv=p=0 " +
        url;
    // Once played, the stream's pipeline has been built and torn down: the rest level.
    ASSERT_EQ(run_command(probe).output, "hevc\n");
    const long rest_kb = process_rss_kb(p.pid);

    std::atomic<long> peak_kb{rest_kb};
    std::atomic<bool> attacking{true};
    std::thread watch([&] {
        while (attacking.load()) {
            peak_kb.store(std::max(peak_kb.load(), process_rss_kb(p.pid)));
            process_wait_output(&p, "\x01never\x01", 50); // takes in the log, which must not fill its pipe
        }
    });
    const long until = sdk_now_ms() + 4000;
    const size_t cap = 48u << 20; // a bound for the case that the camera never closes
    const std::string body_start =
        "SET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 999999999\r\n\r\n";
    const std::string head_start = "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n";
    std::string lines;
    while (lines.size() < 64 * 1024)
        lines += "X-A: b\r\n";
    std::vector<flood_result> results(6);
    std::vector<std::thread> hostile;
    for (size_t i = 0; i < results.size(); i++)
        hostile.emplace_back([&, i] {
            results[i] = i < 2 ? flood(body_start, std::string(64 * 1024, 'x'), until, cap)
                               : flood(head_start, lines, until, cap);
        });
    const command_result played = run_command(probe);
    for (std::thread &t : hostile)
        t.join();
    attacking.store(false);
    watch.join();

    EXPECT_EQ(played.output, "hevc\n") << "a player while the camera was flooded";
    for (size_t i = 0; i < results.size(); i++) {
        EXPECT_GE(results[i].connections, 1) << "client " << i;
        EXPECT_EQ(results[i].uncut, 0) << "client " << i << ": a connection carried " << cap << " bytes";
    }
    EXPECT_LT(peak_kb.load() - rest_kb, (g_sanitized ? 256 : 30) * 1024) << "rest " << rest_kb << " KiB";
    if (g_sanitized) return;
    long after_kb = process_rss_kb(p.pid);
    for (long end = sdk_now_ms() + 10000; after_kb - rest_kb >= 20 * 1024 && sdk_now_ms() < end;
         process_wait_output(&p, "\x01never\x01", 100))
        after_kb = process_rss_kb(p.pid);
    EXPECT_LT(after_kb - rest_kb, 20 * 1024) << "memory after the flood, rest " << rest_kb << " KiB";
}

} // namespace
