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
        EXPECT_TRUE(process_wait_output(&p, "camera start", PROCESS_START_MS)) << p.output;
        process_stop(&p, SIGKILL);
    }
}

// Without video_config.ini the pipeline thread builds both rows with the default settings and logs them.
TEST_F(Startup, PipelineRowsBuiltFromDefaultSettings)
{
    write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
    child_process p;
    ASSERT_EQ(process_start(&p, {camera}, {"CAMERA_ROOT=" + root}), 0);
    for (const char *line : {"]hdr_mdoe:0\n",
                             "]row 0 \"sub_stream0\": VENC 0 codec 3 2560x1440 12582912 bit/s started\n",
                             "]row 1 \"main_stream\": VENC 1 codec 3 1280x720 1646264 bit/s started\n"})
        EXPECT_TRUE(process_wait_output(&p, line, 10000)) << line << p.output;
    process_stop(&p, SIGKILL);
    EXPECT_EQ(p.output.find("row 2"), std::string::npos);
    EXPECT_EQ(p.output.find("exec function failed"), std::string::npos) << p.output;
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
