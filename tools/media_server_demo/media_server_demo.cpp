// Test program of the on-demand media classes: a dynamic RTSP server on <port> (every interface, as the
// camera's server; the tests reach it on 127.0.0.1) whose lookup makes
//   "cam.jpg"   the JPEG files of <jpeg folder>, sorted by name, cycled at [pictures a second] (default 10);
//   "audio.wav" the PCM data of <wav file>, its format from the header;
//   "audio.aac" the frames of <adts file>, found with the ADTS frame finder.
// Every lookup prints "lookup <name>" and every open "open <name>" on standard output, so that a test
// can count fresh sessions; closing cam.jpg prints "close cam.jpg: <n> pictures read", so that a benchmark
// can set the pictures read against those a client got.
//
// usage: media-server-demo <port> <jpeg folder> <wav file> <adts file> [pictures a second]
#include "rtsp/Live555DynamicRTSPServer.h"
#include "rtsp/QV_ADTSAudioFileServerMediaSubsession.h"
#include "rtsp/QV_JPEGVideoFileServerMediaSubsession.h"
#include "rtsp/QV_WAVAudioFileServerMediaSubsession.h"
#include "rtsp/media_server.h"
#include "rtsp/qv_adts.h"
#include "rtsp/qv_wav.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>
#include "core/program_usage.h"

enum { DEFAULT_PICTURE_RATE = 10, OUT_PACKET_MAX = 1000000 };

static const char *g_jpeg_dir, *g_wav_path, *g_adts_path;
static int g_picture_rate = DEFAULT_PICTURE_RATE;

static bool read_file(const std::string &path, std::vector<uint8_t> &out)
{
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(fp);
    return true;
}

static int64_t monotonic_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// ---- cam.jpg: the pictures of a folder, one a read, at the picture rate ----
struct jpeg_stream {
    std::vector<std::vector<uint8_t>> pictures;
    size_t next = 0;
    int64_t due_us = 0; // when the next picture is due: reads keep the rate whatever a read costs
};

static void *jpeg_open(const char *name, void *)
{
    printf("open %s\n", name);
    fflush(stdout);
    jpeg_stream *s = new jpeg_stream;
    std::vector<std::string> names;
    if (DIR *d = opendir(g_jpeg_dir)) {
        while (struct dirent *e = readdir(d)) {
            size_t len = strlen(e->d_name);
            if (len > 4 && strcmp(e->d_name + len - 4, ".jpg") == 0) names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        std::vector<uint8_t> pic;
        if (read_file(std::string(g_jpeg_dir) + "/" + n, pic)) s->pictures.push_back(pic);
    }
    if (s->pictures.empty()) {
        delete s;
        return nullptr;
    }
    return s;
}

static int jpeg_read(void *h, uint8_t *buf, int size, struct timeval *, void *)
{
    jpeg_stream *s = static_cast<jpeg_stream *>(h);
    int64_t now = monotonic_us(), interval = 1000000 / g_picture_rate;
    // After a stall (the pipeline held, a slow disk) the rate starts again from now, without a burst of
    // late pictures.
    if (s->due_us == 0 || now - s->due_us > interval) s->due_us = now;
    if (s->due_us > now) usleep(useconds_t(s->due_us - now));
    s->due_us += interval;
    const std::vector<uint8_t> &pic = s->pictures[s->next++ % s->pictures.size()];
    if (pic.size() > size_t(size)) return 0;
    memcpy(buf, pic.data(), pic.size());
    return int(pic.size());
}

static int jpeg_close(void *h, void *)
{
    jpeg_stream *s = static_cast<jpeg_stream *>(h);
    printf("close cam.jpg: %zu pictures read\n", s->next);
    fflush(stdout);
    delete s;
    return 0;
}

// ---- audio.wav: the data chunk of a WAV file, as it is read ----
static void *wav_open(const char *name, void *)
{
    printf("open %s\n", name);
    fflush(stdout);
    FILE *fp = fopen(g_wav_path, "rb");
    if (!fp) return nullptr;
    uint8_t head[12], chunk[8];
    if (fread(head, 1, 12, fp) != 12) goto fail;
    while (fread(chunk, 1, 8, fp) == 8) { // to the data chunk, past "fmt ", "LIST" and the rest
        uint32_t len = uint32_t(chunk[4]) | uint32_t(chunk[5]) << 8 | uint32_t(chunk[6]) << 16 |
                       uint32_t(chunk[7]) << 24;
        if (memcmp(chunk, "data", 4) == 0) return fp;
        if (QV_WavSeek(fp, int64_t(len) + (len & 1), SEEK_CUR) < 0) break;
    }
fail:
    fclose(fp);
    return nullptr;
}

static int wav_read(void *h, uint8_t *buf, int size, struct timeval *, void *)
{
    size_t n = fread(buf, 1, size_t(size), static_cast<FILE *>(h));
    return n > 0 ? int(n) : -1;
}

static int file_close(void *h, void *)
{
    fclose(static_cast<FILE *>(h));
    return 0;
}

// ---- audio.aac: one ADTS frame a read ----
struct adts_stream {
    std::vector<uint8_t> data;
    size_t at = 0;
};

static void *adts_open(const char *name, void *)
{
    printf("open %s\n", name);
    fflush(stdout);
    adts_stream *s = new adts_stream;
    if (!read_file(g_adts_path, s->data)) {
        delete s;
        return nullptr;
    }
    return s;
}

static int adts_read(void *h, uint8_t *buf, int size, struct timeval *, void *)
{
    adts_stream *s = static_cast<adts_stream *>(h);
    const uint8_t *frame;
    uint32_t len;
    if (QV_ADTSFindFrame(s->data.data() + s->at, uint32_t(s->data.size() - s->at), &frame, &len) < 0)
        return -1;
    s->at = size_t(frame - s->data.data()) + len;
    if (len > uint32_t(size)) return 0;
    memcpy(buf, frame, len);
    return int(len);
}

static int adts_close(void *h, void *)
{
    delete static_cast<adts_stream *>(h);
    return 0;
}

// ---- the lookup ----
static MediaServerSession *new_session(MediaServerEnv *env, const char *name,
                                       QV_OnDemandServerMediaSubsession *sub)
{
    MediaServer *ms = env->owner;
    MediaServerSession *session = nullptr;
    if (!sub || MediaServer_CreateSession(ms, &session, name, name, "media server demo", 0, nullptr,
                                          OUT_PACKET_MAX) < 0) {
        delete sub;
        return nullptr;
    }
    MediaServer_AddSubsession(ms, session, sub);
    return session;
}

static MediaServerSession *lookup(MediaServerEnv *env, const char *name)
{
    printf("lookup %s\n", name);
    fflush(stdout);
    if (strcmp(name, "cam.jpg") == 0)
        return new_session(env, name,
                           QV_JPEGVideoFileServerMediaSubsession::createNew(
                               env, name, jpeg_open, jpeg_read, double(g_picture_rate), jpeg_close, nullptr,
                               0, false, false));
    if (strcmp(name, "audio.wav") == 0) {
        qv_wav_format f;
        FILE *fp = fopen(g_wav_path, "rb");
        int ok = fp ? QV_WavReadHeader(fp, &f) : -1;
        if (fp) fclose(fp);
        if (ok < 0) {
            printf("%s: not a WAV file\n", g_wav_path);
            return nullptr;
        }
        return new_session(env, name,
                           QV_WAVAudioFileServerMediaSubsession::createNew(
                               env, name, f.format, f.frequency, f.channels, f.bits, wav_open, wav_read,
                               file_close, nullptr, 0, false, false));
    }
    if (strcmp(name, "audio.aac") == 0) {
        std::vector<uint8_t> head;
        qv_adts_header h;
        const uint8_t *frame;
        uint32_t len;
        static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
        if (!read_file(g_adts_path, head) ||
            QV_ADTSFindFrame(head.data(), uint32_t(head.size()), &frame, &len) < 0 ||
            QV_ADTSReadHeader(frame, len, &h) < 0 || h.sampling_frequency_index > 12) {
            printf("%s: no ADTS frame\n", g_adts_path);
            return nullptr;
        }
        return new_session(env, name,
                           QV_ADTSAudioFileServerMediaSubsession::createNew(
                               env, name, rates[h.sampling_frequency_index], h.channel_configuration,
                               adts_open, adts_read, adts_close, nullptr, 0, false, h.profile, false));
    }
    return nullptr;
}

int main(int argc, char **argv)
{
    const char usage[] = "usage: media-server-demo PORT JPEG_FOLDER WAV_FILE ADTS_FILE [PICTURES_A_SECOND]\n"
                         "PORT 0 to 65535 (0: any free one), PICTURES_A_SECOND 1 to 1000\n";
    if (program_usage(argc, argv, usage)) return 0;
    long number = 0;
    if (argc < 5 || argc > 6) return program_refuse(usage, argc > 1 ? argv[argc - 1] : "(none)");
    if (!program_number(argv[1], 0, 65535, &number)) return program_refuse(usage, argv[1]);
    for (int i = 2; i < 5; i++)
        if (argv[i][0] == '-') return program_refuse(usage, argv[i]);
    if (argc == 6 && !program_number(argv[5], 1, 1000, &number)) return program_refuse(usage, argv[5]);
    if (argc == 6) g_picture_rate = int(number);
    signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM are blocked before the server's threads start, so all of them inherit the mask
    // and main takes the signal with sigwait: no handler to run on a thread that holds a lock, and none
    // for a sanitizer to defer.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    g_jpeg_dir = argv[2];
    g_wav_path = argv[3];
    g_adts_path = argv[4];
    MediaServer *ms = MediaServer_Create(new MediaServer);
    if (MediaServer_CreateDynamicRTSPServer(ms, lookup, uint16_t(atoi(argv[1]))) < 0) {
        fprintf(stderr, "cannot serve on port %s: %s\n", argv[1], MediaServer_GetResultMsg(ms));
        delete MediaServer_Destroy(ms);
        return 1;
    }
    MediaServer_Start(ms);
    printf("serving %s\n", MediaServer_GetServerURL(ms, -1));
    fflush(stdout);
    int sig;
    sigwait(&stop_signals, &sig);
    delete MediaServer_Destroy(ms);
    return 0;
}
