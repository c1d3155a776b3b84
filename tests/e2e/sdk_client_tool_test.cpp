// build/bin/sdk-client against the camera program and the board simulator, in a private network namespace:
// every command prints its answer decoded, says plainly when none is expected, shows nothing the board never
// reported as a value, and tells what a format during a recording did.
#include "camera_host.h"
#include "private_eth0.h"
#include "sdk_client.h"

#include <gtest/gtest.h>

namespace
{

std::string g_no_net;  // why the cases cannot run, or empty
std::string g_no_eth0; // what ip said when eth0 could not be made, or empty

class PrivateNet : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        if (sdk_enter_private_net(&g_no_net)) g_no_eth0 = private_eth0("10.51.0.2/24");
    }
};
const auto *g_net = ::testing::AddGlobalTestEnvironment(new PrivateNet);

TEST(SdkClientTool, EveryCommandPrintsItsAnswerDecodedOrSaysNoneComes)
{
    if (!g_no_net.empty()) GTEST_SKIP() << g_no_net;
    ASSERT_TRUE(g_no_eth0.empty()) << g_no_eth0;
    camera_host host;
    std::string why;
    ASSERT_TRUE(host.start({}, &why)) << why;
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
    host.stop();
    EXPECT_EQ(host.sanitizer_report(), "");
}

} // namespace
