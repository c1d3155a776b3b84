/*
 * Opens the gimbal serial port, sets it up through termios and carries the gimbal link's raw bytes
 * over it. uart_init opens the port, publishes the descriptor in the process-wide atomic and then
 * applies the termios settings. The read and write wrappers load that atomic on every call, so a
 * port that never opened or was closed yields 0 bytes on read and -1 on write. Reads wait in poll
 * and then make one read; writes make one write, retried only on EINTR. A run of failed reads or
 * failed writes is logged once, through atomic flags, so a dead port does not flood the log.
 */
#include "control/gimbal_uart.h"

#include "core/log.h"
#include "root_path.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

// The read wait is the poll timeout in uart_read_timeout; the speed must appear in speed_table, or
// the port is left without a baud rate.
enum { UART_READ_WAIT_MS = 10000, GIMBAL_UART_SPEED = 230400 };

// -1 means no port; every read and write loads this value afresh.
static std::atomic<int> g_uart_fd{-1};
// Set while reads keep failing, so a dead port is logged once and not every 2 ms.
static std::atomic<bool> g_read_failing{false};
// Writes failed since the last one that went through: a run of failed sends (the board gone, ~32 a second)
// is logged by its first failure, and its end by the next send that works.
static std::atomic<unsigned> g_write_failures{0};

// Maps a baud rate given as a number to its termios constant; a rate not listed sets no speed at
// all.
static const struct {
    int speed;
    speed_t constant;
} speed_table[] = {
    {921600, B921600}, {460800, B460800}, {230400, B230400}, {115200, B115200}, {19200, B19200},
    {9600, B9600},     {4800, B4800},     {2400, B2400},     {1200, B1200},     {300, B300},
};

int gimbal_uart_init(void)
{
    return uart_init(GIMBAL_UART_SPEED, 0, 8, 1, 'N');
}

int uart_init(int speed, int flow_ctrl, int databits, int stopbits, int parity)
{
    int fd = uart_open_port();
    // Published before set-up, so a port that opens but fails set-up still stays the process-wide
    // port, and a failed open stores -1.
    g_uart_fd.store(fd);
    if (uart_setup_serial(fd, speed, flow_ctrl, databits, stopbits, parity)) {
        LOG_PLAIN("uart init ok!\n");
        return 1;
    }
    LOG_PLAIN("uart init fail!\n");
    return 0;
}

int uart_open_port(void)
{
    char path[256];
    if (root_path("/dev/ttyS1", path, sizeof(path)) < 0) {
        LOG_ERR("serial port path too long under %s\n", root_dir());
        return -1;
    }
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        LOG_PLAIN("Can't Open Serial Port: %s\n", strerror(errno));
        return -1;
    }
    // Blocking from here on: the reads wait in poll, the writes hand over whole frames.
    if (fcntl(fd, F_SETFL, 0) < 0) {
        LOG_PLAIN("fcntl failed!\n");
        close(fd);
        return -1;
    }
    LOG_PLAIN("fcntl=%d\n", fcntl(fd, F_SETFL, 0));
    LOG_PLAIN("fd->open=%d\n", fd);
    return fd;
}

int uart_setup_serial(int fd, int speed, int flow_ctrl, int databits, int stopbits, int parity)
{
    struct termios options;
    if (tcgetattr(fd, &options) != 0) {
        LOG_PLAIN("SetupSerial 1: %s\n", strerror(errno));
        return 0;
    }
    memset(&options, 0, sizeof(options));
    // The loop has no break, so if two rows held the same rate the last one would be applied.
    for (const auto &s : speed_table) {
        if (s.speed == speed) {
            cfsetispeed(&options, s.constant);
            cfsetospeed(&options, s.constant);
        }
    }
    options.c_cflag |= CLOCAL | CREAD;
    switch (flow_ctrl) {
    case 0:
        options.c_cflag &= ~CRTSCTS;
        break;
    case 1:
        options.c_cflag |= CRTSCTS;
        break;
    case 2:
        options.c_iflag |= IXON | IXOFF | IXANY;
        break;
    default:
        break;
    }
    options.c_cflag &= ~CSIZE;
    switch (databits) {
    case 5:
        options.c_cflag |= CS5;
        break;
    case 6:
        options.c_cflag |= CS6;
        break;
    case 7:
        options.c_cflag |= CS7;
        break;
    case 8:
        options.c_cflag |= CS8;
        break;
    default:
        LOG_PLAIN("Unsupported data size\n");
        return 0;
    }
    switch (parity) {
    case 'N':
    case 'n':
        options.c_cflag &= ~PARENB;
        options.c_iflag &= ~INPCK;
        break;
    case 'E':
    case 'e':
        options.c_cflag |= PARENB;
        options.c_cflag &= ~PARODD;
        options.c_iflag |= INPCK;
        break;
    case 'O':
    case 'o':
        options.c_cflag |= PARENB | PARODD;
        options.c_iflag |= INPCK;
        break;
    case 'S':
    case 's':
        // Clears the parity bit and the stop-bit flag; the stop-bit switch below then sets CSTOPB
        // again from stopbits.
        options.c_cflag &= ~(PARENB | CSTOPB);
        break;
    default:
        LOG_PLAIN("Unsupported parity\n");
        return 0;
    }
    switch (stopbits) {
    case 1:
        options.c_cflag &= ~CSTOPB;
        break;
    case 2:
        options.c_cflag |= CSTOPB;
        break;
    default:
        LOG_PLAIN("Unsupported stop bits\n");
        return 0;
    }
    options.c_oflag &= ~OPOST;
    options.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE);
    // With VMIN 1 and VTIME 1, a read waits for at least one byte and then returns once size bytes
    // have arrived or the line stays quiet for a tenth of a second.
    options.c_cc[VTIME] = 1;
    options.c_cc[VMIN] = 1;
    // Drops any bytes received before set-up, so they never reach the link parser.
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &options) != 0) {
        LOG_PLAIN("com set error!\n: %s\n", strerror(errno));
        return 0;
    }
    return 1;
}

int uart_read(uint8_t *buf, uint32_t size)
{
    return uart_read_timeout(g_uart_fd.load(), buf, size);
}

int uart_read_timeout(int fd, uint8_t *buf, uint32_t size)
{
    if (fd < 0 || size == 0) return 0;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, UART_READ_WAIT_MS);
    // A timeout (0) or a poll error (-1) both return 0 and are not logged.
    if (r <= 0) return 0;
    ssize_t n = read(fd, buf, size);
    // A zero-byte read is a failure only when poll reported a hang-up or an error; otherwise it is
    // just an empty read.
    if (n < 0 || (n == 0 && (p.revents & (POLLHUP | POLLERR)))) {
        // exchange returns the previous flag, so only the first failure of a run is logged; the
        // store below re-arms the log once a read works again.
        if (!g_read_failing.exchange(true))
            LOG_ERR("serial read failed: %s\n", n < 0 ? strerror(errno) : "port hung up");
        return 0;
    }
    g_read_failing.store(false);
    return int(n);
}

int uart_write(const uint8_t *data, uint32_t length)
{
    return uart_write_fd(g_uart_fd.load(), data, length);
}

int uart_write_fd(int fd, const uint8_t *data, uint32_t length)
{
    if (fd < 0) return -1;
    ssize_t n;
    do {
        n = write(fd, data, length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // fetch_add returns the previous count, so only the first failure of a run prints.
        if (g_write_failures.fetch_add(1) == 0)
            LOG_PLAIN("send error: %s(errno: %d)\n", strerror(errno), errno);
        return int(n);
    }
    if (const unsigned failed = g_write_failures.exchange(0))
        LOG_PLAIN("send works again after %u failed sends\n", failed);
    // On a short write the unsent output is flushed and the partial count is returned.
    if (uint32_t(n) != length) {
        LOG_PLAIN("sned error:%d %d\n", int(n), int(length));
        tcflush(fd, TCOFLUSH);
    }
    return int(n);
}

void uart_close_port(int fd)
{
    int expected = fd;
    // The process-wide descriptor is cleared only if it still equals fd, so closing some other
    // descriptor leaves the gimbal port in place.
    g_uart_fd.compare_exchange_strong(expected, -1);
    if (fd >= 0) close(fd);
}

int uart_uninit(void)
{
    uart_close_port(g_uart_fd.load());
    return 0;
}

uint32_t gimbal_link_read(uint8_t *buf, uint32_t max)
{
    // Only the low 16 bits of max are kept: for example max 70000 becomes 70000 & 0xFFFF = 4464.
    return uint32_t(uart_read(buf, max & 0xFFFF));
}

uint32_t gimbal_link_write(const uint8_t *data, uint32_t length)
{
    int n = uart_write(data, length & 0xFFFF);
    // A failed write (-1) and a zero-byte write are both reported as 0 bytes taken.
    return n > 0 ? uint32_t(n) : 0;
}
