// media-server-demo on a free loopback port against its peers: ffprobe and gst-launch over UDP and TCP for
// JPEG, PCM and AAC, the SDP lines, a fresh session per DESCRIBE while the first client plays, and names
// that never reach the lookup; the ADTS and WAV helpers against ffprobe on the same fixtures.
#include "../e2e/process.h"
#include "../ffmpeg_fixture.h"
#include "rtsp/qv_adts.h"
#include "rtsp/qv_wav.h"
#include "stream_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

// One request on a fresh connection; the whole answer.
std::string rtsp_request(int port, const std::string &request)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
        send(fd, request.data(), request.size(), 0) == ssize_t(request.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
            answer.append(buf, size_t(n));
            size_t end = answer.find("\r\n\r\n");
            size_t cl = answer.find("Content-Length: ");
            if (end != std::string::npos &&
                (cl == std::string::npos || answer.size() >= end + 4 + std::stoul(answer.substr(cl + 16))))
                break;
        }
    }
    close(fd);
    return answer;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class MediaDemo : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        dir = make_temp_dir("media_demo");
        shell_output(
            "mkdir " + dir + "/jpg && cd " + dir +
            " && ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=10 -pix_fmt yuvj420p -frames:v 5"
            " jpg/p%02d.jpg");
        ffmpeg_fixture("-f lavfi -i sine=frequency=440:sample_rate=8000 -t 6 -c:a pcm_s16le",
                       dir + "/s16.wav");
        ffmpeg_fixture("-f lavfi -i sine=sample_rate=8000 -t 6 -c:a pcm_mulaw", dir + "/mulaw.wav");
        ffmpeg_fixture("-f lavfi -i sine=sample_rate=44100 -t 6 -ac 2 -c:a aac -f adts", dir + "/a.aac");
    }
    static void TearDownTestSuite() { rm_tree(dir); }

    void start(const std::string &wav)
    {
        port = free_tcp_port();
        ASSERT_EQ(process_start(&demo,
                                {std::string(CAMERA_BIN_DIR) + "/media-server-demo", std::to_string(port),
                                 dir + "/jpg", dir + "/" + wav, dir + "/a.aac"},
                                {}),
                  0);
        ASSERT_TRUE(process_wait_output(&demo, "serving", PROCESS_START_MS)) << demo.output;
    }
    void TearDown() override
    {
        if (demo.pid > 0) process_stop(&demo, SIGTERM);
        if (HasFailure()) ADD_FAILURE() << "media-server-demo printed:\n" << demo.output;
    }
    std::string url(const std::string &name) const
    {
        return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + name;
    }
    std::string probe(const std::string &name, const std::string &transport) const
    {
        return shell_output(
            "timeout 20 ffprobe -v error -rtsp_transport " + transport +
            " -show_entries stream=codec_name,width,height,sample_rate,channels -of compact " + url(name));
    }

    static std::string dir;
    child_process demo;
    int port = 0;
};
std::string MediaDemo::dir;

struct probe_case {
    const char *what;
    const char *wav;
    const char *name;
    const char *expect;
};

TEST_F(MediaDemo, FfprobeSeesEveryKindOverUdpAndTcp)
{
    const probe_case cases[] = {
        {"JPEG pictures", "s16.wav", "cam.jpg", "codec_name=mjpeg|width=320|height=240"},
        {"16-bit PCM as L16", "s16.wav", "audio.wav", "codec_name=pcm_s16be|sample_rate=8000|channels=1"},
        {"AAC from ADTS", "s16.wav", "audio.aac", "codec_name=aac|sample_rate=44100|channels=2"},
        {"mu-law PCM", "mulaw.wav", "audio.wav", "codec_name=pcm_mulaw|sample_rate=8000|channels=1"},
    };
    std::string wav;
    for (const probe_case &c : cases) {
        if (wav != c.wav) {
            TearDown();
            demo = child_process();
            start(c.wav);
            wav = c.wav;
        }
        for (const char *transport : {"udp", "tcp"})
            EXPECT_NE(probe(c.name, transport).find(c.expect), std::string::npos)
                << c.what << " " << transport;
    }
}

TEST_F(MediaDemo, GstLaunchPlaysJpegL16AndAac)
{
    start("s16.wav");
    const struct {
        const char *name, *chain;
    } cases[] = {
        {"cam.jpg", "rtpjpegdepay ! jpegdec"}, {"audio.wav", "rtpL16depay"}, {"audio.aac", "rtpmp4gdepay"}};
    for (const auto &c : cases)
        for (const char *protocols : {"udp", "tcp"}) {
            command_result r = gst_launch_play("rtspsrc location=" + url(c.name) + " protocols=" + protocols +
                                                   " ! " + c.chain + " ! identity eos-after=10 ! fakesink",
                                               20);
            EXPECT_EQ(r.status, 0) << c.name << " " << protocols << "\n" << r.output;
        }
}

// The helpers against ffprobe on files of the real tools: the frame finder cuts an ffmpeg-made ADTS file
// where ffprobe does, and a file from the WAV writer reads back with the format and length written.
TEST_F(MediaDemo, HelpersAgreeWithFfprobe)
{
    std::string adts = read_file(dir + "/a.aac");
    const uint8_t *data = reinterpret_cast<const uint8_t *>(adts.data());
    std::string sizes;
    const uint8_t *frame;
    uint32_t len;
    for (size_t at = 0; QV_ADTSFindFrame(data + at, uint32_t(adts.size() - at), &frame, &len) == 0;
         at = size_t(frame - data) + len)
        sizes += std::to_string(len) + "\n";
    EXPECT_GT(count(sizes, "\n"), 250u); // 6 s at 44100 Hz, 1024 samples a frame
    EXPECT_EQ(sizes,
              shell_output("ffprobe -v error -show_entries packet=size -of csv=p=0 " + dir + "/a.aac"));

    std::string path = dir + "/written.wav";
    qv_wav_writer *w = nullptr;
    ASSERT_EQ(QV_WavWriterOpen(&w, path.c_str(), 16000, 2, 16, QV_WAV_PCM), 0);
    std::vector<int16_t> second(16000 * 2);
    for (size_t i = 0; i < second.size(); i++)
        second[i] = int16_t((i / 2 % 40) * 800); // a 400 Hz saw on both channels
    ASSERT_EQ(QV_WavWriterWrite(w, second.data(), uint32_t(second.size() * 2)), long(second.size() * 2));
    ASSERT_EQ(QV_WavWriterClose(w), 0);
    EXPECT_EQ(shell_output("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration "
                           "-of compact=p=0 " +
                           path),
              "codec_name=pcm_s16le|sample_rate=16000|channels=2|duration=1.000000\n");
}

TEST_F(MediaDemo, DescribeCarriesTheFrameSizeAndTheAacConfig)
{
    start("s16.wav");
    std::string jpeg = rtsp_request(port, "DESCRIBE " + url("cam.jpg") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_NE(jpeg.find("a=framesize:96 320-240"), std::string::npos) << jpeg;
    EXPECT_NE(jpeg.find("a=framerate:30"), std::string::npos) << jpeg;
    EXPECT_NE(jpeg.find("b=AS:4096"), std::string::npos) << jpeg;
    std::string aac = rtsp_request(port, "DESCRIBE " + url("audio.aac") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_NE(aac.find("config=1210"), std::string::npos) << aac;
    EXPECT_NE(aac.find("mode=AAC-hbr"), std::string::npos) << aac;
}

TEST_F(MediaDemo, NamesOutsideTheSafeSetNeverReachTheLookup)
{
    start("s16.wav");
    const char *paths[] = {"../x", "%2e%2e/x", "a%20b", "cam.jpg/../x", "..", "nosuch.jpg"};
    for (const char *p : paths) {
        std::string answer = rtsp_request(port, "DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) + "/" +
                                                    p + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        EXPECT_EQ(answer.rfind("RTSP/1.0 404", 0), 0u) << p << ": " << answer;
    }
    std::string long_name(300, 'a');
    EXPECT_EQ(rtsp_request(port, "DESCRIBE " + url(long_name) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n")
                  .rfind("RTSP/1.0 404", 0),
              0u);
    process_wait_output(&demo, "lookup nosuch.jpg", 2000);
    EXPECT_EQ(count(demo.output, "lookup "), 1u) << demo.output; // only nosuch.jpg got through
}

TEST_F(MediaDemo, EachDescribeMakesAFreshSessionWhileTheFirstClientPlays)
{
    start("s16.wav");
    child_process first;
    ASSERT_EQ(process_start(&first,
                            {"/usr/bin/timeout", "20", "ffmpeg", "-v", "error", "-rtsp_transport", "tcp",
                             "-i", url("cam.jpg"), "-t", "4", "-f", "null", "-"},
                            {}),
              0);
    ASSERT_TRUE(process_wait_output(&demo, "open cam.jpg", 10000));
    EXPECT_NE(probe("cam.jpg", "tcp").find("mjpeg"), std::string::npos);
    EXPECT_EQ(process_wait_exit(&first, 20000), 0) << first.output;
    EXPECT_TRUE(process_wait_output(&demo, "open cam.jpg\nlookup cam.jpg\nopen cam.jpg\n", 2000));
    EXPECT_EQ(count(demo.output, "open cam.jpg"), 2u) << demo.output;
}

TEST_F(MediaDemo, FfmpegCopiesAboutThreeSecondsOfTheSine)
{
    start("s16.wav");
    std::string out = dir + "/copy.wav";
    ASSERT_EQ(system(("timeout 30 ffmpeg -v error -y -i " + url("audio.wav") + " -t 3 " + out).c_str()), 0);
    double seconds =
        std::stod("0" + shell_output("ffprobe -v error -show_entries format=duration -of csv=p=0 " + out));
    EXPECT_NEAR(seconds, 3.0, 0.2);
}

} // namespace
