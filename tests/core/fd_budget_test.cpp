// The descriptor budget: the listeners' bounds fit the limit beside the reserve, and every listener whose
// accept fails for want of descriptors pauses instead of trying again at once (the TCP servers' loop, the
// ONVIF reception, the RTSP server's gate), then accepts again once descriptors are free.
#include "../cannot_run.h"
#include "../e2e/process.h"
#include "../rtsp/stream_server.h"
#include "../test_time.h"
#include "control/tcp_client_server.h"
#include "core/fd_budget.h"
#include "onvif/onvif_reception.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <ctime>
#include <functional>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace
{

// The RTSP case's server listens on the camera's port: in a namespace of the process's own, entered before
// any thread starts.
bool g_private_net;
class PrivateNet : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        g_private_net = enter_private_network();
        // As the camera does at its start: the cases lower the limit after it.
        fd_budget_init();
    }
};
const auto *g_net = ::testing::AddGlobalTestEnvironment(new PrivateNet);

// At every limit, from the lowest the camera starts with (some 20 descriptors at rest) to past 260, and at
// 1024, the hard limit and the most it takes: each listener has at least its least bound, and its pool
// gives a source a share of at least one place (the RTSP gate two: a tunnel's GET and POST) and never the
// whole pool; the TCP servers' waiting lists hold two waiting requests of one address and as many of others.
// Where the limit holds the reserve and every least, the bounds fit beside the reserve; where it holds the
// reserve and every whole bound (at 1024, say), each listener has its whole bound.
TEST(FdBudget, EveryLimitGivesEachPoolAShareForEverySource)
{
    const struct {
        fd_listener listener;
        const char *name;
        unsigned least, full; // its bound
        unsigned least_places, least_share;
    } listeners[] = {
        {FD_LISTENER_RTSP, "RTSP", FD_LEAST_RTSP, 256, 8, 2},
        {FD_LISTENER_ONVIF, "ONVIF", FD_LEAST_ONVIF, 258, 3, 1},
        {FD_LISTENER_TCP, "TCP", FD_LEAST_TCP, 34, 4, 2},
        {FD_LISTENER_CAMERA_SDK, "camera-SDK", FD_LEAST_TCP, 34, 4, 2},
    };
    struct rlimit hard = {};
    getrlimit(RLIMIT_NOFILE, &hard);
    std::vector<unsigned> limits;
    for (unsigned limit = 20; limit <= 270; limit++)
        limits.push_back(limit);
    // Every listener's whole bound from the reserve and all of them on.
    const unsigned whole = FD_RESERVE + 256 + 258 + 34 + 34;
    for (unsigned limit :
         {whole - 1, whole, 1024u, unsigned(std::min<rlim_t>(hard.rlim_max, 1u << 20)), 1u << 20})
        limits.push_back(limit);
    const unsigned was = fd_budget_limit();
    for (unsigned limit : limits) {
        fd_budget_size_for(limit);
        unsigned sum = 0;
        for (const auto &l : listeners) {
            SCOPED_TRACE(std::string(l.name) + " at a limit of " + std::to_string(limit));
            const unsigned bound = fd_budget_bound(l.listener);
            const fd_pool pool = fd_budget_pool(l.listener);
            sum += bound;
            EXPECT_GE(bound, l.least);
            EXPECT_LE(bound, l.full);
            EXPECT_EQ(bound == l.full, limit >= whole);
            EXPECT_GE(pool.places, l.least_places);
            EXPECT_LE(pool.places, bound);
            EXPECT_GE(pool.per_source, l.least_share);
            EXPECT_LT(pool.per_source, pool.places) << "a source takes the whole pool";
        }
        if (limit >= FD_LIMIT_LEAST) {
            EXPECT_LE(sum + FD_RESERVE, limit) << limit;
        }
    }
    fd_budget_size_for(was);
}

// A connection's quiet time: how long it has been connected while it says nothing (so also while it waited in
// the listen queue), from naught again when it speaks.
TEST(FdBudget, AConnectionsQuietTimeCountsFromItsLastWord)
{
    const int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listen_fd, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
    ASSERT_EQ(listen(listen_fd, 4), 0);
    socklen_t len = sizeof(any);
    getsockname(listen_fd, reinterpret_cast<sockaddr *>(&any), &len);
    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
    const int fd = accept(listen_fd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    const int silence = test_ms(100);
    EXPECT_TRUE(poll_until([&] { return fd_quiet_ms(fd) >= silence; }, test_ms(3000))) << "a silence counted";
    ASSERT_EQ(send(peer, "x", 1, 0), 1);
    EXPECT_TRUE(poll_until([&] { return fd_quiet_ms(fd) < silence; }, test_ms(3000))) << "its word heard";
    EXPECT_EQ(fd_quiet_ms(-1), 0) << "no socket";
    close(peer);
    close(fd);
    close(listen_fd);
}

// While it lives, the process can open no descriptor: its soft limit is its lowest free descriptor.
struct no_descriptors {
    struct rlimit saved = {};
    no_descriptors()
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        const int lowest = dup(0);
        close(lowest);
        struct rlimit low = saved;
        low.rlim_cur = rlim_t(lowest);
        setrlimit(RLIMIT_NOFILE, &low);
    }
    ~no_descriptors() { setrlimit(RLIMIT_NOFILE, &saved); }
};

double process_cpu_s()
{
    struct rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_s()
{
    struct timespec t = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int listening_port(int fd)
{
    struct sockaddr_in a = {};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A socket made now, connected later (connecting needs no descriptor of the process's).
struct client {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    bool connect_to(int port)
    {
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0;
    }
    ~client() { close(fd); }
};

const double EPISODE_S = 1.0; // how long a case holds the listener out of descriptors

std::atomic<int> g_failed{0}, g_accepted{0};
void count_accept(int fd, const struct sockaddr_in *)
{
    (fd < 0 ? g_failed : g_accepted)++;
}
uint32_t store_all(const uint8_t *, uint32_t n)
{
    return n;
}
void closed_nothing(void) {}

// The TCP servers' loop: no failed accept reported while the episode lasts (each was a log line), and the
// waiting connection is served once descriptors are free.
TEST(AcceptPause, TcpServerLoop)
{
    tcp_client_ops ops = {};
    ops.accepted = count_accept;
    ops.store = store_all;
    ops.closed = closed_nothing;
    ops.recv_max = 64;
    ops.alive_s = 30;
    std::atomic<uint8_t> mark{0};
    std::atomic<int64_t> alive_s{0};
    tcp_client_server s;
    s.ops = &ops;
    s.client_mark = &mark;
    s.last_alive_s = &alive_s;
    g_failed = g_accepted = 0;
    ASSERT_EQ(tcp_client_server_listen(&s, 0, 4), 1);
    s.running = 1;
    client c;
    // The thread itself runs before descriptors are taken away: the sanitizers' own checks at a thread's
    // start need one (UBSan reports an invalid vptr when it cannot look at the memory).
    std::atomic<bool> started{false}, go{false};
    std::thread loop([&] {
        started.store(true);
        while (!go.load())
            std::this_thread::yield();
        tcp_client_server_accept_loop(&s);
    });
    EXPECT_TRUE(poll_until([&] { return started.load(); }, test_ms(3000))) << "the loop's thread started";
    {
        // The loop starts without descriptors: an accept already waiting would hold one for its connection.
        no_descriptors none;
        EXPECT_TRUE(c.connect_to(listening_port(s.listen_fd)));
        go.store(true);
        std::this_thread::sleep_for(std::chrono::duration<double>(EPISODE_S));
        EXPECT_EQ(g_failed.load(), 0) << "failed accepts reported one by one";
        EXPECT_EQ(g_accepted.load(), 0);
    }
    EXPECT_TRUE(poll_until([] { return g_accepted.load() == 1; }, test_ms(3000)))
        << "the connection accepted once descriptors are free";
    tcp_client_server_stop(&s);
    loop.join();
    close(s.listen_fd);
}

// The ONVIF reception: its wait does not spin on the readable listening socket, and takes the request once
// descriptors are free.
TEST(AcceptPause, OnvifReception)
{
    const int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listen_fd, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
    ASSERT_EQ(listen(listen_fd, 4), 0);
    static onvif_reception r; // large: not on the stack
    onvif_request req;
    client c;
    {
        no_descriptors none;
        ASSERT_TRUE(c.connect_to(listening_port(listen_fd)));
        const double cpu_0 = thread_cpu_s();
        EXPECT_EQ(onvif_reception_next(&r, listen_fd, int(EPISODE_S * 1000), 4096, 10000, &req), 0);
        const double cpu = thread_cpu_s() - cpu_0;
        EXPECT_LT(cpu, EPISODE_S / 2) << "the reception spun on its listening socket";
        printf("ONVIF reception out of descriptors: %.3f s of CPU in %.1f s\n", cpu, EPISODE_S);
    }
    const char post[] = "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab";
    ASSERT_EQ(send(c.fd, post, sizeof(post) - 1, MSG_NOSIGNAL), ssize_t(sizeof(post) - 1));
    ASSERT_EQ(onvif_reception_next(&r, listen_fd, test_ms(3000), 4096, 10000, &req), 1)
        << "the request taken once descriptors are free";
    EXPECT_EQ(req.bytes, post);
    close(req.fd);
    onvif_reception_clear(&r);
    close(listen_fd);
}

// The status line of the answer to an OPTIONS on fd (connected to port first unless it is -1).
std::string options_answer(int fd, int port)
{
    const char options[] = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    std::string answer;
    if (port >= 0) {
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) return "no connection";
    }
    if (send(fd, options, sizeof(options) - 1, MSG_NOSIGNAL) != ssize_t(sizeof(options) - 1))
        return "not sent";
    poll_until(
        [&] {
            char buf[512];
            const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) answer.append(buf, size_t(n));
            return answer.find("\r\n") != std::string::npos || n == 0;
        },
        test_ms(3000));
    return answer.substr(0, answer.find("\r\n"));
}

// The RTSP server: its loop does not spin on the readable listening socket, and answers the connection once
// descriptors are free.
TEST(AcceptPause, RtspServer)
{
    if (!g_private_net) CANNOT_RUN_HERE() << "no private network namespace";
    stream_server srv;
    ASSERT_GT(srv.start(true), 0);
    // A client served first: the server's threads have made what they make once (GLib ends the process
    // when it cannot make a thread's wake-up), and the server waits on its listening socket. It stays
    // connected through the window: the server's close of its connection would free a descriptor below the
    // limit, and the waiting connection's accept would take it.
    client first;
    ASSERT_EQ(options_answer(first.fd, srv.port), "RTSP/1.0 200 OK");
    client c;
    {
        no_descriptors none;
        ASSERT_TRUE(c.connect_to(srv.port));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the first failed accept
        const double cpu_0 = process_cpu_s();
        std::this_thread::sleep_for(std::chrono::duration<double>(EPISODE_S));
        const double cpu = process_cpu_s() - cpu_0;
        EXPECT_LT(cpu, EPISODE_S / 2) << "the server spun on its listening socket";
        printf("RTSP server out of descriptors: %.3f s of CPU in %.1f s\n", cpu, EPISODE_S);
    }
    EXPECT_EQ(options_answer(c.fd, -1), "RTSP/1.0 200 OK") << "answered once descriptors are free";
    srv.stop();
}

} // namespace
