// The legacy encoder commands on the host emulation: what 0x83 reads is what 0x84 writes back, in native
// numbers (4000 kbit/s stays 4000, the size keeps its byte order, H.264 read as 1 stays H.264), and a
// failing encoder call answers 0.
#include "codec_fixture.h"

#include "control/control_thread.h"
#include "control/server.h"
#include "video/tavo_codec_settings.h"

#include <mutex>
#include <sys/socket.h>

namespace
{

// Two-row configuration with pipelines started; one end of a socket pair is made the connected
// client so the commands have a client to answer.
class LegacyEncodeParam : public CodecFixture
{
  protected:
    int sv[2] = {-1, -1};
    void SetUp() override
    {
        CodecFixture::SetUp();
        build_front_end(tiny_video_config(2));
        ASSERT_EQ(CODEC_StartPipeLines(), 0);
        tcp_camera_link_init();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        client(sv[0]);
    }
    void TearDown() override
    {
        client(-1);
        close(sv[0]);
        close(sv[1]);
        CodecFixture::TearDown();
    }
    // Sets the client descriptor under the server's lock; -1 marks it gone, and TearDown does this
    // before closing both ends.
    static void client(int fd)
    {
        tcp_client_server &c = Commond_Server_GetState()->conn;
        std::lock_guard<std::mutex> lock(c.client_lock);
        c.client_fd = fd;
        c.client_connected = fd >= 0;
    }
};

TEST_F(LegacyEncodeParam, GetThenSetKeepsTheSettings)
{
    control_param *p = Control_GetParam();
    *p = control_param{};
    p->media_channel = 1;
    ASSERT_EQ(Control_Encode_Param_Get(nullptr), 0);
    EXPECT_EQ(p->stream_format, 1) << "H.264 reads as 1";
    EXPECT_EQ(p->width, 320);
    EXPECT_EQ(p->height, 180);
    EXPECT_EQ(p->frame_rate, 30);
    std::vector<uint8_t> all(4096);
    // The get reply waits in the transmit queue: 27 bytes.
    all.resize(tcp_camera_tx_read(0, all.data(), uint32_t(all.size())));
    ASSERT_EQ(all.size(), 27u);
    // Bytes 14 to 19 hold 1, 1, then 0x0140 = 320 and 0x00B4 = 180, most significant byte first.
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + 14, all.begin() + 20),
              std::vector<uint8_t>({1, 1, 0x01, 0x40, 0x00, 0xB4}))
        << "320 x 180, most significant byte first";

    p->bitrate = 4000;
    ASSERT_EQ(Control_Encode_Param_Set(nullptr), 0);
    all.assign(4096, 0);
    all.resize(tcp_camera_tx_read(0, all.data(), uint32_t(all.size())));
    // A set reply is 19 bytes and byte 14 holds the overall status.
    ASSERT_EQ(all.size(), 19u);
    EXPECT_EQ(all[14], 1) << "every encoder call succeeded";
    EXPECT_EQ(CODEC_GetRate(1), 4000);
    EXPECT_EQ(CODEC_GetStreamFormat(1), 0) << "written back as read: still H.264";
    uint32_t size[2];
    CODEC_GetResolution(size, 1);
    EXPECT_EQ(size[0], 180u);
    EXPECT_EQ(size[1], 320u);

    // The legacy 2 maps to CODEC format 1, H.265.
    p->stream_format = 2;
    ASSERT_EQ(Control_Encode_Param_Set(nullptr), 0);
    EXPECT_EQ(CODEC_GetStreamFormat(1), 1) << "2 is H.265";

    // A size the encoder refuses answers 0.
    p->width = 0;
    ASSERT_EQ(Control_Encode_Param_Set(nullptr), 0);
    all.assign(4096, 0);
    all.resize(tcp_camera_tx_read(0, all.data(), uint32_t(all.size())));
    ASSERT_GE(all.size(), 19u);
    // Width 0 is refused by the encoder, and the status byte, five from the end, is 0.
    EXPECT_EQ(all[all.size() - 5], 0);
}

} // namespace
