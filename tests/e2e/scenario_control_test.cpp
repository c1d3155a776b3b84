// The control side's scenarios end to end, one camera start each: the camera program in host mode with the
// board simulator on its gimbal port and a folder SD card, in a private network namespace whose eth0 is one
// end of a veth pair; the tests' own SDK clients on UDP, on the simulator's UART SDK tunnel and on the
// camera-SDK port. What the board saw is read from the simulator's frame log.
#include "../cannot_run.h"
#include "camera_host.h"
#include "camera_sdk_client.h"
#include "private_eth0.h"
#include "sdk_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

enum { UART_TUNNEL_PORT = 37299, CMD_RECORD_STATUS = 0x80, CMD_VERSION = 0x94, CMD_STREAM = 0x90 };

std::string g_no_net;  // why the scenarios cannot run, or empty
std::string g_no_eth0; // what ip said when eth0 could not be made, or empty

class PrivateNet : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        if (sdk_enter_private_net(&g_no_net)) g_no_eth0 = private_eth0("10.50.0.2/24");
    }
};
const auto *g_net = ::testing::AddGlobalTestEnvironment(new PrivateNet);

// The bytes as lower-case hex digits, as the simulator logs and takes them.
std::string hex(const sdk_bytes &bytes)
{
    std::string out;
    for (uint8_t b : bytes) {
        char h[3];
        snprintf(h, sizeof(h), "%02x", b);
        out += h;
    }
    return out;
}

// How often text stands in the output.
size_t count(const std::string &output, const std::string &text)
{
    size_t n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
        n++;
    return n;
}

class ControlScenario : public ::testing::Test
{
  protected:
    camera_host host;
    sdk_client udp;
    uint16_t seq = 0;
    std::vector<uint16_t> ratios; // every zoom ratio report the UDP client received
    long first_ratio_ms = 0;      // when the first of them came

    void SetUp() override
    {
        if (!g_no_net.empty()) CANNOT_RUN_HERE() << g_no_net;
        ASSERT_TRUE(g_no_eth0.empty()) << g_no_eth0;
        std::string why;
        ASSERT_TRUE(host.start({"--sdk-port", std::to_string(UART_TUNNEL_PORT)}, &why)) << why;
        ASSERT_TRUE(udp.open_udp());
    }
    void TearDown() override
    {
        host.stop();
        EXPECT_EQ(host.sanitizer_report(), "");
    }

    // Lines the board simulator logged so far, read up to now.
    const std::string &sim_log()
    {
        process_wait_output(&host.sim, "\x01", 100);
        return host.sim.output;
    }
    // The next UDP frame with that command id within the time, the others skipped (ratio reports kept).
    bool udp_receive(uint8_t cmdid, sdk_frame *f, int timeout_ms)
    {
        for (long end = sdk_now_ms() + test_ms(timeout_ms); udp.receive_until(f, end);) {
            if (f->cmdid == 0x05 && f->data.size() == 2) {
                if (ratios.empty()) first_ratio_ms = sdk_now_ms();
                ratios.push_back(uint16_t(f->data[0] | f->data[1] << 8));
            }
            if (f->cmdid == cmdid) return true;
        }
        return false;
    }
    // Waits for a zoom ratio report for which want holds. Reports go only to a link used within 2 s: as a
    // real client does, it keeps the UDP link in use with a mix function that does nothing every half
    // second, also while reports keep coming (an ISP walk slowed down can report for longer than 2 s).
    bool wait_ratio(const std::function<bool(uint16_t)> &want, int timeout_ms)
    {
        long keep_alive_due = 0;
        for (long end = sdk_now_ms() + test_ms(timeout_ms); sdk_now_ms() < end;) {
            // Both programs' output is read on the way: a full pipe would stall them.
            process_wait_output(&host.sim, "\x01", 1);
            process_wait_output(&host.cam, "\x01", 1);
            if (sdk_now_ms() >= keep_alive_due) {
                udp.send_bytes(sdk_build(0, ++seq, 0x0C, {0xEE}));
                keep_alive_due = sdk_now_ms() + 500;
            }
            const size_t seen = ratios.size();
            sdk_frame f;
            udp_receive(0x05, &f, 100);
            if (std::any_of(ratios.begin() + long(seen), ratios.end(), want)) return true;
        }
        return false;
    }
    // A small zoom command on UDP (1 in, 0xFF out, 0 stop), spaced so that each one has its own pass.
    void zoom(uint8_t direction)
    {
        ASSERT_TRUE(udp.send_bytes(sdk_build(0, ++seq, 0x05, {direction})));
        usleep(150 * 1000);
    }
};

// Zoom over UDP: the board gets 0x04 at once, its level comes back as the zoom ratio; at the optical end the
// third zoom-in starts the ISP zoom up to 30.0x, and zoom-outs then go to the ISP, not to the board.
TEST_F(ControlScenario, ZoomOverUdpHandsOverToTheIspAndBack)
{
    const char zoom_in_on_board[] = "cmd=04 req len=1 data=01",
               zoom_out_on_board[] = "cmd=04 req len=1 data=ff";
    const long sent = sdk_now_ms();
    ASSERT_TRUE(udp.send_bytes(sdk_build(0, ++seq, 0x05, {1})));
    ASSERT_TRUE(process_wait_output(&host.sim, zoom_in_on_board, 2000)) << host.sim.output;
    const long to_board_ms = sdk_now_ms() - sent;
    RecordProperty("zoom_command_to_board_ms", int(to_board_ms));
    EXPECT_LT(to_board_ms, test_ms(500)) << "queued for the next housekeeping pass";

    // From the sixth second the ratio is reported, to the client and once (for the command) to the board.
    ASSERT_TRUE(wait_ratio([](uint16_t r) { return r > 10; }, 10000)) << host.cam.output;
    EXPECT_GE(first_ratio_ms - host.cam_started_ms, 4500) << "a report before the sixth second";
    const auto to_board = sim_logged_frames(sim_log(), "rx", 0x10);
    ASSERT_FALSE(to_board.empty()) << host.sim.output;
    EXPECT_EQ(to_board[0].data, sdk_bytes({uint8_t(ratios.front()), uint8_t(ratios.front() >> 8)}));
    EXPECT_EQ(to_board[0].form, "plain");
    EXPECT_FALSE(sim_logged_frames(sim_log(), "tx", 0x0D).empty()) << "the board reports its level";
    ASSERT_TRUE(ratios.back() == 100 || wait_ratio([](uint16_t r) { return r == 100; }, 8000))
        << "the optical end, level 92";

    // At level 92 the first two zoom-ins go to the board only; the third also starts the ISP zoom.
    zoom(1);
    zoom(1);
    EXPECT_FALSE(wait_ratio([](uint16_t r) { return r > 100; }, 500)) << "ISP zoom before the third zoom-in";
    zoom(1);
    EXPECT_TRUE(poll_until([&] { return count(sim_log(), zoom_in_on_board) >= 4; }, 2000))
        << "every zoom-in reaches the board: " << count(sim_log(), zoom_in_on_board);
    EXPECT_EQ(count(sim_log(), zoom_in_on_board), 4u) << "and each once";
    ASSERT_TRUE(wait_ratio([](uint16_t r) { return r == 300; }, 8000)) << "the ISP at its last entry";

    // Zoom-out while the ISP zoom is in: the ISP walks back, the board's lens stays.
    zoom(0xFF);
    ASSERT_TRUE(wait_ratio([](uint16_t r) { return r == 100; }, 8000)) << "the ISP back at its first entry";
    // The first two zoom-outs after the ISP came back are held too, the third reaches the board.
    zoom(0xFF);
    zoom(0xFF);
    EXPECT_EQ(count(sim_log(), zoom_out_on_board), 0u) << host.sim.output;
    zoom(0xFF);
    EXPECT_TRUE(process_wait_output(&host.sim, zoom_out_on_board, 1000)) << host.sim.output;
    EXPECT_TRUE(wait_ratio([](uint16_t r) { return r < 100; }, 3000)) << "the lens zooms out";
    zoom(0);
    EXPECT_TRUE(process_wait_output(&host.sim, "cmd=04 req len=1 data=00", 1000));
}

// Absolute zoom 20.0x: the board gets 0x37 {20, 0} and goes to its optical end, the main stream's ISP walks
// to entry 19, and only then does the client hear 0x0F {1}.
TEST_F(ControlScenario, AbsoluteZoomMovesTheBoardAndTheIspToEntry19)
{
    const long sent = sdk_now_ms();
    ASSERT_TRUE(udp.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, ++seq, 0x0F, {20, 0})));
    sdk_frame f;
    ASSERT_TRUE(udp_receive(0x0F, &f, 5000)) << host.cam.output;
    const long answer_ms = sdk_now_ms() - sent;
    EXPECT_EQ(f.ctrl, SDK_CTRL_ACK);
    EXPECT_EQ(f.data, sdk_bytes({1}));
    const auto to_board = sim_logged_frames(sim_log(), "rx", 0x37);
    ASSERT_EQ(to_board.size(), 1u) << host.sim.output;
    EXPECT_EQ(to_board[0].data, sdk_bytes({20, 0}));
    EXPECT_NE(sim_log().find("cmd=0d plain len=1 data=5c"), std::string::npos) << "the board at level 92";
    EXPECT_TRUE(process_wait_output(&host.cam, "u32FromEntryIndex:0, u32ToEntryIndex:19", 1000))
        << host.cam.output;
    // The emulated ISP takes a step per 33 ms: an answer before 19 steps came before the entry.
    EXPECT_GE(answer_ms, 19 * 30) << "answered before the ISP reached entry 19";
}

// A small-protocol command the camera does not handle goes whole to the board as 0x16, and the board's answer
// frame reaches the UDP client that sent it byte for byte, whatever it holds; with socat as a client of
// another make too. A frame of the board's own that answers no forward reaches no client.
TEST_F(ControlScenario, UnhandledUdpCommandTravelsThroughTheBoardAndBackUnchanged)
{
    // Data that look like the start of another frame must travel as data.
    const sdk_bytes request = sdk_build(SDK_CTRL_NEED_ACK, 0x1234, 0x70, {0x55, 0x66, 0x02, 0x00, 0xAA});
    const sdk_bytes own_answer = sdk_build(SDK_CTRL_ACK, 0x0BAD, 0x71, {9, 8, 7});
    enum sender { OUR_CLIENT, BOARD, SOCAT };
    const struct {
        const char *name;
        sender from;
    } rows[] = {{"the board's echo of the forwarded frame", OUR_CLIENT},
                {"an answer frame of the board's own, which answers no forward", BOARD},
                {"socat's request and the board's echo", SOCAT}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::string received; // hex
        if (r.from == SOCAT) {
            received = shell_output("echo " + hex(request) +
                                    " | xxd -r -p | socat -t 1 - UDP:127.0.0.1:37260 | xxd -p | tr -d '\\n'");
        } else if (r.from == BOARD) {
            // No client asked it: it goes to none, and the camera counts it.
            const size_t seen = process_latest(&host.cam).size();
            ASSERT_TRUE(host.sim_control("send 16 ack " + hex(own_answer))) << host.sim.output;
            EXPECT_TRUE(poll_until(
                [&] {
                    return process_latest(&host.cam).find("board answer to no forward dropped", seen) !=
                           std::string::npos;
                },
                test_ms(5000)))
                << process_latest(&host.cam);
            uint8_t buf[512];
            EXPECT_LT(sdk_poll_recv(udp.fd, 300, buf, sizeof(buf)), 0) << "a frame for no client";
            continue;
        } else {
            ASSERT_TRUE(udp.send_bytes(request));
            uint8_t buf[512];
            const long n = sdk_poll_recv(udp.fd, 3000, buf, sizeof(buf));
            ASSERT_GT(n, 0) << host.cam.output;
            received = hex(sdk_bytes(buf, buf + n));
        }
        const auto answers = sim_logged_frames(sim_log(), "tx", 0x16);
        ASSERT_FALSE(answers.empty()) << host.sim.output;
        EXPECT_EQ(received, hex(answers.back().data)) << "the datagram is the board's frame";
        const auto forwarded = sim_logged_frames(sim_log(), "rx", 0x16);
        ASSERT_FALSE(forwarded.empty()) << host.sim.output;
        EXPECT_EQ(forwarded.back().data, request);
        EXPECT_EQ(forwarded.back().form, "plain");
        // The board's echo: the request in answer form.
        sdk_bytes answer = request;
        answer[2] = SDK_CTRL_ACK;
        EXPECT_EQ(received.substr(0, answer.size() * 2 - 4), hex(answer).substr(0, answer.size() * 2 - 4));
    }
    EXPECT_EQ(sim_logged_frames(sim_log(), "rx", 0x16).size(), 2u) << "one forwarded frame per request";
}

// The UART SDK link inside gimbal command 0x35: a need-ack 0x20 is answered inside 0x35 in answer form; a
// command that link has no handler for is only logged.
TEST_F(ControlScenario, UartSdkRequestIsAnsweredInsideTheTunnel)
{
    sdk_client uart;
    ASSERT_TRUE(uart.open_udp(UART_TUNNEL_PORT));
    const sdk_bytes request = sdk_build(SDK_CTRL_NEED_ACK, 21, 0x20, {1});
    ASSERT_TRUE(uart.send_bytes(request));
    uint8_t buf[512];
    const long n = sdk_poll_recv(uart.fd, 3000, buf, sizeof(buf));
    ASSERT_GT(n, 0) << host.cam.output;
    const sdk_bytes answer(buf, buf + n);
    const auto to_camera = sim_logged_frames(sim_log(), "tx", 0x35);
    ASSERT_EQ(to_camera.size(), 1u) << host.sim.output;
    EXPECT_EQ(to_camera[0].data, request);
    const auto from_camera = sim_logged_frames(sim_log(), "rx", 0x35);
    ASSERT_EQ(from_camera.size(), 1u) << host.sim.output;
    EXPECT_EQ(from_camera[0].form, "ack");
    EXPECT_EQ(from_camera[0].data, answer);
    uart.reader.feed(buf, size_t(n));
    sdk_frame f;
    ASSERT_TRUE(uart.reader.next(&f));
    EXPECT_EQ(f.ctrl, SDK_CTRL_ACK);
    EXPECT_EQ(f.seq, 1) << "the link's own sequence: its first frame";
    EXPECT_EQ(f.cmdid, 0x20);
    // The main stream: H.265, 1280 x 720, its bit rate, 30 frames a second.
    EXPECT_EQ(f.data, sdk_bytes({1, 2, 0x00, 0x05, 0xD0, 0x02, 0x47, 0x06, 30}));

    ASSERT_TRUE(uart.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, 22, 0x05, {1})));
    EXPECT_FALSE(uart.receive(&f, 500)) << "answered a command without a handler";
    EXPECT_EQ(sim_logged_frames(sim_log(), "rx", 0x04).size(), 0u) << "zoomed from the UART SDK link";
    EXPECT_EQ(sim_logged_frames(sim_log(), "rx", 0x16).size(), 0u) << "forwarded from the UART SDK link";
}

// Gimbal information over UDP: the board is asked 0x14, 0x15 and 0x17, and its three answers make the
// 6-byte block; while the board is silent no block goes out.
TEST_F(ControlScenario, GimbalInformationNeedsTheBoardsThreeAnswers)
{
    EXPECT_TRUE(process_wait_output(&host.cam, "/mnt/DCIM/101TAVO_IMG] created success", 5000))
        << "card mounted";
    sdk_frame f;
    ASSERT_TRUE(udp.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, ++seq, 0x20, {1})));
    ASSERT_TRUE(udp_receive(0x20, &f, 5000)) << "the encoder query's answer";
    ASSERT_TRUE(host.sim_control("set answer 0")) << host.sim.output;
    // The answers the board sent before are taken once a frame it sent after them has come through: a frame
    // of its own that answers no forward, which the camera drops with a line.
    const size_t seen = process_latest(&host.cam).size();
    ASSERT_TRUE(host.sim_control("send 16 ack " + hex(sdk_build(SDK_CTRL_ACK, 1, 0x71, {1}))));
    ASSERT_TRUE(poll_until(
        [&] {
            return process_latest(&host.cam).find("board answer to no forward dropped", seen) !=
                   std::string::npos;
        },
        test_ms(5000)))
        << "the board's frame sent after its last answers\n"
        << process_latest(&host.cam);
    ASSERT_TRUE(udp.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, ++seq, 0x0A)));
    EXPECT_FALSE(udp_receive(0x0A, &f, 1500)) << "a block without the board's answers";
    for (uint8_t query : {0x14, 0x15, 0x17}) {
        const auto asked = sim_logged_frames(sim_log(), "rx", query);
        ASSERT_FALSE(asked.empty()) << int(query);
        EXPECT_EQ(asked.back().form, "req");
        EXPECT_TRUE(asked.back().data.empty());
    }

    for (const char *line : {"set app_log 1", "set motion 2", "set mounting 0", "set answer 1"})
        ASSERT_TRUE(host.sim_control(line)) << host.sim.output;
    ASSERT_TRUE(udp.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, ++seq, 0x0A)));
    ASSERT_TRUE(udp_receive(0x0A, &f, 3000)) << host.cam.output;
    EXPECT_EQ(f.ctrl, SDK_CTRL_ACK);
    // camera mode, HDR, app log, record status (card in, not recording), motion mode, mounting direction
    EXPECT_EQ(f.data, sdk_bytes({0, 0, 1, 0, 2, 0}));
}

// A camera-SDK session with the board on the line: the keep-alive and the version are answered, the board
// hears that a client is connected, the video switched on decodes with ffmpeg, and a client that falls
// silent is dropped, which the board hears too.
TEST_F(ControlScenario, CameraSdkSessionFromKeepAliveToSilence)
{
    const char client_on[] = "cmd=47 plain len=1 data=01", client_off[] = "cmd=47 plain len=1 data=00";
    camera_sdk_client c;
    ASSERT_TRUE(c.open());
    csdk_frame f;
    ASSERT_TRUE(c.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 1, CMD_RECORD_STATUS)));
    ASSERT_TRUE(c.receive_cmd(&f, CMD_RECORD_STATUS, 2000)) << host.cam.output;
    EXPECT_EQ(f.data.size(), 5u);
    ASSERT_TRUE(c.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 2, CMD_VERSION)));
    ASSERT_TRUE(c.receive_cmd(&f, CMD_VERSION, 2000));
    EXPECT_EQ(f.data, sdk_bytes({0x09, 0x03, 0x00, 0x6E}));
    EXPECT_TRUE(process_wait_output(&host.sim, client_on, 2500)) << host.sim.output;

    // Alive through the decoder's run below, however long it takes, until the silence.
    ASSERT_TRUE(c.keep_alive());
    ASSERT_TRUE(c.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 3, CMD_STREAM, {1})));
    sdk_bytes video;
    int pieces = 0, decodable = 0; // pictures from the first parameter set on
    for (long end = sdk_now_ms() + test_ms(30000); decodable <= 40;) {
        ASSERT_LT(sdk_now_ms(), end) << "40 pictures after a parameter set, within 30 s";
        ASSERT_TRUE(c.receive_cmd(&f, CMD_STREAM, 5000)) << "no video " << host.cam.output;
        ASSERT_GE(f.data.size(), 6u);
        EXPECT_EQ(f.ctrl, pieces++ == 0 ? CSDK_CTRL_ACK : 0) << "the first piece answers the switch";
        video.insert(video.end(), f.data.begin() + 6, f.data.end());
        if (decodable > 0 || csdk_piece_has_vps(f)) decodable++;
    }
    // A decoder joins at the first parameter set (a VPS NAL unit).
    const sdk_bytes vps = {0, 0, 0, 1, 0x40, 0x01};
    const auto from = std::search(video.begin(), video.end(), vps.begin(), vps.end());
    ASSERT_NE(from, video.end());
    const std::string file = host.root + "/session.h265";
    write_file(file, std::string(from, video.end()));
    EXPECT_EQ(shell_output("ffmpeg -v error -f hevc -i " + file + " -f null - 2>&1"), "");
    const std::string frames =
        shell_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                     "stream=nb_read_frames -of csv=p=0 " +
                     file + " 2>&1");
    EXPECT_GT(atoi(frames.c_str()), 30) << frames;

    // Silence: dropped within 4 to 5 s of the last keep-alive, video on or not; never after twice the
    // keep-alive, however slow the build.
    c.stop_keep_alive();
    const long silent_since = sdk_now_ms();
    ASSERT_TRUE(c.closed_within(test_ms(7000))) << host.cam.output;
    EXPECT_LE(sdk_now_ms() - silent_since, test_ms_below(6000, 2 * 4000));
    EXPECT_TRUE(process_wait_output(&host.cam, "client unactive", 1000));
    const size_t last_on = sim_log().rfind(client_on);
    bool heard_off = false;
    for (long end = sdk_now_ms() + test_ms(2500); !heard_off && sdk_now_ms() < end;)
        heard_off = sim_log().find(client_off, last_on) != std::string::npos;
    EXPECT_TRUE(heard_off) << "the board hears the client is gone";
}

// build/bin/sdk-client as a user runs it: every command prints its answer decoded, says plainly when none is
// expected, shows nothing the board never reported as a value, and tells what a format during a recording
// did.
TEST_F(ControlScenario, SdkClientPrintsEveryAnswerDecodedOrSaysNoneComes)
{
    const struct {
        const char *args;
        std::vector<std::string> printed; // in this order
    } rows[] = {
        {"gimbal mode get", {"answer cmd=0xC7 data=", " motion-mode=", "\nstatus 0\n"}},
        {"gimbal info",
         {"answer cmd=0x9D data=", " camera-mode=", " record=0 ", " mounting=", "\nstatus 0\n"}},
        {"--link udp gimbal info", {"answer cmd=0x0A data=", " camera-mode=", " mounting=", "\nstatus 0\n"}},
        {"mix 1",
         {"sent cmd=0x9F, the HDR switch (no effect): the camera answers nothing to it\nstatus 0\n"}},
        {"zoom in", {"sent cmd=0x98, zoom in: the camera answers nothing to it\nstatus 0\n"}},
        {"zoom stop", {"sent cmd=0x98, zoom stop: the camera answers nothing to it\nstatus 0\n"}},
        // The simulator reports no firmware versions: zeros are no version.
        {"gimbal version",
         {"answer cmd=0xA0 data=0000000000000000 gimbal=not reported by the board zoom=not reported by the "
          "board\nstatus 0\n"}},
        {"gimbal mode set 1", {"answer cmd=0xC8 data=01 motion-mode=1\nstatus 0\n"}},
        {"--link udp clock set 1700000000", {"answer cmd=0x30 data=01 clock set\nstatus 0\n"}},
        {"record start", {"answer cmd=0x81 data=0101 done\nstatus 0\n"}},
        {"format",
         {"sent cmd=0x82 during a recording: the recording stopped (a format then stops the recording, "
          "formats "
          "nothing and answers nothing)\nstatus 0\n"}},
        {"record status", {"answer cmd=0x80 data=00", " status=idle ", "\nstatus 0\n"}},
    };
    for (const auto &row : rows) {
        const std::string out = shell_output("timeout 60 " CAMERA_BIN_DIR "/sdk-client " +
                                             std::string(row.args) + "; echo \"status $?\"");
        size_t at = 0;
        for (const std::string &part : row.printed) {
            at = out.find(part, at);
            EXPECT_NE(at, std::string::npos) << row.args << ": \"" << part << "\" in\n" << out;
            if (at == std::string::npos) break;
        }
        // Both programs' output is read on the way: a full pipe would stall them.
        process_wait_output(&host.sim, "\x01", 1);
        process_wait_output(&host.cam, "\x01", 1);
    }
}

// A stand-in for the camera-SDK server on 127.0.0.1:37256: answers the record status idle and a photo as
// not stored (0xC6 {0}), and closes the connection on a format, as a camera that stops before it answers.
struct fake_camera_sdk {
    int listener = -1;
    std::atomic<bool> done{false};
    std::thread thread;
    bool start()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(CAMERA_SDK_TEST_PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(listener, 4) != 0)
            return false;
        thread = std::thread([this] {
            while (!done) {
                struct pollfd p = {listener, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const int fd = accept(listener, nullptr, nullptr);
                csdk_reader reader;
                for (bool open = fd >= 0; open && !done;) {
                    csdk_frame f;
                    while (open && reader.next(&f)) {
                        if (f.cmdid == 0x82) open = false;
                        const sdk_bytes answer = f.cmdid == 0x80 ? sdk_bytes{0, 0, 0, 0, 0} : sdk_bytes{0};
                        if (open && f.ctrl == CSDK_CTRL_NEED_ACK)
                            sdk_send_all(fd, csdk_build(CSDK_CTRL_ACK, f.seq, f.cmdid, answer));
                    }
                    uint8_t buf[4096];
                    const long n = open ? sdk_poll_recv(fd, 100, buf, sizeof(buf)) : 0;
                    if (n == 0) open = false;
                    if (n > 0) reader.feed(buf, size_t(n));
                }
                if (fd >= 0) close(fd);
            }
        });
        return true;
    }
    ~fake_camera_sdk()
    {
        done = true;
        if (thread.joinable()) thread.join();
        if (listener >= 0) close(listener);
    }
};

// build/bin/sdk-client where no camera answers, or where one answers "not stored" or closes before it
// answers: each message says what happened and, where nothing answers, what to check.
TEST(SdkClientAlone, SaysWhatHappenedAndWhatToCheck)
{
    if (!g_no_net.empty()) CANNOT_RUN_HERE() << g_no_net;
    const std::string hint = "is the camera running, and is this shell in its network namespace";
    const struct {
        const char *args;
        bool with_server; // the stand-in camera-SDK server listens
        std::vector<std::string> printed;
        const char *never = "\x01";
    } rows[] = {
        {"version",
         false,
         {"nothing listens on the camera-SDK link (TCP 127.0.0.1:37256)", hint, "status 1\n"}},
        {"--link tcp encode get 0",
         false,
         {"cannot connect to TCP 127.0.0.1:37260: Connection refused: ", hint, "status 1\n"}},
        {"--link udp encode get 0",
         false,
         {"no answer within ", "from UDP 127.0.0.1:37260: ", hint, "status 1\n"}},
        {"photo",
         true,
         {"answer cmd=0xC6 data=00 photo not stored (no card, a full or read-only card, or the camera is "
          "stopping",
          "status 0\n"},
         "no SD card"},
        {"format",
         true,
         {"no answer: the camera closed the connection after ", " s without answering cmd=0x82",
          "status 1\n"},
         "within 20"},
        {"--help", false, {"0 not stored: no card, a full or", hint}, "0 none"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.args);
        fake_camera_sdk server;
        if (row.with_server) {
            ASSERT_TRUE(server.start());
        }
        const std::string out = shell_output("timeout 120 " CAMERA_BIN_DIR "/sdk-client " +
                                             std::string(row.args) + " 2>&1; echo \"status $?\"");
        size_t at = 0;
        for (const std::string &part : row.printed) {
            at = out.find(part, at);
            EXPECT_NE(at, std::string::npos) << "\"" << part << "\" in\n" << out;
            if (at == std::string::npos) break;
        }
        EXPECT_EQ(out.find(row.never), std::string::npos) << out;
    }
}

} // namespace
