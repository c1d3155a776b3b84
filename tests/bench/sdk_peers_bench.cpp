// Answers to several SDK peers at once, as the peers see them, in a private network namespace (run as root):
// the camera program with the board simulator, clients bound to 127.0.0.x addresses of their own.
//  1. A peer at 127.0.0.2 asks encode get for stream 1 at 200 and at 1000 requests a second while a client at
//     127.0.0.1 asks 40 times for stream 0, 200 ms apart: the answers each receives, its own (naming its
//     stream) and foreign.
//  2. A peer at 127.0.0.2 sends command 0x7E (passed to the board) as fast as it can for BURST_SECONDS
//     (default 3); a UDP client sends one 0x7D (seq 4242) a second into it (again every 500 ms while it has
//     no answer), and a TCP client one 0x7D: the frames each receives during the burst, its own and foreign,
//     and the camera's log lines of the burst by kind; then the UDP client asks once more, and what comes to
//     it in AFTER_SECONDS (default 10).
// SDK_PEERS_BIN names the folder of the camera and gimbal-sim programs to measure (default this build's), so
// that an older build is measured the same way.
#include "../e2e/camera_host.h"
#include "../e2e/process.h"
#include "../e2e/sdk_client.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include "bench_args.h"
#include "core/program_usage.h"

namespace
{

enum { CMD_ENCODE_GET = 0x20 };

// A UDP socket from a loopback address of its own, connected to the camera's port.
int udp_from(const char *source)
{
    return sdk_udp_connect_from("127.0.0.1", SDK_PORT, source);
}

// Every whole frame that waits in the socket, handed to take, without waiting.
template <typename Take> void drain(int fd, sdk_reader &reader, bool stream, Take take)
{
    sdk_frame f;
    while (sdk_receive_frame_until(fd, reader, &f, 0, stream))
        take(f);
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

struct tally {
    long own = 0, foreign = 0;
};

void peers_at_once(int per_s)
{
    const int client = udp_from("127.0.0.1"), other = udp_from("127.0.0.2");
    std::atomic<bool> done{false};
    tally c, o;
    std::thread flood([&] {
        sdk_reader reader;
        long next = sdk_now_ms() * 1000;
        for (uint16_t seq = 0; !done.load(); seq++) {
            const sdk_bytes b = sdk_build(SDK_CTRL_NEED_ACK, seq, CMD_ENCODE_GET, {1});
            send(other, b.data(), b.size(), MSG_NOSIGNAL);
            next += 1000000 / per_s;
            while (sdk_now_ms() * 1000 < next) {
                drain(other, reader, false, [&](const sdk_frame &f) {
                    if (f.cmdid == CMD_ENCODE_GET) (f.data.at(0) == 1 ? o.own : o.foreign)++;
                });
                usleep(200);
            }
        }
    });
    sdk_reader reader;
    for (uint16_t i = 0; i < 40; i++) {
        const sdk_bytes b = sdk_build(SDK_CTRL_NEED_ACK, i, CMD_ENCODE_GET, {0});
        send(client, b.data(), b.size(), MSG_NOSIGNAL);
        for (const long end = sdk_now_ms() + 200; sdk_now_ms() < end; usleep(1000))
            drain(client, reader, false, [&](const sdk_frame &f) {
                if (f.cmdid == CMD_ENCODE_GET) (f.data.at(0) == 0 ? c.own : c.foreign)++;
            });
    }
    done.store(true);
    flood.join();
    for (const long end = sdk_now_ms() + 500; sdk_now_ms() < end; usleep(1000))
        drain(client, reader, false, [&](const sdk_frame &f) {
            if (f.cmdid == CMD_ENCODE_GET) (f.data.at(0) == 0 ? c.own : c.foreign)++;
        });
    printf(
        "sdk_peers_bench: encode get at %d a second from 127.0.0.2: the client at 127.0.0.1 received %ld of "
        "its own 40 answers and %ld foreign; the peer %ld own, %ld foreign\n",
        per_s, c.own, c.foreign, o.own, o.foreign);
    close(client);
    close(other);
}

void forward_burst(camera_host &host, int burst_s, int after_s)
{
    const int other = udp_from("127.0.0.2"), client = udp_from("127.0.0.1");
    sdk_client tcp;
    tcp.open_tcp();
    const size_t seen = process_latest(&host.cam).size();
    std::atomic<bool> done{false};
    std::atomic<long> sent{0};
    tally o, u, t;
    long t_first_ms = -1, t_wrong_seq = 0, asked_ms = 0;
    std::thread flood([&] {
        sdk_reader reader;
        for (uint16_t seq = 0; !done.load(); seq++) {
            const sdk_bytes b = sdk_build(SDK_CTRL_NEED_ACK, seq, 0x7E, {uint8_t(seq)});
            if (send(other, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) sent++;
            drain(other, reader, false, [&](const sdk_frame &f) { (f.cmdid == 0x7E ? o.own : o.foreign)++; });
        }
    });
    sdk_reader ureader, treader;
    const sdk_bytes mine = sdk_build(SDK_CTRL_NEED_ACK, 4242, 0x7D, {0x42});
    // The UDP client asks again every 500 ms until it has its answer, as a client does when a datagram is
    // lost (the burst fills the camera's receive ring).
    int u_sends = 0;
    long u_sent_ms = 0;
    auto look = [&] {
        drain(client, ureader, false,
              [&](const sdk_frame &f) { (f.cmdid == 0x7D && f.seq == 4242 ? u.own : u.foreign)++; });
        drain(tcp.fd, treader, true, [&](const sdk_frame &f) {
            const bool own = f.cmdid == 0x7D && f.seq == 4242;
            (own ? t.own : t.foreign)++;
            t_wrong_seq += f.cmdid == 0x7D && f.seq != 4242;
            if (own && t_first_ms < 0) t_first_ms = sdk_now_ms() - asked_ms;
        });
        if (u_sends > 0 && u.own == 0 && sdk_now_ms() - u_sent_ms >= 500) {
            send(client, mine.data(), mine.size(), MSG_NOSIGNAL);
            u_sends++;
            u_sent_ms = sdk_now_ms();
        }
    };
    const long start = sdk_now_ms();
    for (long now; (now = sdk_now_ms()) - start < burst_s * 1000; usleep(1000)) {
        if (asked_ms == 0 && now - start >= 1000) {
            asked_ms = u_sent_ms = now;
            send(client, mine.data(), mine.size(), MSG_NOSIGNAL);
            u_sends = 1;
            tcp.send_bytes(mine);
        }
        look();
    }
    done.store(true);
    flood.join();
    const std::string burst_log = process_latest(&host.cam).substr(seen);
    const tally u_burst = u;
    const int u_burst_sends = u_sends;
    // Once the burst is over, the UDP client asks once more: what comes to it then.
    const tally before_again = u;
    send(client, mine.data(), mine.size(), MSG_NOSIGNAL);
    for (const long end = sdk_now_ms() + after_s * 1000; sdk_now_ms() < end; usleep(1000))
        look();
    printf("sdk_peers_bench: a %d s burst of 0x7E from 127.0.0.2 (%ld datagrams; it received %ld own "
           "answers, %ld "
           "foreign):\n",
           burst_s, sent.load(), o.own, o.foreign);
    printf("sdk_peers_bench:   the UDP client's 0x7D during the burst: own %ld (sent %d times), foreign %ld; "
           "asked "
           "once more after it: own %ld, foreign %ld in the %d s after\n",
           u_burst.own, u_burst_sends, u_burst.foreign, u.own - before_again.own,
           u.foreign - before_again.foreign, after_s);
    printf("sdk_peers_bench:   the TCP client's 0x7D: own %ld (first after %ld ms), foreign %ld (0x7D with "
           "another "
           "sequence number %ld)\n",
           t.own, t_first_ms, t.foreign, t_wrong_seq);
    printf("sdk_peers_bench:   camera log lines of the burst: %zu in all; real_len,len %zu, udp rx full %zu, "
           "udp "
           "bad frame %zu, forward to the board refused %zu, board answer to no forward %zu\n",
           count(burst_log, "\n"), count(burst_log, "real_len,len"), count(burst_log, "udp rx full"),
           count(burst_log, "udp bad frame"), count(burst_log, "forward to the board refused"),
           count(burst_log, "board answer to no forward"));
    close(other);
    close(client);
}

} // namespace

int main(int argc, char **argv)
{
    const char *const usage =
        "usage: sdk_peers_bench (as root)\nAnswers to two SDK peers at once (own and foreign), and a burst "
        "of "
        "commands passed to the board from one of them: the other peers' answers and the camera's log "
        "lines.\n"
        "BURST_SECONDS (default 3) and AFTER_SECONDS (default 10) set the burst and the watch after it; "
        "SDK_PEERS_BIN the folder of the camera and gimbal-sim programs (default this build's).\n";
    if (program_usage(argc, argv, usage)) return 0;
    if (bench_args(argc, argv, usage) != 0) return 2;
    std::string why;
    if (!sdk_enter_private_net(&why)) {
        printf("sdk_peers_bench: skipped: %s\n", why.c_str());
        return 0;
    }
    const int burst_s = getenv("BURST_SECONDS") ? std::max(1, atoi(getenv("BURST_SECONDS"))) : 3;
    const int after_s = getenv("AFTER_SECONDS") ? std::max(0, atoi(getenv("AFTER_SECONDS"))) : 10;
    camera_host host;
    if (getenv("SDK_PEERS_BIN")) host.bin = getenv("SDK_PEERS_BIN");
    if (!host.start({}, &why)) {
        printf("sdk_peers_bench: %s\n", why.c_str());
        host.stop();
        return 1;
    }
    peers_at_once(200);
    peers_at_once(1000);
    forward_burst(host, burst_s, after_s);
    host.stop();
    return 0;
}
