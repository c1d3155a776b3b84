// The RTSP module on the emulated video pipeline (small pictures, real-time frames) in a private network
// namespace, against ffprobe: the port search, the Deinit-then-Init cycle with a client playing, and the
// server following a codec change of the main stream.
#include "../cannot_run.h"
#include "../video/codec_fixture.h"
#include "control/stream_queue.h"
#include "rtsp/rtsp_module.h"
#include "stream_server.h"
#include "video/tavo_codec_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

std::string url(int port)
{
    return "rtsp://127.0.0.1:" + std::to_string(port) + "/main.264";
}

// "codec,width,height,rate" of the stream as ffprobe sees it over TCP.
std::string probe(int port)
{
    command_result r = run_command("timeout 30 ffprobe -v error -rtsp_transport tcp -show_entries "
                                   "stream=codec_name,width,height,r_frame_rate -of csv=p=0 " +
                                   url(port));
    return r.output;
}

// A listening socket on the port, or -1 when it is taken.
int listen_on(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1; // earlier tests' connections to the port may linger in TIME_WAIT
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class RtspModule : public CodecFixture
{
  protected:
    std::string emu_conf() override { return "pacing=1\n"; }
    virtual bool codec_first() { return true; }
    bool started = false; // past the namespace check: there is something to tear down
    void SetUp() override
    {
        if (!enter_private_network())
            CANNOT_RUN_HERE() << "no private network namespace (needs root or user namespaces): test skipped";
        started = true;
        CodecFixture::SetUp();
        write_video_config(tiny_video_config());
        main_stream_queue_init();
        if (codec_first()) start_codec();
    }
    // The flags of an earlier test's pipeline stay set: wait for this pipeline's live row itself.
    static void start_codec()
    {
        CODEC_GetModuleState()->main_thread_started = 0;
        ASSERT_EQ(CODEC_Init(), 0);
        ASSERT_TRUE(wait_for(
            [] { return CODEC_GetModuleState()->main_thread_started.load() == 1 && emu_chain_running(1); },
            30000));
    }
    void TearDown() override
    {
        if (!started) return;
        EXPECT_EQ(RTSP_Deinit(), 0);
        CODEC_Uninit();
        CodecFixture::TearDown();
    }
};

TEST_F(RtspModule, PortSearchAndTheDeinitInitCycle)
{
    EXPECT_EQ(RTSP_Deinit(), 0) << "nothing to stop";
    int holder = listen_on(8554);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(RTSP_Init(), 0);
    EXPECT_EQ(probe(8555), "hevc,320,180,30/1\n");
    EXPECT_EQ(RTSP_Deinit(), 0);
    close(holder);

    ASSERT_EQ(RTSP_Init(), 0);
    // A client plays while the server goes: its stream's pump is joined and the handle closed.
    emu_journal_take();
    ASSERT_EQ(system(("timeout 20 ffmpeg -v quiet -rtsp_transport tcp -i " + url(8554) +
                      " -c copy -f null - >/dev/null 2>&1 &")
                         .c_str()),
              0);
    auto opened = [] {
        for (const std::string &call : emu_journal_take())
            if (call == "MI_VENC_RequestIdr(1, 1)") return true;
        return false;
    };
    ASSERT_TRUE(wait_for(opened, 20000));
    usleep(500 * 1000);
    EXPECT_EQ(RTSP_Deinit(), 0);
    // Nothing reads the queue any more: it fills.
    EXPECT_TRUE(wait_for([] { return rtsp_main_stream_queue_used() >= 3; }, 2000));
    int again = listen_on(8554);
    EXPECT_GE(again, 0) << "8554 still held after Deinit";
    if (again >= 0) close(again);

    ASSERT_EQ(RTSP_Init(), 0);
    EXPECT_EQ(probe(8554), "hevc,320,180,30/1\n");
}

TEST_F(RtspModule, CodecChangeRecreatesTheServerWithTheNewCodec)
{
    ASSERT_EQ(RTSP_Init(), 0);
    EXPECT_EQ(probe(8554), "hevc,320,180,30/1\n");
    EXPECT_EQ(CODEC_SetStreamFormat(1, 0), 0);
    EXPECT_EQ(probe(8554), "h264,320,180,30/1\n");
}

// The server started before the encoders (the sensor also runs faster than the encoder): nothing is
// published until the live row runs, then the stream plays at the encoder's rate, and follows a change
// of that rate.
class RtspModuleEarly : public RtspModule
{
  protected:
    std::string emu_conf() override { return "pacing=1\nsensor_fps=60\n"; }
    bool codec_first() override { return false; }
};

TEST_F(RtspModuleEarly, PublishedOnceTheLiveRowRunsAtTheEncoderRate)
{
    ASSERT_EQ(RTSP_Init(), 0);
    start_codec();
    EXPECT_TRUE(wait_for([] { return probe(8554) == "hevc,320,180,30/1\n"; }, 10000)) << probe(8554);
    EXPECT_EQ(CODEC_SetFrameRate(1, 15), 0);
    EXPECT_EQ(probe(8554), "hevc,320,180,15/1\n");
}

} // namespace
