// sdk-client: a command-line peer for trying the camera program in host mode. It speaks the small protocol
// over UDP or TCP (port 37260) or through the board simulator's UART SDK tunnel, and the long protocol of
// the camera-SDK link (port 37256), with the tests' own clients; one command, its answer printed.
#include "../../tests/e2e/camera_sdk_client.h"
#include "../../tests/e2e/sdk_client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

// Printed to stdout with exit 0 for --help or -h, and to stderr with exit 2 when main cannot build
// a request or the link name is unknown; its closing hint holds the same text as reach_hint.
static const char usage_text[] =
    "usage: sdk-client [--link camera|udp|tcp|uart] [--port N] COMMAND [ARGS]\n"
    "\n"
    "links: camera  camera-SDK long protocol, TCP 127.0.0.1:37256 (default)\n"
    "       udp     small protocol, UDP 127.0.0.1:37260\n"
    "       tcp     small protocol, TCP 127.0.0.1:37260\n"
    "       uart    small protocol through the board simulator's tunnel (gimbal-sim --sdk-port N)\n"
    "\n"
    "commands:\n"
    "  record start|stop|status          start or stop recording, or its state (camera link)\n"
    "  version                           firmware version (camera link)\n"
    "  encode get [0|1]                  encoder parameters of the recording (0) or main stream (1)\n"
    "  encode set STREAM CODEC WIDTH HEIGHT KBPS FPS\n"
    "                                    CODEC 1 H.264, 2 H.265; frame and bit rate are taken from udp only\n"
    "  clock set [SECONDS|now]           the camera's clock, seconds since 1970 UTC (small links)\n"
    "  format                            format the SD card (stops a recording instead)\n"
    "  func get|set 0|1                  auto-start of recording (camera link)\n"
    "  ai get                            AI mode\n"
    "  zoom in|out|stop                  hybrid zoom (optical, then the ISP beyond the optical end)\n"
    "  zoom to WHOLE TENTHS              absolute zoom, e.g. zoom to 20 0 for 20.0x (small links)\n"
    "  focus X Y | focus centre          autofocus at a main-stream point, or at its centre\n"
    "  focus manual N                    manual focus byte\n"
    "  turn YAW PITCH                    gimbal turn speeds, -100..100 each (0 0 stops)\n"
    "  centre                            gimbal back to its centre\n"
    "  camera-mode N                     day tuning with (0) or without (other) auto white balance\n"
    "  gimbal info|version               the board's state block (once the board reported it); the\n"
    "                                    board's firmware versions (camera link)\n"
    "  gimbal mode get|set N             the board's motion mode (camera link)\n"
    "  mix N                             mix function: 0 photo, 1 HDR, 2 record toggle, 3-5 motion\n"
    "                                    mode, 9 turn the gimbal down\n"
    "  photo                             take a photo; answers 0x9E {0} (stored with a fresh GPS record)\n"
    "                                    or 0xC6 {1 stored without it, 0 not stored: no card, a full or\n"
    "                                    read-only card, the camera stopping; the camera's log says which}\n"
    "\n"
    "Where nothing answers: is the camera running, and is this shell in its network namespace (run\n"
    "sdk-client with the nsenter prefix that scripts/run-host.sh prints)?\n";

// What to check when no camera answers on a link.
static const char reach_hint[] = "is the camera running, and is this shell in its network namespace (run "
                                 "sdk-client with the nsenter prefix that scripts/run-host.sh prints)?";

// The link chosen on the command line; main accepts only the names camera, udp, tcp and uart, and
// run_small picks its socket from name and port together.
struct link_choice {
    std::string name = "camera";
    // Zero means no --port was given: udp then falls back to SDK_PORT, uart cannot open at all,
    // and tcp and camera never read it.
    int port = 0;
};

// A request: its small and long command ids (0 where the link has none) and data.
struct request {
    // An id of 0 marks a link without the command: run_small refuses a request with small_cmd 0
    // and run_camera one with long_cmd 0, each with exit 2.
    uint8_t small_cmd = 0;
    uint8_t long_cmd = 0;
    // The payload as sent; multi-byte fields are appended little-endian by put_le.
    sdk_bytes data;
    // What comes back: an answer now; nothing at all (then `what` says what the command asked for); or an
    // answer once the gimbal board has reported, which a silent board never gives.
    enum { NOW, NONE, FROM_BOARD } reply = NOW;
    // Read only when reply is NONE, to say in the sent line what the silent command asked for.
    const char *what = "";
};

// Appends the low `bytes` bytes of v, least significant first; for example v 0x1234 with bytes 2
// appends 34 12.
static void put_le(sdk_bytes *out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out->push_back(uint8_t(v >> (8 * i)));
}

// Reads `bytes` bytes from `at` as little-endian, walking from the highest index down so each
// earlier byte lands lower; bytes past the end of d count as 0, so {34 12} read with bytes 4 gives
// 0x00001234.
static uint32_t get_le(const sdk_bytes &d, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | (at + size_t(i) < d.size() ? d[at + size_t(i)] : 0);
    return v;
}

// strtoll with base 0 takes decimal, 0x hex and leading-zero octal ("010" is 8); an empty string,
// trailing characters, a negative value or one above max fails and leaves *out untouched.
static bool parse_number(const char *s, long long max, long long *out)
{
    char *end = nullptr;
    long long v = strtoll(s, &end, 0);
    if (!*s || *end || v < 0 || v > max) return false;
    *out = v;
    return true;
}

// The same rules as parse_number, with a lower bound in place of zero, for the commands that take
// signed speeds or zoom parts.
static bool parse_signed(const char *s, long long min, long long max, long long *out)
{
    char *end = nullptr;
    long long v = strtoll(s, &end, 0);
    if (!*s || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

// The zoom, focus and gimbal commands.
static bool build_gimbal_request(const std::vector<std::string> &a, request *r)
{
    // The number of command words, options already removed by main; each form checks it before
    // indexing a.
    const size_t n = a.size();
    long long v[2];
    // The direction travels as one byte, 1 in, 0xFF out, 0 stop; the camera answers none of them,
    // so receive_answer returns as soon as they are sent.
    if (n == 2 && a[0] == "zoom" && (a[1] == "in" || a[1] == "out" || a[1] == "stop")) {
        r->small_cmd = 0x05;
        r->long_cmd = 0x98;
        r->data = {uint8_t(a[1] == "in" ? 1 : a[1] == "out" ? 0xFF : 0)};
        r->reply = request::NONE;
        r->what = a[1] == "in" ? "zoom in" : a[1] == "out" ? "zoom out" : "zoom stop";
    } else if (n == 4 && a[0] == "zoom" && a[1] == "to" && parse_signed(a[2].c_str(), -128, 127, &v[0]) &&
               parse_signed(a[3].c_str(), -128, 127, &v[1])) {
        // Only the small protocol has this form: long_cmd stays 0, so the camera link refuses it;
        // each part goes as a two's-complement byte, so "zoom to 20 0" sends 14 00 and a part of
        // -1 sends FF.
        r->small_cmd = 0x0F;
        r->data = {uint8_t(v[0]), uint8_t(v[1])};
    } else if (n == 2 && a[0] == "focus" && a[1] == "centre") {
        // The leading 1 without coordinates; the X Y form below sends the same command with the
        // point appended.
        r->small_cmd = 0x04;
        r->long_cmd = 0x97;
        r->data = {1};
    } else if (n == 3 && a[0] == "focus" && a[1] == "manual" && parse_number(a[2].c_str(), 255, &v[0])) {
        r->small_cmd = 0x06;
        r->long_cmd = 0x99;
        r->data = {uint8_t(v[0])};
    } else if (n == 3 && a[0] == "focus" && parse_number(a[1].c_str(), 65535, &v[0]) &&
               parse_number(a[2].c_str(), 65535, &v[1])) {
        // Data is 1 followed by X and Y as 16-bit little-endian values: "focus 100 200" sends 01
        // 64 00 C8 00.
        r->small_cmd = 0x04;
        r->long_cmd = 0x97;
        r->data = {1};
        put_le(&r->data, uint64_t(v[0]), 2);
        put_le(&r->data, uint64_t(v[1]), 2);
    } else if (n == 3 && a[0] == "turn" && parse_signed(a[1].c_str(), -128, 127, &v[0]) &&
               parse_signed(a[2].c_str(), -128, 127, &v[1])) {
        // The parser takes -128..127 per speed and sends each as a two's-complement byte: "turn
        // -10 5" sends F6 05.
        r->small_cmd = 0x07;
        r->long_cmd = 0x9A;
        r->data = {uint8_t(v[0]), uint8_t(v[1])};
    } else if (n == 1 && a[0] == "centre") {
        r->small_cmd = 0x08;
        r->long_cmd = 0x9B;
        r->data = {1};
    } else if (n == 2 && a[0] == "camera-mode" && parse_number(a[1].c_str(), 255, &v[0])) {
        r->small_cmd = 0x09;
        r->long_cmd = 0x9C;
        r->data = {uint8_t(v[0])};
    } else if (n == 2 && a[0] == "gimbal" && a[1] == "info") {
        // No payload; FROM_BOARD lets receive_answer blame a silent gimbal board when the wait
        // runs out.
        r->small_cmd = 0x0A;
        r->long_cmd = 0x9D;
        r->reply = request::FROM_BOARD;
    } else if (n == 2 && a[0] == "gimbal" && a[1] == "version") {
        // Camera link only; print_answer splits the answer into a gimbal and a zoom version word.
        r->long_cmd = 0xA0;
    } else if (n == 3 && a[0] == "gimbal" && a[1] == "mode" && a[2] == "get") {
        // Camera link only, and answered only once the board has reported, like gimbal info.
        r->long_cmd = 0xC7;
        r->reply = request::FROM_BOARD;
    } else if (n == 4 && a[0] == "gimbal" && a[1] == "mode" && a[2] == "set" &&
               parse_number(a[3].c_str(), 255, &v[0])) {
        r->long_cmd = 0xC8;
        r->data = {uint8_t(v[0])};
    } else if (n == 2 && a[0] == "mix" && parse_number(a[1].c_str(), 255, &v[0])) {
        // Indexed by the mix number for 0 to 5; the v[0] < 6 test below keeps the index inside the
        // array, and 9 and all other numbers get their own text.
        static const char *const functions[] = {"a photo",
                                                "the HDR switch (no effect)",
                                                "recording on or off",
                                                "motion mode 0",
                                                "motion mode 1",
                                                "motion mode 2"};
        r->small_cmd = 0x0C;
        r->long_cmd = 0x9F;
        r->data = {uint8_t(v[0])};
        r->reply = request::NONE;
        r->what = v[0] < 6    ? functions[v[0]]
                  : v[0] == 9 ? "the gimbal turned down"
                              : "nothing (no such function)";
    } else {
        // A false result sends main to print the usage and exit 2.
        return false;
    }
    return true;
}

// The record, encode, clock, format, func, photo and ai forms; anything else goes on to
// build_gimbal_request, and r starts with both ids 0 and reply NOW.
static bool build_request(const std::vector<std::string> &a, request *r)
{
    const size_t n = a.size();
    long long v[6];
    if (n == 2 && a[0] == "record" && (a[1] == "start" || a[1] == "stop")) {
        // Camera link only; the payload is 1 for start and 0 for stop.
        r->long_cmd = 0x81;
        r->data = {uint8_t(a[1] == "start")};
    } else if (n == 2 && a[0] == "record" && a[1] == "status") {
        r->long_cmd = 0x80;
    } else if (n == 1 && a[0] == "version") {
        r->long_cmd = 0x94;
    } else if ((n == 2 || n == 3) && a[0] == "encode" && a[1] == "get") {
        if (n == 3 && !parse_number(a[2].c_str(), 255, &v[0])) return false;
        r->small_cmd = 0x20;
        r->long_cmd = 0x83;
        r->data = {uint8_t(n == 3 ? v[0] : 1)};
    } else if (n == 8 && a[0] == "encode" && a[1] == "set") {
        // Limits in argument order: stream, codec, width, height, kbps, fps.
        const long long max[6] = {255, 255, 65535, 65535, 65535, 255};
        for (int i = 0; i < 6; i++)
            if (!parse_number(a[size_t(i) + 2].c_str(), max[i], &v[i])) return false;
        r->small_cmd = 0x21;
        r->long_cmd = 0x84;
        // Nine bytes, the layout print_answer decodes for 0x20 and 0x83: "encode set 1 1 1920 1080
        // 4000 30" sends 01 01 80 07 38 04 A0 0F 1E.
        r->data = {uint8_t(v[0]), uint8_t(v[1])};
        put_le(&r->data, uint64_t(v[2]), 2);
        put_le(&r->data, uint64_t(v[3]), 2);
        put_le(&r->data, uint64_t(v[4]), 2);
        r->data.push_back(uint8_t(v[5]));
    } else if ((n == 2 || n == 3) && a[0] == "clock" && a[1] == "set") {
        // Microseconds since 1970 UTC, sent as 8 little-endian bytes: "clock set 1" gives 1000000,
        // sent as 40 42 0F 00 00 00 00 00.
        uint64_t us;
        if (n == 2 || a[2] == "now") {
            struct timeval tv;
            gettimeofday(&tv, nullptr);
            us = uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
        } else if (parse_number(a[2].c_str(), 4102444800LL, &v[0])) {
            us = uint64_t(v[0]) * 1000000u;
        } else {
            return false;
        }
        // Only the small protocol sets the clock; long_cmd stays 0.
        r->small_cmd = 0x30;
        put_le(&r->data, us, 8);
    } else if (n == 1 && a[0] == "format") {
        // Both links have the format; receive_answer gives it 20 s because it answers only when
        // done.
        r->small_cmd = 0x48;
        r->long_cmd = 0x82;
    } else if (n == 2 && a[0] == "func" && a[1] == "get") {
        r->long_cmd = 0x85;
    } else if (n == 3 && a[0] == "func" && a[1] == "set" && (a[2] == "0" || a[2] == "1")) {
        r->long_cmd = 0x86;
        r->data = {uint8_t(a[2] == "1")};
    } else if (n == 1 && a[0] == "photo") {
        // The answer may come as 0x9E rather than 0xC6, which run_camera's receive accepts for
        // this command.
        r->long_cmd = 0xC6;
        r->data = {1};
    } else if (n == 2 && a[0] == "ai" && a[1] == "get") {
        r->small_cmd = 0x4D;
        r->long_cmd = 0xA2;
    } else {
        // Returns whatever the gimbal builder decides, so an unknown form still ends as false.
        return build_gimbal_request(a, r);
    }
    return true;
}

// Two upper-case hex digits per byte without separators, so b needs three characters plus room to
// spare; "-" stands for no data so the line always shows a data field.
static std::string hex(const sdk_bytes &d)
{
    std::string s;
    char b[4];
    for (uint8_t c : d) {
        snprintf(b, sizeof(b), "%02X", c);
        s += b;
    }
    return s.empty() ? "-" : s;
}

// The answer in words where its form is known, behind the raw bytes.
static void print_answer(uint8_t cmdid, const sdk_bytes &d)
{
    // The raw bytes are always printed; a decoded part follows only when the id is known and
    // enough bytes arrived, otherwise the line stays hex only.
    printf("answer cmd=0x%02X data=%s", cmdid, hex(d).c_str());
    if ((cmdid == 0x20 || cmdid == 0x83) && d.size() >= 9)
        printf(" stream=%u codec=%s size=%ux%u kbps=%u fps=%u", d[0], d[1] == 1 ? "h264" : "h265",
               get_le(d, 2, 2), get_le(d, 4, 2), get_le(d, 6, 2), d[8]);
    else if (cmdid == 0xA0 && d.size() >= 8)
        for (int i = 0; i < 2; i++) {
            const uint32_t v = get_le(d, size_t(i) * 4, 4); // 0: the board never reported it
            if (v)
                printf(" %s=0x%08X", i ? "zoom" : "gimbal", v);
            else
                printf(" %s=not reported by the board", i ? "zoom" : "gimbal");
        }
    else if ((cmdid == 0x9D || cmdid == 0x0A) && d.size() >= 6)
        printf(" camera-mode=%u hdr=%u app-log=%u record=%u motion-mode=%u mounting=%u", d[0], d[1], d[2],
               d[3], d[4], d[5]);
    else if ((cmdid == 0xC7 || cmdid == 0xC8) && d.size() >= 1)
        printf(" motion-mode=%u", d[0]);
    else if ((cmdid == 0x4D || cmdid == 0xA2) && d.size() >= 1)
        printf(" ai-mode=%u", d[0]);
    else if (cmdid == 0x30 && d.size() >= 1)
        printf(" %s", d[0] ? "clock set" : "clock not set");
    else if (cmdid == 0x94 && d.size() >= 4)
        printf(" version=0x%08X", get_le(d, 0, 4));
    else if (cmdid == 0x80 && d.size() >= 5)
        printf(" status=%s seconds=%u",
               d[0] == 1   ? "recording"
               : d[0] == 2 ? "no-sd-card"
                           : "idle",
               get_le(d, 1, 4));
    else if (cmdid == 0x9E)
        printf(" photo stored with the board's GPS record");
    else if (cmdid == 0xC6 && d.size() >= 1)
        printf(" %s", d[0] ? "photo stored without a fresh GPS record"
                           : "photo not stored (no card, a full or read-only card, or the camera is "
                             "stopping: the camera's log says which)");
    else if ((cmdid == 0x81 || cmdid == 0x21 || cmdid == 0x84) && d.size() >= 2)
        printf(" %s", d[1] ? "done" : "refused");
    // Ends the single answer line whether or not a decoded part was printed.
    printf("\n");
}

// The camera-SDK link's record status (0x80): 0 idle, 1 recording, 2 no card; -1 without an answer.
static int record_status(camera_sdk_client *c)
{
    // Sends 0x80 on the caller's connection and skips frames of other ids, each receive waiting up
    // to 3 s; an answer with empty data also yields -1.
    csdk_frame f;
    if (!c->send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 1, 0x80, {}))) return -1;
    do {
        if (!c->receive(&f, 3000)) return -1;
    } while (f.cmdid != 0x80);
    return f.data.empty() ? -1 : f.data[0];
}

// True when the peer on a stream socket has closed it (or reset it): nothing more can come.
static bool stream_closed(int fd)
{
    // A zero timeout makes select a poll; only a readable socket is peeked, and MSG_PEEK leaves
    // the byte for later receives.
    uint8_t b;
    struct timeval none = {0, 0};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    if (select(fd + 1, &set, nullptr, nullptr, &none) <= 0) return false;
    const ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    // Zero bytes means the peer closed in order; an error other than EAGAIN or EINTR, such as a
    // reset, means the same; readable data means the connection is alive.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

// CLOCK_MONOTONIC keeps the measured wait independent of wall-clock changes; tv_sec 12 with
// tv_nsec 345678901 gives 12345.
static long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Prints what came back for the sent command (receive: the next answer to it within the time, false
// without one; where: the link's address for the messages; fd and stream: its socket, so that a closed
// connection is told from silence); the exit status.
template <typename Receive>
static int receive_answer(const request &r, uint8_t cmd, const char *where, int fd, bool stream,
                          Receive receive)
{
    // Nothing is awaited: exit 0 once the request is out.
    if (r.reply == request::NONE) {
        printf("sent cmd=0x%02X, %s: the camera answers nothing to it\n", cmd, r.what);
        return 0;
    }
    uint8_t got = 0;
    sdk_bytes data;
    // The SD format answers only when it is done.
    const bool format = cmd == 0x82 || cmd == 0x48;
    // Handed to the link's receive function as its time limit.
    const int wait_ms = format ? 20000 : 5000;
    const long start = now_ms();
    // On failure the explanation is picked in order: a closed stream first, then a silent board,
    // then the format, then the generic reach hint.
    if (!receive(&got, &data, wait_ms)) {
        const double waited = double(now_ms() - start) / 1000;
        if (stream && stream_closed(fd))
            printf(
                "no answer: the camera closed the connection after %.1f s without answering cmd=0x%02X (it "
                "stopped or restarted; its log says why)\n",
                waited, cmd);
        else if (r.reply == request::FROM_BOARD)
            printf("no answer within %.1f s: the camera answers once the gimbal board has reported, and the "
                   "board did not (is gimbal-sim running?)\n",
                   waited);
        else if (format)
            printf(
                "no answer within %.1f s to the format (it answers once the card is formatted; the camera's "
                "log says how far it got)\n",
                waited);
        else
            printf("no answer within %.1f s from %s: %s\n", waited, where, reach_hint);
        // Every kind of missing answer ends with exit 1.
        return 1;
    }
    print_answer(got, data);
    return 0;
}

// Exit 2 when the link lacks the command, 1 when the connection, the send or the answer fails,
// else what receive_answer returns.
static int run_camera(const request &r)
{
    if (!r.long_cmd) {
        fprintf(stderr, "sdk-client: the camera link has no such command; try --link udp\n");
        return 2;
    }
    camera_sdk_client c;
    char where[64];
    snprintf(where, sizeof(where), "the camera-SDK link (TCP 127.0.0.1:%d)", int(CAMERA_SDK_TEST_PORT));
    // Waits up to 3000 ms for the connection.
    if (!c.open(3000)) {
        fprintf(stderr, "sdk-client: nothing listens on %s within 3 s: %s\n", where, reach_hint);
        return 1;
    }
    // A format asked during a recording stops the recording, formats nothing and is not answered.
    const bool format_while_recording = r.long_cmd == 0x82 && record_status(&c) == 1;
    // For a format during a recording, the status query above has already run on this same
    // connection before the format is sent.
    if (!c.send_bytes(csdk_build(CSDK_CTRL_NEED_ACK, 1, r.long_cmd, r.data))) {
        fprintf(stderr,
                "sdk-client: sending to %s: %s (the camera closed the connection: its log says why)\n", where,
                strerror(errno));
        return 1;
    }
    // Polls the status every 100 ms for up to 50 rounds, about 5 s, then checks once more; only
    // idle (0) counts as stopped, so no card (2) or no answer (-1) gives exit 1.
    if (format_while_recording) {
        for (int i = 0; i < 50 && record_status(&c) == 1; i++)
            usleep(100 * 1000);
        const bool stopped = record_status(&c) == 0;
        printf("sent cmd=0x82 during a recording: %s (a format then stops the recording, formats nothing and "
               "answers nothing)\n",
               stopped ? "the recording stopped" : "the recording did not stop");
        return stopped ? 0 : 1;
    }
    // Frames for other commands are skipped until one matches; the stream flag is true, so a
    // silent timeout is checked against a closed connection.
    return receive_answer(r, r.long_cmd, where, c.fd, true, [&](uint8_t *cmd, sdk_bytes *data, int ms) {
        csdk_frame f;
        for (;;) {
            if (!c.receive(&f, ms)) return false;
            // A photo with the board's GPS record answers 0x9E.
            if (f.cmdid == r.long_cmd || (r.long_cmd == 0xC6 && f.cmdid == 0x9E)) break;
        }
        *cmd = f.cmdid;
        *data = f.data;
        return true;
    });
}

// tcp connects to SDK_PORT and ignores --port; udp sends to --port or else SDK_PORT; uart sends
// UDP to --port, the board simulator's tunnel, and fails without it.
static int run_small(const link_choice &l, const request &r)
{
    if (!r.small_cmd) {
        fprintf(stderr, "sdk-client: the small protocol has no such command; try --link camera\n");
        return 2;
    }
    sdk_client c;
    bool open = false;
    char where[80];
    if (l.name == "tcp") {
        snprintf(where, sizeof(where), "TCP 127.0.0.1:%d", int(SDK_PORT));
        open = c.open_tcp();
        if (!open)
            fprintf(stderr, "sdk-client: cannot connect to %s: %s: %s\n", where, strerror(errno), reach_hint);
    } else if (l.name == "udp" || l.port) {
        const int port = l.port ? l.port : int(SDK_PORT);
        snprintf(where, sizeof(where),
                 l.name == "udp" ? "UDP 127.0.0.1:%d"
                                 : "the board simulator's UART SDK tunnel (UDP 127.0.0.1:%d)",
                 port);
        open = c.open_udp(uint16_t(port));
        if (!open) fprintf(stderr, "sdk-client: %s: %s\n", where, strerror(errno));
    } else {
        fprintf(stderr, "sdk-client: --link uart needs --port of gimbal-sim --sdk-port\n");
    }
    if (!open) return 1;
    if (!c.send_bytes(sdk_build(SDK_CTRL_NEED_ACK, 1, r.small_cmd, r.data))) {
        fprintf(stderr, "sdk-client: sending to %s: %s: %s\n", where, strerror(errno), reach_hint);
        return 1;
    }
    // stream is true only for TCP, since silence on UDP cannot be told from a closed peer.
    return receive_answer(r, r.small_cmd, where, c.fd, !c.udp, [&](uint8_t *cmd, sdk_bytes *data, int ms) {
        sdk_frame f;
        do {
            if (!c.receive(&f, ms)) return false;
        } while (f.cmdid != r.small_cmd);
        *cmd = f.cmdid;
        *data = f.data;
        return true;
    });
}

// Options may stand anywhere among the command words; any word that is not an option, with its
// value, becomes part of the command.
int main(int argc, char **argv)
{
    link_choice l;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        long long port;
        // A trailing --link without a value becomes a command word, which no command form accepts.
        if (a == "--link" && i + 1 < argc) {
            l.name = argv[++i];
        } else if (a == "--port" && i + 1 < argc && parse_number(argv[i + 1], 65535, &port)) {
            l.port = int(port);
            i++;
        } else if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            return 0;
        } else {
            args.push_back(a);
        }
    }
    request r;
    // The link name is checked after the command, so a wrong link and a wrong command both print
    // the usage and exit 2.
    if (!build_request(args, &r) ||
        (l.name != "camera" && l.name != "udp" && l.name != "tcp" && l.name != "uart")) {
        fputs(usage_text, stderr);
        return 2;
    }
    // uart, udp and tcp all go through the small protocol; run_small tells them apart.
    return l.name == "camera" ? run_camera(r) : run_small(l, r);
}
