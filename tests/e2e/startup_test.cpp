#include "process.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

const std::string camera = std::string(CAMERA_BIN_DIR) + "/camera";

class Startup : public ::testing::Test
{
  protected:
    std::string root;
    void SetUp() override { root = make_temp_dir("startup"); }
    void TearDown() override { rm_tree(root); }
};

TEST_F(Startup, UuidPrintsTheSignedIdWithoutLineEnd)
{
    const struct {
        const char *setting;
        const char *printed;
    } rows[] = {
        {"uuid=0x8000000000000001\n", "-9223372036854775807"},
        {"uuid=42\n", "42"},
    };
    for (const auto &r : rows) {
        write_file(root + "/emu/emu.conf", r.setting);
        child_process p;
        ASSERT_EQ(process_start(&p, {camera, "Uuid"}, {"CAMERA_ROOT=" + root}), 0);
        EXPECT_EQ(process_wait_exit(&p, 10000), 0);
        EXPECT_EQ(p.output, r.printed);
    }
}

TEST_F(Startup, OtherCommandLinesStartTheCamera)
{
    const std::vector<std::vector<std::string>> lines = {{camera}, {camera, "uuid"}, {camera, "Uuid", "x"}};
    for (const auto &argv : lines) {
        child_process p;
        ASSERT_EQ(process_start(&p, argv, {"CAMERA_ROOT=" + root}), 0);
        EXPECT_TRUE(process_wait_output(&p, "camera start", 10000)) << p.output;
        process_stop(&p, SIGKILL);
    }
}

TEST_F(Startup, MissingRootFolderIsAnErrorLine)
{
    child_process p;
    ASSERT_EQ(process_start(&p, {camera}, {"CAMERA_ROOT=" + root + "/missing"}), 0);
    EXPECT_EQ(process_wait_exit(&p, 10000), 1);
    EXPECT_NE(p.output.find("[ERROR]root folder " + root + "/missing: No such file or directory"),
              std::string::npos)
        << p.output;
}

} // namespace
