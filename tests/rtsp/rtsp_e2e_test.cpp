#include "stream_server.h"

#include <gtest/gtest.h>

namespace
{

class RtspPeers : public ::testing::Test
{
  protected:
    stream_server server;
    void SetUp() override
    {
        if (!enter_private_network())
            GTEST_SKIP()
                << "no private network namespace (needs root or user namespaces): peer tests skipped";
    }
    void TearDown() override
    {
        if (server.port > 0) server.stop();
    }
};

TEST_F(RtspPeers, FfprobeSeesCodecSizeAndRateOverUdpAndTcp)
{
    for (bool h265 : {true, false}) {
        SCOPED_TRACE(h265 ? "H.265" : "H.264");
        ASSERT_EQ(server.start(h265), 8554);
        for (const char *transport : {"udp", "tcp"}) {
            SCOPED_TRACE(transport);
            command_result r = run_command(
                std::string("timeout 20 ffprobe -v error -rtsp_transport ") + transport +
                " -show_entries stream=codec_name,width,height,r_frame_rate -of csv=p=0 " + server.url());
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_NE(r.output.find(std::string(h265 ? "hevc" : "h264") + ",320,180,30/1"), std::string::npos)
                << r.output;
        }
        server.stop();
        server.port = -1;
    }
}

} // namespace
