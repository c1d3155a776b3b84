// Thin IPv4 wrappers around the BSD socket calls with the system's fixed messages, for the UDP and TCP SDK
// servers. Failures print the system error with perror and return -1.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// type: SOCK_STREAM or SOCK_DGRAM; the descriptor.
int socket_create(int type);
// Binds to every local address and the port; 0.
int socket_bind(int fd, uint16_t port);
// Listens with a backlog of 128; 0.
int socket_listen(int fd);
int socket_listen_backlog(int fd, int backlog);
// The new descriptor; addr may be null.
int socket_accept(int fd, struct sockaddr_in *addr);
// Connects to the dotted address and port; 0.
int socket_connect(int fd, const char *ip, uint16_t port);
int socket_close(int fd);
// Loop until count bytes moved. A closed peer ends the loop early: the result is the count moved so far.
int socket_read_all(int fd, void *buf, uint32_t count);
int socket_write_all(int fd, const void *data, uint32_t count);
// Fills an IPv4 address record; stores its length in *len and returns the port in network order.
uint16_t socket_fill_addr(struct sockaddr_in *addr, socklen_t *len, const char *ip, uint16_t port);

// Each answers 1, or -1 when a step failed (the socket is then closed and *fd set to -1).
int tcp_server_create(int *fd, uint16_t port);
// tcp_server_create with the listen backlog given; a failure answers the step: TCP_OPEN_SOCKET_ERR,
// TCP_OPEN_BIND_ERR or TCP_OPEN_LISTEN_ERR.
enum { TCP_OPEN_SOCKET_ERR = -1, TCP_OPEN_BIND_ERR = -2, TCP_OPEN_LISTEN_ERR = -3 };
int tcp_server_open(int *fd, uint16_t port, int backlog);
// How a server waits for its port while another socket holds it (a camera that is still stopping, or
// another program): keep_going(arg) is asked every SOCKET_PORT_WAIT_STEPS-th of a second, and a new bind
// is tried every second for as long as it answers true. The wait is logged once when it begins ("port %u is
// in use, trying again every second"); the retries print nothing until the bound line.
struct socket_port_wait {
    bool (*keep_going)(void *arg);
    void *arg;
};
enum { SOCKET_PORT_WAIT_STEPS = 10 };
// tcp_server_open and udp_server_create, waiting for a port in use as wait says (null: one try).
int tcp_server_open_wait(int *fd, uint16_t port, int backlog, const socket_port_wait *wait);
int udp_server_open_wait(int *fd, uint16_t port, const socket_port_wait *wait);
int tcp_client_create(int *fd, const char *ip, uint16_t port);
int udp_server_create(int *fd, uint16_t port);
int udp_client_create(int *fd);
