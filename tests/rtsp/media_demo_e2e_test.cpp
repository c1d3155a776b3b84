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
#include <atomic>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// One request on a fresh connection; the whole answer.
std::string rtsp_request(int port, const std::string &request)
{
    // A 5-second receive timeout ends the read if the server goes quiet. A failed connect or a
    // short send returns "".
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
            // The answer is complete once the header ends and, if a Content-Length was given, the
            // body has arrived too. For example, with the blank line ending at offset 100 and
            // "Content-Length: 50", reading stops at 154 bytes. The +16 skips the "Content-Length:
            // " text.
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
    // The search restarts one past each match, so overlapping matches are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The fixtures are made once per suite: five 320x240 JPEGs, six-second 8000 Hz WAVs in 16-bit and
// mu-law PCM, and a six-second 44100 Hz stereo AAC in ADTS. Each test starts its own server on a
// free port with one of the WAVs.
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
        // The server is ready only after printing "serving". Until then a request could find no
        // listener.
        ASSERT_TRUE(process_wait_output(&demo, "serving", PROCESS_START_MS)) << process_latest(&demo);
    }
    void TearDown() override
    {
        // The server is stopped only if it was started. On a failure its recent output is added to
        // the report.
        if (demo.pid > 0) process_stop(&demo, SIGTERM);
        if (HasFailure()) ADD_FAILURE() << "media-server-demo printed:\n" << process_latest(&demo);
    }
    std::string url(const std::string &name) const
    {
        return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + name;
    }
    std::string probe(const std::string &name, const std::string &transport) const
    {
        // timeout bounds each probe to 20 s. The compact output lists a stream's fields as
        // "name=value" joined by '|', which the expected strings match as a substring.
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
    // The cases are grouped by WAV, so the server is restarted only when the WAV changes. That
    // happens twice: the empty starting value forces the first start, and the mu-law case the
    // second.
    const probe_case cases[] = {
        {"JPEG pictures", "s16.wav", "cam.jpg", "codec_name=mjpeg|width=320|height=240"},
        {"16-bit PCM as L16", "s16.wav", "audio.wav", "codec_name=pcm_s16be|sample_rate=8000|channels=1"},
        {"AAC from ADTS", "s16.wav", "audio.aac", "codec_name=aac|sample_rate=44100|channels=2"},
        {"mu-law PCM", "mulaw.wav", "audio.wav", "codec_name=pcm_mulaw|sample_rate=8000|channels=1"},
    };
    std::string wav;
    for (const probe_case &c : cases) {
        if (wav != c.wav) {
            // The running server is stopped by hand, and demo is replaced by a default
            // child_process before the next start.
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
            // identity ends the stream after 10 buffers, so gst-launch reaching end-of-stream
            // returns status 0 over each transport.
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
    // Each search starts right after the frame found last, so any bytes the finder skips before a
    // frame are not counted in a size. The sizes, one per line, must equal ffprobe's packet sizes
    // in order.
    for (size_t at = 0; QV_ADTSFindFrame(data + at, uint32_t(adts.size() - at), &frame, &len) == 0;
         at = size_t(frame - data) + len)
        sizes += std::to_string(len) + "\n";
    // 6 × 44100 / 1024 is about 258 frames.
    EXPECT_GT(count(sizes, "\n"), 250u); // 6 s at 44100 Hz, 1024 samples a frame
    EXPECT_EQ(sizes,
              shell_output("ffprobe -v error -show_entries packet=size -of csv=p=0 " + dir + "/a.aac"));

    std::string path = dir + "/written.wav";
    qv_wav_writer *w = nullptr;
    // One second at 16000 Hz on 2 channels is 32000 samples, or 64000 bytes. The write returns the
    // byte count, and ffprobe must read back exactly 1 s.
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
    // The SDP must carry the JPEG frame size, frame rate and bandwidth, and the AAC stream's fmtp
    // config and mode.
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
    // Dots, percent escapes, a space and a path that continues past a name are all answered with
    // 404. Of these names only nosuch.jpg is allowed through to the lookup, which cannot find it.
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
    // Waits for the one expected lookup line so the output is complete before counting. A
    // 300-character name is refused before the lookup too.
    process_wait_output(&demo, "lookup nosuch.jpg", 2000);
    EXPECT_EQ(count(demo.output, "lookup "), 1u) << process_latest(&demo); // only nosuch.jpg got through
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
    // The server prints "open cam.jpg" for each session it makes. The probe during playback is a
    // second DESCRIBE, so it must show a lookup and a second open while the first player finishes
    // normally.
    ASSERT_TRUE(process_wait_output(&demo, "open cam.jpg", 10000));
    EXPECT_NE(probe("cam.jpg", "tcp").find("mjpeg"), std::string::npos);
    EXPECT_EQ(process_wait_exit(&first, 20000), 0) << process_latest(&first);
    EXPECT_TRUE(process_wait_output(&demo, "open cam.jpg\nlookup cam.jpg\nopen cam.jpg\n", 2000));
    EXPECT_EQ(count(demo.output, "open cam.jpg"), 2u) << process_latest(&demo);
}

// `count` DESCRIBEs of url: on one connection one after another, or each on a connection of its own; the
// statuses counted into `statuses`.
void describe_loop(int port, const std::string &url, int count, bool own_connection,
                   std::map<std::string, int> &statuses, std::mutex &lock)
{
    int fd = -1;
    // pending keeps bytes read past one answer on a kept connection, so the next answer starts
    // from them.
    std::string pending;
    for (int i = 0; i < count; i++) {
        if (fd < 0 || own_connection) {
            if (fd >= 0) close(fd);
            fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(uint16_t(port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            timeval tv = {20, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            // A failed connect ends the loop early, so fewer statuses are counted than requested.
            if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) break;
            pending.clear();
        }
        const std::string request = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(i + 1) +
                                    "\r\nAccept: application/sdp\r\n\r\n";
        std::string status = "no answer within 20 s";
        // MSG_NOSIGNAL makes a send on a closed connection fail with an error instead of raising
        // SIGPIPE.
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buf[4096];
            ssize_t n = 1;
            size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos &&
                   (n = recv(fd, buf, sizeof(buf), 0)) > 0)
                pending.append(buf, size_t(n));
            if (end != std::string::npos) {
                const size_t cl = pending.find("Content-Length: ");
                // Only a Content-Length inside this answer's header counts. npos and any later
                // match are not below end, so they mean no body.
                const size_t body = cl < end ? std::stoul(pending.substr(cl + 16)) : 0;
                while (pending.size() < end + 4 + body && (n = recv(fd, buf, sizeof(buf), 0)) > 0)
                    pending.append(buf, size_t(n));
                status = pending.substr(0, pending.find("\r\n"));
                // Removes just this answer, keeping anything that followed it.
                pending.erase(0, std::min(pending.size(), end + 4 + body));
            }
        }
        std::lock_guard<std::mutex> hold(lock);
        statuses[status]++;
    }
    if (fd >= 0) close(fd);
}

// Each DESCRIBE makes a fresh session under the name; concurrent ones, on kept connections and on fresh
// ones, are all answered 200 while a player plays the name through them, and the sessions they replace
// are reclaimed once unused. The server's memory after each round is reported (the allocator and the
// thread stacks keep the first round's high mark; a second round adds little to it).
TEST_F(MediaDemo, ConcurrentDescribesOfANameAreAllServed)
{
    start("s16.wav");
    // The server's RSS before the first round is the base for the growth printed after each round.
    std::vector<long> rss_kb = {process_rss_kb(demo.pid)};
    for (int round = 0; round < 2; round++) {
        child_process player;
        ASSERT_EQ(process_start(&player,
                                {"/usr/bin/timeout", "60", "ffmpeg", "-v", "error", "-rtsp_transport", "tcp",
                                 "-i", url("cam.jpg"), "-t", "4", "-f", "null", "-"},
                                {}),
                  0);
        std::map<std::string, int> statuses;
        std::mutex lock;
        std::vector<std::thread> loops;
        std::atomic<int> done{0};
        // Three loops of 600 DESCRIBEs run on kept connections and one of 300 opens a connection
        // for each, 2100 in all, every one expected to be answered 200.
        for (int i = 0; i < 3; i++)
            loops.emplace_back([&] {
                describe_loop(port, url("cam.jpg"), 600, false, statuses, lock);
                done++;
            });
        loops.emplace_back([&] {
            describe_loop(port, url("cam.jpg"), 300, true, statuses, lock);
            done++;
        });
        while (done.load() < 4)
            process_wait_output(&demo, "\x01never\x01",
                                50); // takes in its lines, which must not fill the pipe
        for (std::thread &t : loops)
            t.join();
        EXPECT_EQ(process_wait_exit(&player, 60000), 0) << "the player beside the DESCRIBEs:\n"
                                                        << process_latest(&player);
        std::string all;
        for (const auto &st : statuses)
            all += st.first + ": " + std::to_string(st.second) + "; ";
        EXPECT_EQ(statuses["RTSP/1.0 200 OK"], 3 * 600 + 300) << "round " << round << ": " << all;
        rss_kb.push_back(process_rss_kb(demo.pid));
        std::cout << "[ figures  ] round " << round << ", 2100 DESCRIBEs beside a player: " << all << "RSS "
                  << rss_kb[round] << " -> " << rss_kb[round + 1] << " KiB\n";
    }
}

TEST_F(MediaDemo, FfmpegCopiesAboutThreeSecondsOfTheSine)
{
    start("s16.wav");
    std::string out = dir + "/copy.wav";
    ASSERT_EQ(system(("timeout 30 ffmpeg -v error -y -i " + url("audio.wav") + " -t 3 " + out).c_str()), 0);
    // ffprobe prints the copy's duration. The leading "0" makes empty output read as 0 instead of
    // making stod throw.
    double seconds =
        std::stod("0" + shell_output("ffprobe -v error -show_entries format=duration -of csv=p=0 " + out));
    EXPECT_NEAR(seconds, 3.0, 0.2);
}

} // namespace
