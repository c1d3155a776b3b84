/*
 * Speaks the camera SDK's framed TCP protocol. csdk_build writes a frame as magic, ctrl,
 * little-endian length, seq and cmdid, then a CRC32 of those 12 bytes, the payload, and a CRC32
 * over everything before it. csdk_reader collects bytes through feed, and next pulls out only
 * frames whose two CRCs check, resyncing one byte at a time otherwise. camera_sdk_client connects
 * over loopback and funnels every send through one mutex, so the keep-alive thread and the caller
 * never interleave frames. All receive calls share one reader.
 */
#include "camera_sdk_client.h"

#include "control/check_sum.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// HEAD_LEN is 4 magic + 1 ctrl + 4 length + 2 seq + 1 cmdid + 4 header CRC. OVERHEAD adds the
// 4-byte trailing CRC. DATA_LIMIT caps an accepted length at 1 MiB.
enum { HEAD_LEN = 16, OVERHEAD = 20, DATA_LIMIT = 1 << 20 };

static void put32(sdk_bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

static uint32_t get32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

sdk_bytes csdk_build(uint8_t ctrl, uint16_t seq, uint8_t cmdid, const sdk_bytes &data)
{
    sdk_bytes f = {0x55, 0x66, 0xAA, 0xBB, ctrl};
    put32(f, uint32_t(data.size()));
    f.push_back(uint8_t(seq));
    f.push_back(uint8_t(seq >> 8));
    f.push_back(cmdid);
    put32(f, crc32_table_calc(f.data(), 12, 0));
    f.insert(f.end(), data.begin(), data.end());
    // The trailing CRC also covers the header CRC. An empty payload gives a 20-byte frame.
    put32(f, crc32_table_calc(f.data(), uint32_t(f.size()), 0));
    return f;
}

void csdk_reader::feed(const uint8_t *data, size_t n)
{
    // Once everything has been consumed, the buffer is reset instead of being appended to.
    if (start > 0 && start == buf.size()) {
        buf.clear();
        start = 0;
    }
    buf.insert(buf.end(), data, data + n);
}

bool csdk_reader::next(csdk_frame *out)
{
    static const uint8_t magic[4] = {0x55, 0x66, 0xAA, 0xBB};
    for (;;) {
        while (start + 4 <= buf.size() && !std::equal(magic, magic + 4, buf.begin() + long(start)))
            start++;
        // Waits for more bytes until a whole header is present.
        if (buf.size() - start < HEAD_LEN) break;
        const uint8_t *p = buf.data() + start;
        uint32_t n = get32(p + 5);
        // A magic match with a bad header CRC or an oversized length is treated as payload that
        // happens to look like magic. Moving on by one byte keeps any real frame right behind it
        // findable.
        if (crc32_table_calc(p, 12, 0) != get32(p + 12) || n > DATA_LIMIT) {
            start++; // not a frame here: look for the next start
            continue;
        }
        // The frame is incomplete, so start stays put and the next call retries after more feed.
        if (buf.size() - start < n + OVERHEAD) break;
        if (crc32_table_calc(p, HEAD_LEN + n, 0) != get32(p + HEAD_LEN + n)) {
            start++;
            continue;
        }
        out->ctrl = p[4];
        out->seq = uint16_t(p[9] | p[10] << 8);
        out->cmdid = p[11];
        out->data.assign(p + HEAD_LEN, p + HEAD_LEN + n);
        // For example, n = 10 consumes 30 bytes.
        start += n + OVERHEAD;
        return true;
    }
    // Keeps the buffer from growing with what was consumed.
    if (start > (1u << 20)) {
        buf.erase(buf.begin(), buf.begin() + long(start));
        start = 0;
    }
    return false;
}

bool csdk_piece_has_vps(const csdk_frame &f)
{
    static const uint8_t vps[] = {0, 0, 0, 1, 0x40, 0x01};
    // Payloads of six bytes or fewer count as false. The search skips the first six bytes of the
    // payload.
    return f.data.size() > 6 &&
           std::search(f.data.begin() + 6, f.data.end(), vps, vps + sizeof(vps)) != f.data.end();
}

camera_sdk_client::~camera_sdk_client()
{
    close_socket();
}

void camera_sdk_client::close_socket()
{
    // Stopped first, so the keep-alive thread cannot send on a closed or reused descriptor.
    stop_keep_alive();
    if (fd >= 0) close(fd);
    fd = -1;
    // Discards partial bytes left from the previous connection.
    reader = csdk_reader();
}

bool camera_sdk_client::open(int timeout_ms, int rcvbuf)
{
    close_socket();
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(CAMERA_SDK_TEST_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Retries every 50 ms until the deadline. On failure, fd is left at -1.
    for (long end = sdk_now_ms() + test_ms(timeout_ms);;) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        // Before the connect: the window is agreed on in the handshake.
        if (fd >= 0 && rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0) return true;
        close_socket();
        if (sdk_now_ms() > end) return false;
        usleep(50000);
    }
}

bool camera_sdk_client::send_bytes(const sdk_bytes &b)
{
    std::lock_guard<std::mutex> hold(send_lock);
    return sdk_send_all(fd, b);
}

bool camera_sdk_client::keep_alive(int period_ms)
{
    enum { RECORD_STATUS = 0x80 };
    stop_keep_alive();
    // An empty-payload 0x80 frame is sent once right away, so a dead connection makes this return
    // false. After that, send failures in the thread are ignored.
    const sdk_bytes frame = csdk_build(0, 0, RECORD_STATUS);
    if (!send_bytes(frame)) return false;
    alive_stop = false;
    alive_thread = std::thread([this, frame, period_ms] {
        std::unique_lock<std::mutex> hold(alive_lock);
        // wait_for returns false on timeout, which sends again. It returns true once alive_stop is
        // set, which ends the loop.
        while (
            !alive_wake.wait_for(hold, std::chrono::milliseconds(period_ms), [this] { return alive_stop; }))
            send_bytes(frame);
    });
    return true;
}

void camera_sdk_client::stop_keep_alive()
{
    if (!alive_thread.joinable()) return;
    {
        // Set under the lock the thread waits with, so the notify cannot be missed between its
        // check and its wait.
        std::lock_guard<std::mutex> hold(alive_lock);
        alive_stop = true;
    }
    alive_wake.notify_all();
    alive_thread.join();
}

bool camera_sdk_client::receive(csdk_frame *out, int timeout_ms)
{
    return sdk_receive_frame(fd, reader, out, timeout_ms, true);
}

bool camera_sdk_client::receive_cmd(csdk_frame *out, uint8_t cmdid, int timeout_ms)
{
    return receive_cmd_until(out, cmdid, sdk_now_ms() + test_ms(timeout_ms));
}

bool camera_sdk_client::receive_cmd_until(csdk_frame *out, uint8_t cmdid, long end_ms)
{
    // Frames with other ids are discarded, and all attempts share the one deadline.
    while (sdk_receive_frame_until(fd, reader, out, end_ms, true))
        if (out->cmdid == cmdid) return true;
    return false;
}

bool camera_sdk_client::closed_within(int timeout_ms)
{
    return sdk_closed_within(fd, reader, timeout_ms);
}
