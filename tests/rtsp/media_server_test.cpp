/*
 * Tests the RTSP streaming layer from three sides. The H.264 and H.265 framers are fed NAL units
 * by hand, and their access units are captured through a sink. The byte stream source is driven by
 * a scripted read callback on its pump thread. The MediaServer C facade is exercised through its
 * create, start, pause, step, stop, auth and session calls. A static initialiser ignores SIGPIPE
 * before any test runs, and the facade test checks that this survives. Under QV_HANDOVER_TSAN, a
 * death test checks that ThreadSanitizer reports a race inside a handler that GLib calls on
 * another thread.
 */
#include "rtsp/QV_VideoFileServerMediaSubsession.h"
#include "rtsp/media_server.h"
#include "rtsp/qv_handover.h"
#include "rtsp/qv_os.h"
#include "source_callbacks.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

typedef std::vector<uint8_t> bytes;

// As the camera program does from its first line.
const bool g_sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// ---- framer: NAL units into access units at a fixed rate ----

struct au_capture {
    // Holds one copy per emitted access unit, with its timestamp at the same index in pts.
    std::vector<bytes> units;
    std::vector<uint64_t> pts;
    // Matches the framer's sink signature; self is the capture passed to start. The bytes are
    // copied out of the call's buffer, and the last argument is ignored.
    static void sink(void *self, const uint8_t *au, uint32_t size, uint64_t pts, uint64_t)
    {
        au_capture *c = static_cast<au_capture *>(self);
        c->units.emplace_back(au, au + size);
        c->pts.push_back(pts);
    }
};

// A NAL unit with a 3-byte start code.
bytes nal(std::initializer_list<uint8_t> b)
{
    // The vector starts zeroed, so setting byte 2 alone makes the 00 00 01 start code.
    bytes out(b.size() + 3);
    out[2] = 1;
    std::copy(b.begin(), b.end(), out.begin() + 3);
    return out;
}
// Takes a by value, so chains such as vps + sps + pps build a new buffer and leave the constants
// untouched.
bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// H.265 headers: VPS 0x40, SPS 0x42, PPS 0x44, IDR slice 0x26 and trailing slice 0x02 (second header byte
// 0x01); the byte behind carries first_slice_segment_in_pic_flag.
const bytes vps = nal({0x40, 0x01, 0x0C}), sps = nal({0x42, 0x01, 0x01}), pps = nal({0x44, 0x01, 0xC1});
// idr and p_first have the top bit of their third byte set (0xAF, 0xD0), so each starts a picture.
// p_next has it clear (0x40), so it continues the picture before it.
const bytes idr = nal({0x26, 0x01, 0xAF, 0x11}), p_first = nal({0x02, 0x01, 0xD0, 0x22}),
            p_next = nal({0x02, 0x01, 0x40, 0x33});

// A framer whose access units go to cap; fed by hand (its source's pump is stopped).
template <class Framer> Framer *capturing_framer(double rate, au_capture *cap)
{
    // The callbacks supply no data, so feed is the only input.
    QV_ByteStreamFileSource *src =
        QV_ByteStreamFileSource::createNew(nullptr, "s", open_ok, read_none, close_none, nullptr);
    Framer *f = Framer::createNew(nullptr, src, false, rate);
    // stop halts the source's pump, yet the sink stays registered and still receives what feed
    // passes in.
    f->start(au_capture::sink, nullptr, cap);
    f->stop();
    return f;
}

TEST(Framer, GroupsUnitsIntoStampedAccessUnitsAfterTheParameterSets)
{
    au_capture cap;
    QV_H265VideoStreamFramer *f = capturing_framer<QV_H265VideoStreamFramer>(25.0, &cap);
    ASSERT_TRUE(f->isH265VideoStreamFramer());
    // No VPS, SPS or PPS has been seen yet, so nothing is emitted.
    f->feed(p_first.data(), uint32_t(p_first.size())); // before any parameter set: dropped
    bytes key = vps + sps + pps + idr;
    f->feed(key.data(), uint32_t(key.size()));
    bytes two = p_first + p_first; // two pictures in one pack
    f->feed(two.data(), uint32_t(two.size()));
    f->feed(p_next.data(), uint32_t(p_next.size())); // the rest of the last picture
    // Parameter sets alone emit no unit; they come out together with the IDR from the next call.
    bytes split = vps + sps;                         // parameter sets alone, then the picture
    f->feed(split.data(), uint32_t(split.size()));
    bytes rest = pps + idr;
    f->feed(rest.data(), uint32_t(rest.size()));

    // Emitted units use 4-byte start codes, so each expected NAL gets one more leading zero.
    auto annexb = [](const bytes &three_byte_nal) { return bytes{0} + three_byte_nal; };
    // Times count nanoseconds: 1/25 s is 40000000.
    ASSERT_EQ(cap.units.size(), 5u);
    EXPECT_EQ(cap.units[0], annexb(vps) + annexb(sps) + annexb(pps) + annexb(idr));
    EXPECT_EQ(cap.units[1], annexb(p_first));
    EXPECT_EQ(cap.units[2], annexb(p_first));
    EXPECT_EQ(cap.units[3], annexb(p_next));
    EXPECT_EQ(cap.units[4], annexb(vps) + annexb(sps) + annexb(pps) + annexb(idr));
    // start + n / rate; a continued picture keeps its time
    EXPECT_EQ(cap.pts, (std::vector<uint64_t>{0, 40000000, 80000000, 80000000, 120000000}));
    delete f;
}

TEST(Framer, H264SlicesAndParameterSets)
{
    au_capture cap;
    QV_H264VideoStreamFramer *f = capturing_framer<QV_H264VideoStreamFramer>(30.0, &cap);
    ASSERT_TRUE(f->isH264VideoStreamFramer());
    // 0x67 is SPS, 0x68 PPS, 0x65 an IDR slice and 0x41 a non-IDR slice. The pack yields a key
    // unit and one more picture.
    bytes pack = nal({0x67, 0x42}) + nal({0x68, 0xCE}) + nal({0x65, 0x88, 0x84}) + nal({0x41, 0x9A});
    f->feed(pack.data(), uint32_t(pack.size()));
    ASSERT_EQ(cap.units.size(), 2u);
    // 1e9 / 30 is 33333333.3, and the picture is stamped 33333334, so the fraction is rounded up.
    EXPECT_EQ(cap.pts[1], 33333334u);
    delete f;
}

TEST(Framer, FrameHelpersFindUnits)
{
    // A unit runs from its first start code byte to the next start code or the buffer end. So 0 0
    // 0 1 0x40 9 gives 6, and 0 0 1 0x26 1 2 (from index 1) gives 6. header is the byte after the
    // start code, and a buffer with no start code gives -1.
    struct {
        bytes buf;
        int r265, r264;
        uint32_t len;
        uint8_t header;
    } cases[] = {
        {bytes{0, 0, 0, 1, 0x40, 9} + nal({0x42, 7}), 0, 0, 6, 0x40},
        {bytes{5, 0, 0, 1, 0x26, 1, 2}, 0, -1, 6, 0x26}, // last unit: H.264 helper never returns it
        {bytes{1, 2, 3}, -1, -1, 0, 0},
    };
    for (auto &c : cases) {
        const uint8_t *start = nullptr;
        uint32_t len = 0;
        uint8_t header = 0;
        EXPECT_EQ(QV_GetH265VideoFrame(c.buf.data(), uint32_t(c.buf.size()), &start, &len, &header), c.r265);
        if (c.r265 == 0) {
            EXPECT_EQ(len, c.len);
            EXPECT_EQ(header, c.header);
        }
        EXPECT_EQ(QV_GetH264VideoFrame(c.buf.data(), uint32_t(c.buf.size()), &start, &len, &header), c.r264);
    }
    const uint8_t *start;
    uint32_t len;
    uint8_t header;
    // A null buffer is refused with -1.
    EXPECT_EQ(QV_GetH265VideoFrame(nullptr, 0, &start, &len, &header), -1);
}

// ---- source: the read contract ----

struct script {
    std::vector<int> results; // per read: > 0 bytes, 0, < 0
    // Index of the next entry in results; reads past the end return -1.
    size_t next = 0;
    bool write_time = false;
    // Counts close calls, which shows when the source closes its handle.
    int closes = 0;
    std::vector<struct timeval> delivered;
    // Atomic because the end callback sets it on the pump thread while the test thread polls it.
    std::atomic<bool> ended{false};
};

int script_read(void *h, uint8_t *buf, int size, struct timeval *pts, void *)
{
    script *s = static_cast<script *>(h);
    int r = s->next < s->results.size() ? s->results[s->next++] : -1;
    // tv_usec takes the read's index, so each written time differs, and tv_sec 1000 identifies it
    // as the read's own.
    if (r > 0 && s->write_time) *pts = {1000, long(s->next)};
    // Fills only min(r, size) bytes, so a result larger than the buffer writes no further.
    if (r > 0) memset(buf, 0xAB, size_t(std::min(r, size)));
    return r;
}
int script_close(void *h, void *)
{
    static_cast<script *>(h)->closes++;
    return 0;
}
void *script_open(const char *, void *user)
{
    // Returns the user pointer, so read and close receive the script as their handle.
    return user;
}
void *open_null(const char *, void *)
{
    return nullptr;
}

TEST(FrameSource, ReadResultsDriveDeliveryRetryAndEnd)
{
    // A null handle from open, or a missing read callback, makes createNew return null.
    EXPECT_EQ(QV_ByteStreamFileSource::createNew(nullptr, "s", open_null, script_read, script_close, nullptr),
              nullptr);
    EXPECT_EQ(QV_ByteStreamFileSource::createNew(nullptr, "s", script_open, nullptr, script_close, nullptr),
              nullptr);

    for (bool write_time : {false, true}) {
        script sc;
        // The 10- and 20-byte reads deliver, the two zero results deliver nothing and reading
        // continues, and -1 ends the stream.
        sc.results = {10, 0, 0, 20, -1};
        sc.write_time = write_time;
        QV_ByteStreamFileSource *src =
            QV_ByteStreamFileSource::createNew(nullptr, "s", script_open, script_read, script_close, &sc);
        ASSERT_NE(src, nullptr);
        auto after = [](void *c, const uint8_t *, uint32_t, struct timeval pts) {
            static_cast<script *>(c)->delivered.push_back(pts);
        };
        auto end = [](void *c) { static_cast<script *>(c)->ended = true; };
        struct timeval before;
        gettimeofday(&before, nullptr);
        ASSERT_EQ(src->startGettingFrames(after, end, &sc), 0);
        // Polls for at most 500 × 2 ms (one second) for the end callback.
        for (int i = 0; i < 500 && !sc.ended; i++)
            usleep(2000);
        src->doStopGettingFrames();
        EXPECT_TRUE(sc.ended);
        ASSERT_EQ(sc.delivered.size(), 2u);
        for (const timeval &t : sc.delivered) {
            if (write_time)
                EXPECT_EQ(t.tv_sec, 1000); // a time the read wrote is kept
            else
                EXPECT_GE(t.tv_sec, before.tv_sec); // else the time of delivery
        }
        // Reaching the end and stopping leave the handle open; only the delete closes it.
        EXPECT_EQ(sc.closes, 0);
        delete src; // closes after the pump was joined
        EXPECT_EQ(sc.closes, 1);
    }
}

TEST(Subsession, CreatorChecksCallbacksAndCopiesExtraData)
{
    // A null open callback makes the creator return null.
    EXPECT_EQ(QV_H265VideoFileServerMediaSubsession::createNew(nullptr, "m", nullptr, script_read, 30,
                                                               script_close, nullptr, 0, false, true),
              nullptr);
    char extra[8] = "abcdefg";
    // The trailing flags are true, true here and false, false for shared. The first pair gives a
    // private copy of extra and reuses the first source; the second keeps the caller's pointer and
    // does not reuse.
    auto *copied = QV_H265VideoFileServerMediaSubsession::createNew(nullptr, "m", script_open, script_read,
                                                                    30, script_close, extra, 8, true, true);
    auto *shared = QV_H264VideoFileServerMediaSubsession::createNew(nullptr, "m", script_open, script_read,
                                                                    30, script_close, extra, 8, false, false);
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied->extraData(), extra);
    EXPECT_EQ(memcmp(copied->extraData(), extra, 8), 0);
    EXPECT_EQ(shared->extraData(), extra);
    EXPECT_TRUE(copied->reuseFirstSource());
    EXPECT_FALSE(shared->reuseFirstSource());
    EXPECT_EQ(copied->initialPortNum(), 6970);
    delete copied; // frees its copy (the leak checker of the ASan build sees it)
    delete shared;
    // Deleting either subsession leaves the caller's buffer as it was.
    EXPECT_EQ(extra[0], 'a');
}

// ---- the facade ----

class Facade : public ::testing::Test
{
  protected:
    // Value-initialised, so MediaServer_Create starts from zeroed fields. Create returns its
    // argument on success, and TearDown destroys the server after every test.
    MediaServer ms{};
    void SetUp() override { ASSERT_EQ(MediaServer_Create(&ms), &ms); }
    void TearDown() override { MediaServer_Destroy(&ms); }
};

TEST_F(Facade, LoopThreadStartsOnceStepsWhenPausedAndKeepsSigpipeIgnored)
{
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    ASSERT_TRUE(g_sigpipe_ignored);

    // Before Start, Stop and Pause return -1 while Step succeeds. A second CreateRTSPServer or
    // Start returns -1, and Step on a running loop returns -2. After Pause, IsRunning is 0 and
    // Step works again.
    EXPECT_EQ(MediaServer_Stop(&ms), -1);
    EXPECT_EQ(MediaServer_Pause(&ms), -1);
    EXPECT_EQ(MediaServer_Step(&ms), 0);
    ASSERT_EQ(MediaServer_CreateRTSPServer(&ms, 0), 0);
    EXPECT_EQ(MediaServer_CreateRTSPServer(&ms, 0), -1);
    ASSERT_EQ(MediaServer_Start(&ms), 0);
    EXPECT_EQ(MediaServer_Start(&ms), -1);
    EXPECT_EQ(MediaServer_IsRunning(&ms), 1);
    EXPECT_EQ(MediaServer_Step(&ms), -2);
    EXPECT_EQ(MediaServer_Pause(&ms), 0);
    EXPECT_EQ(MediaServer_IsRunning(&ms), 0);
    EXPECT_EQ(MediaServer_Step(&ms), 0);

    // The loop thread carries the start of the server's address.
    bool named = false;
    // Scans the comm name of every thread in the process for up to 100 × 10 ms. Linux caps these
    // names at 15 characters, so only the start of the address can appear.
    for (int i = 0; i < 100 && !named; i++, usleep(10000)) {
        DIR *d = opendir("/proc/self/task");
        while (struct dirent *e = readdir(d)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            named = named || name.rfind("rtsp://", 0) == 0;
        }
        closedir(d);
    }
    EXPECT_TRUE(named);
    // Stop succeeds once after Pause; the second call finds nothing to stop.
    EXPECT_EQ(MediaServer_Stop(&ms), 0);
    EXPECT_EQ(MediaServer_Stop(&ms), -1);

    // Reads the SIGPIPE disposition again after the loop thread has run and stopped.
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

TEST_F(Facade, PortInUseIsRefusedAndUsersAndSessionsAreChecked)
{
    // Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back so
    // the server can collide with it.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof(sa);
    getsockname(holder, reinterpret_cast<sockaddr *>(&sa), &len);
    // The failed bind returns -2, leaves a message, and keeps rtsp_server null, so no URL exists.
    EXPECT_EQ(MediaServer_CreateRTSPServer(&ms, ntohs(sa.sin_port)), -2);
    EXPECT_STRNE(MediaServer_GetResultMsg(&ms), "");
    EXPECT_EQ(ms.rtsp_server, nullptr);
    EXPECT_EQ(MediaServer_GetServerURL(&ms, -1), nullptr);
    close(holder);

    // A null user gives -1 and a null password -2. Removing or looking up an absent user gives -1
    // or null.
    EXPECT_EQ(MediaServer_SetAuth(&ms, nullptr, "p"), -1);
    EXPECT_EQ(MediaServer_SetAuth(&ms, "u", nullptr), -2);
    EXPECT_EQ(MediaServer_RemoveUser(&ms, "u"), -1);
    EXPECT_EQ(MediaServer_LookupPassword(&ms, "u"), nullptr);
    ASSERT_EQ(MediaServer_SetAuth(&ms, "u", "secret"), 0);
    EXPECT_STREQ(MediaServer_LookupPassword(&ms, "u"), "secret");
    EXPECT_EQ(MediaServer_RemoveUser(&ms, "u"), 0);
    EXPECT_EQ(MediaServer_LookupPassword(&ms, "u"), nullptr);

    MediaServerSession *s = nullptr;
    ASSERT_EQ(MediaServer_CreateSession(&ms, &s, "cam", nullptr, nullptr, 0, nullptr, 500000), 0);
    // A null session gives -1 and a null subsession -2. Adding a session, destroying the server or
    // reading the HTTP port all fail before CreateRTSPServer.
    EXPECT_EQ(MediaServer_AddSubsession(&ms, nullptr, nullptr), -1);
    EXPECT_EQ(MediaServer_AddSubsession(&ms, s, nullptr), -2);
    EXPECT_EQ(MediaServer_AddSession(&ms, s), -2); // no server yet
    EXPECT_EQ(MediaServer_DestroyRTSPServer(&ms), -1);
    EXPECT_EQ(MediaServer_GetHTTPPort(&ms), -1);
    ASSERT_EQ(MediaServer_CreateRTSPServer(&ms, 0), 0);
    ASSERT_EQ(MediaServer_AddSession(&ms, s), 0);
    const char *url = MediaServer_GetSessionURL(&ms, s, -1);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(std::string(url).rfind("rtsp://", 0), 0u);
    // The URL shows port 0, as passed to CreateRTSPServer, followed by the session name.
    EXPECT_NE(std::string(url).find(":0/cam"), std::string::npos);
    EXPECT_EQ(MediaServer_SetUpHTTPTunneling(&ms, 8080), -2);
    EXPECT_EQ(MediaServer_RemoveSession(&ms, s), 0);
}

// ---- the race checker sees own code that GLib calls ----

#ifdef QV_HANDOVER_TSAN
volatile int g_racy_word; // volatile: the stores must stay for the checker to see

// Connected to notify::silent, so it runs on whichever thread sets that property.
void write_racy_word(GObject *, GParamSpec *, gpointer)
{
    g_racy_word = 1;
}

// Main and a GObject signal handler on another thread write one word without synchronisation.
[[noreturn]] void race_inside_a_signal_handler()
{
    // gst_init must run before elements are made; identity has a boolean silent property.
    gst_init(nullptr, nullptr);
    GstElement *element = gst_element_factory_make("identity", nullptr);
    g_signal_connect(element, "notify::silent", G_CALLBACK(write_racy_word), nullptr);
    // Setting silent on the other thread makes GLib call write_racy_word there, while main stores
    // 2 with no lock.
    std::thread other([element] { g_object_set(element, "silent", FALSE, nullptr); });
    g_racy_word = 2;
    other.join();
    exit(0); // the race checker turns this into its own exit code when it reported
}

TEST(RaceChecker, SeesARaceInOwnCodeCalledByGlib)
{
    // The threadsafe style runs the death test in a freshly executed child instead of a plain
    // fork, which suits a process that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 66 is ThreadSanitizer's default exit code after a report. (.|\n)* lets the match cross the
    // report's newlines to the handler's frame.
    EXPECT_EXIT(race_inside_a_signal_handler(), testing::ExitedWithCode(66),
                "ThreadSanitizer: data race(.|\n)*write_racy_word");
}
#endif

} // namespace
