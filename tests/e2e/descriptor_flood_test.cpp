// Every listener of the camera flooded at once, the camera started under a low descriptor limit (hard and
// soft, so that nothing can raise it): its connections stay within its bounds, it keeps descriptors for its
// own work, and that work is done and answered. In a private network namespace, the flood bound to many
// loopback source addresses.
#include "../cannot_run.h"
#include "../mp4/mp4_fixture.h"
#include "../record/host_card.h"
#include "../test_time.h"
#include "core/fd_budget.h"
#include "private_eth0.h"
#include "process.h"
#include "sdk_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

const std::string bin_dir = CAMERA_BIN_DIR;
enum { LIMIT = 512, RTSP_PORT = 8554, ONVIF_PORT = 8089, TCP_PORT = 37260, CAMERA_SDK_PORT = 37256 };

std::string g_no_net;
class PrivateNet : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        if (!sdk_enter_private_net(&g_no_net)) return;
        const std::string out = private_eth0("10.31.0.2/24");
        if (!out.empty()) g_no_net = "no eth0 in the private namespace: " + out;
    }
};
const auto *g_net = ::testing::AddGlobalTestEnvironment(new PrivateNet);

int open_descriptors(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (const dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

int count_lines(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A loopback source address for place i of a flood from sources addresses (127.0.<block>.<2..>).
std::string source(int block, size_t i, int sources)
{
    return "127.0." + std::to_string(block) + "." + std::to_string(2 + int(i) % sources);
}

// A connection that sends text once connected (nothing when text is empty), then stays silent.
int speaker(int port, const std::string &from, const std::string &text)
{
    const int fd = sdk_tcp_connect_from("127.0.0.1", port, from.c_str(), !text.empty());
    if (fd >= 0 && !text.empty()) send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    return fd;
}

std::string onvif_answer()
{
    return shell_output(
        "curl -s -m 15 -o /dev/null -w '%{http_code}' -H 'Content-Type: application/soap+xml' "
        "--data '<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>"
        "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body>"
        "</s:Envelope>' http://127.0.0.1:8089/onvif/device_service");
}

class DescriptorFlood : public ::testing::Test
{
  protected:
    std::string root, vid_dir, img_dir;
    child_process sim, cam;

    void SetUp() override
    {
        if (!g_no_net.empty()) CANNOT_RUN_HERE() << g_no_net;
        root = make_temp_dir("descriptor-flood");
        vid_dir = root + "/emu/sdcard/DCIM/100TAVO_VID/";
        img_dir = root + "/emu/sdcard/DCIM/101TAVO_IMG/";
        ASSERT_TRUE(prepare_host_card(root));
        ASSERT_EQ(system(("cp -r " CAMERA_SOURCE_DIR "/scripts/host-root/. '" + root + "/'").c_str()), 0);
        write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
        ASSERT_EQ(process_start(&sim, {bin_dir + "/gimbal-sim", "--link", root + "/dev/ttyS1"}, {}), 0);
        ASSERT_TRUE(process_wait_output(&sim, "gimbal-sim: ready", PROCESS_START_MS)) << process_latest(&sim);
    }
    void TearDown() override
    {
        if (cam.pid > 0) process_stop(&cam, SIGKILL);
        EXPECT_EQ(cam.output.find("Sanitizer"), std::string::npos) << process_latest(&cam);
        if (sim.pid > 0) process_stop(&sim, SIGTERM);
        if (!root.empty()) rm_tree(root);
    }
    std::string sdk(const std::string &args)
    {
        return shell_output("CAMERA_ROOT='" + root + "' timeout 30 " + bin_dir + "/sdk-client " + args +
                            " 2>&1");
    }
    size_t files_in(const std::string &dir)
    {
        const std::string out = shell_output("ls -A '" + dir + "' 2>/dev/null");
        return size_t(count_lines(out, "\n"));
    }
};

// Floods of every kind at once: RTSP silent from one address, RTSP that asks OPTIONS once from many, RTSP
// tunnels (an HTTP GET that opens one, its POST never sent), ONVIF, the small protocol's TCP server and the
// camera-SDK server, silent, from one address or many, those closed by the camera opened again. Meanwhile a
// player plays, ONVIF answers, a photo is stored and answered, and the recording goes on in its next file.
TEST_F(DescriptorFlood, EveryListenerFloodedLeavesTheCameraItsOwnDescriptors)
{
    const std::string limit = std::to_string(int(LIMIT));
    ASSERT_EQ(process_start(
                  &cam, {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--", bin_dir + "/camera"},
                  {"CAMERA_ROOT=" + root}),
              0);
    ASSERT_TRUE(process_wait_output(&cam, "thread_server_camera_sdk_parse", PROCESS_START_MS))
        << process_latest(&cam);
    ASSERT_TRUE(process_wait_output(&cam, "rtsp server listening on port 8554", PROCESS_START_MS))
        << process_latest(&cam);
    ASSERT_TRUE(poll_until([&] { return onvif_answer() == "200"; }, test_ms(10000), 100)) << "ONVIF at rest";
    ASSERT_TRUE(poll_until(
        [&] {
            return sdk("record start").find("answer") != std::string::npos &&
                   mp4_wait_fragment_samples(vid_dir + "Rec_0001.mp4", 1, 1000);
        },
        test_ms(20000), 100))
        << "the first recording";

    const double cpu_rest_0 = process_cpu_s(cam.pid);
    const long rest_0 = sdk_now_ms();
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the rest rate is measured over this time
    const double rest_rate = (process_cpu_s(cam.pid) - cpu_rest_0) * 1000.0 / double(sdk_now_ms() - rest_0);
    const int rest_fds = open_descriptors(cam.pid);
    const size_t log_at = cam.output.size();

    const std::string tunnel = "GET /main.264 HTTP/1.0\r\nx-sessioncookie: fd%zu\r\nAccept: "
                               "application/x-rtsp-tunnelled\r\n\r\n";
    std::vector<std::unique_ptr<sdk_flood>> floods;
    floods.emplace_back(new sdk_flood(
        300, [](size_t i) { return speaker(RTSP_PORT, source(1, i, 1), ""); }, false));
    floods.emplace_back(new sdk_flood(
        200,
        [](size_t i) {
            return speaker(RTSP_PORT, source(2, i, 50), "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        },
        false));
    floods.emplace_back(new sdk_flood(
        40,
        [&](size_t i) {
            char head[256];
            snprintf(head, sizeof(head), tunnel.c_str(), i);
            return speaker(RTSP_PORT, source(3, i, 8), head);
        },
        false));
    floods.emplace_back(new sdk_flood(
        300, [](size_t i) { return speaker(ONVIF_PORT, source(4, i, 30), ""); }, true));
    floods.emplace_back(new sdk_flood(
        100, [](size_t i) { return speaker(TCP_PORT, source(5, i, 10), ""); }, true));
    floods.emplace_back(new sdk_flood(
        100, [](size_t i) { return speaker(CAMERA_SDK_PORT, source(6, i, 1), ""); }, true));

    // The descriptors, looked at all along the flood's checks.
    std::atomic<bool> sampling{true};
    std::atomic<int> most{0};
    std::thread sampler([&] {
        while (sampling.load()) {
            most.store(std::max(most.load(), open_descriptors(cam.pid)));
            usleep(20 * 1000);
        }
    });
    // The flood in place: the camera holds what its bounds let it, or (without them) all it can.
    int last = -1;
    poll_until(
        [&] {
            const int now = open_descriptors(cam.pid), was = last;
            last = now;
            return now >= LIMIT - 4 || (now > rest_fds + 200 && now <= was);
        },
        test_ms(15000), 500);
    const double cpu_0 = process_cpu_s(cam.pid);
    const long flood_0 = sdk_now_ms();

    const long onvif_0 = sdk_now_ms();
    EXPECT_EQ(onvif_answer(), "200") << "ONVIF beside the flood";
    const long onvif_ms = sdk_now_ms() - onvif_0;
    const long probe_0 = sdk_now_ms();
    const std::string probe =
        shell_output("timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries "
                     "stream=codec_name -of csv=p=0 rtsp://127.0.0.1:8554/main.264 2>&1");
    const long probe_ms = sdk_now_ms() - probe_0;
    EXPECT_EQ(probe, "hevc\n") << "a player beside the flood";
    const size_t photos = files_in(img_dir);
    const long photo_0 = sdk_now_ms();
    const std::string photo = sdk("photo");
    const long photo_ms = sdk_now_ms() - photo_0;
    EXPECT_NE(photo.find("answer cmd=0x9E data=00"), std::string::npos) << "the photo answered: " << photo;
    EXPECT_EQ(files_in(img_dir), photos + 1) << "the photo stored";
    // The recorder opens its next file by itself: the file it records is deleted (a card reader, the media
    // program), and it goes on in a new one.
    ASSERT_EQ(unlink((vid_dir + "Rec_0001.mp4").c_str()), 0);
    EXPECT_TRUE(process_wait_output(
        &cam, "Rec_0001.mp4 was deleted while it was recorded, going on in a new file\n", test_ms(5000)));
    EXPECT_TRUE(mp4_wait_fragment_samples(vid_dir + "Rec_0001.mp4", 1, test_ms(20000)))
        << "the recording's next file holds frames";
    EXPECT_NE(sdk("record stop").find("answer"), std::string::npos) << "the recording stopped";
    EXPECT_NE(sdk("record start").find("answer"), std::string::npos) << "the next recording started";
    EXPECT_TRUE(mp4_wait_fragment_samples(vid_dir + "Rec_0002.mp4", 1, test_ms(20000)))
        << "the next recording's file holds frames";
    const double flood_rate = (process_cpu_s(cam.pid) - cpu_0) * 1000.0 / double(sdk_now_ms() - flood_0);

    sampling.store(false);
    sampler.join();
    floods.clear();
    process_wait_output(&cam, "\n", 100);
    const std::string log = cam.output.substr(log_at);
    // However the flood stood, the camera had descriptors to spare for its own work: at least half of its
    // reserve (the rest is its own: what it holds at rest, its client threads, the photo, the recording).
    EXPECT_LE(most.load(), LIMIT - int(FD_RESERVE) / 2) << "descriptors at rest " << rest_fds;
    EXPECT_EQ(count_lines(log, "Too many open files"), 0) << log.substr(0, 4000);
    EXPECT_EQ(count_lines(log, "accept error"), 0);
    printf("descriptors: limit %d, at rest %d, most during the flood %d\n"
           "CPU (cores): at rest %.3f, during the flood %.3f\n"
           "ONVIF %ld ms, ffprobe %ld ms, photo %ld ms; log lines during the flood %d\n",
           int(LIMIT), rest_fds, most.load(), rest_rate, flood_rate, onvif_ms, probe_ms, photo_ms,
           count_lines(log, "\n"));
}

} // namespace
