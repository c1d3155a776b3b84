#include "process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <unistd.h>
#include <sys/stat.h>

namespace
{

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
        EXPECT_TRUE(process_wait_output(&p, "camera start", PROCESS_START_MS)) << process_latest(&p);
        process_stop(&p, SIGKILL);
    }
}

// A relative CAMERA_ROOT names a folder under the working folder and is used in its absolute form: the card's
// link must resolve (a relative target pointed under the root itself: "statfs fail", no card for photos).
TEST_F(Startup, RelativeRootIsMadeAbsolute)
{
    write_file(root + "/dev/mmcblk0p1", "vfat\n");
    write_file(root + "/proc/partitions", "major minor  #blocks  name\n\n 179 1 15554048 mmcblk0p1\n");
    mkdir((root + "/emu/sdcard").c_str(), 0755);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    const std::string relative = std::filesystem::relative(root, cwd).string();
    ASSERT_NE(relative[0], '/');
    child_process p;
    ASSERT_EQ(process_start(&p, {camera}, {"CAMERA_ROOT=" + relative}), 0);
    EXPECT_TRUE(process_wait_output(&p, "camera start, root folder \"" + root + "\"", PROCESS_START_MS))
        << process_latest(&p);
    EXPECT_TRUE(process_wait_output(&p, "statfs ok", 10000)) << process_latest(&p);
    char target[4096] = {};
    EXPECT_GT(readlink((root + "/mnt").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target), root + "/emu/sdcard");
    process_stop(&p, SIGKILL);
}

// Without video_config.ini the pipeline thread builds both rows with the default settings and logs them.
TEST_F(Startup, PipelineRowsBuiltFromDefaultSettings)
{
    write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
    child_process p;
    ASSERT_EQ(process_start(&p, {camera}, {"CAMERA_ROOT=" + root}), 0);
    for (const char *line :
         {"]hdr_mdoe:0\n", "]row 0 \"sub_stream0\": VENC 0 codec 3 2560x1440 12582912 bit/s started\n",
          "]row 1 \"main_stream\": VENC 1 codec 3 1280x720 1646264 bit/s started\n"})
        EXPECT_TRUE(process_wait_output(&p, line, 10000)) << line << process_latest(&p);
    process_stop(&p, SIGKILL);
    EXPECT_EQ(p.output.find("row 2"), std::string::npos);
    EXPECT_EQ(p.output.find("exec function failed"), std::string::npos) << process_latest(&p);
}

// On a PC the machine's own "/" is never the root: without a root folder the program says how to run it and
// ends before it makes or opens anything (the working folder stays empty too); --help prints that usage.
TEST_F(Startup, WithoutRootFolderOrWithHelpItPrintsItsUsageAndTouchesNothing)
{
    const struct {
        std::vector<std::string> argv;
        const char *root; // CAMERA_ROOT, or null: not set
        int status;
        const char *first;
    } rows[] = {
        {{camera},
         nullptr,
         1,
         "[ERROR]CAMERA_ROOT is not set: the camera would write to this machine's own folders\n"},
        {{camera}, "", 1, "[ERROR]CAMERA_ROOT is not set"},
        {{camera, "--help"}, nullptr, 0, "usage: camera "},
        {{camera, "-h"}, "", 0, "usage: camera "},
    };
    const std::string work = root + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    for (const auto &r : rows) {
        std::string command = "cd " + work + " && env -u CAMERA_ROOT";
        if (r.root) command += std::string(" CAMERA_ROOT='") + r.root + "'";
        for (const std::string &a : r.argv)
            command += " " + a;
        command += "; echo \"status $?\"";
        const std::string out = shell_output(command);
        EXPECT_NE(out.find(r.first), std::string::npos) << out;
        EXPECT_NE(out.find("CAMERA_ROOT=$PWD/build/host-root build/bin/camera\n"), std::string::npos) << out;
        EXPECT_NE(out.find("status " + std::to_string(r.status) + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("camera start"), std::string::npos) << out;
        EXPECT_EQ(shell_output("ls -A " + work), "");
    }
}

// The run command encodes the clips of scripts/host-clips.txt before the camera starts: with just those in
// its cache, the camera on the default settings reads every clip it replays and encodes none, so no player
// waits.
TEST_F(Startup, TheRunCommandsClipListHoldsWhatTheDefaultSettingsReplay)
{
    const std::string emu_clip = std::string(CAMERA_BIN_DIR) + "/emu-clip",
                      list = CAMERA_SOURCE_DIR "/scripts/host-clips.txt",
                      shared = CAMERA_SOURCE_DIR "/build-cache/emu-cache", cache = root + "/cache";
    write_file(root + "/bad-list", "h265 1280x720 30/1 60 1646264\nh265 1280x721 30/1 60 1646264\n");
    const std::string bad =
        shell_output(emu_clip + " --prepare " + root + "/bad-list " + cache + " 2>&1; echo $?");
    EXPECT_EQ(bad, "emu-clip: " + root + "/bad-list:2: not a clip: \"h265 1280x721 30/1 60 1646264\"\n1\n");

    // Whatever the shared cache lacks is encoded there once; the names are those of its lines.
    const std::string prepared = shell_output(emu_clip + " --prepare " + list + " " + shared);
    std::vector<std::string> names;
    const std::string head = "emu-clip: clip ";
    for (size_t at = 0; (at = prepared.find(head, at)) != std::string::npos; at++) {
        const size_t from = prepared.find(", ", at) + 2, to = prepared.find(": ", from);
        const std::string name = prepared.substr(from, to - from);
        if (names.empty() || names.back() != name) names.push_back(name);
    }
    ASSERT_EQ(names.size(), 2u) << prepared;
    ASSERT_EQ(shell_output("cp -r " CAMERA_SOURCE_DIR "/scripts/host-root/. " + root + "/ && mkdir " + cache),
              "");
    for (const std::string &name : names)
        ASSERT_EQ(shell_output("cp " + shared + "/" + name + ".clip " + cache + "/"), "") << name;
    write_file(root + "/emu/emu.conf", "cache_dir=" + cache + "\n");

    child_process p;
    ASSERT_EQ(process_start(&p, {camera}, {"CAMERA_ROOT=" + root}), 0);
    for (const std::string &name : names)
        EXPECT_TRUE(process_wait_output(&p, "emulation: clip " + name + " read from " + cache + "\n", 30000))
            << "the clip " << name << " read from the prepared cache:\n"
            << process_latest(&p);
    process_stop(&p, SIGKILL);
    EXPECT_EQ(p.output.find("encoding the clip"), std::string::npos) << process_latest(&p);
}

// Every program of the build answers --help with its usage and ends, without starting its work: nothing is
// made in the working folder or the root folder (the test programs are GoogleTest's, left out).
TEST_F(Startup, EveryProgramAnswersHelpWithItsUsageAndDoesNothingElse)
{
    const std::string listing = shell_output("ls " CAMERA_BIN_DIR);
    std::vector<std::string> programs;
    std::istringstream names(listing);
    for (std::string name; names >> name;)
        if (name.size() < 5 || name.compare(name.size() - 5, 5, "_test") != 0) programs.push_back(name);
    for (const char *needed : {"camera", "media.cgi", "gimbal-sim", "sdk-client", "emu-clip", "uvc-host-sim"})
        EXPECT_NE(std::find(programs.begin(), programs.end(), needed), programs.end()) << needed << listing;
    const std::string work = root + "/work", cam_root = root + "/root";
    for (const std::string &program : programs) {
        ASSERT_EQ(shell_output("mkdir " + work + " " + cam_root), "");
        const std::string out = shell_output("cd " + work + " && CAMERA_ROOT=" + cam_root +
                                             " timeout 60 unshare -n " CAMERA_BIN_DIR "/" + program +
                                             " --help </dev/null; echo \"status $?\"");
        // The benchmarks' usage is the benchmark library's list of its options.
        EXPECT_TRUE(out.find("usage") != std::string::npos ||
                    out.find("[--benchmark_filter=") != std::string::npos)
            << program << ": " << out;
        EXPECT_NE(out.find("status 0\n"), std::string::npos) << program << ": " << out;
        EXPECT_EQ(shell_output("find " + work + " " + cam_root + " -mindepth 1"), "")
            << program << ": " << out;
        ASSERT_EQ(shell_output("rm -rf " + work + " " + cam_root), "");
    }
}

TEST_F(Startup, MissingRootFolderIsAnErrorLine)
{
    child_process p;
    ASSERT_EQ(process_start(&p, {camera}, {"CAMERA_ROOT=" + root + "/missing"}), 0);
    EXPECT_EQ(process_wait_exit(&p, 10000), 1);
    EXPECT_NE(p.output.find("[ERROR]root folder " + root + "/missing: No such file or directory"),
              std::string::npos)
        << process_latest(&p);
}

// A second run command on a root folder in use refuses at once, naming the first one, before it builds,
// starts or touches anything: the first one's serial link stays. The locks are held here as a first run holds
// them (the root folder itself and run-host.pid), by the process whose pid is in the file (a shell that
// writes its own, as the run command does).
TEST_F(Startup, SecondRunCommandOnARootFolderInUseRefusesAtOnce)
{
    ASSERT_EQ(shell_output("mkdir '" + root + "/dev' && ln -s /dev/null '" + root + "/dev/ttyS1'"), "");
    const std::string out =
        shell_output("cd " CAMERA_SOURCE_DIR " && exec 8<'" + root + "' 9<>'" + root +
                     "/run-host.pid' && flock -n 8 && flock -n 9 && echo $$ >&9 && echo $$ && CAMERA_ROOT='" +
                     root + "' timeout 60 scripts/run-host.sh 8<&- 9>&- </dev/null 2>&1; echo \"status $?\"");
    const std::string pid = out.substr(0, out.find('\n'));
    EXPECT_EQ(out,
              pid + "\nrun-host.sh: the root folder " + root + " is in use by scripts/run-host.sh (pid " +
                  pid +
                  ") and the programs it started; stop that one first (Ctrl-C in its shell, or kill -TERM " +
                  pid + ": its camera stops in order, then its helpers)\nstatus 1\n");
    EXPECT_EQ(shell_output("cd '" + root + "' && find . | sort"), ".\n./dev\n./dev/ttyS1\n./run-host.pid\n");
    EXPECT_EQ(read_file(root + "/run-host.pid"), pid + "\n");
}

} // namespace
