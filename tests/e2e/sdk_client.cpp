#include "sdk_client.h"

#include "control/check_sum.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

sdk_bytes sdk_build(uint8_t ctrl, uint16_t seq, uint8_t cmdid, const sdk_bytes &data)
{
    sdk_bytes f = {
        0x55, 0x66, ctrl, uint8_t(data.size()), uint8_t(data.size() >> 8), uint8_t(seq), uint8_t(seq >> 8),
        cmdid};
    f.insert(f.end(), data.begin(), data.end());
    // The CRC covers every byte so far, header and data, from seed 0, and is appended low byte
    // first. For data {1}, it runs over 9 bytes and the frame is 11 bytes long.
    uint16_t crc = crc16_table_calc(f.data(), uint32_t(f.size()), 0);
    f.push_back(uint8_t(crc));
    f.push_back(uint8_t(crc >> 8));
    return f;
}

bool sdk_reader::next(sdk_frame *out)
{
    for (;;) {
        size_t at = 0;
        // With no start found, the scan stops one byte short of the end, so a trailing 0x55 stays
        // buffered in case its 0x66 arrives with the next feed.
        while (at + 1 < buf.size() && !(buf[at] == 0x55 && buf[at + 1] == 0x66))
            at++;
        buf.erase(buf.begin(), buf.begin() + long(at));
        // Ten bytes is the smallest frame: an 8-byte header plus the CRC, with no data. Returning
        // false keeps the partial bytes for the next feed.
        if (buf.size() < 10) return false;
        // The length is low byte first. Bytes 0x02 0x01 give 258 data bytes, so 268 must be
        // buffered.
        size_t n = size_t(buf[3] | (buf[4] << 8));
        if (buf.size() < n + 10) return false;
        uint16_t crc = crc16_table_calc(buf.data(), uint32_t(n + 8), 0);
        if (buf[n + 8] != uint8_t(crc) || buf[n + 9] != uint8_t(crc >> 8)) {
            // Only one byte is dropped, so a real start that lies inside the rejected bytes is
            // still found.
            buf.erase(buf.begin()); // not a frame here: look for the next start
            continue;
        }
        out->ctrl = buf[2];
        out->seq = uint16_t(buf[5] | (buf[6] << 8));
        out->cmdid = buf[7];
        out->data.assign(buf.begin() + 8, buf.begin() + 8 + long(n));
        // Only this frame is consumed; bytes after it stay for the next call.
        buf.erase(buf.begin(), buf.begin() + long(n + 10));
        return true;
    }
}

static struct sockaddr_in camera_addr()
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(SDK_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

sdk_client::~sdk_client()
{
    close_socket();
}

void sdk_client::close_socket()
{
    if (fd >= 0) close(fd);
    fd = -1;
    // Clearing the reader keeps bytes from an old socket out of the frames of a new one.
    reader.buf.clear();
}

bool sdk_client::open_udp(uint16_t port)
{
    close_socket();
    udp = true;
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = camera_addr();
    a.sin_port = htons(port);
    // Connected: only the camera's datagrams are received.
    return fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0;
}

bool sdk_client::open_tcp()
{
    close_socket();
    udp = false;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = camera_addr();
    return fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0;
}

bool sdk_client::send_bytes(const sdk_bytes &b)
{
    return sdk_send_all(fd, b);
}

long sdk_now_ms(void)
{
    using namespace std::chrono;
    return long(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool sdk_send_all(int fd, const sdk_bytes &b)
{
    size_t done = 0;
    while (done < b.size()) {
        // MSG_NOSIGNAL turns a send on a closed stream into an error instead of SIGPIPE. The loop
        // resumes after a partial TCP send.
        ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += size_t(n);
    }
    return true;
}

int sdk_tcp_connect(const char *address, int port)
{
    // An empty source makes connect_from skip the bind.
    return sdk_tcp_connect_from(address, port, "");
}

sdk_flood::sdk_flood(size_t count, std::function<int(size_t)> connect_one, bool reconnect)
    : connect(std::move(connect_one))
{
    for (size_t i = 0; i < count; i++)
        fds.push_back(connect(i));
    if (!reconnect) return;
    again = std::thread([this] {
        while (!done.load()) {
            for (size_t i = 0; i < fds.size(); i++) {
                uint8_t b[4096];
                // A zero-wait receive returns 0 only when the peer closed the stream; -1 (nothing
                // pending) or data keeps the socket. The data is discarded. A closed stream, or a
                // slot that never connected, is opened again.
                if (fds[i] >= 0 && sdk_poll_recv(fds[i], 0, b, sizeof(b)) != 0) continue; // closed: again
                if (fds[i] >= 0) close(fds[i]);
                fds[i] = connect(i);
            }
            usleep(20 * 1000);
        }
    });
}

sdk_flood::~sdk_flood()
{
    // The flag is set and the thread joined before the descriptors are closed, so the thread never
    // touches a closed or reused one.
    done.store(true);
    if (again.joinable()) again.join();
    for (int fd : fds)
        if (fd >= 0) close(fd);
}

static int connect_from(int type, const char *address, int port, const char *source, bool wait)
{
    // Without wait, connect on the non-blocking socket returns at once with EINPROGRESS, which the
    // test below accepts.
    const int fd = socket(AF_INET, type | (wait ? 0 : SOCK_NONBLOCK), 0);
    struct sockaddr_in from = {}, to = {};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    if (fd >= 0 && (!*source || bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)) == 0) &&
        (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0 || !wait))
        return fd;
    // errno is saved so that close cannot overwrite the reason for the caller.
    const int saved = errno;
    if (fd >= 0) close(fd);
    errno = saved;
    return -1;
}

int sdk_tcp_connect_from(const char *address, int port, const char *source, bool wait)
{
    return connect_from(SOCK_STREAM, address, port, source, wait);
}

int sdk_udp_connect_from(const char *address, int port, const char *source)
{
    return connect_from(SOCK_DGRAM, address, port, source, true);
}

bool sdk_peer_held_by(int fd, int pid)
{
    struct sockaddr_in mine = {}, peer = {};
    socklen_t len = sizeof(mine);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &len) != 0) return false;
    len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) return false;
    // The other end's line: its local address is our peer, its remote one ours (as the kernel prints them).
    char local[32], remote[32];
    snprintf(local, sizeof(local), "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
    snprintf(remote, sizeof(remote), "%08X:%04X", mine.sin_addr.s_addr, ntohs(mine.sin_port));
    std::ifstream tcp("/proc/self/net/tcp");
    std::string line, inode;
    while (inode.empty() && std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, l, r, state, queues, timer, retransmits, uid, timeout;
        // These are the nine fields before the inode. An inode of 0 means no socket owns the
        // entry, so that case counts as not held.
        fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid >> timeout;
        if (l == local && r == remote) fields >> inode;
    }
    if (inode.empty() || inode == "0") return false;
    const std::string want = "socket:[" + inode + "]", dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    bool held = false;
    // Once the socket is found, the condition yields nullptr and ends the loop.
    while (const dirent *e = held ? nullptr : readdir(d)) {
        char target[64] = "";
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        // A socket descriptor's link reads "socket:[inode]", so an exact match means pid has it
        // open.
        held = n > 0 && want == std::string(target, size_t(n));
    }
    closedir(d);
    return held;
}

long sdk_poll_recv(int fd, int wait_ms, uint8_t *buf, size_t size)
{
    struct pollfd p = {fd, POLLIN, 0};
    // errno is cleared so that sdk_closed_within can tell a plain timeout (errno 0) from a failed
    // poll.
    errno = 0;
    if (poll(&p, 1, wait_ms) <= 0) return -1;
    return long(recv(fd, buf, size, 0));
}

bool sdk_client::receive(sdk_frame *out, int timeout_ms)
{
    return sdk_receive_frame(fd, reader, out, timeout_ms, !udp);
}

bool sdk_client::receive_until(sdk_frame *out, long end_ms)
{
    return sdk_receive_frame_until(fd, reader, out, end_ms, !udp);
}

bool sdk_client::closed_within(int timeout_ms)
{
    return sdk_closed_within(fd, reader, timeout_ms);
}

bool sdk_enter_private_net(std::string *why)
{
    // unshare(CLONE_NEWNET) needs CAP_SYS_ADMIN and moves only the calling thread, so threads
    // started earlier stay in the old namespace.
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("no private network namespace (unshare: ") + strerror(errno) +
               "); these tests need root, as in CI";
        return false;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr = {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    // A new namespace's loopback starts down. Its flags are read, IFF_UP is added, and they are
    // written back.
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) close(s);
    if (!up) *why = std::string("loopback of the private namespace not up: ") + strerror(errno);
    return up;
}
