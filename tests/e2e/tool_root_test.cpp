// The programs of the build that map the system's fixed paths besides the camera (the card under /mnt and
// /dev/mmcblk0p1, the flash under /proc/mtd and /dev/mtdN, the emulation under /emu; the tests' recording
// program too) refuse to start without a root folder, as the camera does: on a PC "/" is the machine's own.
#include "process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{

TEST(ToolRoot, WithoutRootFolderEachToolPrintsItsUsageAndTouchesNothing)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
    } tools[] = {
        {"raw-to-mp4", {}},
        {"uvc-host-sim", {"--format", "MJPG", "--size", "640x480", "--frames", "1", "--out", "f.mjpg"}},
        {"uvc-host-sim", {"--download", "image"}},
        {"record_tool", {"--seconds", "1"}},
        {"media.cgi", {}},
    };
    const std::string dir = make_temp_dir("tool_root"), work = dir + "/work";
    for (const auto &t : tools) {
        for (const char *root : {(const char *)nullptr, ""}) {
            SCOPED_TRACE(std::string(t.name) + (root ? " with CAMERA_ROOT empty" : " without CAMERA_ROOT"));
            ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
            write_file(work + "/image", "firmware");
            std::string command = "cd '" + work + "' && env -u CAMERA_ROOT";
            if (root) command += std::string(" CAMERA_ROOT='") + root + "'";
            command += std::string(" '" CAMERA_BIN_DIR "/") + t.name + "'";
            for (const std::string &a : t.args)
                command += " " + a;
            const std::string out = shell_output(command + " </dev/null 2>&1; echo \"status $?\"");
            EXPECT_NE(out.find(std::string("[ERROR]CAMERA_ROOT is not set: ") + t.name +
                               " would write to this machine's own folders\n"),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find(std::string("usage: ") + t.name), std::string::npos) << out;
            EXPECT_NE(out.find("status 2\n"), std::string::npos) << out;
            // Nothing started: no mount, no device, and the working folder holds what it held.
            EXPECT_EQ(out.find("sd card mount"), std::string::npos) << out;
            EXPECT_EQ(out.find("ST_"), std::string::npos) << out;
            EXPECT_EQ(shell_output("ls -A '" + work + "'"), "image\n") << out;
            rm_tree(work);
        }
    }
    rm_tree(dir);
}

} // namespace
