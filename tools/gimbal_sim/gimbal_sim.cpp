// gimbal-sim: a stand-in for the gimbal controller board on a pseudo-terminal. See usage() for what it
// answers and for its control commands.
#include "sim_frame.h"

#include "core/byte_order.h"
#include "core/program_usage.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

// Printed by --help and passed to program_refuse. Its list of answers describes what on_frame's
// switch does, so the two have to change together.
static const char usage_text[] =
    "usage: gimbal-sim --link PATH [options]\n"
    "\n"
    "Stands in for the gimbal controller board: opens a pseudo-terminal, sets it raw at 230400 8N1, links\n"
    "PATH (for example $CAMERA_ROOT/dev/ttyS1) to its slave side, prints \"gimbal-sim: ready <pty> <PATH>\"\n"
    "and speaks 0xAA version-2 frames (check type 2, board 46 <-> camera 44, command set 0x6B).\n"
    "\n"
    "options:\n"
    "  --link PATH         symlink to create (replaced if present, removed on exit)\n"
    "  --control PATH      take control commands as datagrams on a unix socket at PATH (else stdin lines)\n"
    "  --mavlink-port N    relay gimbal command 0x3F to/from a MAVLink peer on UDP 127.0.0.1:N\n"
    "  --sdk-port N        UART SDK tunnel (0x35): small-protocol frames on UDP 127.0.0.1:N\n"
    "  --zoom-step-ms N    optical zoom model: one level step per N ms (default 50)\n"
    "  --log FILE          frame log to FILE instead of standard output; at --log-max bytes FILE becomes\n"
    "                      FILE.1 (an older FILE.1 is replaced) and a new FILE begins\n"
    "  --log-max N         size of one frame log file, 4194304 by default (a frame a line: about 3.6 KB a\n"
    "                      second with a camera on the line, so FILE and FILE.1 keep the last 20 minutes)\n"
    "  --allow-reboot      allow sending command 0x1D (only where the reboot command is harmless)\n"
    "\n"
    "Answers: 0x0D request -> level (10..92); 0x14/0x15/0x17 requests -> app-log, motion mode, mounting\n"
    "(ack form); 0x04 {1,-1,0} moves the level and reports each change as 0x0D; 0x37 {whole,tenths} sets it\n"
    "(92 from 10x up); 0x22 -> 56-byte GPS record; 0x2E -> one byte; 0x16 small frame -> the frame echoed\n"
    "as its answer; 0x43/0x44 requests -> their data echoed. Never sends 0x1D unless --allow-reboot.\n"
    "\n"
    "Log lines: \"<seconds> rx|tx seq=N SRC->DST set=XX cmd=XX plain|req|ack len=N data=HEX\", \"<s> rx skip "
    "N\",\n"
    "\"<s> rx bad-head\", \"<s> rx bad-crc\", \"<s> ctl ok|error ...\".\n"
    "\n"
    "Control commands (one per --control datagram, or one per standard input line):\n"
    "  raw HEX                 queue raw bytes for the line\n"
    "  send CMD FORM [HEX] [dst=XX] [bad=head|data] [cut=N:MS]\n"
    "                          queue a frame (FORM plain|req|ack); cut=N:MS sends its first N bytes, the\n"
    "                          rest MS ms later\n"
    "  pause MS                what is queued next goes out MS ms later\n"
    "  flood N                 N plain 0x0D frames back to back, as fast as the line takes them\n"
    "  sdk HEX                 a small-protocol frame to the camera inside 0x35\n"
    "  mav HEX                 bytes to the camera inside 0x3F (255 per frame)\n"
    "  set level|app_log|motion|mounting|query|answer N, set gps LAT LON ALT (1e-7 deg, mm)\n"
    "  quit\n"
    "\n"
    "SIGTERM, SIGHUP (a closed terminal), SIGINT, SIGQUIT and every other signal that would end it end it "
    "in\n"
    "order, the link removed; a signal its parent left ignored stays ignored (a script's background keeps\n"
    "the terminal's Ctrl-C and hang-up for the script, which stops the board after the camera).\n";

// Set by on_signal and by the quit command. The main loop tests it once per pass. A caught signal
// interrupts poll, which then fails and goes round the loop to this test.
static volatile sig_atomic_t g_stop = 0;

// Monotonic seconds, so log times and due times do not jump when the wall clock is set.
static double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Bytes held back until `due`, a time on the now_s clock.
struct timed_chunk {
    double due;
    sim_bytes bytes;
};

// fd stays -1 when no port was given, and poll skips negative descriptors. The peer is the sender
// of the last datagram; until one arrives, bytes meant for the peer are dropped.
struct udp_relay {
    int fd = -1;
    struct sockaddr_in peer = {};
    bool has_peer = false;
};

struct board {
    // line
    int master = -1;
    int slave = -1; // kept open so the master side never hangs up while the camera reopens the port
    std::string link_path;
    std::string slave_name;
    sim_parser parser;
    uint16_t seq = 0;
    std::deque<timed_chunk> queue; // output not yet due
    double cursor = 0;             // when the next queued output goes out
    sim_bytes out;                 // due output the line has not taken yet
    // The number of flood frames still to make. pump_output builds them only as the line drains.
    uint32_t flood_left = 0;
    bool allow_reboot = false;
    // model
    int level = 10;
    // -1, 0 or +1, taken from the sign of the 0x04 argument. next_zoom is the absolute now_s time
    // of the next step.
    int zoom_dir = 0;
    // Seconds between level steps (0.05 is the 50 ms default).
    double zoom_step = 0.05;
    double next_zoom = 0;
    // Values answered to 0x14, 0x15, 0x17 and 0x2E requests. They can be changed by `set`, and the
    // first two also by camera writes.
    uint8_t app_log = 0, motion = 0, mounting = 1, query = 1;
    // When false, frames are still logged, but none is answered, applied or relayed: on_frame
    // returns before its switch.
    bool answer = true;
    // In the units `set gps` takes: 1e-7 degree for lat and lon, mm for alt.
    int32_t lat = 225401234, lon = 1139301234, alt = 12345;
    // relays and control
    udp_relay mavlink, sdk;
    sim_bytes mav_stream; // MAVLink bytes from the camera, cut into whole messages for the peer
    int control = -1;
    std::string control_path;
    bool stdin_open = false;
    std::string stdin_line;
    FILE *log = stdout;
    std::string log_path; // empty: standard output, never cut
    // 4 << 20 = 4194304 bytes, the default --log-max.
    long log_max = 4L << 20;
    // Start of the run. Every log line gives seconds since t0.
    double t0 = 0;
};

// The camera sends a frame every 33 ms for as long as it runs: a log file grows to log_max, then becomes
// FILE.1 and a new one begins, so a run of days keeps its last minutes in at most twice that size.
static void rotate_log(board &b)
{
    // Checked before each line is written, using the position of the open file. Standard output
    // has an empty path and is never cut.
    if (b.log_path.empty() || ftell(b.log) < b.log_max) return;
    const std::string older = b.log_path + ".1";
    // If FILE cannot become FILE.1, the current file is emptied and rewound in place, which still
    // keeps it near log_max. If even the truncation fails, logging just goes on growing the file.
    if (rename(b.log_path.c_str(), older.c_str()) != 0) {
        fprintf(stderr, "gimbal-sim: log %s: %s; it is emptied instead\n", older.c_str(), strerror(errno));
        fflush(b.log);
        if (ftruncate(fileno(b.log), 0) != 0) return;
        rewind(b.log);
        return;
    }
    // The old file is closed only after the new one has opened.
    FILE *fresh = fopen(b.log_path.c_str(), "w");
    if (!fresh) {
        fprintf(stderr, "gimbal-sim: log %s: %s; logging to %s\n", b.log_path.c_str(), strerror(errno),
                older.c_str());
        b.log_path.clear(); // the renamed file goes on, as before the bound
        return;
    }
    fclose(b.log);
    b.log = fresh;
}

static void logf(board &b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Each line reads "<seconds since t0 with six decimals> <message>". The stream is flushed per
// line, so anyone following the file sees whole lines at once.
static void logf(board &b, const char *fmt, ...)
{
    rotate_log(b);
    fprintf(b.log, "%.6f ", now_s() - b.t0);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(b.log, fmt, ap);
    va_end(ap);
    fputc('\n', b.log);
    fflush(b.log);
}

static const char *form_name(uint8_t ctrl)
{
    // Bit 1 (ack) is tested before bit 0 (req), so a frame with both bits set is shown as ack.
    return (ctrl & 2) ? "ack" : (ctrl & 1) ? "req" : "plain";
}

static void log_frame(board &b, const char *dir, const sim_frame &f)
{
    logf(b, "%s seq=%u %u->%u set=%02x cmd=%02x %s len=%zu data=%s", dir, f.seq, f.src, f.dst, f.cmd_set,
         f.cmdid, form_name(f.ctrl), f.data.size(), sim_hex(f.data.data(), f.data.size()).c_str());
}

// Chunks are due at `cursor`, which is first pulled up to now if it lies in the past. The cursor
// never goes back, so the queue stays in due order. For example, at t=5.0 `pause 100` sets the
// cursor to 5.1, and the next chunk waits until 5.1.
static void queue_bytes(board &b, const sim_bytes &bytes)
{
    double t = now_s();
    if (b.cursor < t) b.cursor = t;
    b.queue.push_back({b.cursor, bytes});
}

// Contains a good frame with command 0x1D: the camera would reboot its machine.
static bool carries_reboot(const sim_bytes &bytes)
{
    // Parses a private copy, so the board's own receive parser is left untouched. Bad or skipped
    // bytes are passed over until the copy runs dry.
    sim_parser p;
    p.buf = bytes;
    sim_frame f;
    size_t skipped;
    for (sim_parser::result r; (r = p.next(&f, &skipped)) != sim_parser::NEED_MORE;)
        if (r == sim_parser::FRAME && f.cmdid == 0x1D) return true;
    return false;
}

static sim_bytes board_frame(board &b, uint8_t form, uint8_t dst, uint8_t cmdid, const sim_bytes &data)
{
    // The sequence number is pre-incremented, so the first frame carries 1. It wraps at 65535.
    sim_bytes f = sim_build(form, ++b.seq, SIM_BOARD_ADDR, dst, cmdid, data);
    // The frame is logged as built. The bad=head and bad=data changes that cmd_send makes
    // afterwards do not show in the tx line.
    sim_frame shown = {f[1], b.seq, SIM_BOARD_ADDR, dst, SIM_CMD_SET, cmdid, data};
    log_frame(b, "tx", shown);
    return f;
}

static void send_frame(board &b, uint8_t form, uint8_t cmdid, const sim_bytes &data)
{
    queue_bytes(b, board_frame(b, form, SIM_CAMERA_ADDR, cmdid, data));
}

static void report_level(board &b)
{
    send_frame(b, SIM_PLAIN, 0x0D, {uint8_t(b.level)});
}

// MAVLink v1/v2 message length from its first bytes; 0 when not a start byte.
static size_t mavlink_len(const sim_bytes &s)
{
    // MAVLink v2 (0xFD) is 10 header bytes plus a 2-byte checksum plus the payload length in s[1],
    // and 13 signature bytes more when flag bit 0 of s[2] is set. v1 (0xFE) is 8 plus the payload.
    // For example, a v1 payload of 9 gives 17 bytes. SIZE_MAX means the length byte has not
    // arrived yet.
    if (s[0] == 0xFD) return s.size() < 3 ? SIZE_MAX : 12 + size_t(s[1]) + ((s[2] & 1) ? 13 : 0);
    if (s[0] == 0xFE) return s.size() < 2 ? SIZE_MAX : 8 + size_t(s[1]);
    return 0;
}

static void relay_mavlink_to_peer(board &b)
{
    while (!b.mav_stream.empty()) {
        size_t len = mavlink_len(b.mav_stream);
        // Resynchronises by dropping one byte at a time until a start byte leads the stream.
        if (len == 0) {
            b.mav_stream.erase(b.mav_stream.begin());
            continue;
        }
        // An incomplete message waits for the next 0x3F frame. A whole message goes out as one
        // datagram, or is dropped without a peer; either way it is consumed.
        if (len == SIZE_MAX || b.mav_stream.size() < len) return;
        if (b.mavlink.has_peer)
            sendto(b.mavlink.fd, b.mav_stream.data(), len, 0, (struct sockaddr *)&b.mavlink.peer,
                   sizeof(b.mavlink.peer));
        b.mav_stream.erase(b.mav_stream.begin(), b.mav_stream.begin() + long(len));
    }
}

static void on_frame(board &b, const sim_frame &f)
{
    // Every parsed frame is logged, including frames not addressed to the board.
    log_frame(b, "rx", f);
    if (f.src != SIM_CAMERA_ADDR || f.dst != SIM_BOARD_ADDR || f.cmd_set != SIM_CMD_SET) return;
    bool req = f.ctrl & 1;
    size_t n = f.data.size();
    if (!b.answer) return;
    switch (f.cmdid) {
    case 0x0D:
        if (req) send_frame(b, SIM_ANSWER, 0x0D, {uint8_t(b.level)});
        break;
    case 0x14:
    case 0x15:
    case 0x17: {
        // Picks the model field for the command. A request with no data is answered with it. Data
        // sets it, except for 0x17, where mounting only answers.
        uint8_t &value = f.cmdid == 0x14 ? b.app_log : f.cmdid == 0x15 ? b.motion : b.mounting;
        if (req && n == 0)
            send_frame(b, SIM_ANSWER, f.cmdid, {value});
        else if (n >= 1 && f.cmdid != 0x17)
            value = f.data[0];
        break;
    }
    case 0x04:
        if (n >= 1) {
            // The sign of the signed first byte gives the direction, and 0 stops the walk. The
            // first step comes one zoom_step from now.
            b.zoom_dir = int8_t(f.data[0]) > 0 ? 1 : int8_t(f.data[0]) < 0 ? -1 : 0;
            b.next_zoom = now_s() + b.zoom_step;
        }
        break;
    case 0x37:
        if (n >= 2) {
            int whole = int8_t(f.data[0]), tenths = int8_t(f.data[1]);
            // For example, {3,5} gives 35, {0,2} gives 2 and is clamped to 10, and {12,0} gives
            // 92. Any running walk is stopped, and the new level is reported.
            int target = whole >= 10 ? 92 : whole * 10 + tenths;
            b.level = target < 10 ? 10 : target > 92 ? 92 : target;
            b.zoom_dir = 0;
            report_level(b);
        }
        break;
    case 0x22:
        if (req) {
            // The 56-byte record is zeros except for lat, lon and alt, written little-endian at
            // offsets 8, 12 and 16.
            sim_bytes gps(56, 0);
            put_le32(&gps[8], uint32_t(b.lat));
            put_le32(&gps[12], uint32_t(b.lon));
            put_le32(&gps[16], uint32_t(b.alt));
            send_frame(b, SIM_ANSWER, 0x22, gps);
        }
        break;
    case 0x2E:
        if (req) send_frame(b, SIM_ANSWER, 0x2E, {b.query});
        break;
    case 0x16: {
        sim_bytes answer;
        if (sim_small_answer(f.data, &answer))
            send_frame(b, SIM_ANSWER, 0x16, answer);
        else
            logf(b, "rx 0x16 without one whole small-protocol frame");
        break;
    }
    case 0x35:
        // The 0x35 data goes raw to the last SDK peer, or is dropped if none has written yet.
        if (b.sdk.has_peer)
            sendto(b.sdk.fd, f.data.data(), n, 0, (struct sockaddr *)&b.sdk.peer, sizeof(b.sdk.peer));
        break;
    case 0x3F:
        // A MAVLink message may span several 0x3F frames, so the data is gathered in mav_stream
        // before being cut.
        b.mav_stream.insert(b.mav_stream.end(), f.data.begin(), f.data.end());
        relay_mavlink_to_peer(b);
        break;
    case 0x43:
    case 0x44:
        if (req) send_frame(b, SIM_ANSWER, f.cmdid, f.data);
        break;
    default:
        break;
    }
}

static void parse_line_bytes(board &b)
{
    sim_frame f;
    size_t skipped = 0;
    for (;;) {
        // Frames are taken until the parser needs more bytes. Every outcome other than a good
        // frame is only logged.
        switch (b.parser.next(&f, &skipped)) {
        case sim_parser::NEED_MORE:
            return;
        case sim_parser::FRAME:
            on_frame(b, f);
            break;
        case sim_parser::SKIPPED:
            logf(b, "rx skip %zu", skipped);
            break;
        case sim_parser::BAD_HEAD:
            logf(b, "rx bad-head");
            break;
        case sim_parser::BAD_DATA:
            logf(b, "rx bad-crc");
            break;
        }
    }
}

// Cuts a payload into frames of at most 255 data bytes.
static void send_cut(board &b, uint8_t cmdid, const sim_bytes &bytes)
{
    // For example, 600 bytes with a 255-byte limit become frames of 255, 255 and 90. An empty
    // payload sends nothing.
    for (size_t at = 0; at < bytes.size(); at += SIM_DATA_MAX) {
        size_t n = bytes.size() - at < SIM_DATA_MAX ? bytes.size() - at : size_t(SIM_DATA_MAX);
        send_frame(b, SIM_PLAIN, cmdid, sim_bytes(bytes.begin() + long(at), bytes.begin() + long(at + n)));
    }
}

// Whole small-protocol frames go into 0x35 frames, never split across two: the camera restarts its
// parser for every 0x35 frame.
static bool send_sdk(board &b, const sim_bytes &bytes)
{
    // Small-protocol frames are packed greedily: frames of 100, 100 and 100 bytes become 0x35
    // frames of 200 and 100. A single frame larger than SIM_DATA_MAX cannot be carried and makes
    // the call fail.
    std::vector<sim_bytes> frames;
    if (!sim_small_split(bytes, &frames)) return false;
    sim_bytes chunk;
    for (const sim_bytes &f : frames) {
        if (f.size() > SIM_DATA_MAX) return false;
        if (chunk.size() + f.size() > SIM_DATA_MAX) {
            send_frame(b, SIM_PLAIN, 0x35, chunk);
            chunk.clear();
        }
        chunk.insert(chunk.end(), f.begin(), f.end());
    }
    if (!chunk.empty()) send_frame(b, SIM_PLAIN, 0x35, chunk);
    return true;
}

static bool parse_form(const std::string &s, uint8_t *form)
{
    if (s == "plain")
        *form = SIM_PLAIN;
    else if (s == "req")
        *form = SIM_REQUEST;
    else if (s == "ack")
        *form = SIM_ANSWER;
    else
        return false;
    return true;
}

static bool cmd_send(board &b, std::istringstream &in)
{
    std::string cmd_text, form_text, word;
    uint8_t form;
    if (!(in >> cmd_text >> form_text) || !parse_form(form_text, &form)) return false;
    // The command number is hex. Text that is not hex parses to 0.
    uint8_t cmdid = uint8_t(strtoul(cmd_text.c_str(), nullptr, 16));
    // The reboot command needs --allow-reboot.
    if (cmdid == 0x1D && !b.allow_reboot) return false;
    sim_bytes data;
    uint8_t dst = SIM_CAMERA_ADDR;
    std::string bad;
    unsigned cut = 0, cut_ms = 0;
    // The options may come in any order. Every other word must be hex data, and a cut= that does
    // not read as N:MS falls through to the hex parse and fails.
    while (in >> word) {
        if (word.rfind("dst=", 0) == 0)
            dst = uint8_t(strtoul(word.c_str() + 4, nullptr, 16));
        else if (word.rfind("bad=", 0) == 0)
            bad = word.substr(4);
        else if (word.rfind("cut=", 0) == 0 && sscanf(word.c_str() + 4, "%u:%u", &cut, &cut_ms) == 2)
            continue;
        else if (!sim_parse_hex(word, &data))
            return false;
    }
    if (data.size() > SIM_DATA_MAX) return false;
    sim_bytes f = board_frame(b, form, dst, cmdid, data);
    // bad=head inverts byte 4 of the frame, and bad=data inverts its last byte. The receiver's log
    // then shows bad-head or bad-crc.
    if (bad == "head") f[4] ^= 0xFF;
    if (bad == "data") f.back() ^= 0xFF;
    // With cut=5:100 on a 20-byte frame, 5 bytes are queued at the cursor and the other 15 bytes
    // 100 ms later. A cut of 0, or one at or beyond the frame length, sends the frame whole.
    if (cut == 0 || cut >= f.size()) {
        queue_bytes(b, f);
        return true;
    }
    queue_bytes(b, sim_bytes(f.begin(), f.begin() + cut));
    b.cursor += cut_ms / 1000.0;
    queue_bytes(b, sim_bytes(f.begin() + cut, f.end()));
    return true;
}

static bool cmd_set(board &b, std::istringstream &in)
{
    std::string what;
    long v;
    if (!(in >> what)) return false;
    if (what == "gps") return bool(in >> b.lat >> b.lon >> b.alt);
    if (!(in >> v)) return false;
    // `set level` reports the new level to the camera at once, and it may leave the 10..92 range
    // that the zoom model keeps.
    if (what == "level" && v >= 0 && v <= 255) {
        b.level = int(v);
        report_level(b);
    } else if (what == "app_log")
        b.app_log = uint8_t(v);
    else if (what == "motion")
        b.motion = uint8_t(v);
    else if (what == "mounting")
        b.mounting = uint8_t(v);
    else if (what == "query")
        b.query = uint8_t(v);
    else if (what == "answer")
        b.answer = v != 0;
    else
        return false;
    return true;
}

static void control_line(board &b, const std::string &line)
{
    std::istringstream in(line);
    std::string word, rest;
    // A blank line is ignored without a log line. Every other line, known or not, is logged as ok
    // or error.
    if (!(in >> word)) return;
    bool ok = false;
    sim_bytes bytes;
    if (word == "raw") {
        std::getline(in, rest);
        // Raw bytes are refused when they hold a good 0x1D frame, unless --allow-reboot was given.
        ok = sim_parse_hex(rest, &bytes) && (b.allow_reboot || !carries_reboot(bytes));
        if (ok) queue_bytes(b, bytes);
    } else if (word == "send") {
        ok = cmd_send(b, in);
    } else if (word == "pause") {
        unsigned ms;
        ok = bool(in >> ms);
        // The pause counts from now when the queue is idle, and from the cursor when output is
        // already waiting.
        if (ok) b.cursor = (b.cursor < now_s() ? now_s() : b.cursor) + ms / 1000.0;
    } else if (word == "flood") {
        // Only the count is stored here; pump_output makes the frames.
        ok = bool(in >> b.flood_left);
    } else if (word == "sdk" || word == "mav") {
        std::getline(in, rest);
        ok = sim_parse_hex(rest, &bytes);
        // `sdk` needs whole small-protocol frames, while `mav` bytes are cut anywhere into 0x3F
        // frames.
        if (ok && word == "sdk") ok = send_sdk(b, bytes);
        if (ok && word == "mav") send_cut(b, 0x3F, bytes);
    } else if (word == "set") {
        ok = cmd_set(b, in);
    } else if (word == "quit") {
        ok = true;
        // The loop ends after this pass, and main then removes the link and the control socket.
        g_stop = 1;
    }
    logf(b, "ctl %s %s", ok ? "ok" : "error", line.c_str());
}

static void udp_open(udp_relay &r, int port)
{
    // Bound to loopback only, and non-blocking, so udp_take returns at once when nothing is
    // waiting.
    r.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (r.fd < 0 || bind(r.fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
        fprintf(stderr, "gimbal-sim: UDP port %d: %s\n", port, strerror(errno));
        exit(1);
    }
}

// One datagram from a relay peer; it becomes the peer that answers go to.
static bool udp_take(udp_relay &r, sim_bytes *bytes)
{
    // Large enough for any UDP datagram. The peer becomes the sender of whatever datagram was
    // received.
    uint8_t buf[65536];
    socklen_t alen = sizeof(r.peer);
    ssize_t n = recvfrom(r.fd, buf, sizeof(buf), 0, (struct sockaddr *)&r.peer, &alen);
    if (n < 0) return false;
    r.has_peer = true;
    bytes->assign(buf, buf + n);
    return true;
}

static void open_line(board &b)
{
    // grantpt and unlockpt must succeed before the slave side can be opened.
    b.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (b.master < 0 || grantpt(b.master) != 0 || unlockpt(b.master) != 0) {
        perror("gimbal-sim: pseudo-terminal");
        exit(1);
    }
    const char *slave_name = ptsname(b.master);
    b.slave = open(slave_name, O_RDWR | O_NOCTTY);
    struct termios t;
    if (b.slave < 0 || tcgetattr(b.slave, &t) != 0) {
        perror("gimbal-sim: slave side");
        exit(1);
    }
    // Raw mode at 230400 baud. CLOCAL makes the line ignore modem control.
    cfmakeraw(&t);
    cfsetispeed(&t, B230400);
    cfsetospeed(&t, B230400);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(b.slave, TCSANOW, &t);
    // With a non-blocking master, a slow reader can never stall the loop. pump_output keeps any
    // unwritten bytes in `out`.
    fcntl(b.master, F_SETFL, O_NONBLOCK);
    // A link or file left at PATH would make symlink fail, so it is removed first.
    unlink(b.link_path.c_str());
    if (symlink(slave_name, b.link_path.c_str()) != 0) {
        fprintf(stderr, "gimbal-sim: link %s: %s\n", b.link_path.c_str(), strerror(errno));
        exit(1);
    }
    b.slave_name = slave_name;
}

static void open_control(board &b)
{
    b.control = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // sun_path also needs room for the terminating NUL.
    if (b.control_path.size() >= sizeof(a.sun_path)) {
        fprintf(stderr, "gimbal-sim: control path too long\n");
        exit(1);
    }
    strcpy(a.sun_path, b.control_path.c_str());
    // A socket file left by an earlier run would make bind fail.
    unlink(a.sun_path);
    if (bind(b.control, (struct sockaddr *)&a, sizeof(a)) != 0) {
        fprintf(stderr, "gimbal-sim: control %s: %s\n", a.sun_path, strerror(errno));
        exit(1);
    }
}

// Moves due output to the line; flood frames are made only while the line keeps up, so a flood never
// piles up in memory.
static void pump_output(board &b)
{
    double t = now_s();
    // Moves every chunk whose time has come. Because of the cursor rule in queue_bytes, the front
    // chunk is always the earliest.
    while (!b.queue.empty() && b.queue.front().due <= t) {
        b.out.insert(b.out.end(), b.queue.front().bytes.begin(), b.queue.front().bytes.end());
        b.queue.pop_front();
    }
    // Flood frames are built directly with sim_build, not through board_frame, so they get no tx
    // log lines; only "flood done" is logged.
    while (b.flood_left > 0 && b.out.size() < 4096) {
        sim_bytes f =
            sim_build(SIM_PLAIN, ++b.seq, SIM_BOARD_ADDR, SIM_CAMERA_ADDR, 0x0D, {uint8_t(b.level)});
        b.out.insert(b.out.end(), f.begin(), f.end());
        if (--b.flood_left == 0) logf(b, "flood done");
    }
    if (b.out.empty()) return;
    ssize_t n = write(b.master, b.out.data(), b.out.size());
    // On a partial write the rest stays for the next pass. If the write fails, such as when the
    // line is full, nothing is removed.
    if (n > 0) b.out.erase(b.out.begin(), b.out.begin() + n);
}

static void step_zoom(board &b)
{
    if (b.zoom_dir == 0 || now_s() < b.next_zoom) return;
    // next_zoom advances by the step itself, not from now, so a late pass keeps the walk on its
    // schedule.
    b.next_zoom += b.zoom_step;
    int next = b.level + b.zoom_dir;
    // At either end the level stays and nothing is reported, but zoom_dir stays set. For example,
    // at 91 going up, one step reports 92 and later steps do nothing.
    if (next < 10 || next > 92) return;
    b.level = next;
    report_level(b);
}

static int wait_ms(const board &b)
{
    // The poll timeout is the earliest of 1 s, the next queued chunk and the next zoom step. It is
    // rounded down and 1 ms is added, so poll does not wake just short of the due time, for
    // example 12.3 ms becomes 13.
    double t = now_s(), next = t + 1.0;
    if (!b.queue.empty() && b.queue.front().due < next) next = b.queue.front().due;
    if (b.zoom_dir != 0 && b.next_zoom < next) next = b.next_zoom;
    return next <= t ? 0 : int((next - t) * 1000) + 1;
}

static void read_stdin(board &b)
{
    char buf[4096];
    ssize_t n = read(0, buf, sizeof(buf));
    // End of file or an error stops reading standard input, and the poll entry becomes -1 from
    // then on.
    if (n <= 0) {
        b.stdin_open = false;
        return;
    }
    b.stdin_line.append(buf, size_t(n));
    // Whole lines are run as commands, and a trailing partial line waits for more input.
    for (size_t nl; (nl = b.stdin_line.find('\n')) != std::string::npos;) {
        std::string line = b.stdin_line.substr(0, nl);
        b.stdin_line.erase(0, nl + 1);
        control_line(b, line);
    }
}

static void on_signal(int)
{
    // Only the flag is set here, as a signal handler may do; the main loop does the cleanup.
    g_stop = 1;
}

// The signals whose default action ends the process and that a program may catch, but SIGPIPE and SIGXFSZ,
// which are ignored instead: a relay peer gone or a log over the file-size limit is no reason to stop.
static std::vector<int> ending_signals()
{
    std::vector<int> s = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,  SIGALRM,
                          SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};
    // The real-time range is read at run time, because SIGRTMIN and SIGRTMAX are not compile-time
    // constants under glibc.
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; signo++)
        s.push_back(signo);
    return s;
}

int main(int argc, char **argv)
{
    board b;
    int mavlink_port = 0, sdk_port = 0;
    long number = 0;
    // A numeric option whose value fails program_number's range check is not taken, and falls
    // through to program_refuse.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--link" && has_value)
            b.link_path = argv[++i];
        else if (a == "--control" && has_value)
            b.control_path = argv[++i];
        else if (a == "--mavlink-port" && has_value && program_number(argv[i + 1], 1, 65535, &number))
            mavlink_port = int(number), i++;
        else if (a == "--sdk-port" && has_value && program_number(argv[i + 1], 1, 65535, &number))
            sdk_port = int(number), i++;
        else if (a == "--zoom-step-ms" && has_value && program_number(argv[i + 1], 0, 60000, &number))
            b.zoom_step = double(number) / 1000.0, i++;
        else if (a == "--log" && has_value)
            b.log_path = argv[++i];
        else if (a == "--log-max" && has_value && program_number(argv[i + 1], 4096, 1L << 40, &number))
            b.log_max = number, i++;
        else if (a == "--allow-reboot")
            b.allow_reboot = true;
        else if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            return 0;
        } else
            return program_refuse(usage_text, argv[i]);
    }
    // Without --link there is no line to serve, so the usage text is shown and the exit status is
    // 2.
    if (b.link_path.empty()) {
        fputs(usage_text, stderr);
        return 2;
    }
    // The log opens in append mode, so an earlier log is continued and rotation counts its old
    // size too.
    if (!b.log_path.empty() && !(b.log = fopen(b.log_path.c_str(), "a"))) {
        perror("gimbal-sim: log");
        return 1;
    }
    // Every signal that would end it ends it in order, so that no link is left to a line nobody serves (the
    // next run would meet it). One left ignored stays so: started in the background of a script, it inherits
    // SIGINT ignored (and SIGHUP where the script wants it), and the script stops the board after the camera.
    for (int signo : ending_signals()) {
        struct sigaction old;
        if (sigaction(signo, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction sa = {};
        sa.sa_handler = on_signal;
        // No SA_RESTART, so a caught signal makes poll return with EINTR instead of waiting out
        // its timeout.
        sigemptyset(&sa.sa_mask);
        sigaction(signo, &sa, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    b.t0 = now_s();
    // The sockets first: one that cannot be bound (a port another run holds) ends the program before the
    // link exists, so a failed start never leaves a link to a line nobody serves.
    if (!b.control_path.empty())
        open_control(b);
    else
        b.stdin_open = true;
    if (mavlink_port) udp_open(b.mavlink, mavlink_port);
    if (sdk_port) udp_open(b.sdk, sdk_port);
    open_line(b);
    // Only now: a peer that acts on "ready" finds the control and relay sockets bound.
    printf("gimbal-sim: ready %s %s\n", b.slave_name.c_str(), b.link_path.c_str());
    fflush(stdout);

    while (!g_stop) {
        pump_output(b);
        // POLLOUT is asked for only while output is waiting; otherwise a writable line would wake
        // poll without end. Entries set to -1 (closed stdin, no control socket, no relays) are
        // ignored by poll.
        struct pollfd p[5] = {{b.master, short(POLLIN | (b.out.empty() ? 0 : POLLOUT)), 0},
                              {b.stdin_open ? 0 : -1, POLLIN, 0},
                              {b.control, POLLIN, 0},
                              {b.mavlink.fd, POLLIN, 0},
                              {b.sdk.fd, POLLIN, 0}};
        // During a flood the timeout is 0, so `out` is refilled as fast as the line drains. An
        // interrupted poll goes straight back to the g_stop test.
        if (poll(p, 5, b.flood_left > 0 ? 0 : wait_ms(b)) < 0) continue;
        if (p[0].revents & POLLIN) {
            uint8_t buf[4096];
            ssize_t n = read(b.master, buf, sizeof(buf));
            if (n > 0) {
                b.parser.buf.insert(b.parser.buf.end(), buf, buf + n);
                parse_line_bytes(b);
            }
        }
        // POLLHUP is included so a closed standard input is noticed, as read then returns 0.
        if (p[1].revents & (POLLIN | POLLHUP)) read_stdin(b);
        if (p[2].revents & POLLIN) {
            char buf[4096];
            ssize_t n = recv(b.control, buf, sizeof(buf), 0);
            // A control datagram is exactly one command, with no splitting at newlines.
            if (n > 0) control_line(b, std::string(buf, size_t(n)));
        }
        sim_bytes bytes;
        // A MAVLink datagram from the peer goes to the camera cut into 0x3F frames of at most 255
        // bytes.
        if ((p[3].revents & POLLIN) && udp_take(b.mavlink, &bytes)) send_cut(b, 0x3F, bytes);
        if ((p[4].revents & POLLIN) && udp_take(b.sdk, &bytes) && !send_sdk(b, bytes))
            logf(b, "sdk datagram of %zu bytes is not whole small-protocol frames of at most 255 bytes",
                 bytes.size());
        // Runs on every pass, and wait_ms makes sure a pass comes by the next step's time.
        step_zoom(b);
    }
    // Removes the link so that no later run finds a link to a line nobody serves. The control
    // socket file is removed too, if there was one.
    unlink(b.link_path.c_str());
    if (!b.control_path.empty()) unlink(b.control_path.c_str());
    return 0;
}
