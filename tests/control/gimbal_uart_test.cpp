// The gimbal serial port over a pseudo-terminal linked at dev/ttyS1 under the test's root folder.
#include "control/gimbal_uart.h"
#include "frame_util.h"
#include "../temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <termios.h>

namespace
{

class GimbalUart : public ::testing::Test
{
  protected:
    int master = -1;
    std::string slave_name;

    void SetUp() override
    {
        mkdir(temp_path("/dev").c_str(), 0755);
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave_name = ptsname(master);
        unlink(temp_path("/dev/ttyS1").c_str());
        ASSERT_EQ(symlink(slave_name.c_str(), temp_path("/dev/ttyS1").c_str()), 0);
    }
    void TearDown() override
    {
        uart_uninit();
        if (master >= 0) close(master);
        unlink(temp_path("/dev/ttyS1").c_str());
    }
    void open_port()
    {
        stdout_to_null quiet;
        ASSERT_EQ(gimbal_uart_init(), 1);
    }
};

TEST_F(GimbalUart, OpensRaw230400EightNOne)
{
    open_port();
    int fd = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    EXPECT_EQ(cfgetispeed(&t), speed_t(B230400));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B230400));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 1);
}

TEST_F(GimbalUart, SetUpRefusesWhatItCannotDo)
{
    int fd = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    std::string err;
    {
        stdout_capture cap;
        EXPECT_EQ(uart_setup_serial(fd, 230400, 0, 9, 1, 'N'), 0);
        EXPECT_EQ(uart_setup_serial(fd, 230400, 0, 8, 1, 'X'), 0);
        EXPECT_EQ(uart_setup_serial(fd, 230400, 0, 8, 3, 'N'), 0);
        err = cap.text();
    }
    EXPECT_NE(err.find("Unsupported data size"), std::string::npos);
    EXPECT_NE(err.find("Unsupported parity"), std::string::npos);
    EXPECT_NE(err.find("Unsupported stop bits"), std::string::npos);
    // A speed missing from the table is accepted and leaves the line at 0.
    EXPECT_EQ(uart_setup_serial(fd, 57600, 0, 8, 1, 'N'), 1);
    struct termios t;
    tcgetattr(fd, &t);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B0));
    close(fd);
}

TEST_F(GimbalUart, BytesBothWays)
{
    open_port();
    bytes frame = hex("AA 09 02 00 AD 01 00 2C 2E 6B 0D E7 4B");
    EXPECT_EQ(gimbal_link_write(frame.data(), uint32_t(frame.size())), frame.size());
    uint8_t buf[64];
    EXPECT_EQ(read(master, buf, sizeof(buf)), ssize_t(frame.size()));
    EXPECT_EQ(bytes(buf, buf + frame.size()), frame);
    bytes answer = hex("AA 0A 02 01 17 05 00 2E 2C 6B 0D 0A 30 6E");
    ASSERT_EQ(write(master, answer.data(), answer.size()), ssize_t(answer.size()));
    EXPECT_EQ(gimbal_link_read(buf, sizeof(buf)), answer.size());
    EXPECT_EQ(bytes(buf, buf + answer.size()), answer);
}

TEST_F(GimbalUart, ReadErrorsAndAMissingPortGiveNoBytes)
{
    open_port();
    uint8_t buf[128];
    // The far side gone: the read fails at once and counts as nothing read.
    close(master);
    master = -1;
    stdout_capture cap;
    EXPECT_EQ(uart_read(buf, sizeof(buf)), 0);
    EXPECT_EQ(gimbal_link_read(buf, sizeof(buf)), 0u);
    EXPECT_NE(cap.text().find("serial read failed"), std::string::npos);

    // No port at all: reads give nothing without waiting, writes fail and touch no descriptor.
    unlink(temp_path("/dev/ttyS1").c_str());
    {
        stdout_capture cap;
        EXPECT_EQ(gimbal_uart_init(), 0);
        EXPECT_NE(cap.text().find("Can't Open Serial Port"), std::string::npos);
    }
    EXPECT_EQ(uart_read(buf, sizeof(buf)), 0);
    EXPECT_EQ(uart_write(buf, 13), -1);
    EXPECT_EQ(gimbal_link_write(buf, 13), 0u);
}

// The board gone: the port fails every send (~32 a second) for as long as it is away; the log gets one line
// for the whole run of failures and one when a send goes through again.
TEST_F(GimbalUart, ARunOfFailedSendsIsOneLine)
{
    open_port();
    close(master);
    master = -1;
    const uint8_t frame[13] = {0xAA};
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    stdout_capture cap;
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(uart_write(frame, sizeof(frame)), -1);
    EXPECT_EQ(uart_write_fd(pipe_fds[1], frame, sizeof(frame)), int(sizeof(frame)));
    EXPECT_EQ(uart_write_fd(pipe_fds[1], frame, sizeof(frame)), int(sizeof(frame)));
    EXPECT_EQ(uart_write(frame, sizeof(frame)), -1); // a new run: its own line
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    EXPECT_EQ(cap.text(), "send error: Input/output error(errno: 5)\n"
                          "send works again after 40 failed sends\n"
                          "send error: Input/output error(errno: 5)\n");
}

} // namespace
