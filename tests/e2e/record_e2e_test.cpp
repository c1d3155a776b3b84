// Recordings cut by a kill and recordings that run out of room, made by a separate recording program on
// the host emulation in real time, checked with ffprobe and ffmpeg's decoder.
#include "../cannot_run.h"
#include "../mp4/mp4_fixture.h"
#include "../record/host_card.h"
#include "../video/codec_fixture.h"
#include "private_eth0.h"
#include "process.h"
#include "sdk_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace
{

const std::string tool = std::string(CAMERA_BIN_DIR) + "/record_tool";

class RecordProcess : public ::testing::Test
{
  protected:
    std::string root, video_dir;

    void SetUp() override
    {
        root = make_temp_dir("record_e2e");
        video_dir = root + "/emu/sdcard/DCIM/100TAVO_VID";
        write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
        write_file(root + "/customer/video_config.ini", tiny_video_config());
        ASSERT_TRUE(prepare_host_card(root));
    }
    void TearDown() override { rm_tree(root); }
};

TEST_F(RecordProcess, KilledRecordingKeepsItsFragmentsAndTheNextStartTakesTheNextNumber)
{
    child_process p;
    const auto launched = std::chrono::steady_clock::now();
    ASSERT_EQ(process_start(&p, {tool}, {"CAMERA_ROOT=" + root}), 0);
    ASSERT_TRUE(process_wait_output(&p, "start 0\n", 30000)) << process_latest(&p);
    std::string first = video_dir + "/Rec_0001.mp4";
    // Three seconds on the card in whole fragments, which the kill must leave as they are.
    ASSERT_TRUE(mp4_wait_fragment_samples(first, 90, 60000)) << "90 frames in whole fragments\n"
                                                             << process_latest(&p);
    process_stop(&p, SIGKILL);
    // No more frames than the time since the launch makes at 30 a second.
    const int most =
        int(30 * std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count()) + 1;

    std::string frames = shell_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 '" +
                                      first + "'");
    EXPECT_GE(atoi(frames.c_str()), 90) << frames;
    EXPECT_LE(atoi(frames.c_str()), most) << frames;
    EXPECT_EQ(shell_output("ffmpeg -v error -i '" + first + "' -f null -"), "");

    std::string kept = read_file(first);
    shell_output("rm '" + root + "/mnt'"); // the killed program's mount goes, as with a restart of the camera
    child_process next;
    ASSERT_EQ(process_start(&next, {tool, "--seconds", "2"}, {"CAMERA_ROOT=" + root}), 0);
    EXPECT_EQ(process_wait_exit(&next, 60000), 0) << process_latest(&next);
    EXPECT_NE(next.output.find("stopped\n"), std::string::npos) << process_latest(&next);
    EXPECT_EQ(read_file(first), kept) << "the cut recording stays as it was";
    EXPECT_EQ(shell_output("ffmpeg -v error -i '" + video_dir + "/Rec_0002.mp4' -f null -"), "");
}

// A kill loses at most the last second of frames (the fragment being filled, cut every half second),
// whatever the key-frame interval: the frames are made one at a time and the file holds all but the last.
TEST_F(RecordProcess, KillLosesAtMostOneSecondOfFramesAtAnyKeyFrameInterval)
{
    write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\npacing=0\n");
    const int made = 110;
    for (const char *gop : {"30", "120"}) { // the row's own 1 s, and 4 s
        shell_output("rm -rf '" + root + "/mnt' '" + video_dir + "'");
        child_process p;
        ASSERT_EQ(process_start(&p, {tool, "--gop", gop, "--frames", std::to_string(made)},
                                {"CAMERA_ROOT=" + root}),
                  0);
        ASSERT_TRUE(process_wait_output(&p, "frames " + std::to_string(made) + "\n", 120000))
            << process_latest(&p);
        process_stop(&p, SIGKILL);

        const std::string file = video_dir + "/Rec_0001.mp4";
        int frames = atoi(shell_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                       "stream=nb_read_frames -of csv=p=0 '" +
                                       file + "'")
                              .c_str());
        EXPECT_GE(frames, made - 30) << "key frame every " << gop << " frames";
        EXPECT_LE(frames, made) << "key frame every " << gop << " frames";
        EXPECT_EQ(shell_output("ffmpeg -v error -i '" + file + "' -f null -"), "") << gop;
    }
}

// The camera program itself, recording on a command over UDP, killed with SIGKILL: the cut file plays.
TEST_F(RecordProcess, KilledCameraProgramLeavesAPlayableRecording)
{
    std::string why;
    if (!sdk_enter_private_net(&why)) CANNOT_RUN_HERE() << why;
    ASSERT_EQ(private_eth0("10.31.0.2/24"), "");
    ASSERT_EQ(system(("cp -rn " CAMERA_SOURCE_DIR "/scripts/host-root/. '" + root + "/'").c_str()), 0);
    child_process sim, cam;
    ASSERT_EQ(
        process_start(&sim, {std::string(CAMERA_BIN_DIR) + "/gimbal-sim", "--link", root + "/dev/ttyS1"}, {}),
        0);
    ASSERT_TRUE(process_wait_output(&sim, "gimbal-sim: ready", PROCESS_START_MS)) << process_latest(&sim);
    ASSERT_EQ(process_start(&cam, {std::string(CAMERA_BIN_DIR) + "/camera"}, {"CAMERA_ROOT=" + root}), 0);
    ASSERT_TRUE(process_wait_output(&cam, "thread_udp_server_ex_sdk_parse", PROCESS_START_MS))
        << process_latest(&cam);
    sdk_client udp;
    ASSERT_TRUE(udp.open_udp());
    // Mix function 2 toggles recording; notification 0x0B says {5} started, or {4} no card (not mounted yet).
    bool started = false;
    for (uint16_t seq = 1; seq <= 20 && !started; seq++) {
        ASSERT_TRUE(udp.send_bytes(sdk_build(0, seq, 0x0C, {2})));
        sdk_frame f;
        while (udp.receive(&f, 2000) && f.cmdid != 0x0B) {
        }
        ASSERT_EQ(f.cmdid, 0x0B) << "no notification\n" << process_latest(&cam);
        ASSERT_TRUE(f.data == sdk_bytes({4}) || f.data == sdk_bytes({5}))
            << "notification of " << f.data.size() << " bytes";
        started = f.data == sdk_bytes({5});
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(started) << process_latest(&cam);
    const auto recording = std::chrono::steady_clock::now();
    const std::string file = video_dir + "/Rec_0001.mp4";
    ASSERT_TRUE(mp4_wait_fragment_samples(file, 90, 60000)) << "90 frames in whole fragments\n"
                                                            << process_latest(&cam);
    process_stop(&cam, SIGKILL);
    process_stop(&sim, SIGTERM);
    // No more frames than the time since the start makes at 30 a second, with the key frame it waits for.
    const int most =
        int(30 * std::chrono::duration<double>(std::chrono::steady_clock::now() - recording).count()) + 30;
    EXPECT_EQ(cam.output.find("Sanitizer"), std::string::npos) << process_latest(&cam);

    std::string frames = shell_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 '" +
                                      file + "'");
    EXPECT_GE(atoi(frames.c_str()), 90) << frames;
    EXPECT_LE(atoi(frames.c_str()), most) << frames;
    EXPECT_EQ(shell_output("ffmpeg -v error -i '" + file + "' -f null -"), "");
}

// A small card (private tmpfs) that fills up, and one that has no room for another file: each recording
// ends by itself, the state reads idle, a new start is accepted, and what stays on the card plays. The full
// card's first file is cut back to its whole fragments; the room that frees may take a fragment of the
// second start (a recorder slowed down drops frames, and its fragments are smaller), which then stays as a
// file of whole frames that plays. No file is left empty.
TEST_F(RecordProcess, CardWithoutRoomEndsTheRecordingCleanly)
{
    if (geteuid() != 0 || shell_output("unshare -m true") != "")
        CANNOT_RUN_HERE() << "needs root for a private tmpfs";
    const struct {
        const char *limit;
        const char *files;    // "name size>0" lines of the files that stay
        const char *may_stay; // a further line that may follow them
    } cases[] = {{"size=4m", "Rec_0001.mp4 1\n", "Rec_0002.mp4 1\n"}, {"nr_inodes=4", "", ""}};
    for (const auto &c : cases) {
        shell_output("rm -rf '" + root + "/mnt'");
        // The card's files are listed and decoded inside the namespace, where the tmpfs lives.
        std::string out =
            shell_output("unshare -m sh -c \"mount -t tmpfs -o " + std::string(c.limit) + " none '" + root +
                         "/emu/sdcard' && CAMERA_ROOT='" + root + "' '" + tool + "' --seconds " +
                         std::to_string(test_ms(30000) / 1000) + " --starts 2 && cd '" + video_dir +
                         "' && for f in *; do [ -f \\\"\\$f\\\" ] || continue; "
                         "echo \\\"file \\$f \\$(test -s \\$f && echo 1 || echo 0)\\\"; "
                         "ffmpeg -v error -i \\$f -f null - 2>&1 | sed 's/^/decode: /'; done\"");
        EXPECT_NE(out.find("mount 0\n"), std::string::npos) << c.limit << out;
        size_t first = out.find("ended, state 0\n");
        EXPECT_NE(first, std::string::npos) << c.limit << out;
        EXPECT_NE(out.find("ended, state 0\n", first + 1), std::string::npos)
            << c.limit << ": started again\n"
            << out;
        std::string files;
        for (size_t at = out.find("\nfile "); at != std::string::npos; at = out.find("\nfile ", at + 1))
            files += out.substr(at + 6, out.find('\n', at + 1) - at - 5);
        if (files != c.files) {
            EXPECT_EQ(files, std::string(c.files) + c.may_stay) << c.limit << out;
        }
        EXPECT_EQ(out.find("decode: "), std::string::npos) << c.limit << out;
    }
}

} // namespace
