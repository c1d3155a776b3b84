// The gimbal serial port: /dev/ttyS1 (under the root folder) at 230400 baud, 8N1, raw.
//
// One process-wide descriptor, opened once at start-up. Reads happen on the gimbal-link thread only; writes
// come from any thread that sends to the gimbal (the 0xAA link serialises its frames). Without an open port
// reads yield no bytes and writes fail, so the gimbal-link thread keeps polling and nothing else is touched.
#pragma once

#include <cstdint>

// uart_init(230400, no flow control, 8 data bits, 1 stop bit, no parity).
int gimbal_uart_init(void);
// Opens and sets up the port; 1 on success, 0 on failure (printed either way).
int uart_init(int speed, int flow_ctrl, int databits, int stopbits, int parity);
// The port opened read-write, not as controlling terminal, blocking once open; -1 on failure.
int uart_open_port(void);
// termios set-up: speed from the table (a speed not in it leaves 0), flow control 0 none / 1 RTS-CTS /
// 2 XON-XOFF, data bits 5-8, parity N/E/O/S, stop bits 1-2, raw, VMIN 1 and VTIME 1. 1 on success, 0 with
// a printed reason.
int uart_setup_serial(int fd, int speed, int flow_ctrl, int databits, int stopbits, int parity);

// Waits up to 10 s for the port to be readable, then makes one read of up to size bytes. Returns the count
// read: 0 on a timeout, a read error or without a port.
int uart_read(uint8_t *buf, uint32_t size);
int uart_read_timeout(int fd, uint8_t *buf, uint32_t size);
// One write; a short write is reported and the port's unsent output discarded. Returns the write's result,
// -1 without a port.
int uart_write(const uint8_t *data, uint32_t length);
int uart_write_fd(int fd, const uint8_t *data, uint32_t length);
// Closes the descriptor; the port is closed for good when it is the process-wide one.
void uart_close_port(int fd);
// Closes the process-wide port (reads then yield nothing, writes fail until the next init); returns 0.
int uart_uninit(void);

// The gimbal link's read and write slots over the port, counts as 16 bits; a failed write took 0 bytes.
uint32_t gimbal_link_read(uint8_t *buf, uint32_t max);
uint32_t gimbal_link_write(const uint8_t *data, uint32_t length);
