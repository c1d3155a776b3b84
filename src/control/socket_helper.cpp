/*
 * Wraps the IPv4 socket calls so that each failure logs the system's error text and returns -1 (or
 * a negative step code), and builds ready servers and clients on top of them. A server is built in
 * order: create, then for TCP set SO_REUSEADDR, bind to every address (once, or repeatedly while
 * the caller's socket_port_wait lets it), then listen. Any failed step after creation closes the
 * descriptor and leaves *fd at -1. The read and write loops retry after EINTR and stop early at
 * the end of the stream.
 */
#include "control/socket_helper.h"

#include "core/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int socket_create(int type)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) {
        LOG_PLAIN("socket: %s\n", strerror(errno));
        return -1;
    }
    LOG_PLAIN("套接字创建成功, fd=%d\n", fd);
    return fd;
}

// Binds to every local address and the port, without a word; errno tells why it failed.
static int bind_any(int fd, uint16_t port, struct sockaddr_in *addr)
{
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_ANY);
    addr->sin_port = htons(port);
    return bind(fd, reinterpret_cast<struct sockaddr *>(addr), sizeof(*addr));
}

static void print_bound(const struct sockaddr_in *addr, uint16_t port)
{
    // Starts empty so that a failed inet_ntop still prints an empty address rather than stack
    // bytes.
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text));
    LOG_PLAIN("套接字绑定成功, ip: %s, port: %d\n", text, port);
}

int socket_bind(int fd, uint16_t port)
{
    struct sockaddr_in addr;
    if (bind_any(fd, port, &addr) < 0) {
        LOG_PLAIN("bind: %s\n", strerror(errno));
        return -1;
    }
    print_bound(&addr, port);
    return 0;
}

// While another socket holds the port, binds again once a second, quietly, for as long as the wait says
// so: one line when the wait begins, the bound line when it ends. 0 once bound, -1 on another error or
// when the wait ends first.
static int bind_when_free(int fd, uint16_t port, const socket_port_wait *wait)
{
    struct sockaddr_in addr;
    bool said = false;
    // Only EADDRINUSE keeps the loop going; any other bind error ends the wait at once with -1.
    while (bind_any(fd, port, &addr) < 0) {
        if (errno != EADDRINUSE) {
            LOG_PLAIN("bind: %s\n", strerror(errno));
            return -1;
        }
        if (!said) LOG_WARN("port %u is in use, trying again every second\n", unsigned(port));
        said = true;
        // Each second is cut into SOCKET_PORT_WAIT_STEPS sleeps of 1000000 / 10 = 100000 µs, and
        // keep_going is asked before each sleep, so a stop request ends the wait within a tenth of
        // a second instead of a whole second.
        for (int i = 0; i < SOCKET_PORT_WAIT_STEPS; i++) {
            if (!wait->keep_going(wait->arg)) return -1;
            usleep(1000000 / SOCKET_PORT_WAIT_STEPS);
        }
    }
    print_bound(&addr, port);
    return 0;
}

static int socket_bind_wait(int fd, uint16_t port, const socket_port_wait *wait)
{
    // A null wait makes one attempt, with socket_bind's error line.
    return wait ? bind_when_free(fd, port, wait) : socket_bind(fd, port);
}

int socket_listen(int fd)
{
    return socket_listen_backlog(fd, 128);
}

int socket_listen_backlog(int fd, int backlog)
{
    if (listen(fd, backlog) < 0) {
        LOG_PLAIN("listen: %s\n", strerror(errno));
        return -1;
    }
    LOG_PLAIN("设置监听成功...\n");
    return 0;
}

int socket_accept(int fd, struct sockaddr_in *addr)
{
    socklen_t len = sizeof(*addr);
    // With a null addr no length is passed either, so accept does not fill in the peer's address.
    int client = accept(fd, reinterpret_cast<struct sockaddr *>(addr), addr ? &len : nullptr);
    if (client < 0) {
        LOG_PLAIN("accept: %s\n", strerror(errno));
        return -1;
    }
    LOG_SITE_PRINTF("成功和客户端建立连接...\n");
    return client;
}

int socket_connect(int fd, const char *ip, uint16_t port)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
        LOG_PLAIN("connect: %s\n", strerror(errno));
        return -1;
    }
    LOG_PLAIN("成功和服务器建立连接...\n");
    return 0;
}

int socket_close(int fd)
{
    int ret = close(fd);
    if (ret < 0) LOG_PLAIN("close: %s\n", strerror(errno));
    return ret;
}

int socket_read_all(int fd, void *buf, uint32_t count)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        // An error loses the count of bytes already read; the caller only sees -1.
        if (n < 0) return -1;
        // A short result therefore means end of stream, not an error.
        if (n == 0) // the peer ended the stream
            break;
        done += uint32_t(n);
    }
    return int(done);
}

int socket_write_all(int fd, const void *data, uint32_t count)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t done = 0;
    while (done < count) {
        // A peer that has gone must give an error here, not end the process with SIGPIPE.
        ssize_t n = send(fd, p + done, count - done, MSG_NOSIGNAL);
        // A descriptor that is not a socket, such as a pipe or a file, falls back to write for
        // this chunk.
        if (n < 0 && errno == ENOTSOCK) n = write(fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // A zero-byte write stops the loop so it cannot spin; the result is then short.
        if (n == 0) break;
        done += uint32_t(n);
    }
    return int(done);
}

uint16_t socket_fill_addr(struct sockaddr_in *addr, socklen_t *len, const char *ip, uint16_t port)
{
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    // Unlike socket_connect, the address text is not checked here.
    addr->sin_addr.s_addr = inet_addr(ip);
    addr->sin_port = htons(port);
    *len = sizeof(*addr);
    // The port is returned in network order: port 5000 (0x1388) comes back as 0x8813 on a
    // little-endian host.
    return addr->sin_port;
}

// A failed set-up must not leak the descriptor to the caller's next attempt.
static int fail_closed(int *fd)
{
    // Returns -1 so that callers can write return fail_closed(fd).
    if (*fd >= 0) close(*fd);
    *fd = -1;
    return -1;
}

int tcp_server_create(int *fd, uint16_t port)
{
    // The three negative step codes all collapse to -1 here.
    return tcp_server_open(fd, port, 128) < 0 ? -1 : 1;
}

int tcp_server_open(int *fd, uint16_t port, int backlog)
{
    return tcp_server_open_wait(fd, port, backlog, nullptr);
}

int tcp_server_open_wait(int *fd, uint16_t port, int backlog, const socket_port_wait *wait)
{
    *fd = socket_create(SOCK_STREAM);
    if (*fd < 0) return TCP_OPEN_SOCKET_ERR;
    // A restart while old connections linger in TIME_WAIT must still get the port.
    int on = 1;
    setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (socket_bind_wait(*fd, port, wait) < 0) {
        fail_closed(fd);
        return TCP_OPEN_BIND_ERR;
    }
    if (socket_listen_backlog(*fd, backlog) < 0) {
        fail_closed(fd);
        return TCP_OPEN_LISTEN_ERR;
    }
    return 1;
}

int tcp_client_create(int *fd, const char *ip, uint16_t port)
{
    *fd = socket_create(SOCK_STREAM);
    if (*fd < 0) return -1;
    if (socket_connect(*fd, ip, port) < 0) return fail_closed(fd);
    return 1;
}

int udp_server_create(int *fd, uint16_t port)
{
    return udp_server_open_wait(fd, port, nullptr);
}

int udp_server_open_wait(int *fd, uint16_t port, const socket_port_wait *wait)
{
    *fd = socket_create(SOCK_DGRAM);
    if (*fd < 0) return -1;
    // A UDP server has no SO_REUSEADDR and no listen step, so bind is its only step that can fail
    // after creation.
    if (socket_bind_wait(*fd, port, wait) < 0) return fail_closed(fd);
    return 1;
}

int udp_client_create(int *fd)
{
    *fd = socket_create(SOCK_DGRAM);
    return *fd < 0 ? -1 : 1;
}
