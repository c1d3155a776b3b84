// The camera program's camera-SDK server (port 37256) against a camera-SDK client of the tests, in a
// private network namespace: the keep-alive by command 0x80, the video stream as command 0x90 decoded by
// ffmpeg, clients that go away, bad input, and a port that is taken.
#include "../cannot_run.h"
#include "camera_sdk_client.h"
#include "process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

const std::string camera_bin = std::string(CAMERA_BIN_DIR) + "/camera";
enum { CMD_RECORD_STATUS = 0x80, CMD_STREAM = 0x90, CMD_UTC_TIME = 0x91, CMD_NO_ROW = 0x98 };
using steady = std::chrono::steady_clock;

std::string g_no_net; // why the tests cannot run, or empty

class PrivateNet : public ::testing::Environment
{
  public:
    void SetUp() override { sdk_enter_private_net(&g_no_net); }
};
const auto *g_net = ::testing::AddGlobalTestEnvironment(new PrivateNet);

double seconds_since(steady::time_point t)
{
    return std::chrono::duration<double>(steady::now() - t).count();
}

// The camera program in a root folder of its own, with the clip cache of the build.
class CameraSdk : public ::testing::Test
{
  protected:
    std::string root;
    child_process cam;
    void SetUp() override
    {
        if (!g_no_net.empty()) CANNOT_RUN_HERE() << g_no_net;
        root = make_temp_dir("camera-sdk");
        write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
    }
    void TearDown() override
    {
        if (cam.pid > 0) process_stop(&cam, SIGKILL);
        if (!root.empty()) rm_tree(root);
    }
    void start_camera()
    {
        ASSERT_EQ(process_start(&cam, {camera_bin}, {"CAMERA_ROOT=" + root}), 0);
        ASSERT_TRUE(process_wait_output(&cam, "thread_server_camera_sdk_parse", PROCESS_START_MS))
            << process_latest(&cam);
    }
    // Asks the record status and expects its answer: no SD card (2), nothing recorded.
    static void expect_record_status(camera_sdk_client &c, uint16_t seq)
    {
        ASSERT_TRUE(c.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, seq, CMD_RECORD_STATUS)));
        csdk_frame f;
        ASSERT_TRUE(c.receive_cmd(&f, CMD_RECORD_STATUS, 2000));
        EXPECT_EQ(f.ctrl, CSDK_CTRL_ACK);
        EXPECT_EQ(f.data, sdk_bytes({2, 0, 0, 0, 0}));
    }
};

TEST_F(CameraSdk, RecordStatusKeepsTheClientAndOtherCommandsDoNot)
{
    start_camera();
    camera_sdk_client c;
    ASSERT_TRUE(c.open());
    for (int i = 0; i < 4; i++) {
        expect_record_status(c, uint16_t(i));
        ASSERT_FALSE(c.closed_within(2000)) << "dropped after " << 2 * (i + 1) << " s";
    }
    expect_record_status(c, 9);
    auto last_alive = steady::now();
    // Other commands, known (0x90 off, answered) or not, keep nobody alive: sent once a second for three
    // seconds, they would hold the client to 7 s at least, against 4 to 5 s (and a busy machine's delay).
    for (int i = 0; i < 4; i++) {
        if (i) usleep(1000000);
        ASSERT_TRUE(
            c.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, uint16_t(20 + i), i ? CMD_NO_ROW : CMD_STREAM, {0})));
    }
    ASSERT_TRUE(c.closed_within(test_ms(10000))) << "the drop, within 10 s";
    double after = seconds_since(last_alive);
    EXPECT_GT(after, 4.0);
    EXPECT_LE(after, 6.5);
    EXPECT_TRUE(process_wait_output(&cam, "client unactive", 1000)) << process_latest(&cam);
}

// Until the clock is set the camera asks its client for the time once a second; the answer sets the clock
// (the camera's own: the host keeps an offset) and the requests stop.
TEST_F(CameraSdk, TimeIsAskedOnceASecondUntilTheClientAnswers)
{
    start_camera();
    camera_sdk_client c;
    ASSERT_TRUE(c.open());
    expect_record_status(c, 1);
    ASSERT_TRUE(c.keep_alive());
    csdk_frame f;
    ASSERT_TRUE(c.receive_cmd(&f, CMD_UTC_TIME, 5000)) << "the first time request";
    auto first = steady::now();
    EXPECT_EQ(f.ctrl, CSDK_CTRL_NEED_ACK);
    EXPECT_EQ(f.data, sdk_bytes({1}));
    // Over three periods: never faster than once a second; late ticks on a busy machine are allowed for,
    // never a period of two seconds (6 s in all), however slow the build.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(c.receive_cmd(&f, CMD_UTC_TIME, 5000)) << "time request " << i + 2;
    EXPECT_GE(seconds_since(first), 2.7);
    EXPECT_LE(seconds_since(first), test_ms_below(5000, 3 * 2000) / 1000.0);
    // 2024-05-06 07:08:09
    ASSERT_TRUE(c.send_bytes(csdk_build(0, 2, CMD_UTC_TIME, {0xE8, 0x07, 5, 6, 7, 8, 9, 0})));
    ASSERT_TRUE(process_wait_output(&cam, "year=2024,month=5,date=6", 2000)) << process_latest(&cam);
    EXPECT_TRUE(process_wait_output(&cam, "hour=7,min=8,sec=9", 100)) << process_latest(&cam);
    expect_record_status(c, 3);
    EXPECT_FALSE(c.receive_cmd(&f, CMD_UTC_TIME, 2500)) << "asked again after the answer";
}

// The stream head {u32 frame number, piece count, piece index} of a 0x90 piece.
uint32_t frame_number(const csdk_frame &f)
{
    return uint32_t(f.data[0]) | uint32_t(f.data[1]) << 8 | uint32_t(f.data[2]) << 16 |
           uint32_t(f.data[3]) << 24;
}

TEST_F(CameraSdk, VideoStreamDecodesAndStopsOnRequest)
{
    start_camera();
    camera_sdk_client c;
    ASSERT_TRUE(c.open());
    expect_record_status(c, 1);
    // Alive through the decoder's run below, however long it takes.
    ASSERT_TRUE(c.keep_alive());
    ASSERT_TRUE(c.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 2, CMD_STREAM, {1})));
    sdk_bytes stream;
    csdk_frame f;
    int pieces = 0, decodable = 0; // pictures from the first parameter set on
    uint32_t last = 0;
    for (auto begun = steady::now(); pieces <= 60 || decodable <= 40;) {
        ASSERT_LT(seconds_since(begun), 30) << "60 pieces, 40 of them after a parameter set, within 30 s";
        ASSERT_TRUE(c.receive_cmd(&f, CMD_STREAM, 5000)) << "no video " << process_latest(&cam);
        ASSERT_GE(f.data.size(), 6u);
        // The first piece answers the request; then plain commands, numbered without gaps.
        EXPECT_EQ(f.ctrl, pieces == 0 ? CSDK_CTRL_ACK : 0) << "piece " << pieces;
        EXPECT_EQ(f.data[4], 1);
        EXPECT_EQ(f.data[5], 0);
        if (pieces > 0) {
            EXPECT_EQ(frame_number(f), last + 1);
        }
        last = frame_number(f);
        stream.insert(stream.end(), f.data.begin() + 6, f.data.end());
        pieces++;
        if (decodable > 0 || csdk_piece_has_vps(f)) decodable++;
    }

    // A decoder starts at the first parameter set (a VPS NAL unit); from there every picture decodes.
    const sdk_bytes vps = {0, 0, 0, 1, 0x40, 0x01};
    auto at = std::search(stream.begin(), stream.end(), vps.begin(), vps.end());
    ASSERT_NE(at, stream.end());
    const std::string file = root + "/stream.h265";
    write_file(file, std::string(at, stream.end()));
    EXPECT_EQ(shell_output("ffmpeg -v error -f hevc -i " + file + " -f null - 2>&1"), "");
    std::string frames = shell_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 " +
                                      file + " 2>&1");
    EXPECT_GT(std::stoi(frames), 30) << frames;

    // Switched off: the answer 0x90 {1} queues behind the video; no video after it, up to the answer of a
    // request sent after the switch-off.
    ASSERT_TRUE(c.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 4, CMD_STREAM, {0})));
    bool answered = false;
    while (!answered && c.receive_cmd(&f, CMD_STREAM, 5000))
        answered = f.ctrl == CSDK_CTRL_ACK && f.data == sdk_bytes({1});
    ASSERT_TRUE(answered) << "the answer to the switch-off";
    c.stop_keep_alive();
    ASSERT_TRUE(c.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 5, CMD_RECORD_STATUS)));
    while (c.receive(&f, 5000) && f.cmdid != CMD_RECORD_STATUS)
        EXPECT_NE(f.cmdid, CMD_STREAM) << "video after the switch-off";
    EXPECT_EQ(f.cmdid, CMD_RECORD_STATUS) << "the answer to a request after the switch-off";
}

TEST_F(CameraSdk, NextClientIsServedAfterADisconnectAndBadInput)
{
    start_camera();
    {
        camera_sdk_client a;
        ASSERT_TRUE(a.open());
        expect_record_status(a, 1);
    }
    EXPECT_TRUE(process_wait_output(&cam, "Server Recieve Data Failed!", 2000)) << process_latest(&cam);

    camera_sdk_client b;
    ASSERT_TRUE(b.open());
    std::mt19937 rnd(11);
    sdk_bytes junk(3000);
    for (uint8_t &x : junk)
        x = uint8_t(rnd());
    const sdk_bytes good = csdk_build(CSDK_CTRL_NEED_ACK, 7, CMD_RECORD_STATUS, {1, 2, 3});
    const sdk_bytes huge = csdk_build(0, 1, CMD_RECORD_STATUS, sdk_bytes(300000, 0));
    sdk_bytes bad_head = good, bad_data = good;
    bad_head[13] ^= 0xFF;
    bad_data.back() ^= 0xFF;
    const sdk_bytes cases[] = {
        junk,
        sdk_bytes(good.begin(), good.begin() + 10), // a head cut short
        sdk_bytes(good.begin(), good.end() - 3),    // a frame cut short
        bad_head,
        bad_data,
        {0x55, 0x66, 0xAA, 0xBB, 0xFC}, // a control byte with unknown bits
        // A head that announces more than the receive buffer holds.
        sdk_bytes(huge.begin(), huge.begin() + 16),
        sdk_bytes(64, 0), // ends any frame begun above
    };
    for (const sdk_bytes &bytes : cases)
        ASSERT_TRUE(b.send_bytes(bytes));
    expect_record_status(b, 8);
    EXPECT_FALSE(b.closed_within(300));
}

// Connections that send a byte, the start of a head or one frame and then fall silent, many coming back
// whenever closed, from one source or several: a new client that keeps its link alive is answered within a
// few seconds, never closed for them. A byte is no speech here: only a whole frame of the long protocol is,
// and a waiting connection's silence counts from its last one.
TEST_F(CameraSdk, ConnectionsThatSpeakLittleGiveWayToAClientThatSpeaks)
{
    start_camera();
    const sdk_bytes frame = csdk_build(0, 1, CMD_RECORD_STATUS);
    const struct {
        const char *name;
        int clients;
        sdk_bytes says; // what each sends at once, then nothing
        bool reconnect; // comes back whenever closed
        int sources;    // loopback source addresses beside the new client's (0: its own)
    } cases[] = {
        {"10 that send one byte and come back", 10, {0x55}, true, 0},
        {"40 that send one byte and come back", 40, {0x55}, true, 0},
        {"10 that send one keep-alive and fall silent", 10, frame, false, 0},
        {"40 that send the start of a head and come back, from four sources", 40,
         sdk_bytes(frame.begin(), frame.begin() + 8), true, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const double cpu_before = process_cpu_s(cam.pid);
        sdk_flood flood(
            size_t(c.clients),
            [&](size_t i) {
                const std::string from =
                    c.sources ? "127.0.1." + std::to_string(1 + i % size_t(c.sources)) : "";
                const int fd = sdk_tcp_connect_from("127.0.0.1", CAMERA_SDK_TEST_PORT, from.c_str());
                if (fd >= 0 && !sdk_send_all(fd, c.says)) {
                    close(fd);
                    return -1;
                }
                return fd;
            },
            c.reconnect);
        const long start = sdk_now_ms();
        camera_sdk_client t;
        ASSERT_TRUE(t.open(5000));
        ASSERT_TRUE(t.keep_alive());
        ASSERT_TRUE(t.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 2, CMD_RECORD_STATUS)));
        csdk_frame f;
        const bool answered = t.receive_cmd(&f, CMD_RECORD_STATUS, 20000);
        const long waited = sdk_now_ms() - start;
        printf("%s: the new client answered after %ld ms, camera CPU %.1f s\n", c.name, waited,
               process_cpu_s(cam.pid) - cpu_before);
        EXPECT_TRUE(answered) << "within 20 s";
        EXPECT_LT(waited, test_ms(10000)); // the first one's 4 to 5 s, and one more whose silence was at 4 s
        EXPECT_FALSE(t.closed_within(1500)) << "kept while it keeps its link alive";
    }
}

TEST_F(CameraSdk, TakenPortIsABindError)
{
    // Another listener holds the port (address reuse on: earlier tests' connections may linger).
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), on = 1; // not inherited by the camera
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(CAMERA_SDK_TEST_PORT);
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    start_camera();
    EXPECT_TRUE(process_wait_output(&cam, "[ERROR]Bind Error", 5000)) << process_latest(&cam);
    // Once the other listener is gone the camera, trying again every second, takes the port.
    close(fd);
    camera_sdk_client c;
    EXPECT_TRUE(c.open(10000)) << process_latest(&cam);
}

} // namespace
