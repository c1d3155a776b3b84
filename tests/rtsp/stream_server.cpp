/*
 * Runs a test RTSP server whose one stream, "main.264", replays a small encoded clip in a loop,
 * plus helpers that run external players and set up a private network. test_clip encodes the clip
 * once per codec and splits it into packs that each end in a slice. start registers test_open,
 * test_read and test_close with the stream_server as their user data. Through it they read
 * fail_open, silent and h265, and keep the opens, closes and live_handles counters. stop destroys
 * the server but leaves port as it is.
 */
#include "stream_server.h"

#include "../ffmpeg_fixture.h"
#include "rtsp/QV_VideoFileServerMediaSubsession.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

command_result run_command(const std::string &command_line)
{
    // The status stays -1 when popen fails or the command does not exit normally, for example when
    // it is killed by a signal.
    command_result r{-1, ""};
    FILE *f = popen((command_line + " 2>&1").c_str(), "r");
    if (!f) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        r.output.append(buf, n);
    int st = pclose(f);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

command_result gst_launch_play(const std::string &pipeline, int timeout_s)
{
    command_result r = run_command("timeout " + std::to_string(timeout_s) + " gst-launch-1.0 " + pipeline);
    // gst-launch may exit non-zero after a clean end of stream; that counts as success when the
    // pipeline's EOS line appears and no "ERROR:" line starts before it.
    const size_t eos = r.output.find("Got EOS from element \"pipeline0\"");
    if (r.status != 0 && eos != std::string::npos && r.output.rfind("ERROR:", eos) == std::string::npos)
        r.status = 0;
    return r;
}

// Once per process: a namespace is a thread's own, and the client threads that the media library keeps
// from one test to the next must share the namespace of the peers they serve.
static bool make_private_network(void)
{
    // The new namespace's loopback interface starts down, so its flags are read and IFF_UP is set
    // before any peer can connect on 127.0.0.1.
    if (unshare(CLONE_NEWNET) != 0) return false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
    bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) close(s);
    return ok;
}

bool enter_private_network(void)
{
    // The static is initialised once, so a failure is remembered too and later calls do not retry
    // the unshare.
    static const bool entered = make_private_network();
    return entered;
}

// Splits an Annex-B stream into packs: the NAL units up to and including each slice.
static std::vector<bytes> split_packs(const bytes &es, bool h265)
{
    std::vector<size_t> starts; // where each NAL unit's start code begins
    // A zero before a three-byte start code makes it a four-byte one, and the start is moved back
    // onto that zero; i += 2 skips the code just found.
    for (size_t i = 0; i + 3 < es.size(); i++) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<bytes> packs;
    size_t pack_begin = 0;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t header = es[starts[k] + 2] == 1 ? starts[k] + 3 : starts[k] + 4;
        // Worked example: the H.264 header byte 0x67 gives type 7, not a slice, so it joins the
        // following pack; 0x65 gives type 5, which closes the pack.
        uint8_t type = h265 ? (es[header] >> 1) & 0x3F : es[header] & 0x1F;
        bool slice = h265 ? type < 32 : type >= 1 && type <= 5;
        size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
        if (slice) {
            // Any non-slice units after the last slice belong to no pack and are dropped.
            packs.emplace_back(es.begin() + long(starts[pack_begin]), es.begin() + long(end));
            pack_begin = k + 1;
        }
    }
    return packs;
}

const std::vector<bytes> &test_clip(bool h265)
{
    static std::mutex lock;
    static std::vector<bytes> clips[2];
    std::lock_guard<std::mutex> guard(lock);
    std::vector<bytes> &clip = clips[h265];
    // An empty clip, from a failed mkdtemp or encode, is not cached, so the next call tries again.
    if (!clip.empty()) return clip;
    char dir[] = "/tmp/rtsp_clip_XXXXXX";
    if (!mkdtemp(dir)) return clip;
    std::string file = std::string(dir) + (h265 ? "/clip.265" : "/clip.264");
    std::string codec =
        h265 ? "-c:v libx265 -x265-params bframes=0:repeat-headers=1:keyint=30:log-level=error "
               "-f hevc"
             : "-c:v libx264 -bf 0 -g 30 -x264-params repeat-headers=1 -f h264";
    ffmpeg_fixture("-f lavfi -i testsrc2=size=320x180:rate=30 -frames:v 120 -pix_fmt yuv420p " + codec, file);
    std::ifstream in(file, std::ios::binary);
    bytes es((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    run_command(std::string("rm -rf ") + dir);
    clip = split_packs(es, h265);
    return clip;
}

namespace
{
struct reader {
    stream_server *server;
    size_t next;
    std::chrono::steady_clock::time_point start;
};

void *test_open(const char *name, void *user)
{
    stream_server *s = static_cast<stream_server *>(user);
    // The open is counted before fail_open is checked, so refused opens count as attempts too.
    s->opens++;
    if (s->fail_open) return nullptr;
    s->live_handles++;
    return new reader{s, 0, std::chrono::steady_clock::now()};
}

// Replays the clip in a loop at 30 packs a second; 0 until the next pack is due.
int test_read(void *handle, uint8_t *buf, int size, struct timeval *, void *)
{
    reader *r = static_cast<reader *>(handle);
    if (r->server->silent) return 0;
    // Pack n is due n/30 s after the open; pack 45, for example, is due 1.5 s in.
    auto due = r->start + std::chrono::microseconds(r->next * 1000000 / 30);
    if (std::chrono::steady_clock::now() < due) return 0;
    const std::vector<bytes> &clip = test_clip(r->server->h265);
    const bytes &pack = clip[r->next % clip.size()];
    // A buffer smaller than the pack gets -1 and the pack stays unread.
    if (int(pack.size()) > size) return -1;
    std::copy(pack.begin(), pack.end(), buf);
    r->next++;
    return int(pack.size());
}

int test_close(void *handle, void *)
{
    reader *r = static_cast<reader *>(handle);
    r->server->closes++;
    r->server->live_handles--;
    delete r;
    return 0;
}
} // namespace

int stream_server::start(bool use_h265, int first_port)
{
    h265 = use_h265;
    if (test_clip(h265).empty() || !MediaServer_Create(&ms)) return -1;
    // Ports are tried upward from first_port until a listen succeeds. If none does, port ends at
    // 65536 and that value is returned.
    for (port = first_port;
         port < 65536 && MediaServer_Listen(&ms, uint16_t(port), ms.user_db, reclaim_seconds) < 0; port++) {
    }
    MediaServerSession *session = nullptr;
    MediaServer_CreateSession(&ms, &session, "main.264", nullptr, nullptr, 0, nullptr, 1000000);
    QV_VideoFileServerMediaSubsession *sub;
    if (h265)
        sub = QV_H265VideoFileServerMediaSubsession::createNew(MediaServer_GetEnv(&ms), "main.264", test_open,
                                                               test_read, 30.0, test_close, this, 0, false,
                                                               true);
    else
        sub = QV_H264VideoFileServerMediaSubsession::createNew(MediaServer_GetEnv(&ms), "main.264", test_open,
                                                               test_read, 30.0, test_close, this, 0, false,
                                                               true);
    MediaServer_AddSubsession(&ms, session, sub);
    MediaServer_AddSession(&ms, session);
    MediaServer_Start(&ms);
    return port;
}

void stream_server::stop()
{
    // port keeps its value, so callers that stop early set it to -1 themselves to keep TearDown
    // from stopping a second time.
    MediaServer_Destroy(&ms);
}

std::string stream_server::url() const
{
    return "rtsp://127.0.0.1:" + std::to_string(port) + "/main.264";
}
