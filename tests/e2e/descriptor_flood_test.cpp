// Every listener of the camera flooded at once, the camera started under a low descriptor limit (hard and
// soft, so that nothing can raise it): its connections stay within its bounds, it keeps descriptors for its
// own work, and that work is done and answered. In a private network namespace, the flood bound to many
// loopback source addresses.
#include "../cannot_run.h"
#include "../mp4/mp4_fixture.h"
#include "../record/host_card.h"
#include "../test_time.h"
#include "camera_sdk_client.h"
#include "core/fd_budget.h"
#include "private_eth0.h"
#include "process.h"
#include "sdk_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
    // Starts the camera under the descriptor limit (hard and soft, so that nothing can raise it) and waits
    // for its servers and ONVIF's answer.
    void start_camera(unsigned limit)
    {
        const std::string l = std::to_string(limit);
        ASSERT_EQ(process_start(&cam,
                                {"/usr/bin/prlimit", "--nofile=" + l + ":" + l, "--", bin_dir + "/camera"},
                                {"CAMERA_ROOT=" + root}),
                  0);
        ASSERT_TRUE(process_wait_output(&cam, "thread_server_camera_sdk_parse", PROCESS_START_MS))
            << process_latest(&cam);
        ASSERT_TRUE(process_wait_output(&cam, "rtsp server listening on port 8554", PROCESS_START_MS))
            << process_latest(&cam);
        ASSERT_TRUE(poll_until([&] { return onvif_answer() == "200"; }, test_ms(10000), 100))
            << "ONVIF at rest";
    }
    // Starts a recording and waits for its first frames.
    void start_recording()
    {
        ASSERT_TRUE(poll_until(
            [&] {
                return sdk("record start").find("answer") != std::string::npos &&
                       mp4_wait_fragment_samples(vid_dir + "Rec_0001.mp4", 1, 1000);
            },
            test_ms(20000), 100))
            << "the first recording";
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
    ASSERT_NO_FATAL_FAILURE(start_camera(LIMIT));
    ASSERT_NO_FATAL_FAILURE(start_recording());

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

// A flood of one listener at a limit of 256, where each listener has little more than its least: silent
// connections that come back whenever closed, from one address or several. Meanwhile, on the camera-SDK
// link, a photo is taken, stored and answered, and the recording is stopped and its stop answered (its
// status then idle); and the flooded listener answers a normal client of its own.
struct listener_flood {
    const char *id; // the case's name in ctest's list
    int port, count, sources;
};

void PrintTo(const listener_flood &f, std::ostream *os)
{
    *os << f.id;
}

const listener_flood k_floods[] = {
    {"Rtsp", RTSP_PORT, 300, 1},
    {"Onvif", ONVIF_PORT, 300, 30},
    {"SmallProtocolTcp", TCP_PORT, 100, 1},
    {"SmallProtocolTcpFrom10", TCP_PORT, 100, 10},
    {"CameraSdk", CAMERA_SDK_PORT, 100, 1},
};

class FloodAt256 : public DescriptorFlood, public ::testing::WithParamInterface<listener_flood>
{
};

TEST_P(FloodAt256, APhotoIsStoredAndARecordStopAnswered)
{
    const listener_flood &f = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_camera(256));
    ASSERT_NO_FATAL_FAILURE(start_recording());
    // Its connections are begun before the requests below: the camera meets them first.
    sdk_flood flood(
        size_t(f.count), [&](size_t i) { return speaker(f.port, source(7, i, f.sources), ""); }, true);
    // The camera-SDK client asks for the photo with its connection and then keeps its link alive while it
    // waits, as a real one does: on a busy machine a photo may take longer than the camera's 4 s watchdog.
    camera_sdk_client c;
    ASSERT_TRUE(c.open()) << "the camera-SDK port";
    const size_t photos = files_in(img_dir);
    long t0 = sdk_now_ms();
    csdk_frame answer;
    EXPECT_TRUE(c.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 1, 0xC6, {1})) && c.keep_alive() &&
                c.receive_cmd(&answer, 0x9E, 20000) && answer.data == sdk_bytes{0})
        << "the photo answered within 20 s";
    const long photo_ms = sdk_now_ms() - t0;
    EXPECT_EQ(files_in(img_dir), photos + 1) << "the photo stored";
    t0 = sdk_now_ms();
    EXPECT_TRUE(c.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 2, 0x81, {0})) &&
                c.receive_cmd(&answer, 0x81, 10000))
        << "the record stop answered within 10 s";
    const long stop_ms = sdk_now_ms() - t0;
    EXPECT_TRUE(c.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 3, 0x80)) &&
                c.receive_cmd(&answer, 0x80, 10000) && !answer.data.empty() && answer.data[0] == 0)
        << "the recording stopped";
    c.close_socket();
    t0 = sdk_now_ms();
    std::string own;
    if (f.port == RTSP_PORT)
        own = shell_output(
            "timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of "
            "csv=p=0 rtsp://127.0.0.1:8554/main.264 2>&1");
    else if (f.port == ONVIF_PORT)
        own = onvif_answer();
    else if (f.port == TCP_PORT)
        own = sdk("--link tcp encode get");
    const long own_ms = sdk_now_ms() - t0;
    const char *const expected = f.port == RTSP_PORT    ? "hevc\n"
                                 : f.port == ONVIF_PORT ? "200"
                                 : f.port == TCP_PORT   ? "answer cmd=0x20"
                                                        : "";
    EXPECT_NE(own.find(expected), std::string::npos) << "the flooded listener's own client: " << own;
    printf(
        "%s at 256: photo answered after %ld ms, record stop after %ld ms, the listener's own client after "
        "%ld ms\n",
        f.id, photo_ms, stop_ms, own_ms);
}

INSTANTIATE_TEST_SUITE_P(EveryListener, FloodAt256, ::testing::ValuesIn(k_floods));

// The sum of the counts N of the log's lines "<prefix>N<text>".
long counted_in_lines(const std::string &log, const std::string &prefix, const std::string &text)
{
    long sum = 0;
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
        char *end = nullptr;
        const long n = strtol(log.c_str() + at + prefix.size(), &end, 10);
        if (log.compare(size_t(end - log.c_str()), text.size(), text) == 0) sum += n;
    }
    return sum;
}

// One ONVIF request on a connection from source, its bytes sent after_ms after the connect (a client busy a
// moment in between); what the camera sent back until it closed the connection, or until the bound ran out.
struct onvif_exchange {
    std::string answer;
    bool closed; // by the camera: its end or a reset (else the bound ran out)
};
onvif_exchange onvif_ask(const char *source, const std::string &request, int after_ms, int bound_ms)
{
    onvif_exchange e = {"", false};
    const int fd = sdk_tcp_connect_from("127.0.0.1", ONVIF_PORT, source);
    if (fd < 0) return e;
    if (after_ms) usleep(useconds_t(after_ms) * 1000);
    e.closed = !sdk_send_all(fd, sdk_bytes(request.begin(), request.end()));
    for (const long end = sdk_now_ms() + bound_ms; !e.closed && sdk_now_ms() < end;) {
        uint8_t buf[4096];
        const long n = sdk_poll_recv(fd, 100, buf, sizeof(buf));
        if (n > 0) e.answer.append(reinterpret_cast<char *>(buf), size_t(n));
        e.closed = n == 0 || (n < 0 && errno != 0 && errno != EINTR && errno != EAGAIN);
    }
    close(fd);
    return e;
}

// ONVIF at a limit of 256, where it reads 6 connections at once, 3 for an address, while another address
// asks as fast as it is answered from 16 connections at once, each made again when its answer came or the
// camera closed it. A client busy 100 ms between its connect and its request (within a connection's first
// half second) asks 20 times: each of its whole requests is answered; it never sees its connection closed
// with no byte, as one still sending would. Every connection the camera closed at once for another is
// counted in a log line within its window (10 s).
TEST_F(DescriptorFlood, OnvifAnswersEveryRequestWhileAnotherAddressChurns)
{
    ASSERT_NO_FATAL_FAILURE(start_camera(256));
    const std::string body = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>"
                             "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"
                             "</s:Body></s:Envelope>";
    const std::string request = "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/soap+xml\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const size_t log_at = cam.output.size();
    std::atomic<bool> stop{false};
    std::atomic<long> churned{0}, churn_answered{0}, churn_closed{0}, churn_unended{0};
    std::vector<std::thread> churn;
    for (int k = 0; k < 16; k++)
        churn.emplace_back([&] {
            while (!stop.load()) {
                // Its last connection is seen to its end after the stop: the camera's count holds it too.
                const onvif_exchange e = onvif_ask("127.0.0.2", request, 0, test_ms(10000));
                churned++;
                churn_answered += !e.answer.empty();
                churn_closed += e.closed && e.answer.empty();
                churn_unended += !e.closed;
            }
        });
    EXPECT_TRUE(poll_until([&] { return churned.load() >= 100; }, test_ms(10000)))
        << "the other address's first 100 connections within 10 s";
    int answered = 0;
    long longest = 0;
    std::string seen;
    for (int i = 0; i < 20; i++) {
        const long asked = sdk_now_ms();
        const onvif_exchange e = onvif_ask("127.0.0.1", request, 100, test_ms(10000));
        longest = std::max(longest, sdk_now_ms() - asked);
        const bool ok = e.answer.rfind("HTTP/1.1 200", 0) == 0 &&
                        e.answer.find("GetSystemDateAndTimeResponse") != std::string::npos;
        answered += ok;
        if (!ok)
            seen += "request " + std::to_string(i + 1) + ": " + std::to_string(e.answer.size()) + " bytes, " +
                    (e.closed ? "closed by the camera" : "no end within 10 s") + "\n";
    }
    stop.store(true);
    for (std::thread &t : churn)
        t.join();
    EXPECT_EQ(answered, 20) << seen;
    EXPECT_EQ(churn_unended.load(), 0) << "the other address's connections that did not end within 10 s";
    // Within the window of the last close (and a tick of the reception), its count is written too.
    const long closed = churn_closed.load() + (20 - answered);
    long in_lines = 0;
    EXPECT_TRUE(poll_until(
        [&] {
            process_wait_output(&cam, "\n", 0);
            const std::string log = cam.output.substr(log_at);
            in_lines = counted_in_lines(log, "onvif: ", " newcomers closed at once") +
                       counted_in_lines(log, "onvif: ", " connections closed for newcomers");
            return in_lines >= closed;
        },
        test_ms(15000), 200))
        << in_lines << " of the " << closed << " connections closed at once counted in lines within 15 s";
    EXPECT_EQ(in_lines, closed);
    printf("ONVIF at 256 beside another address: %d of 20 requests answered, the longest after %ld ms; the "
           "other address's %ld connections: %ld answered, %ld closed at once; lines count %ld closes\n",
           answered, longest, churned.load(), churn_answered.load(), churn_closed.load(), in_lines);
}

} // namespace
