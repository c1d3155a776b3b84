// The camera program's control side in host mode, with the board simulator on its gimbal port and a folder
// SD card, in a private network namespace: the card is mounted at start, the TCP SDK server serves, and
// commands the camera does not handle travel to the board and back.
#include "../cannot_run.h"
#include "../record/host_card.h"
#include "process.h"
#include "sdk_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const std::string bin_dir = CAMERA_BIN_DIR;

class ControlSide : public ::testing::Test
{
  protected:
    std::string root;
    child_process sim, cam;

    void SetUp() override
    {
        std::string why;
        if (!sdk_enter_private_net(&why)) CANNOT_RUN_HERE() << why;
        root = make_temp_dir("control");
        ASSERT_TRUE(prepare_host_card(root));
        write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
        ASSERT_EQ(process_start(&sim, {bin_dir + "/gimbal-sim", "--link", root + "/dev/ttyS1"}, {}), 0);
        ASSERT_TRUE(process_wait_output(&sim, "gimbal-sim: ready", PROCESS_START_MS)) << process_latest(&sim);
        ASSERT_EQ(process_start(&cam, {bin_dir + "/camera"}, {"CAMERA_ROOT=" + root}), 0);
        ASSERT_TRUE(process_wait_output(&cam, "thread_udp_server_ex_sdk_parse", PROCESS_START_MS))
            << process_latest(&cam);
    }
    void TearDown() override
    {
        if (cam.pid > 0) process_stop(&cam, SIGKILL);
        if (sim.pid > 0) process_stop(&sim, SIGTERM);
        if (!root.empty()) rm_tree(root);
    }
};

TEST_F(ControlSide, MountsTheCardAndForwardsUnhandledCommandsThroughTheBoard)
{
    EXPECT_TRUE(process_wait_output(&cam, "/mnt/DCIM/101TAVO_IMG] created success", 5000))
        << process_latest(&cam);
    struct stat st;
    EXPECT_EQ(lstat((root + "/mnt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the host card is mounted as a link";

    sdk_client u, t;
    ASSERT_TRUE(u.open_udp());
    ASSERT_TRUE(t.open_tcp());
    sdk_frame f;
    ASSERT_TRUE(t.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, 1, 0x03)));
    ASSERT_TRUE(t.receive(&f, 3000)) << "TCP SDK server";
    EXPECT_EQ(f.cmdid, 0x03);

    ASSERT_TRUE(u.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, 7, 0x70, {0x05})));
    ASSERT_TRUE(u.receive(&f, 3000)) << process_latest(&cam);
    EXPECT_EQ(f.cmdid, 0x70);
    EXPECT_EQ(f.ctrl, SDK_CTRL_ACK);
    EXPECT_EQ(f.seq, 7);
    EXPECT_EQ(f.data, sdk_bytes({0x05}));
    EXPECT_TRUE(process_wait_output(&sim, "cmd=16 plain len=11", 1000)) << process_latest(&sim);
}

} // namespace
