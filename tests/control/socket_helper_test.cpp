/*
 * Tests the socket read and write helpers over a local socket pair, address filling, and server
 * creation on a busy port. It also checks that stopping the TCP client server while its loop
 * blocks in accept reports no failed accept. Each test builds its own sockets. The last test polls
 * /proc to be sure the loop thread really waits in accept before it calls stop.
 */
#include "control/socket_helper.h"
#include "control/tcp_client_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sys/syscall.h>
#include <cstring>
#include <thread>
#include <vector>

namespace
{

// Owns both ends of a connected Unix stream pair: fd[0] is the side under test and fd[1] the peer
// that tests write from or close. The destructor closes only ends still at or above zero.
struct socket_pair {
    int fd[2] = {-1, -1};
    socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~socket_pair()
    {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void close_peer()
    {
        // Setting fd[1] to -1 keeps the destructor from closing the same descriptor a second time.
        close(fd[1]);
        fd[1] = -1;
    }
};

TEST(SocketHelper, ReadAllAnswersWhatArrivedWhenThePeerCloses)
{
    socket_pair s;
    ASSERT_EQ(write(s.fd[1], "abcde", 5), 5);
    s.close_peer();
    char buf[16] = {};
    // The buffer has room for 16 but only 5 bytes ever arrive, so the count is 5 once the peer's
    // close ends the stream. The zeroed buffer keeps byte 5 at 0, which EXPECT_STREQ needs.
    EXPECT_EQ(socket_read_all(s.fd[0], buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "abcde");
    // With the stream already at its end, a further read returns 0 rather than blocking or
    // failing.
    EXPECT_EQ(socket_read_all(s.fd[0], buf, sizeof(buf)), 0);
}

TEST(SocketHelper, WriteAllFailsOnAClosedPeerWithoutASignal)
{
    socket_pair s;
    s.close_peer();
    // By default a write to a closed peer raises SIGPIPE and ends the process, so reaching the
    // check at all shows the helper avoided the signal; -1 is its failure value.
    EXPECT_EQ(socket_write_all(s.fd[0], "abc", 3), -1);
}

// A big buffer needs many writes; the reader gets every byte once, in order.
TEST(SocketHelper, ReadAllAndWriteAllMoveABufferInPieces)
{
    socket_pair s;
    int small = 4096;
    // A 4096-byte send buffer cannot take the 1 MiB buffer in one call, so socket_write_all must
    // loop over partial writes.
    setsockopt(s.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::vector<uint8_t> in(1 << 20), out(in.size());
    for (size_t i = 0; i < in.size(); i++)
        in[i] = uint8_t(i * 31 + (i >> 8));
    int got = 0;
    // The reader needs its own thread: the writer blocks once the small buffer fills and can
    // finish only while the reader drains.
    std::thread reader([&] { got = socket_read_all(s.fd[1], out.data(), uint32_t(out.size())); });
    EXPECT_EQ(socket_write_all(s.fd[0], in.data(), uint32_t(in.size())), int(in.size()));
    reader.join();
    EXPECT_EQ(got, int(in.size()));
    EXPECT_EQ(in, out);
}

TEST(SocketHelper, FillAddr)
{
    struct sockaddr_in addr;
    socklen_t len = 0;
    // The return value is the port in network byte order, as the htons on the expected side shows.
    EXPECT_EQ(socket_fill_addr(&addr, &len, "127.0.0.1", 37260), htons(37260));
    EXPECT_EQ(len, sizeof(addr));
    EXPECT_EQ(addr.sin_family, AF_INET);
    EXPECT_EQ(addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// The port is taken on loopback first, so the helper's bind fails before it could listen anywhere.
TEST(SocketHelper, ServerOnAPortInUseFailsAndClosesItsSocket)
{
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    // Port 0 makes the kernel choose a free port, and getsockname then reads back which one it
    // chose.
    socket_fill_addr(&addr, &len, "127.0.0.1", 0);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&addr), len), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    uint16_t port = ntohs(addr.sin_port);

    // fd starts at a value other than -1 so the check below shows the failed create stored -1
    // itself.
    int fd = 1234;
    EXPECT_EQ(tcp_server_create(&fd, port), -1);
    EXPECT_EQ(fd, -1);

    int client = -1;
    // A client still reaches the holder on that port, so the failed create left the existing
    // listener working; 1 is the client helper's success value.
    ASSERT_EQ(tcp_client_create(&client, "127.0.0.1", port), 1);
    int served = socket_accept(holder, nullptr);
    ASSERT_GE(served, 0);
    EXPECT_EQ(socket_write_all(client, "ping", 4), 4);
    char buf[4];
    EXPECT_EQ(socket_read_all(served, buf, 4), 4);
    EXPECT_EQ(memcmp(buf, "ping", 4), 0);
    EXPECT_EQ(socket_close(served), 0);
    EXPECT_EQ(socket_close(client), 0);
    close(holder);
}

} // namespace

namespace
{
// Incremented by the accepted callback each time it is given a negative descriptor, that is, each
// time an accept is reported as failed.
std::atomic<int> g_failed_accepts{0};
void count_failed_accept(int fd, const struct sockaddr_in *)
{
    if (fd < 0) g_failed_accepts++;
}
// Reports all n bytes as consumed so that nothing is buffered.
uint32_t store_nothing(const uint8_t *, uint32_t n)
{
    return n;
}
void closed_nothing(void) {}

// The system call the thread waits in, from /proc (-1 when it runs or the file cannot be read).
long waiting_syscall(pid_t tid)
{
    // While a thread is blocked, the first field of this file is the system call number. When the
    // thread is running the field is text, so the extraction fails and -1 comes back.
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return f >> nr ? nr : -1;
}
} // namespace

// The stop shuts the listening socket down under a waiting accept: the loop ends without reporting a failed
// accept, so a clean stop logs no error.
TEST(TcpClientServer, StopUnderAWaitingAcceptIsNoFailedAccept)
{
    tcp_client_ops ops = {};
    ops.accepted = count_failed_accept;
    ops.store = store_nothing;
    ops.closed = closed_nothing;
    ops.recv_max = 64;
    ops.alive_s = 4;
    tcp_client_server s;
    s.ops = &ops;
    g_failed_accepts = 0;
    ASSERT_EQ(tcp_client_server_listen(&s, 0, 1), 1);
    s.running = 1;
    std::atomic<pid_t> tid{0};
    std::thread loop([&] {
        // The kernel thread id, not std::thread's id, is what names the /proc task directory.
        tid = pid_t(syscall(SYS_gettid));
        tcp_client_server_accept_loop(&s);
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool in_accept = false;
    // The loop polls every millisecond for up to 10 s. Calling stop before the thread blocks in
    // accept or accept4 would not test a shutdown under a waiting accept.
    while (!in_accept && std::chrono::steady_clock::now() < limit) {
        const long nr = tid ? waiting_syscall(tid) : -1;
        in_accept = nr == SYS_accept || nr == SYS_accept4;
        if (!in_accept) usleep(1000);
    }
    EXPECT_TRUE(in_accept) << "the accept loop did not wait in accept within 10 s";
    tcp_client_server_stop(&s);
    loop.join();
    EXPECT_EQ(g_failed_accepts.load(), 0);
    close(s.listen_fd);
}
