// The camera actions end to end: the camera program with the board simulator (its UART SDK tunnel on a UDP
// port), the default settings files and a folder SD card, in a private network namespace; requests from
// the tests' clients on the camera-SDK, UDP, TCP and UART SDK links, answers checked against frames built
// by the tests' own encoders, the settings files read back, recordings probed with ffprobe.
#include "../cannot_run.h"
#include "../file_replaces.h"
#include "../mp4/mp4_fixture.h"
#include "../record/host_card.h"
#include "camera_sdk_client.h"
#include "gimbal_rig.h"
#include "process.h"
#include "sdk_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

const std::string bin_dir = CAMERA_BIN_DIR;
enum { UART_TUNNEL_PORT = 37299, NO_ANSWER = -1 };
enum link_kind { CAMERA_SDK, UDP, TCP, UART };
const char *const link_names[] = {"camera-SDK", "UDP", "TCP", "UART SDK"};

std::string g_no_net;
class PrivateNet : public ::testing::Environment
{
  public:
    void SetUp() override { sdk_enter_private_net(&g_no_net); }
};
const auto *g_net = ::testing::AddGlobalTestEnvironment(new PrivateNet);

class CameraActions : public ::testing::Test
{
  protected:
    std::string root;
    child_process sim, cam;
    camera_sdk_client csdk;
    sdk_client udp, tcp, uart;
    uint16_t seq = 0;

    void SetUp() override
    {
        if (!g_no_net.empty()) CANNOT_RUN_HERE() << g_no_net;
        root = make_temp_dir("camera-action");
        ASSERT_TRUE(prepare_host_card(root));
        ASSERT_EQ(system(("cp -r " CAMERA_SOURCE_DIR "/scripts/host-root/. '" + root + "/'").c_str()), 0);
        write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
        ASSERT_EQ(process_start(&sim,
                                {bin_dir + "/gimbal-sim", "--link", root + "/dev/ttyS1", "--sdk-port",
                                 std::to_string(UART_TUNNEL_PORT), "--control", root + "/sim.ctl",
                                 "--allow-reboot"},
                                {}),
                  0);
        ASSERT_TRUE(process_wait_output(&sim, "gimbal-sim: ready", PROCESS_START_MS)) << process_latest(&sim);
        ASSERT_EQ(process_start(&cam, {bin_dir + "/camera"}, {"CAMERA_ROOT=" + root}), 0);
        ASSERT_TRUE(process_wait_output(&cam, "thread_server_camera_sdk_parse", PROCESS_START_MS))
            << process_latest(&cam);
        ASSERT_TRUE(process_wait_output(&cam, "thread_udp_server_ex_sdk_parse", PROCESS_START_MS))
            << process_latest(&cam);
        ASSERT_TRUE(csdk.open());
        ASSERT_TRUE(udp.open_udp());
        ASSERT_TRUE(tcp.open_tcp());
        ASSERT_TRUE(uart.open_udp(UART_TUNNEL_PORT));
    }
    void TearDown() override
    {
        if (cam.pid > 0) process_stop(&cam, SIGKILL);
        if (sim.pid > 0) process_stop(&sim, SIGTERM);
        if (!root.empty()) rm_tree(root);
    }

    // Sends a need-ack request and answers the data of its answer (same command id, answer form), or
    // NO_ANSWER as a one-element marker {0xFFFF...} when none came within the time.
    // The answer within timeout_ms, on the tests' scale. A row that must stay unanswered (expected false)
    // watches for timeout_ms of the clock: an answer may come later by design (a zoom answered when
    // reached), and the TCP link, held by its heartbeat, must not be left silent for longer.
    bool request(link_kind link, uint8_t cmdid, const sdk_bytes &data, sdk_bytes *answer,
                 int timeout_ms = 1500, bool expected = true)
    {
        seq++;
        const long end = sdk_now_ms() + (expected ? test_ms(timeout_ms) : timeout_ms);
        if (link == CAMERA_SDK) {
            csdk_frame f;
            if (!csdk.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, seq, cmdid, data))) return false;
            if (!csdk.receive_cmd_until(&f, cmdid, end)) return false;
            EXPECT_EQ(f.ctrl, CSDK_CTRL_ACK);
            *answer = f.data;
            return true;
        }
        sdk_client &c = link == UDP ? udp : link == TCP ? tcp : uart;
        if (!c.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, seq, cmdid, data))) return false;
        sdk_frame f;
        for (;;) {
            if (!c.receive_until(&f, end)) return false;
            if (f.cmdid != cmdid) continue;
            EXPECT_EQ(f.ctrl, SDK_CTRL_ACK);
            *answer = f.data;
            return true;
        }
    }
    // Whether a camera that has just started (or has just got its port) answers the test command on the
    // UDP or TCP link within the time: a client tries again, a datagram sent before the port was bound is
    // lost, and a TCP connect is refused until the server listens.
    bool answers_test_command(link_kind link, int timeout_ms)
    {
        sdk_client &c = link == UDP ? udp : tcp;
        return poll_until(
            [&] {
                sdk_bytes a;
                return (link == UDP ? c.open_udp() : c.open_tcp()) && request(link, 0x03, {0x01}, &a, 500);
            },
            timeout_ms, 100);
    }
    // Keeps the camera-SDK client alive and answers the record status byte. A case that holds the client
    // across slow steps (a photo, a recording, a card change under the race checker may outlast the camera's
    // 4 s watchdog) keeps it alive; not every case does, as the camera answers some requests on the link
    // that spoke last.
    int record_status()
    {
        sdk_bytes a;
        if (!request(CAMERA_SDK, 0x80, {}, &a) || a.size() != 5) return -1;
        return a[0];
    }
    bool wait_record_status(int want, int timeout_ms)
    {
        for (int t = 0; t < timeout_ms; t += 250) {
            if (record_status() == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    }
    std::string ini() { return read_file(root + "/customer/video_config.ini"); }
    // One control command to the board simulator, in effect on return.
    void sim_control(const std::string &line)
    {
        EXPECT_TRUE(gimbal_sim_control_acked(&sim, root, line)) << line << "\n" << process_latest(&sim);
    }
    // Waits for a zoom-ratio report (small 0x05) on the UDP client for which want holds, keeping the link
    // active (reports go only to a link used within 2 s) with a mix function that does nothing.
    bool wait_ratio(const std::function<bool(uint16_t)> &want, int timeout_ms)
    {
        for (int t = 0; t < timeout_ms; t += 200) {
            udp.send_bytes(sdk_build(0, ++seq, 0x0C, {0xEE}));
            sdk_frame f;
            while (udp.receive(&f, 200))
                if (f.cmdid == 0x05 && f.data.size() == 2 && want(uint16_t(f.data[0] | f.data[1] << 8)))
                    return true;
        }
        return false;
    }
    std::vector<std::string> recordings()
    {
        std::vector<std::string> names;
        const std::string dir = root + "/emu/sdcard/DCIM/100TAVO_VID";
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d))
                if (std::string(e->d_name).rfind("Rec_", 0) == 0) names.push_back(dir + "/" + e->d_name);
            closedir(d);
        }
        return names;
    }
};

sdk_bytes le16(uint16_t v)
{
    return {uint8_t(v), uint8_t(v >> 8)};
}

sdk_bytes encode_request(uint8_t stream, uint8_t codec, uint16_t w, uint16_t h, uint16_t kbps, uint8_t fps)
{
    sdk_bytes d = {stream, codec};
    for (uint16_t v : {w, h, kbps})
        for (uint8_t b : le16(v))
            d.push_back(b);
    d.push_back(fps);
    return d;
}

// The answers of the actions that change no settings, on every link that has them, with the short and
// refused requests.
TEST_F(CameraActions, AnswersOnEveryLink)
{
    const sdk_bytes no_answer = {0xEE};
    const struct {
        const char *name;
        link_kind link;
        uint8_t cmdid;
        sdk_bytes data;
        sdk_bytes answer; // no_answer: none may come
    } rows[] = {
        {"version", CAMERA_SDK, 0x94, {}, {0x09, 0x03, 0x00, 0x6E}},
        {"stream request", CAMERA_SDK, 0x03, {}, {1}},
        {"func info, bad byte", CAMERA_SDK, 0x86, {2}, {0}},
        {"func info, no byte", CAMERA_SDK, 0x86, {}, {0}},
        {"func info read", CAMERA_SDK, 0x85, {}, {0}},
        {"sd record, bad byte", CAMERA_SDK, 0x81, {5}, {5, 0}},
        {"sd record, no byte", CAMERA_SDK, 0x81, {}, {0, 0}},
        {"ai mode", CAMERA_SDK, 0xA2, {}, {0}},
        {"ai data without ai mode", CAMERA_SDK, 0xAB, {1, 2, 3}, {2}},
        {"set encode, 8 bytes", CAMERA_SDK, 0x84, {1, 1, 0x00, 0x05, 0xD0, 0x02, 0, 0}, {1, 0}},
        {"main stream 1280x1080", UDP, 0x21, encode_request(1, 2, 1280, 1080, 1000, 25), {1, 0}},
        {"set encode, no data", TCP, 0x21, {}, {1, 0}},
        {"set encode, 8 bytes", UART, 0x21, {1, 1, 0x00, 0x05, 0xD0, 0x02, 0, 0}, {1, 0}},
        {"clock, 7 bytes", UDP, 0x30, {0, 0, 0, 0, 0, 0, 0}, no_answer},
        {"ai mode", UDP, 0x4D, {}, {0}},
        {"ai mode", UART, 0x4D, {}, {0}},
        {"ai stream flag 3", TCP, 0x51, {3}, no_answer},
        {"ai stream flag 1", TCP, 0x51, {1}, {1}},
        {"ai stream without ai mode", TCP, 0x4E, {}, {2}},
        {"ai stream flag 0", UART, 0x51, {0}, {0}},
        {"main stream encoder", UDP, 0x20, {1}, {1, 2, 0x00, 0x05, 0xD0, 0x02, 0x47, 0x06, 30}},
        {"recording encoder", TCP, 0x20, {0}, {0, 2, 0x00, 0x0A, 0xA0, 0x05, 0x00, 0x30, 30}},
        {"main stream encoder", UART, 0x20, {7}, {7, 2, 0x00, 0x05, 0xD0, 0x02, 0x47, 0x06, 30}},
        {"main stream encoder", CAMERA_SDK, 0x83, {1}, {1, 2, 0x00, 0x05, 0xD0, 0x02, 0x47, 0x06, 30}},
    };
    const std::string before = ini();
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(link_names[r.link]) + ": " + r.name);
        sdk_bytes a;
        bool got =
            request(r.link, r.cmdid, r.data, &a, r.answer == no_answer ? 600 : 1500, r.answer != no_answer);
        if (r.answer == no_answer) {
            EXPECT_FALSE(got) << "answered";
        } else {
            ASSERT_TRUE(got) << process_latest(&cam);
            EXPECT_EQ(a, r.answer);
        }
    }
    EXPECT_EQ(ini(), before) << "refused requests changed the settings";
    EXPECT_EQ(read_file(root + "/customer/store_data/camera_func_info"), std::string(1, '\0'));
    EXPECT_TRUE(process_wait_output(&cam, "pdata[0]:2", 500));
}

// The clock command sets the camera's clock (on the host: the program's own offset) on every small link.
TEST_F(CameraActions, ClockCommandSetsTheClock)
{
    // 2031-02-04 04:05:06 UTC in microseconds.
    const uint64_t us = 1927944306ull * 1000000ull;
    sdk_bytes d;
    for (int i = 0; i < 8; i++)
        d.push_back(uint8_t(us >> (8 * i)));
    for (link_kind link : {UDP, TCP, UART}) {
        SCOPED_TRACE(link_names[link]);
        sdk_bytes a;
        ASSERT_TRUE(request(link, 0x30, d, &a)) << process_latest(&cam);
        EXPECT_EQ(a, sdk_bytes({1}));
    }
    EXPECT_TRUE(process_wait_output(&cam, "year 2031,month 2,date 4", 1000)) << process_latest(&cam);
    // A time outside the clock's range is refused and changes nothing.
    sdk_bytes a;
    ASSERT_TRUE(request(UDP, 0x30, sdk_bytes(8, 0), &a));
    EXPECT_EQ(a, sdk_bytes({0}));
}

// Set encode parameters: the settings file as each link may change it, and the running encoders.
TEST_F(CameraActions, EncodeParametersGoToTheSettingsAndTheEncoder)
{
    sdk_bytes a;
    // TCP: size and codec, but neither frame rate nor bit rate.
    ASSERT_TRUE(request(TCP, 0x21, encode_request(1, 1, 1280, 720, 1000, 25), &a));
    EXPECT_EQ(a, sdk_bytes({1, 1}));
    std::string text = ini();
    EXPECT_NE(text.find("[MAIN_STREAM_DEFAULT]\nDefaultConfig = 0\nRES_Width = 1280\nRES_Heigh = 720\n"
                        "BitRate = 1570\nCodec = 2\nFps = 30\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("BitRate = 2000\nCodec = 2\n"), std::string::npos) << text;
    // The camera-SDK link: the recording stream at the sensor's size for any size but 1920 x 1080.
    ASSERT_TRUE(request(CAMERA_SDK, 0x84, encode_request(0, 1, 1280, 720, 0, 0), &a));
    EXPECT_EQ(a, sdk_bytes({1, 1}));
    ASSERT_TRUE(request(CAMERA_SDK, 0x83, {0}, &a));
    EXPECT_EQ(a, sdk_bytes({0, 2, 0x00, 0x0A, 0xA0, 0x05, 0x00, 0x30, 30}));
    // UDP: frame rate and bit rate too, applied to the running main stream.
    ASSERT_TRUE(request(UDP, 0x21, encode_request(1, 2, 1280, 720, 1000, 25), &a));
    EXPECT_EQ(a, sdk_bytes({1, 1}));
    text = ini();
    EXPECT_NE(text.find("BitRate = 1000\nCodec = 3\nFps = 25\n"), std::string::npos) << text;
    EXPECT_NE(text.find("BitRate = 2000\nCodec = 3\nFps = 30\n"), std::string::npos) << text;
    ASSERT_TRUE(request(UDP, 0x20, {1}, &a));
    EXPECT_EQ(a, sdk_bytes({1, 2, 0x00, 0x05, 0xD0, 0x02, 0xE8, 0x03, 25}));
    EXPECT_TRUE(process_wait_output(&cam, "link_id:1", 100));

    // Without the BitRate and Fps lines of its section nothing can be stored: the answer says so, and
    // neither the file nor the running encoder changes.
    std::string cut = ini();
    for (const std::string line : {"BitRate = 1000\n", "Fps = 25\n"})
        cut.erase(cut.find(line), line.size());
    write_file(root + "/customer/video_config.ini", cut);
    ASSERT_TRUE(request(UDP, 0x21, encode_request(1, 1, 1280, 720, 3000, 20), &a));
    EXPECT_EQ(a, sdk_bytes({1, 0}));
    EXPECT_EQ(ini(), cut);
    ASSERT_TRUE(request(UDP, 0x20, {1}, &a));
    EXPECT_EQ(a, sdk_bytes({1, 2, 0x00, 0x05, 0xD0, 0x02, 0xE8, 0x03, 25})) << "the encoder as before";
}

// Each set-encode request reaches the settings file in one replace, all of its keys or none: a kill
// between two keys would leave the width of one size with the height of another, or a new DefaultConfig
// with the old bit rate, frame rate and codec.
TEST_F(CameraActions, EncodeSetIsStoredInOneReplace)
{
    const struct {
        const char *name;
        link_kind link;
        uint8_t cmdid;
        sdk_bytes request;
        int replaces;
        const char *text; // in the file afterwards
    } rows[] = {
        {"recording 1920 x 1080", CAMERA_SDK, 0x84, encode_request(0, 1, 1920, 1080, 0, 0), 1,
         "[MEDIA_RECORD]\nRES_Width = 1920\nRES_Heigh = 1080\n"},
        {"recording at the sensor's size", UDP, 0x21, encode_request(0, 1, 1280, 720, 0, 0), 1,
         "[MEDIA_RECORD]\nRES_Width = 2560\nRES_Heigh = 1440\n"},
        {"main 1920 x 1080 with rate and codec", UDP, 0x21, encode_request(1, 1, 1920, 1080, 3000, 25), 1,
         "BitRate = 3000\nCodec = 2\nFps = 25\n"},
        {"main 1280 x 720 over TCP", TCP, 0x21, encode_request(1, 2, 1280, 720, 0, 0), 1,
         "DefaultConfig = 0\n"},
        {"main size refused", UDP, 0x21, encode_request(1, 2, 640, 480, 0, 0), 0, "DefaultConfig = 0\n"},
    };
    file_replaces replaces(root + "/customer/video_config.ini");
    ASSERT_TRUE(replaces.ok());
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        sdk_bytes a;
        ASSERT_TRUE(request(r.link, r.cmdid, r.request, &a));
        EXPECT_EQ(a, sdk_bytes({1, uint8_t(r.replaces ? 1 : 0)}));
        EXPECT_EQ(replaces.take(), r.replaces);
        EXPECT_NE(ini().find(r.text), std::string::npos) << ini();
    }
}

// The board's address record (0x0F) is stored in one replace of network_config.ini, both addresses or
// neither; a file without a GATEWAY key takes nothing and nothing is logged as done; the board's address
// query (0x0E) is answered all the same, an address that cannot be read as an empty field.
TEST_F(CameraActions, BoardAddressesAreStoredInOneReplaceAndAlwaysAnswered)
{
    const std::string path = root + "/customer/network_config.ini";
    auto field = [](const std::string &text) {
        std::string f = text;
        f.resize(16, '\0');
        return f + char(text.size());
    };
    auto hex = [](const std::string &bytes) {
        std::string out;
        char b[3];
        for (unsigned char c : bytes) {
            snprintf(b, sizeof(b), "%02x", c);
            out += b;
        }
        return out;
    };
    const struct {
        const char *name, *file, *ip, *gateway;
        int replaces;
        const char *after;  // the file's content afterwards
        const char *answer; // the gateway that 0x0E answers
    } rows[] = {
        {"both stored", "[NET_CONFIG]\nIP = 192.168.1.25\nGATEWAY = 192.168.1.1\n", "10.1.2.3", "10.1.2.1", 1,
         "[NET_CONFIG]\nIP = 10.1.2.3\nGATEWAY = 10.1.2.1\n", "10.1.2.1"},
        {"bad gateway: neither", "[NET_CONFIG]\nIP = 192.168.1.25\nGATEWAY = 192.168.1.1\n", "10.1.2.3",
         "10.1.2", 0, "[NET_CONFIG]\nIP = 192.168.1.25\nGATEWAY = 192.168.1.1\n", "192.168.1.1"},
        {"no GATEWAY key", "[NET_CONFIG]\nIP = 192.168.1.25\n", "10.1.2.3", "10.1.2.1", 0,
         "[NET_CONFIG]\nIP = 192.168.1.25\n", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        write_file(path, r.file);
        file_replaces replaces(path);
        ASSERT_TRUE(replaces.ok());
        const size_t from = (process_wait_output(&cam, "\n\n\n", 0), cam.output.size());
        sim_control("send 0f plain " + hex(field(r.ip) + field(r.gateway)));
        ASSERT_TRUE(process_wait_output(&cam, "gateway config ", 3000)) << process_latest(&cam);
        const std::string said = cam.output.substr(from);
        for (const char *line : {"ip config success\n", "gateway config success\n"})
            EXPECT_EQ(said.find(line) != std::string::npos, r.replaces == 1) << line << said;
        EXPECT_EQ(replaces.take(), r.replaces);
        EXPECT_EQ(read_file(path), r.after);
        sim_control("send 0e req");
        const std::string ip = r.replaces ? r.ip : "192.168.1.25";
        EXPECT_TRUE(
            process_wait_output(&sim, "cmd=0e ack len=34 data=" + hex(field(ip) + field(r.answer)), 3000))
            << process_latest(&sim).substr(sim.output.size() > 2000 ? sim.output.size() - 2000 : 0);
    }
}

// Recording by command and by auto-start; stopped by command and by removing the card.
TEST_F(CameraActions, RecordingByCommandAndAutoStart)
{
    ASSERT_TRUE(wait_record_status(0, 5000)) << "the card is mounted";
    ASSERT_TRUE(csdk.keep_alive()) << "alive while the recordings grow";
    sdk_bytes a;
    // The function settings read answers the auto-start in use, not a byte of the file that means nothing.
    write_file(root + "/customer/store_data/camera_func_info", std::string(1, '\7'));
    ASSERT_TRUE(request(CAMERA_SDK, 0x85, {}, &a));
    EXPECT_EQ(a, sdk_bytes({0}));
    ASSERT_TRUE(request(CAMERA_SDK, 0x81, {1}, &a));
    EXPECT_EQ(a, sdk_bytes({1, 1}));
    EXPECT_EQ(record_status(), 1);
    ASSERT_TRUE(mp4_wait_fragment_samples(root + "/emu/sdcard/DCIM/100TAVO_VID/Rec_0001.mp4", 30, 60000))
        << "a second in whole fragments";
    ASSERT_TRUE(request(CAMERA_SDK, 0x81, {0}, &a));
    EXPECT_EQ(a, sdk_bytes({0, 1}));
    EXPECT_EQ(record_status(), 0);
    std::vector<std::string> files = recordings();
    ASSERT_EQ(files.size(), 1u) << process_latest(&cam);
    std::string probe =
        shell_output("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width "
                     "-of csv=p=0 '" +
                     files[0] + "'");
    EXPECT_EQ(probe, "hevc,2560\n");

    // Auto-start: on, it starts within a second; stopped by command, it starts again.
    ASSERT_TRUE(request(CAMERA_SDK, 0x86, {1}, &a));
    EXPECT_EQ(a, sdk_bytes({1}));
    EXPECT_EQ(read_file(root + "/customer/store_data/camera_func_info"), std::string(1, '\1'));
    ASSERT_TRUE(request(CAMERA_SDK, 0x85, {}, &a));
    EXPECT_EQ(a, sdk_bytes({1}));
    ASSERT_TRUE(wait_record_status(1, 2000)) << process_latest(&cam);
    // A recording stopped before its first frame leaves no file, and the next takes its number: let this
    // one hold a frame, so the next is Rec_0003.
    ASSERT_TRUE(mp4_wait_fragment_samples(root + "/emu/sdcard/DCIM/100TAVO_VID/Rec_0002.mp4", 1, 60000))
        << "the first auto-started recording on the card";
    ASSERT_TRUE(request(CAMERA_SDK, 0x81, {0}, &a));
    EXPECT_EQ(a, sdk_bytes({0, 1}));
    ASSERT_TRUE(wait_record_status(1, 2000)) << "auto-start after a stop";
    ASSERT_TRUE(mp4_wait_fragment_samples(root + "/emu/sdcard/DCIM/100TAVO_VID/Rec_0003.mp4", 1, 60000))
        << "the second auto-started recording on the card";

    // The card goes: recording stops and auto-start waits for it.
    ASSERT_EQ(unlink((root + "/dev/mmcblk0p1").c_str()), 0);
    ASSERT_TRUE(wait_record_status(2, 4500)) << process_latest(&cam);
    EXPECT_TRUE(process_wait_output(&cam, "path [/dev/mmcblk0p1] is not exist ", 1500));
    ASSERT_TRUE(request(CAMERA_SDK, 0x81, {1}, &a));
    EXPECT_EQ(a, sdk_bytes({1, 0}));
    EXPECT_EQ(recordings().size(), 3u) << "one by command, two by auto-start";
}

// A record start is answered by whether its first file exists. Media folders removed while the card is
// mounted are made again by the next recording or photo; the top number taken, the lowest free one is
// taken, for recordings and photos alike. A card on which no file can be made (remounted read-only as
// the kernel does with a damaged FAT card, or without room; a private tmpfs in the camera's own mount
// namespace): the start is refused with a line naming the cause, the
// auto-start logs that cause once while it tries again, and a photo's line names the cause too.
TEST_F(CameraActions, RecordStartIsAcceptedOnlyOnceItsFileExists)
{
    ASSERT_TRUE(wait_record_status(0, 5000)) << "the card is mounted";
    const std::string vid = root + "/emu/sdcard/DCIM/100TAVO_VID/",
                      img = root + "/emu/sdcard/DCIM/101TAVO_IMG/";
    ASSERT_TRUE(csdk.keep_alive()) << "alive while the recordings and the photos are made";
    sdk_bytes a;
    const struct {
        const char *name;
        std::function<void()> make;
        const char *recording, *photo; // the files then made (the first recording went with its folder)
    } rounds[] = {
        {"media folders removed while mounted", [&] { rm_tree(root + "/emu/sdcard/DCIM"); }, "Rec_0001.mp4",
         "IMG_0001.jpg"},
        {"top number taken",
         [&] {
             write_file(vid + "Rec_999999999.mp4", "taken");
             write_file(img + "IMG_999999999.jpg", "taken");
         },
         "Rec_0001.mp4", "IMG_0002.jpg"},
    };
    for (const auto &r : rounds) {
        SCOPED_TRACE(r.name);
        r.make();
        ASSERT_TRUE(request(CAMERA_SDK, 0x81, {1}, &a));
        EXPECT_EQ(a, sdk_bytes({1, 1})) << process_latest(&cam);
        EXPECT_TRUE(mp4_wait_fragment_samples(vid + r.recording, 1, 60000))
            << (process_wait_output(&cam, "\n\n\n", 0), cam.output);
        ASSERT_TRUE(request(CAMERA_SDK, 0x81, {0}, &a));
        if (!std::string(r.name).compare(0, 5, "media")) rm_tree(root + "/emu/sdcard/DCIM");
        sim_control("set gps -335000000 -586000000 25000");
        ASSERT_TRUE(csdk.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, ++seq, 0xC6, {1})));
        csdk_frame f;
        ASSERT_TRUE(csdk.receive_cmd(&f, 0x9E, 5000)) << "the photo is answered\n" << process_latest(&cam);
        EXPECT_EQ(f.data, sdk_bytes({0}));
        EXPECT_FALSE(read_file(img + r.photo).empty()) << process_latest(&cam);
    }
    csdk.stop_keep_alive();

    if (geteuid() != 0 || shell_output("unshare -m true") != "")
        CANNOT_RUN_HERE() << "needs root for a private tmpfs";
    const struct {
        const char *name, *card; // the card's file system, mounted on the card folder
        const char *cause;       // after "record start refused: "
        const char *photo;       // after "photo not stored: "
    } cards[] = {
        {"read-only",
         "mount -t tmpfs none C && mkdir -p C/DCIM/100TAVO_VID C/DCIM/101TAVO_IMG && "
         "mount -o remount,ro C",
         "cannot create a record file (/mnt/DCIM/100TAVO_VID/Rec_0001.mp4: Read-only file system)\n",
         "cannot create /mnt/DCIM/101TAVO_IMG/IMG_0001.jpg: Read-only file system\n"},
        {"without room", "mount -t tmpfs -o size=4k none C", "no room on the card (4096 bytes free)\n",
         nullptr},
    };
    for (const auto &card : cards) {
        SCOPED_TRACE(card.name);
        csdk.close_socket();
        process_stop(&cam, SIGKILL);
        std::string mount = card.card;
        for (size_t at; (at = mount.find(" C")) != std::string::npos;)
            mount.replace(at, 2, " '" + root + "/emu/sdcard'");
        ASSERT_EQ(
            process_start(&cam,
                          {"/usr/bin/unshare", "-m", "sh", "-c", mount + " && exec '" + bin_dir + "/camera'"},
                          {"CAMERA_ROOT=" + root}),
            0);
        ASSERT_TRUE(process_wait_output(&cam, "thread_udp_server_ex_sdk_parse", PROCESS_START_MS))
            << process_latest(&cam);
        ASSERT_TRUE(csdk.open());
        ASSERT_TRUE(wait_record_status(0, 5000)) << "the card is mounted\n" << process_latest(&cam);
        ASSERT_TRUE(csdk.keep_alive()) << "alive while the auto-start tries";
        ASSERT_TRUE(request(CAMERA_SDK, 0x81, {1}, &a));
        EXPECT_EQ(a, sdk_bytes({1, 0})) << process_latest(&cam);
        EXPECT_TRUE(process_wait_output(&cam, std::string("record start refused: ") + card.cause, 1000))
            << process_latest(&cam);
        EXPECT_EQ(record_status(), 0);
        ASSERT_TRUE(request(CAMERA_SDK, 0x86, {1}, &a));
        const size_t from = cam.output.size();
        // Tried again every 1, 2, 4 s: in 8 s three tries, and the same cause logged no more.
        auto repeated = [&] {
            process_wait_output(&cam, "\n\n\n", 0); // reads what is there
            return cam.output.find("record start", from) != std::string::npos;
        };
        EXPECT_FALSE(poll_until(repeated, 8000, 100)) << process_latest(&cam).substr(from);
        EXPECT_EQ(record_status(), 0);
        ASSERT_TRUE(request(CAMERA_SDK, 0x86, {0}, &a));
        if (card.photo) {
            ASSERT_TRUE(csdk.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, ++seq, 0xC6, {1})));
            EXPECT_TRUE(process_wait_output(&cam, std::string("photo not stored: ") + card.photo, 5000))
                << process_latest(&cam);
        }
        csdk.stop_keep_alive();
    }
}

// Ctrl-C while recording, then a new start: the stop closes the recording, which plays, and unmounts the
// card; the next start mounts it again, so a photo with the board's GPS is stored and answered.
TEST_F(CameraActions, CtrlCStopsInOrderAndTheNextStartHasTheCard)
{
    ASSERT_TRUE(wait_record_status(0, 5000)) << "the card is mounted";
    sdk_bytes a;
    ASSERT_TRUE(request(CAMERA_SDK, 0x81, {1}, &a));
    ASSERT_EQ(a, sdk_bytes({1, 1}));
    // By the file's size: reading a growing recording whole may never catch up with it under load.
    auto recorded = [&] {
        const std::vector<std::string> files = recordings();
        struct stat st;
        return files.size() == 1 && stat(files[0].c_str(), &st) == 0 && st.st_size > 64 * 1024;
    };
    for (long end = sdk_now_ms() + test_ms(10000); sdk_now_ms() < end && !recorded();) {
        EXPECT_EQ(record_status(), 1) << "the client stays alive, the recording runs";
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(recorded()) << "recorded data written within 10 s\n" << process_latest(&cam);

    ASSERT_EQ(kill(cam.pid, SIGINT), 0);
    EXPECT_EQ(process_wait_exit(&cam, 45000), 0) << "the stop ends the program with status 0 within 45 s\n"
                                                 << process_latest(&cam);
    for (const char *line : {"catch Ctrl + C, stopping", "unmount ok", "exit normally"})
        EXPECT_NE(cam.output.find(line), std::string::npos) << line << "\n" << process_latest(&cam);
    struct stat st;
    EXPECT_TRUE(lstat((root + "/mnt").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << "the card is unmounted";
    const std::vector<std::string> files = recordings();
    ASSERT_EQ(files.size(), 1u);

    csdk.close_socket();
    ASSERT_EQ(process_start(&cam, {bin_dir + "/camera"}, {"CAMERA_ROOT=" + root}), 0);
    ASSERT_TRUE(process_wait_output(&cam, "thread_server_camera_sdk_parse", PROCESS_START_MS))
        << process_latest(&cam);
    ASSERT_TRUE(csdk.open()) << "the camera-SDK client connects again";
    ASSERT_TRUE(csdk.keep_alive()) << "alive while the photo is taken";
    ASSERT_TRUE(wait_record_status(0, 5000)) << "the card is mounted again\n" << process_latest(&cam);
    EXPECT_EQ(cam.output.find("failed: "), std::string::npos) << "no failed mount\n" << process_latest(&cam);
    sim_control("set gps -335000000 -586000000 25000");
    ASSERT_TRUE(csdk.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, ++seq, 0xC6, {1})));
    csdk_frame f;
    ASSERT_TRUE(csdk.receive_cmd(&f, 0x9E, 5000)) << "the photo with GPS is answered\n"
                                                  << process_latest(&cam);
    EXPECT_EQ(f.data, sdk_bytes({0}));
    EXPECT_EQ(read_file(root + "/emu/sdcard/DCIM/101TAVO_IMG/IMG_0001.jpg").size() % 512, 0u);

    EXPECT_EQ(shell_output("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name "
                           "-of csv=p=0 '" +
                           files[0] + "'"),
              "hevc\n")
        << "the recording of the first run plays";
    EXPECT_EQ(shell_output("ffmpeg -v error -i '" + files[0] + "' -f null - 2>&1"), "") << files[0];
}

// Every signal from outside that would end the camera stops it in order: a closed terminal (SIGHUP),
// Ctrl-\ (SIGQUIT), SIGTERM and Ctrl-C, and the signals the camera gives no meaning (user, timer, power,
// CPU-limit, I/O, real-time signals) close the recording, which plays whole, and unmount the card; a photo
// asked for once the stop has begun is answered as not taken (0xC6 {0}) instead of never. A case a signal:
// each is a run of the camera from its start to its stop.
struct stop_signal {
    int signo;
    std::string id;   // the case's name in ctest's list
    std::string name; // as the camera's stop line names it
};

void PrintTo(const stop_signal &s, std::ostream *os)
{
    *os << s.id;
}

class CameraStopSignals : public CameraActions, public ::testing::WithParamInterface<stop_signal>
{
};

TEST_P(CameraStopSignals, StopInOrderAndAnswerPhotosTheyRefuse)
{
    const stop_signal &sig = GetParam();
    ASSERT_TRUE(wait_record_status(0, 5000)) << "the card is mounted\n" << process_latest(&cam);
    ASSERT_TRUE(csdk.keep_alive()) << "alive through the recording and the stop";
    sdk_bytes a;
    ASSERT_TRUE(request(CAMERA_SDK, 0x81, {1}, &a));
    ASSERT_EQ(a, sdk_bytes({1, 1})) << process_latest(&cam);
    // By the file's size: reading a growing recording whole may never catch up with it under load.
    ASSERT_TRUE(poll_until(
        [&] {
            struct stat st;
            const std::vector<std::string> names = recordings();
            return names.size() == 1 && stat(names[0].c_str(), &st) == 0 && st.st_size > 64 * 1024;
        },
        test_ms(10000), 100))
        << "recorded data written within 10 s\n"
        << process_latest(&cam);

    ASSERT_EQ(kill(cam.pid, sig.signo), 0);
    const std::string stopping = std::string("catch ") + sig.name + ", stopping\n";
    ASSERT_TRUE(process_wait_output(&cam, stopping, 10000)) << (process_wait_exit(&cam, 5000), cam.output);
    int asked = 0, refused = 0;
    while (!process_wait_output(&cam, "exit normally", 0) && asked < 200) {
        if (!csdk.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, ++seq, 0xC6, {1}))) break;
        asked++;
        csdk_frame f;
        if (csdk.receive_cmd(&f, 0xC6, 300)) {
            EXPECT_EQ(f.data, sdk_bytes({0}));
            refused++;
        }
    }
    csdk.stop_keep_alive();
    EXPECT_EQ(process_wait_exit(&cam, 45000), 0) << "ended in order with status 0\n" << process_latest(&cam);
    const std::string stop = cam.output.substr(cam.output.find(stopping));
    for (const char *line : {"unmount ok", "exit normally"})
        EXPECT_NE(stop.find(line), std::string::npos) << line << "\n" << stop;
    if (asked > 0 && stop.find("photo refused: the camera is stopping\n") != std::string::npos) {
        EXPECT_GT(refused, 0) << "a refused photo is answered\n" << stop;
    }
    struct stat st;
    EXPECT_TRUE(lstat((root + "/mnt").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << "the card is unmounted";
    cam.pid = -1;
    const std::vector<std::string> files = recordings();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(shell_output("ffmpeg -v error -i '" + files[0] + "' -f null - 2>&1"), "") << files[0];
}

INSTANTIATE_TEST_SUITE_P(
    EverySignal, CameraStopSignals,
    ::testing::Values(stop_signal{SIGHUP, "SIGHUP", "SIGHUP"}, stop_signal{SIGQUIT, "SIGQUIT", "SIGQUIT"},
                      stop_signal{SIGTERM, "SIGTERM", "SIGTERM"}, stop_signal{SIGINT, "SIGINT", "Ctrl + C"},
                      stop_signal{SIGUSR1, "SIGUSR1", "SIGUSR1"}, stop_signal{SIGUSR2, "SIGUSR2", "SIGUSR2"},
                      stop_signal{SIGALRM, "SIGALRM", "SIGALRM"}, stop_signal{SIGPWR, "SIGPWR", "SIGPWR"},
                      stop_signal{SIGVTALRM, "SIGVTALRM", "SIGVTALRM"},
                      stop_signal{SIGPROF, "SIGPROF", "SIGPROF"}, stop_signal{SIGXCPU, "SIGXCPU", "SIGXCPU"},
                      stop_signal{SIGIO, "SIGIO", "SIGIO"}, stop_signal{SIGSTKFLT, "SIGSTKFLT", "SIGSTKFLT"},
                      stop_signal{SIGRTMIN, "SIGRTMIN", "SIGRTMIN"},
                      stop_signal{SIGRTMIN + 5, "SIGRTMIN5", "SIGRTMIN+5"},
                      stop_signal{SIGRTMAX, "SIGRTMAX", "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)}));

// A stop that hangs does not keep the camera: its time limit (alarm, SIGALRM's default action) ends the
// process, even though SIGALRM is a stop signal itself, with one line saying so. The card's unmount is held
// for 60 s by strace (the process, killed by the alarm, is reaped once strace lets the held thread go: so the
// sign is how it ended).
TEST_F(CameraActions, TheStopsTimeLimitEndsAStopThatHangs)
{
    if (shell_output("command -v strace").empty()) GTEST_FAIL() << "strace is missing: run scripts/setup.sh";
    ASSERT_TRUE(wait_record_status(0, 5000)) << "the card is mounted\n" << process_latest(&cam);
    sdk_bytes a;
    ASSERT_TRUE(request(CAMERA_SDK, 0x81, {1}, &a));
    ASSERT_EQ(a, sdk_bytes({1, 1})) << process_latest(&cam);
    child_process tracer;
    ASSERT_EQ(process_start(&tracer,
                            {"/usr/bin/strace", "-f", "-p", std::to_string(cam.pid), "-o", "/dev/null", "-e",
                             "trace=unlink", "-e", "inject=unlink:delay_enter=60000000"},
                            {}),
              0);
    ASSERT_TRUE(process_wait_output(&tracer, "attached", 10000)) << process_latest(&tracer);
    csdk.close_socket();
    ASSERT_EQ(kill(cam.pid, SIGTERM), 0);
    ASSERT_TRUE(process_wait_output(&cam, "catch SIGTERM, stopping\n", 10000)) << process_latest(&cam);
    const long stopping = sdk_now_ms();
    int status = 0;
    ASSERT_TRUE(poll_until([&] { return waitpid(cam.pid, &status, WNOHANG) == cam.pid; }, 120000, 100))
        << "the camera ends within 120 s, its unmount held for 60 s\n"
        << process_latest(&cam);
    const long took = sdk_now_ms() - stopping;
    cam.pid = -1;
    process_stop(&tracer, SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "status " << status;
    EXPECT_GE(took, 29000) << "not before the time limit";
    process_wait_output(&cam, "\x01", 0);
    EXPECT_EQ(cam.output.find("exit normally"), std::string::npos) << process_latest(&cam);
    const std::string bound =
        "[ERROR]the stop did not end within 30 s: the program ends, the rest of the stop undone\n";
    const size_t at = cam.output.find(bound);
    EXPECT_TRUE(at != std::string::npos && cam.output.find(bound, at + 1) == std::string::npos)
        << "one line at the bound\n"
        << process_latest(&cam);
}

// Under a file-size limit (as a service manager may set one) the recording that reaches it is not killed
// with the camera: the write fails, the file is cut back to its whole fragments, which play, and the
// recording goes on in new files, each below the limit; the camera still stops in order.
TEST_F(CameraActions, FileSizeLimitCutsTheRecordingIntoFilesThatPlay)
{
    const long limit_blocks = 3000; // ulimit -f counts 1024-byte blocks: about 2 s of the recording stream
    csdk.close_socket();
    process_stop(&cam, SIGTERM); // in order: the card is unmounted for the next start
    ASSERT_EQ(
        process_start(&cam,
                      {"/bin/sh", "-c",
                       "ulimit -f " + std::to_string(limit_blocks) + " && exec '" + bin_dir + "/camera'"},
                      {"CAMERA_ROOT=" + root}),
        0);
    ASSERT_TRUE(process_wait_output(&cam, "thread_server_camera_sdk_parse", PROCESS_START_MS))
        << process_latest(&cam);
    ASSERT_TRUE(csdk.open());
    ASSERT_TRUE(csdk.keep_alive());
    ASSERT_TRUE(wait_record_status(0, 5000)) << "the card is mounted\n" << process_latest(&cam);
    sdk_bytes a;
    ASSERT_TRUE(request(CAMERA_SDK, 0x81, {1}, &a));
    ASSERT_EQ(a, sdk_bytes({1, 1})) << process_latest(&cam);
    const std::string reached =
        "reached the file-size limit, kept with its whole fragments, going on in a new "
        "file\n";
    ASSERT_TRUE(process_wait_output(&cam, "Rec_0001.mp4 " + reached, 60000))
        << (process_wait_exit(&cam, 1000), cam.output);
    ASSERT_TRUE(process_wait_output(&cam, "Rec_0002.mp4 " + reached, 60000))
        << (process_wait_exit(&cam, 1000), cam.output);
    // The third file holds its first fragments before the stop (a slow build may take a while to write them).
    const auto three_with_fragments = [&] {
        const std::vector<std::string> files = recordings();
        struct stat st;
        return files.size() >= 3 && std::all_of(files.begin(), files.end(), [&](const std::string &f) {
                   return stat(f.c_str(), &st) == 0 && st.st_size > 64 * 1024;
               });
    };
    ASSERT_TRUE(poll_until(three_with_fragments, test_ms(10000), 100)) << process_latest(&cam);
    EXPECT_EQ(record_status(), 1) << "still recording\n" << process_latest(&cam);
    csdk.stop_keep_alive();
    ASSERT_EQ(kill(cam.pid, SIGTERM), 0);
    EXPECT_EQ(process_wait_exit(&cam, 45000), 0) << "ended in order with status 0\n" << process_latest(&cam);
    EXPECT_NE(cam.output.find("exit normally"), std::string::npos) << process_latest(&cam);
    for (const std::string &file : recordings()) {
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_LT(st.st_size, limit_blocks * 1024) << file;
        EXPECT_GT(st.st_size, 64 * 1024) << file;
        EXPECT_EQ(shell_output("ffmpeg -v error -i '" + file + "' -f null - 2>&1"), "") << file;
    }
    cam.pid = -1;
}

// A photo being stored when the stop begins (its fsync held for 3 s by strace) is on the card before the
// card is unmounted: the stop waits for it.
TEST_F(CameraActions, StopWaitsForAPhotoBeingStored)
{
    if (shell_output("command -v strace").empty()) GTEST_FAIL() << "strace is missing: run scripts/setup.sh";
    csdk.close_socket();
    process_stop(&cam, SIGTERM); // in order: the card is unmounted for the next start
    const std::string trace = root + "/strace.out";
    ASSERT_EQ(process_start(&cam,
                            {"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e", "trace=fsync", "-e",
                             "inject=fsync:delay_enter=3000000", bin_dir + "/camera"},
                            {"CAMERA_ROOT=" + root}),
              0);
    ASSERT_TRUE(process_wait_output(&cam, "thread_server_camera_sdk_parse", PROCESS_START_MS))
        << process_latest(&cam);
    ASSERT_TRUE(csdk.open());
    ASSERT_TRUE(wait_record_status(0, 5000)) << "the card is mounted\n" << process_latest(&cam);
    const pid_t camera = pid_t(atoi(shell_output("pgrep -P " + std::to_string(cam.pid)).c_str()));
    ASSERT_GT(camera, 0);
    ASSERT_TRUE(csdk.keep_alive());
    sim_control("set gps -335000000 -586000000 25000");
    const size_t traced = read_file(trace).size(); // fsyncs of the start (settings files)
    ASSERT_TRUE(csdk.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, ++seq, 0xC6, {1})));
    ASSERT_TRUE(poll_until([&] { return read_file(trace).size() > traced; }, test_ms(10000)))
        << "the photo's fsync begins\n"
        << process_latest(&cam);
    ASSERT_EQ(kill(camera, SIGTERM), 0);
    csdk.stop_keep_alive();
    EXPECT_EQ(process_wait_exit(&cam, 45000), 0) << process_latest(&cam);
    const size_t stored = cam.output.find("photo /mnt/DCIM/101TAVO_IMG/IMG_0001.jpg stored\n");
    ASSERT_NE(stored, std::string::npos) << process_latest(&cam);
    EXPECT_LT(stored, cam.output.find("unmount ok")) << process_latest(&cam);
    EXPECT_EQ(read_file(root + "/emu/sdcard/DCIM/101TAVO_IMG/IMG_0001.jpg").size() % 512, 0u);
}

// A start while the last camera on the root folder still stops (frozen here, it holds its ports, the gimbal
// link and the card as a slow stop does): the new camera waits for it, with a line naming it and one when it
// goes on, and then serves every link, the card mounted again and RTSP on its own port.
TEST_F(CameraActions, StartWhileTheLastCameraStopsWaitsForItThenServesEveryLink)
{
    ASSERT_TRUE(wait_record_status(0, 5000)) << "the card is mounted";
    const pid_t old_pid = cam.pid;
    ASSERT_EQ(kill(old_pid, SIGSTOP), 0);
    child_process next;
    ASSERT_EQ(process_start(&next, {bin_dir + "/camera"}, {"CAMERA_ROOT=" + root}), 0);
    const std::string old_name = "camera " + std::to_string(old_pid);
    EXPECT_TRUE(process_wait_output(
        &next, old_name + " still runs on this root folder, waiting for it to end\n", PROCESS_START_MS))
        << process_latest(&next);
    // A waiting camera is stopped as any other: at once, having started nothing.
    child_process third;
    ASSERT_EQ(process_start(&third, {bin_dir + "/camera"}, {"CAMERA_ROOT=" + root}), 0);
    EXPECT_TRUE(process_wait_output(&third, old_name + " still runs on this root folder", PROCESS_START_MS))
        << process_latest(&third);
    ASSERT_EQ(kill(third.pid, SIGTERM), 0);
    EXPECT_EQ(process_wait_exit(&third, 10000), 0) << process_latest(&third);
    EXPECT_NE(third.output.find("catch SIGTERM while waiting, exit\n"), std::string::npos)
        << process_latest(&third);
    EXPECT_EQ(third.output.find("Commond Server start"), std::string::npos) << process_latest(&third);

    ASSERT_EQ(kill(old_pid, SIGTERM), 0);
    ASSERT_EQ(kill(old_pid, SIGCONT), 0);
    EXPECT_EQ(process_wait_exit(&cam, 45000), 0) << "the old camera ends in order\n" << process_latest(&cam);
    std::swap(cam, next); // the new one is the fixture's from here on
    EXPECT_TRUE(process_wait_output(&cam, old_name + " has ended, starting\n", 10000))
        << process_latest(&cam);

    csdk.close_socket();
    ASSERT_TRUE(csdk.open()) << "the camera-SDK server accepts\n" << process_latest(&cam);
    ASSERT_TRUE(wait_record_status(0, 10000)) << "the card is mounted again\n" << process_latest(&cam);
    for (link_kind link : {UDP, TCP})
        EXPECT_TRUE(answers_test_command(link, 10000)) << link_names[link] << " answers\n"
                                                       << process_latest(&cam);
    EXPECT_TRUE(process_wait_output(&cam, "rtsp server listening on port 8554\n", 10000))
        << process_latest(&cam);
    EXPECT_EQ(cam.output.find("Address already in use"), std::string::npos) << process_latest(&cam);
}

// Ports that another program holds when the camera starts: the SDK servers try again every second and
// serve once the ports are free; RTSP moves to the next port at once, as it always did.
TEST_F(CameraActions, SdkPortsHeldByAnotherProgramAreTriedAgainUntilFree)
{
    process_stop(&cam, SIGTERM); // in order: the card is unmounted for the next start
    const struct {
        int type;
        int port;
        const char *what;
    } held[] = {
        {SOCK_DGRAM, 37260, "UDP SDK"},
        {SOCK_STREAM, 37260, "TCP SDK"},
        {SOCK_STREAM, 37256, "camera-SDK"},
        {SOCK_STREAM, 8554, "RTSP"},
    };
    std::vector<int> fds;
    for (const auto &h : held) {
        int fd = socket(AF_INET, h.type | SOCK_CLOEXEC, 0); // the camera must not inherit the port
        // The last camera's connections linger on its TCP ports; a listener takes the port all the same.
        int on = 1;
        if (h.type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(h.port));
        ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0) << h.what;
        if (h.type == SOCK_STREAM) {
            ASSERT_EQ(listen(fd, 4), 0) << h.what;
        }
        fds.push_back(fd);
    }
    ASSERT_EQ(process_start(&cam, {bin_dir + "/camera"}, {"CAMERA_ROOT=" + root}), 0);
    auto lines = [&](const std::string &line) {
        process_wait_output(&cam, "\n\n\n", 0); // reads what is there
        size_t n = 0;
        for (size_t at = 0; (at = cam.output.find(line, at)) != std::string::npos; at++)
            n++;
        return n;
    };
    EXPECT_TRUE(poll_until([&] { return lines("port 37260 is in use, trying again every second\n") == 2; },
                           PROCESS_START_MS))
        << "the UDP and TCP SDK servers wait\n"
        << process_latest(&cam);
    EXPECT_TRUE(process_wait_output(&cam, "port 37256 is in use, trying again every second\n", 10000))
        << process_latest(&cam);
    EXPECT_TRUE(process_wait_output(&cam, "rtsp server listening on port 8555\n", PROCESS_START_MS))
        << process_latest(&cam);
    for (size_t i = 0; i + 1 < fds.size(); i++)
        close(fds[i]);

    csdk.close_socket();
    ASSERT_TRUE(csdk.open()) << "the camera-SDK server accepts once its port is free\n"
                             << process_latest(&cam);
    ASSERT_TRUE(wait_record_status(0, 10000)) << process_latest(&cam);
    for (link_kind link : {UDP, TCP})
        EXPECT_TRUE(answers_test_command(link, 10000))
            << link_names[link] << " answers once its port is free\n"
            << process_latest(&cam);
    EXPECT_EQ(lines("port 37260 is in use"), 2u) << "one line per wait, not one per try\n"
                                                 << process_latest(&cam);
    close(fds.back());
}

// Once the stop has begun, commands that would start work on the card about to be unmounted are refused on
// every link: a recording (mix function 2), a photo (mix function 0) and a format (0x48, answered {0}).
TEST_F(CameraActions, CardWorkIsRefusedOnceTheStopHasBegun)
{
    ASSERT_TRUE(wait_record_status(0, 5000)) << "the card is mounted";
    ASSERT_EQ(kill(cam.pid, SIGTERM), 0);
    ASSERT_TRUE(process_wait_output(&cam, "catch SIGTERM, stopping", 10000)) << process_latest(&cam);
    int refused = 0;
    for (long end = sdk_now_ms() + 45000;
         sdk_now_ms() < end && !process_wait_output(&cam, "exit normally", 0);) {
        for (link_kind link : {UDP, TCP}) {
            sdk_client &c = link == UDP ? udp : tcp;
            c.send_bytes(sdk_build(0, ++seq, 0x0C, {2}));
            c.send_bytes(sdk_build(0, ++seq, 0x0C, {0}));
            sdk_bytes a;
            if (!request(link, 0x48, {}, &a, 100)) continue;
            EXPECT_EQ(a, sdk_bytes({0})) << link_names[link];
            refused++;
        }
    }
    EXPECT_EQ(process_wait_exit(&cam, 45000), 0) << process_latest(&cam);
    EXPECT_GT(refused, 0) << "commands reached the camera during its stop\n" << process_latest(&cam);
    const std::string stop = cam.output.substr(cam.output.find("catch SIGTERM, stopping"));
    for (const char *line :
         {"record start refused: the camera is stopping\n", "photo refused: the camera is stopping\n",
          "format refused: the camera is stopping\n"})
        EXPECT_NE(stop.find(line), std::string::npos) << line << stop;
    for (const char *line : {"record start\n", "SD card format"})
        EXPECT_EQ(stop.find(line), std::string::npos) << line << stop;
    EXPECT_EQ(recordings().size(), 0u);
    EXPECT_EQ(shell_output("ls -A '" + root + "/emu/sdcard/DCIM/101TAVO_IMG'"), "");
}

// The card taken out: a photo that the board's GPS answers is reported as a failed take-photo (0xC6 {0})
// rather than never, and nothing is written to the card.
TEST_F(CameraActions, PhotoWithoutTheCardIsAnsweredAsFailed)
{
    ASSERT_TRUE(wait_record_status(0, 5000)) << "the card is mounted";
    ASSERT_TRUE(csdk.keep_alive()) << "alive through the card's removal and the photo";
    ASSERT_EQ(unlink((root + "/dev/mmcblk0p1").c_str()), 0);
    EXPECT_EQ(shell_output("printf 'remove@/block/mmcblk0/mmcblk0p1' | socat - UNIX-SENDTO:'" + root +
                           "/emu/uevent.sock' 2>&1"),
              "");
    ASSERT_TRUE(process_wait_output(&cam, "unmount ok", 5000)) << process_latest(&cam);
    ASSERT_TRUE(wait_record_status(2, 5000)) << "no card\n" << process_latest(&cam);
    sim_control("set gps -335000000 -586000000 25000");
    ASSERT_TRUE(csdk.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, ++seq, 0xC6, {1})));
    csdk_frame f;
    ASSERT_TRUE(csdk.receive_cmd(&f, 0xC6, 5000)) << "the photo is answered\n" << process_latest(&cam);
    EXPECT_EQ(f.data, sdk_bytes({0}));
    EXPECT_EQ(shell_output("ls -A '" + root + "/emu/sdcard/DCIM/101TAVO_IMG'"), "");
}

// A photo that is not stored is answered as failed (0xC6 {0}, as without a card), whether the board's
// GPS came or not, and leaves no file: a photo folder that is a plain file, and a full card (a private
// tmpfs of one page in the camera's own mount namespace, where its files are looked at too).
TEST_F(CameraActions, PhotoNotStoredIsAnsweredAsFailed)
{
    const std::string photo_dir = root + "/emu/sdcard/DCIM/101TAVO_IMG";
    const struct {
        const char *name;
        bool full_card;
    } cards[] = {{"photo folder is a plain file", false}, {"full card", true}};
    for (const auto &card : cards) {
        SCOPED_TRACE(card.name);
        std::string in_ns; // the camera's mount namespace, for a look at the tmpfs
        if (card.full_card) {
            if (geteuid() != 0 || shell_output("unshare -m true") != "")
                CANNOT_RUN_HERE() << "needs root for a private tmpfs";
            csdk.stop_keep_alive();
            csdk.close_socket();
            process_stop(&cam, SIGKILL);
            ASSERT_EQ(process_start(&cam,
                                    {"/usr/bin/unshare", "-m", "sh", "-c",
                                     "mount -t tmpfs -o size=4k none '" + root + "/emu/sdcard' && exec '" +
                                         bin_dir + "/camera'"},
                                    {"CAMERA_ROOT=" + root}),
                      0);
            ASSERT_TRUE(process_wait_output(&cam, "thread_server_camera_sdk_parse", PROCESS_START_MS))
                << process_latest(&cam);
            ASSERT_TRUE(csdk.open()) << "the camera-SDK client connects again";
            in_ns = "nsenter -t " + std::to_string(cam.pid) + " -m ";
        }
        ASSERT_TRUE(wait_record_status(0, 5000)) << "the card is mounted\n" << process_latest(&cam);
        if (!card.full_card) {
            rm_tree(photo_dir);
            write_file(photo_dir, "not a folder");
        }
        ASSERT_TRUE(csdk.keep_alive()) << "alive through each photo";
        const struct {
            const char *name;
            const char *sim_line;
        } photos[] = {{"board answers", "set gps -335000000 -586000000 25000"},
                      {"board silent", "set answer 0"}};
        for (const auto &p : photos) {
            SCOPED_TRACE(p.name);
            sim_control(p.sim_line);
            ASSERT_TRUE(csdk.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, ++seq, 0xC6, {1})));
            csdk_frame f;
            ASSERT_TRUE(csdk.receive_cmd(&f, 0xC6, 5000)) << "answered as a failed photo\n"
                                                          << process_latest(&cam);
            EXPECT_EQ(f.data, sdk_bytes({0}));
        }
        sim_control("set answer 1");
        csdk.stop_keep_alive();
        if (card.full_card)
            EXPECT_EQ(shell_output(in_ns + "ls -A '" + photo_dir + "' 2>&1"), "") << "no file left\n"
                                                                                  << process_latest(&cam);
        else
            EXPECT_EQ(read_file(photo_dir), "not a folder");
        EXPECT_EQ(cam.output.find(".jpg stored"), std::string::npos) << process_latest(&cam);
    }
}

// The format request: refused while recording (which it stops), else the card is formatted and the
// requesting link hears the result.
TEST_F(CameraActions, FormatRequestStopsRecordingOrFormatsTheCard)
{
    ASSERT_TRUE(wait_record_status(0, 5000));
    sdk_bytes a;
    ASSERT_TRUE(request(CAMERA_SDK, 0x81, {1}, &a));
    EXPECT_FALSE(request(UDP, 0x48, {}, &a, 800, false)) << "no answer while it only stops the recording";
    EXPECT_EQ(record_status(), 0);
    ASSERT_TRUE(request(UDP, 0x48, {}, &a, 5000)) << process_latest(&cam);
    EXPECT_EQ(a, sdk_bytes({1}));
    EXPECT_TRUE(process_wait_output(&cam, "SD card format success!!!", 1000));
}

// AI mode, the AI data relay and the requests that go on to the board (photo, gimbal query).
TEST_F(CameraActions, AiModeAndRequestsToTheBoard)
{
    sdk_bytes a;
    ASSERT_TRUE(request(CAMERA_SDK, 0xA3, {1}, &a));
    EXPECT_EQ(a, sdk_bytes({1}));
    EXPECT_TRUE(process_wait_output(&sim, "cmd=15 plain len=1 data=03", 1000)) << process_latest(&sim);
    EXPECT_TRUE(process_wait_output(&sim, "cmd=17 req len=0", 1000)) << "the gimbal information queries";
    ASSERT_TRUE(request(TCP, 0x51, {1}, &a));
    ASSERT_TRUE(request(TCP, 0x4E, {}, &a));
    EXPECT_EQ(a, sdk_bytes({1}));
    ASSERT_TRUE(request(UDP, 0x4E, {}, &a));
    EXPECT_EQ(a, sdk_bytes({0}));

    // AI data: to the board and to the TCP client, whose flag is set; a record larger than a gimbal frame
    // is refused whole.
    ASSERT_TRUE(csdk.send_bytes(csdk_build(0, 90, 0xAB, {0xA1, 0xB2, 0xC3})));
    // The TCP client may also get the periodic reports (the gimbal information block) in between.
    sdk_frame f;
    bool got = false;
    while (!got && tcp.receive(&f, 1500))
        got = f.cmdid == 0x50;
    ASSERT_TRUE(got) << "no AI data on the TCP link";
    EXPECT_EQ(f.ctrl, SDK_CTRL_ACK);
    EXPECT_EQ(f.data, sdk_bytes({0xA1, 0xB2, 0xC3}));
    EXPECT_TRUE(process_wait_output(&sim, "cmd=36 plain len=3 data=a1b2c3", 1000)) << process_latest(&sim);
    ASSERT_TRUE(csdk.send_bytes(csdk_build(0, 91, 0xAB, sdk_bytes(300, 7))));
    EXPECT_TRUE(process_wait_output(&cam, "ai data of 300 bytes not sent to the gimbal", 1000));
    EXPECT_FALSE(process_wait_output(&sim, "cmd=36 plain len=255", 300)) << "cut into a frame";

    ASSERT_TRUE(request(CAMERA_SDK, 0xA3, {0}, &a));
    EXPECT_EQ(a, sdk_bytes({0}));
    ASSERT_TRUE(request(TCP, 0x4E, {}, &a));
    EXPECT_EQ(a, sdk_bytes({2}));

    ASSERT_TRUE(csdk.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 92, 0xC6, {1})));
    EXPECT_TRUE(process_wait_output(&sim, "cmd=22 req len=1 data=00", 1000)) << process_latest(&sim);
    ASSERT_TRUE(csdk.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 93, 0xB4)));
    EXPECT_TRUE(process_wait_output(&sim, "cmd=2e req len=0", 1000)) << process_latest(&sim);
}

// The zoom, focus and gimbal actions on every link that has them: their answers, and what reaches the
// board at once (the queued commands go out with the housekeeping thread's pending tick).
TEST_F(CameraActions, ZoomFocusAndGimbalAnswers)
{
    const sdk_bytes no_answer = {0xEE};
    // A camera-SDK zoom has no answer, but from the camera's sixth second on the tick after it reports the
    // zoom ratio with the same command id (0x98 {u16 ratio}): on a slow run the row's watch sees it.
    const sdk_bytes no_answer_but_the_ratio = {0xEF};
    const struct {
        const char *name;
        link_kind link;
        uint8_t cmdid;
        sdk_bytes data;
        sdk_bytes answer;  // no_answer: none may come
        const char *board; // a line the simulator logs, or nullptr
    } rows[] = {
        {"absolute zoom 5.3x", UDP, 0x0F, {5, 3}, {1}, "cmd=37 plain len=2 data=0503"},
        {"absolute zoom -1.5x refused", TCP, 0x0F, {0xFF, 5}, {0}, nullptr},
        {"absolute zoom 20.0x answers when reached", UDP, 0x0F, {20, 0}, no_answer, "data=1400"},
        {"turn yaw 101 refused", UDP, 0x07, {101, 0}, {0}, nullptr},
        {"turn at the limits", TCP, 0x07, {0x9C, 100}, {1}, nullptr},
        {"turn, one byte", CAMERA_SDK, 0x9A, {5}, {0}, nullptr},
        {"focus at the far corner", CAMERA_SDK, 0x97, {1, 0x00, 0x05, 0xD0, 0x02}, {1}, nullptr},
        {"focus outside the picture", UDP, 0x04, {1, 0x01, 0x05, 10, 0}, {0}, nullptr},
        {"focus at the centre", UART, 0x04, {7}, {1}, nullptr},
        {"focus, three bytes", TCP, 0x04, {1, 2, 3}, {0}, nullptr},
        {"manual focus", UDP, 0x06, {9}, {1}, nullptr},
        {"centre", CAMERA_SDK, 0x9B, {1}, {1}, nullptr},
        {"camera mode 1", CAMERA_SDK, 0x9C, {1}, {1}, nullptr},
        {"camera mode 0", TCP, 0x09, {0}, {0}, nullptr},
        {"zoom in", CAMERA_SDK, 0x98, {1}, no_answer_but_the_ratio, nullptr},
        {"mix 9 turns the gimbal down", CAMERA_SDK, 0x9F, {9}, no_answer, "cmd=1f plain len=1 data=09"},
        {"relay 0xC2 and the board's echo back",
         CAMERA_SDK,
         0xC2,
         {1, 2, 3},
         {1, 2, 3},
         "cmd=43 req len=3 data=010203"},
        {"set gimbal mode", CAMERA_SDK, 0xC8, {2}, {2}, "cmd=15 plain len=1 data=02"},
        {"gimbal versions", CAMERA_SDK, 0xA0, {}, sdk_bytes(8, 0), nullptr},
        {"app log", CAMERA_SDK, 0xA1, {1}, {}, "cmd=14 plain len=1 data=01"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(link_names[r.link]) + ": " + r.name);
        sdk_bytes a;
        const bool unanswered = r.answer == no_answer || r.answer == no_answer_but_the_ratio;
        bool got = request(r.link, r.cmdid, r.data, &a, unanswered ? 400 : 1500, !unanswered);
        if (r.answer == no_answer) {
            EXPECT_FALSE(got) << "answered";
        } else if (r.answer == no_answer_but_the_ratio) {
            EXPECT_TRUE(!got || a.size() == 2) << "answered otherwise than by the ratio's report";
        } else {
            ASSERT_TRUE(got) << process_latest(&cam);
            EXPECT_EQ(a, r.answer);
        }
        if (r.board) {
            EXPECT_TRUE(process_wait_output(&sim, r.board, 1000)) << process_latest(&sim);
        }
    }
    for (const char *line : {"auto focus errortouch_x 1281 touch_y 10", "camera mode:1", "zoom:1---start",
                             "CMD_ID_GIMBAL_TRUN_DOWN 9", "absolute zoom refused"})
        EXPECT_TRUE(process_wait_output(&cam, line, 500)) << line;
}

// A photo over the camera-SDK link: with the board's GPS answer it is reported as 0x9E {0}; with the board
// silent, on the tenth tick as 0xC6 {1}, carrying the record received before. Both pass exiftool and ffmpeg.
TEST_F(CameraActions, PhotoWithAndWithoutTheBoardsGps)
{
    const std::string dir = root + "/emu/sdcard/DCIM/101TAVO_IMG/";
    ASSERT_EQ(record_status(), 0) << "card mounted, client alive";
    ASSERT_TRUE(csdk.keep_alive()) << "alive through the checks of each photo";
    const struct {
        const char *name;
        const char *sim_line;
        bool over_udp; // mix function 0 on the UDP link, else the camera-SDK photo command
        uint8_t answer_cmd;
        sdk_bytes answer;
    } photos[] = {
        {"board answers", "set gps -335000000 -586000000 25000", false, 0x9E, {0}},
        {"board silent", "set answer 0", false, 0xC6, {1}},
        {"over UDP, board answers", "set answer 1", true, 0x9E, {0}},
    };
    int number = 0;
    for (const auto &p : photos) {
        SCOPED_TRACE(p.name);
        sim_control(p.sim_line);
        if (p.over_udp)
            ASSERT_TRUE(udp.send_bytes(sdk_build(0, ++seq, 0x0C, {0})));
        else
            ASSERT_TRUE(csdk.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, ++seq, 0xC6, {1})));
        csdk_frame f;
        ASSERT_TRUE(csdk.receive_cmd(&f, p.answer_cmd, 5000)) << process_latest(&cam);
        EXPECT_EQ(f.ctrl, CSDK_CTRL_ACK);
        EXPECT_EQ(f.data, p.answer);
        char name[32];
        snprintf(name, sizeof(name), "IMG_%04d.jpg", ++number);
        const std::string file = dir + name;
        EXPECT_EQ(read_file(file).size() % 512, 0u);
        EXPECT_EQ(shell_output("ffmpeg -v error -i '" + file + "' -f null - 2>&1"), "");
        const std::string json = shell_output("exiftool -j -G1 -n '" + file + "'");
        for (const char *want :
             {"\"GPS:GPSLatitudeRef\": \"S\"", "\"GPS:GPSLatitude\": 33.5,", "\"GPS:GPSLongitudeRef\": \"W\"",
              "\"GPS:GPSLongitude\": 58.6,", "\"GPS:GPSAltitudeRef\": 0,", "\"GPS:GPSAltitude\": 25,",
              "\"File:ImageWidth\": 2560,", "\"File:ImageHeight\": 1440,"})
            EXPECT_NE(json.find(want), std::string::npos) << want << "\n" << json;
    }
}

} // namespace

namespace
{

// The periodic exchange with the board: a UDP zoom goes to the board, the board's level comes back as the
// zoom ratio from the sixth second on, the ISP zoom takes over at the optical end, the information block
// needs the board's three answers, and a reboot from the board stays on the host seam.
TEST_F(CameraActions, ZoomRatioInformationBlockAndReboot)
{
    sdk_bytes a;
    ASSERT_TRUE(udp.send_bytes(sdk_build(0, ++seq, 0x05, {1})));
    EXPECT_TRUE(process_wait_output(&sim, "cmd=04 req len=1 data=01", 1000)) << process_latest(&sim);
    ASSERT_TRUE(wait_ratio([](uint16_t r) { return r > 10; }, 8000)) << "a zoom ratio from the sixth second";
    EXPECT_TRUE(process_wait_output(&sim, "cmd=10 plain len=2", 1000)) << process_latest(&sim);

    // At the optical end, three zoom-ins start the ISP zoom; the reports rise to 30.0x.
    sim_control("set level 92");
    ASSERT_TRUE(wait_ratio([](uint16_t r) { return r == 100; }, 8000)) << "the camera took level 92 (10.0x)";
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(udp.send_bytes(sdk_build(0, ++seq, 0x05, {1})));
    EXPECT_TRUE(wait_ratio([](uint16_t r) { return r == 300; }, 8000)) << "the ratio reaches 30.0x";

    // Absolute zoom 20.0x: the board gets 0x37, the ISP walks to entry 19, the client hears 0x0F {1}.
    ASSERT_TRUE(request(UDP, 0x0F, {20, 0}, &a, 5000)) << process_latest(&cam);
    EXPECT_EQ(a, sdk_bytes({1}));
    EXPECT_TRUE(process_wait_output(&sim, "cmd=37 plain len=2 data=1400", 1000)) << process_latest(&sim);

    // The information block: the board is asked, then the six bytes reach the client.
    ASSERT_TRUE(request(UDP, 0x0A, {}, &a, 3000)) << process_latest(&cam);
    EXPECT_EQ(a.size(), 6u);
    EXPECT_TRUE(process_wait_output(&sim, "cmd=14 req len=0", 500));
    EXPECT_TRUE(process_wait_output(&sim, "cmd=17 req len=0", 500));

    sim_control("send 1d plain");
    EXPECT_TRUE(process_wait_output(&cam, "gimbal_reboot_action", 2000)) << process_latest(&cam);
    EXPECT_TRUE(process_wait_output(&cam, "reboot", 500));
    EXPECT_EQ(kill(cam.pid, 0), 0) << "the host seam only records";
}

} // namespace
