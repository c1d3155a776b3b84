// The camera's media paths end to end with real peers: the camera program in host mode with the board
// simulator and a folder SD card, in a private network namespace of its own (eth0 for the address lookups),
// photos and recordings asked for over UDP, the camera-SDK link and MAVLink (node-mavlink), the live stream
// played by ffprobe, gst-launch and mpv, and the media program behind lighttpd with curl.
#include "../cannot_run.h"
#include "../mp4/mp4_fixture.h"
#include "../record/host_card.h"
#include "../rtsp/stream_server.h"
#include "camera_sdk_client.h"
#include "gimbal_rig.h"
#include "private_eth0.h"
#include "process.h"
#include "sdk_client.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <unistd.h>

namespace
{

const std::string bin_dir = CAMERA_BIN_DIR;
const std::string node_modules = CAMERA_SOURCE_DIR "/.cache/npm/node_modules";
const std::string rtsp_url = "rtsp://127.0.0.1:8554/main.264";
enum { MAVLINK_PORT = 37310, UART_TUNNEL_PORT = 37299 };
enum { CMD_MIX_FUNC = 0x0C, CMD_NOTIFY = 0x0B, MIX_PHOTO = 0, MIX_RECORD = 2 };
enum { NOTIFY_NO_CARD = 4, NOTIFY_RECORD_STARTED = 5, NOTIFY_RECORD_STOPPED = 6 };
enum { CSDK_STREAM = 0x90, CSDK_TAKE_PHOTO = 0xC6 };

std::string g_no_net;
class PrivateNet : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        if (!sdk_enter_private_net(&g_no_net)) return;
        const std::string out = private_eth0("10.30.0.2/24");
        if (!out.empty()) g_no_net = "no eth0 in the private namespace: " + out;
    }
};
const auto *g_net = ::testing::AddGlobalTestEnvironment(new PrivateNet);

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// "frames,decode errors" of a file: the pictures ffprobe counts and what ffmpeg's decoder complains about.
std::string frame_count(const std::string &file)
{
    return trimmed(shell_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames -of csv=p=0 '" +
                                file + "'"));
}
std::string decode_errors(const std::string &file)
{
    return shell_output("ffmpeg -v error -i '" + file + "' -f null -");
}

class MediaScenario : public ::testing::Test
{
  protected:
    std::string root, vid_dir, img_dir, web_state;
    child_process sim, cam;
    sdk_client udp;
    uint16_t seq = 0;

    void SetUp() override
    {
        if (!g_no_net.empty()) CANNOT_RUN_HERE() << g_no_net;
        root = make_temp_dir("scenario-media");
        vid_dir = root + "/emu/sdcard/DCIM/100TAVO_VID/";
        img_dir = root + "/emu/sdcard/DCIM/101TAVO_IMG/";
        ASSERT_TRUE(prepare_host_card(root));
        ASSERT_EQ(system(("cp -r " CAMERA_SOURCE_DIR "/scripts/host-root/. '" + root + "/'").c_str()), 0);
        write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
        ASSERT_EQ(process_start(&sim,
                                {bin_dir + "/gimbal-sim", "--link", root + "/dev/ttyS1", "--control",
                                 root + "/sim.ctl", "--mavlink-port", std::to_string(MAVLINK_PORT),
                                 "--sdk-port", std::to_string(UART_TUNNEL_PORT)},
                                {}),
                  0);
        ASSERT_TRUE(process_wait_output(&sim, "gimbal-sim: ready", PROCESS_START_MS)) << process_latest(&sim);
    }
    void TearDown() override
    {
        if (cam.pid > 0) process_stop(&cam, SIGKILL);
        // A sanitizer build of the camera reports on its output; the kill leaves no exit status to tell.
        EXPECT_EQ(cam.output.find("Sanitizer"), std::string::npos) << process_latest(&cam);
        if (sim.pid > 0) process_stop(&sim, SIGTERM);
        if (!web_state.empty()) shell_output("kill $(cat '" + web_state + "/pid')");
        if (!root.empty()) rm_tree(root);
    }
    void start_camera()
    {
        ASSERT_EQ(process_start(&cam, {bin_dir + "/camera"}, {"CAMERA_ROOT=" + root}), 0);
        ASSERT_TRUE(process_wait_output(&cam, "thread_udp_server_ex_sdk_parse", PROCESS_START_MS))
            << process_latest(&cam);
        ASSERT_TRUE(udp.open_udp());
    }
    // Mix function over UDP; the recording toggle is confirmed by notification 0x0B with the code.
    void mix(uint8_t function) { ASSERT_TRUE(udp.send_bytes(sdk_build(0, ++seq, CMD_MIX_FUNC, {function}))); }
    // The code of the next notification within the time, or -1.
    int next_notify(int timeout_ms)
    {
        sdk_frame f;
        for (long end = sdk_now_ms() + test_ms(timeout_ms); udp.receive_until(&f, end);)
            if (f.cmdid == CMD_NOTIFY && f.data.size() == 1) return f.data[0];
        return -1;
    }
    // Starts recording over UDP, asking again while the camera reports no card yet (it mounts at start).
    void start_recording()
    {
        int code = NOTIFY_NO_CARD;
        for (int i = 0; i < 20 && code == NOTIFY_NO_CARD; i++) {
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
            mix(MIX_RECORD);
            code = next_notify(2000);
        }
        ASSERT_EQ(code, NOTIFY_RECORD_STARTED) << process_latest(&cam);
    }
    // lighttpd with the media program as scripts/media-server.sh serves it, on port 82 of the private
    // namespace; the API's address. Ended with the test.
    std::string start_media_server()
    {
        web_state = root + "/web";
        const std::string port =
            trimmed(shell_output(CAMERA_SOURCE_DIR "/scripts/media-server.sh '" + web_state + "' '" + root +
                                 "' '" + bin_dir + "/media.cgi' 82"));
        EXPECT_EQ(port, "82") << "the private namespace has the port free";
        return "http://127.0.0.1:82/cgi-bin/media.cgi/api/v1/";
    }
    // The media program's answer to a deletemedialist of these addresses.
    std::string delete_media(const std::string &api, int media_type, const std::vector<std::string> &urls)
    {
        std::string paths;
        for (const std::string &url : urls)
            paths += (paths.empty() ? "\"" : ",\"") + url + "\"";
        return shell_output("curl -sS -H 'Content-Type: application/json' --data-binary '{\"media_type\":" +
                            std::to_string(media_type) + ",\"paths\":[" + paths + "]}' '" + api +
                            "deletemedialist'");
    }
    void stop_recording()
    {
        mix(MIX_RECORD);
        ASSERT_EQ(next_notify(3000), NOTIFY_RECORD_STOPPED) << process_latest(&cam);
    }
};

// A photo while the board never answered a GPS query: confirmed as 0xC6 {1} after the wait, stored without
// GPS entries (the position is unknown); once the board answers, the next photo is confirmed as 0x9E {0}
// and carries the position.
TEST_F(MediaScenario, PhotoWithoutAnyGpsAnswerHasNoPosition)
{
    ASSERT_TRUE(gimbal_sim_control_acked(&sim, root, "set answer 0")) << process_latest(&sim);
    start_camera();
    camera_sdk_client csdk;
    ASSERT_TRUE(csdk.open());
    // Marks the client connected, which the confirmation needs, and keeps it so through exiftool's runs.
    ASSERT_TRUE(csdk.keep_alive());
    const struct {
        const char *name;
        const char *sim_line;
        uint8_t answer_cmd;
        sdk_bytes answer;
        std::vector<const char *> exif; // none: no GPS entry at all
    } photos[] = {
        {"no GPS answer ever", "set answer 0", CSDK_TAKE_PHOTO, {1}, {}},
        {"board answers",
         "set gps 225000000 1140000000 -12345",
         0x9E,
         {0},
         {"\"GPS:GPSLatitudeRef\": \"N\"", "\"GPS:GPSLatitude\": 22.5,", "\"GPS:GPSLongitudeRef\": \"E\"",
          "\"GPS:GPSLongitude\": 114,", "\"GPS:GPSAltitudeRef\": 1,", "\"GPS:GPSAltitude\": 12.345,"}},
    };
    int number = 0;
    for (const auto &p : photos) {
        SCOPED_TRACE(p.name);
        ASSERT_TRUE(gimbal_sim_control_acked(&sim, root, p.sim_line)) << process_latest(&sim);
        if (p.answer_cmd == 0x9E) {
            ASSERT_TRUE(gimbal_sim_control_acked(&sim, root, "set answer 1")) << process_latest(&sim);
        }
        csdk_frame f;
        ASSERT_TRUE(csdk.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, ++seq, CSDK_TAKE_PHOTO, {1})));
        ASSERT_TRUE(csdk.receive_cmd(&f, p.answer_cmd, 5000)) << process_latest(&cam);
        EXPECT_EQ(f.ctrl, CSDK_CTRL_ACK);
        EXPECT_EQ(f.data, p.answer);
        char name[32];
        snprintf(name, sizeof(name), "IMG_%04d.jpg", ++number);
        const std::string json = shell_output("exiftool -j -G1 -n '" + img_dir + name + "'");
        EXPECT_NE(json.find("\"File:ImageWidth\": 2560,"), std::string::npos) << json;
        if (p.exif.empty()) {
            EXPECT_EQ(json.find("\"GPS:"), std::string::npos) << json;
        }
        for (const char *want : p.exif)
            EXPECT_NE(json.find(want), std::string::npos) << want << "\n" << json;
    }
}

// One recording toggled over UDP, one started and stopped over MAVLink by node-mavlink through the board's
// tunnel: two files that ffprobe reads whole and ffmpeg decodes cleanly.
TEST_F(MediaScenario, RecordingsOverUdpAndMavlinkPlay)
{
    if (read_file(node_modules + "/node-mavlink/package.json").empty())
        GTEST_FAIL() << "node-mavlink is missing: run scripts/setup.sh";
    start_camera();
    // Each recording is stopped once two seconds of it are on the card in whole fragments; it holds no more
    // frames than the time from its start to its stop makes at 30 a second, with the key frame it waits for.
    const auto most = [](long since) { return int(30 * (sdk_now_ms() - since) / 1000) + 30; };
    start_recording();
    long begun = sdk_now_ms();
    ASSERT_TRUE(mp4_wait_fragment_samples(vid_dir + "Rec_0001.mp4", 60, 60000)) << "UDP recording's frames";
    stop_recording();
    const int most_udp = most(begun);

    child_process peer;
    ASSERT_EQ(process_start(&peer,
                            {"/usr/bin/env", "node", CAMERA_SOURCE_DIR "/tests/e2e/mavlink_video.js",
                             std::to_string(MAVLINK_PORT), "60000"},
                            {"NODE_PATH=" + node_modules}),
              0);
    ASSERT_TRUE(process_wait_output(&peer, "ack 2500 ", 30000)) << "MAVLink start's answer\n"
                                                                << process_latest(&peer);
    begun = sdk_now_ms();
    EXPECT_TRUE(mp4_wait_fragment_samples(vid_dir + "Rec_0002.mp4", 60, 60000))
        << "MAVLink recording's frames";
    kill(peer.pid, SIGUSR2);
    EXPECT_EQ(process_wait_exit(&peer, 30000), 0) << "the MAVLink peer's end";
    const int most_mavlink = most(begun);
    EXPECT_EQ(peer.output, "ack 2500 0\nack 2501 0\n") << process_latest(&cam);
    for (const auto &r :
         {std::make_pair("Rec_0001.mp4", most_udp), std::make_pair("Rec_0002.mp4", most_mavlink)}) {
        SCOPED_TRACE(r.first);
        const int frames = atoi(frame_count(vid_dir + r.first).c_str());
        EXPECT_GE(frames, 60);
        EXPECT_LE(frames, r.second);
        EXPECT_EQ(decode_errors(vid_dir + r.first), "");
    }
}

// The live stream to three RTSP clients (ffprobe, gst-launch, mpv) while a recording runs and the camera-SDK
// client receives the video stream: every client plays, the SDK stream keeps its numbering, the recording
// plays afterwards.
TEST_F(MediaScenario, RtspPlaysWhileRecordingAndTheSdkStreamRun)
{
    start_camera();
    start_recording();

    camera_sdk_client csdk;
    ASSERT_TRUE(csdk.open());
    ASSERT_TRUE(csdk.keep_alive());
    ASSERT_TRUE(csdk.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 1, CSDK_STREAM, {1})));
    std::atomic<bool> stop{false};
    std::atomic<int> pieces{0}, gaps{0};
    std::thread sdk_reader([&] {
        uint32_t last = 0;
        csdk_frame f;
        while (!stop.load()) {
            if (!csdk.receive_cmd(&f, CSDK_STREAM, 500) || f.data.size() < 6) continue;
            const uint32_t n = uint32_t(f.data[0]) | uint32_t(f.data[1]) << 8 | uint32_t(f.data[2]) << 16 |
                               uint32_t(f.data[3]) << 24;
            if (pieces.load() > 0 && f.data[5] == 0 && n != last + 1) gaps++;
            if (f.data[5] == 0) last = n;
            pieces++;
        }
    });

    const std::string probe = shell_output("timeout 60 ffprobe -v error -rtsp_transport tcp -show_entries "
                                           "stream=codec_name,width,height,r_frame_rate -of csv=p=0 " +
                                           rtsp_url);
    EXPECT_EQ(probe, "hevc,1280,720,30/1\n");
    const command_result gst =
        gst_launch_play("rtspsrc location=" + rtsp_url +
                            " protocols=tcp ! rtph265depay ! h265parse ! fakesink num-buffers=60",
                        30);
    EXPECT_EQ(gst.status, 0) << gst.output;
    const int before = pieces.load();
    const std::string mpv = shell_output("timeout 30 mpv --no-config --vo=null --ao=null --frames=30 "
                                         "--rtsp-transport=tcp --quiet " +
                                         rtsp_url + "; echo status $?");
    EXPECT_NE(mpv.find("status 0\n"), std::string::npos) << mpv;
    EXPECT_NE(mpv.find("(hevc 1280x720"), std::string::npos) << mpv;
    EXPECT_NE(mpv.find("VO: [null] 1280x720"), std::string::npos) << "pictures reached the output:\n" << mpv;

    stop.store(true);
    sdk_reader.join();
    EXPECT_GT(pieces.load() - before, 0) << "the SDK stream stopped while mpv played";
    EXPECT_GT(pieces.load(), 60);
    EXPECT_EQ(gaps.load(), 0);
    stop_recording();
    EXPECT_GE(atoi(frame_count(vid_dir + "Rec_0001.mp4").c_str()), 60);
    EXPECT_EQ(decode_errors(vid_dir + "Rec_0001.mp4"), "");
}

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The names and addresses of a media list answer.
std::vector<std::pair<std::string, std::string>> listed(const std::string &body)
{
    json_ptr json(cJSON_Parse(body.c_str()), cJSON_Delete);
    std::vector<std::pair<std::string, std::string>> items;
    const cJSON *item;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(cJSON_GetObjectItem(json.get(), "data"), "list"))
    {
        const char *name = cJSON_GetStringValue(cJSON_GetObjectItem(item, "name"));
        const char *url = cJSON_GetStringValue(cJSON_GetObjectItem(item, "url"));
        items.emplace_back(name ? name : "", url ? url : "");
    }
    return items;
}

// The photo and the recording the camera made, listed, fetched and deleted through lighttpd and the media
// program as scripts/media-server.sh serves them, with curl.
TEST_F(MediaScenario, MediaProgramListsAndDeletesWhatTheCameraMade)
{
    start_camera();
    camera_sdk_client csdk;
    ASSERT_TRUE(csdk.open());
    ASSERT_TRUE(csdk.keep_alive());
    start_recording();
    ASSERT_TRUE(mp4_wait_fragment_samples(vid_dir + "Rec_0001.mp4", 30, 60000)) << "a second recorded";
    stop_recording();
    mix(MIX_PHOTO);
    csdk_frame f;
    ASSERT_TRUE(csdk.receive_cmd(&f, 0x9E, 5000)) << process_latest(&cam);

    const std::string api = start_media_server();
    const struct {
        int media_type;
        const char *dir, *name;
    } kinds[] = {{0, "101TAVO_IMG", "IMG_0001.jpg"}, {1, "100TAVO_VID", "Rec_0001.mp4"}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        const std::string list_request = "curl -sS '" + api +
                                         "getmedialist?media_type=" + std::to_string(k.media_type) +
                                         "&path=" + k.dir + "&start=0&count=10'";
        const std::string body = shell_output(list_request);
        const auto items = listed(body);
        ASSERT_EQ(items.size(), 1u) << body;
        EXPECT_EQ(items[0].first, k.name);
        const std::string file = root + "/emu/sdcard/DCIM/" + k.dir + "/" + k.name;
        EXPECT_TRUE(shell_output("curl -sS '" + items[0].second + "' | cmp - '" + file + "'").empty())
            << items[0].second;
        const std::string deleted = delete_media(api, k.media_type, {items[0].second});
        json_ptr answer(cJSON_Parse(deleted.c_str()), cJSON_Delete);
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(answer.get(), "code")), 200) << deleted;
        EXPECT_TRUE(read_file(file).empty()) << "still on the card";
        EXPECT_TRUE(listed(shell_output(list_request)).empty());
    }
}

// The file being recorded, deleted through the media program: the answer is 200 and the file is gone, and
// the recorder goes on in a new file with a line that says so, so what is recorded after the delete is
// kept and plays; the same when its whole folder is deleted. The camera holds no deleted file open.
TEST_F(MediaScenario, DeletingTheFileBeingRecordedGoesOnInANewFile)
{
    start_camera();
    const std::string api = start_media_server();
    start_recording();
    ASSERT_TRUE(mp4_wait_fragment_samples(vid_dir + "Rec_0001.mp4", 30, 60000)) << "a second recorded";
    const auto items = listed(
        shell_output("curl -sS '" + api + "getmedialist?media_type=1&path=100TAVO_VID&start=0&count=10'"));
    ASSERT_EQ(items.size(), 1u);
    const std::string deleted = delete_media(api, 1, {items[0].second});
    json_ptr answer(cJSON_Parse(deleted.c_str()), cJSON_Delete);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(answer.get(), "code")), 200) << deleted;
    EXPECT_TRUE(process_wait_output(&cam,
                                    "/mnt/DCIM/100TAVO_VID/Rec_0001.mp4 was deleted while it was "
                                    "recorded, going on in a new file\n",
                                    5000))
        << process_latest(&cam);
    ASSERT_TRUE(mp4_wait_fragment_samples(vid_dir + "Rec_0001.mp4", 60, 60000))
        << "two seconds recorded after the delete\n"
        << process_latest(&cam);
    // The whole folder deleted (a card reader, a shell): it is made again and the recording goes on.
    rm_tree(vid_dir);
    EXPECT_TRUE(
        process_wait_output(&cam, "media folder /mnt/DCIM/100TAVO_VID is missing, making it again\n", 5000))
        << process_latest(&cam);
    ASSERT_TRUE(mp4_wait_fragment_samples(vid_dir + "Rec_0001.mp4", 60, 60000))
        << "two seconds recorded after the folder's delete\n"
        << process_latest(&cam);
    // The deleted files' last fragments are synced and closed on the muxer's sync thread.
    EXPECT_TRUE(poll_until(
        [&] {
            return shell_output("ls -l /proc/" + std::to_string(cam.pid) +
                                "/fd | grep -c 'TAVO_VID.*(deleted)'") == "0\n";
        },
        test_ms(5000), 100))
        << shell_output("ls -l /proc/" + std::to_string(cam.pid) + "/fd");
    stop_recording();
    EXPECT_GE(atoi(frame_count(vid_dir + "Rec_0001.mp4").c_str()), 60);
    EXPECT_EQ(decode_errors(vid_dir + "Rec_0001.mp4"), "");
}

// The file being recorded changed by another program (a shell, a card reader): each change is noticed and
// logged, the recording goes on in a new file, so what is recorded after it is kept; what the change left
// of the file plays as far as it holds the recording. A mode change (read-only) changes nothing: an open
// file is written on. One recording, one change after another, each on the file then being recorded.
TEST_F(MediaScenario, ARecordingChangedByAnotherProgramGoesOnInANewFile)
{
    start_camera();
    start_recording();
    const std::string cut = "was cut or written by another program while it was recorded, going on in a new "
                            "file\n";
    const struct {
        const char *what;
        std::string file;    // the file being recorded when the change comes (under vid_dir)
        std::string command; // run in vid_dir
        std::string line;    // the camera's line ("" none: the recording goes on in the same file)
        std::string next;    // the file the recording goes on in
    } rows[] = {
        {"emptied by truncate", "Rec_0001.mp4", "truncate -s 0 Rec_0001.mp4", "Rec_0001.mp4 " + cut,
         "Rec_0002.mp4"},
        {"emptied by the shell", "Rec_0002.mp4", ": > Rec_0002.mp4", "Rec_0002.mp4 " + cut, "Rec_0003.mp4"},
        {"cut to a smaller size", "Rec_0003.mp4",
         "truncate -s $(($(stat -c %s Rec_0003.mp4) / 2)) Rec_0003.mp4", "Rec_0003.mp4 " + cut,
         "Rec_0004.mp4"},
        {"made read-only", "Rec_0004.mp4", "chmod 444 Rec_0004.mp4", "", "Rec_0004.mp4"},
        {"grown by another program", "Rec_0004.mp4", "head -c 5000 /dev/zero >> Rec_0004.mp4",
         "Rec_0004.mp4 " + cut, "Rec_0005.mp4"},
        {"replaced by a rename over it", "Rec_0005.mp4", "echo other > o.tmp && mv o.tmp Rec_0005.mp4",
         "Rec_0005.mp4 was replaced by another file while it was recorded, going on in a new file\n",
         "Rec_0006.mp4"},
        {"renamed", "Rec_0006.mp4", "mv Rec_0006.mp4 renamed.mp4",
         "Rec_0006.mp4 was moved or renamed while it was recorded (it is finished where it went), going on "
         "in a new file\n",
         "Rec_0006.mp4"},
        {"its folder replaced", "Rec_0006.mp4", "cd .. && mv 100TAVO_VID old_VID && mkdir -p 100TAVO_VID",
         "Rec_0006.mp4 was moved or renamed while it was recorded (it is finished where it went), going on "
         "in a new file\n",
         "Rec_0001.mp4"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(mp4_wait_fragment_samples(vid_dir + r.file, 75, 60000)) << "some seconds recorded\n"
                                                                            << process_latest(&cam);
        ASSERT_EQ(system(("cd '" + vid_dir + "' && " + r.command).c_str()), 0) << r.command;
        if (!r.line.empty()) {
            EXPECT_TRUE(process_wait_output(&cam, "/mnt/DCIM/100TAVO_VID/" + r.line, 5000))
                << process_latest(&cam);
        }
        ASSERT_TRUE(mp4_wait_fragment_samples(vid_dir + r.next, r.line.empty() ? 150 : 30, 60000))
            << "a second recorded after the change\n"
            << process_latest(&cam);
    }
    stop_recording();
    EXPECT_TRUE(process_wait_output(&cam, "Rec_0003.mp4 kept with its ", 0)) << "what the cut left plays";
    const std::string dcim = root + "/emu/sdcard/DCIM/";
    EXPECT_EQ(read_file(dcim + "old_VID/Rec_0001.mp4"), "") << "left as emptied";
    EXPECT_EQ(read_file(dcim + "old_VID/Rec_0002.mp4"), "") << "left as emptied";
    EXPECT_EQ(read_file(dcim + "old_VID/Rec_0005.mp4"), "other\n") << "the other program's file";
    // What stays of the recording plays whole, the read-only file written on to its end.
    for (const char *file : {"old_VID/Rec_0003.mp4", "old_VID/Rec_0004.mp4", "old_VID/renamed.mp4",
                             "old_VID/Rec_0006.mp4", "100TAVO_VID/Rec_0001.mp4"}) {
        SCOPED_TRACE(file);
        EXPECT_GT(atoi(frame_count(dcim + file).c_str()), 0) << process_latest(&cam);
        EXPECT_EQ(decode_errors(dcim + file), "");
    }
    EXPECT_GE(atoi(frame_count(dcim + "old_VID/Rec_0004.mp4").c_str()), 150);
}

} // namespace
