#include "control/small_protocol.h"

#include "control/camera_state.h"
#include "control/check_sum.h"
#include "control/control_lock.h"
#include "control/sdk_forward.h"
#include "core/byte_order.h"
#include "core/log.h"
#include "core/log_window.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

enum { POLL_READ_MAX = 400, PARSE_LOG_PERIOD_MS = 1000, PARSE_LOG_TEXT = 120 };

enum {
    SMALL_ST_IDLE = 0,
    SMALL_ST_MAGIC2 = 1,
    SMALL_ST_CTRL = 2,
    SMALL_ST_LEN_LO = 3,
    SMALL_ST_LEN_HI = 4,
    SMALL_ST_SEQ_LO = 5,
    SMALL_ST_SEQ_HI = 6,
    SMALL_ST_CMD = 7,
    SMALL_ST_DATA = 8,
    SMALL_ST_CRC_LO = 9,
    SMALL_ST_CRC_HI = 10,
};

enum { SMALL_SEEN_55 = 1, SMALL_SEEN_66 = 2, SMALL_SEEN_CTRL = 3, SMALL_ACCEPTED = 4, SMALL_REFUSED = 5 };

static std::atomic<const small_protocol_gimbal_ops *> g_gimbal_ops{nullptr};

// A line that a peer repeats with each bad frame: written once a period, the latest event's text with the
// count of the period. The parse threads count, the housekeeping thread writes what a period left.
struct parse_line {
    log_window window;
    char text[PARSE_LOG_TEXT];
};
enum {
    LINE_BAD_CRC_UART,
    LINE_BAD_CRC_UDP,
    LINE_BAD_CRC_TCP,
    LINE_NO_HANDLER,
    LINE_NOT_FORWARDED,
    LINE_COUNT
};
static std::mutex g_line_lock;
static parse_line g_lines[LINE_COUNT] = {
    {log_window_make(PARSE_LOG_PERIOD_MS), ""}, {log_window_make(PARSE_LOG_PERIOD_MS), ""},
    {log_window_make(PARSE_LOG_PERIOD_MS), ""}, {log_window_make(PARSE_LOG_PERIOD_MS), ""},
    {log_window_make(PARSE_LOG_PERIOD_MS), ""},
};

static void write_line(const parse_line &l, uint64_t count)
{
    if (count == 1)
        LOG_ERR("%s\n", l.text);
    else
        LOG_ERR("%s (%llu times)\n", l.text, static_cast<unsigned long long>(count));
}

__attribute__((format(printf, 2, 3))) static void count_line(int line, const char *format, ...)
{
    std::lock_guard<std::mutex> lock(g_line_lock);
    parse_line &l = g_lines[line];
    va_list args;
    va_start(args, format);
    vsnprintf(l.text, sizeof(l.text), format, args);
    va_end(args);
    if (uint64_t count = log_window_count(&l.window, int64_t(link_get_ms()), 1)) write_line(l, count);
}

void small_protocol_log_ontick(void)
{
    std::lock_guard<std::mutex> lock(g_line_lock);
    for (parse_line &l : g_lines)
        if (uint64_t count = log_window_due(&l.window, int64_t(link_get_ms()))) write_line(l, count);
}

void small_protocol_set_gimbal_ops(const small_protocol_gimbal_ops *ops)
{
    g_gimbal_ops.store(ops);
}

void small_protocol_init(void)
{
    {
        std::lock_guard<std::mutex> lock(g_line_lock);
        for (parse_line &l : g_lines)
            l.window = log_window_make(PARSE_LOG_PERIOD_MS);
    }
    for (uint32_t i = 0; i < SMALL_LINK_COUNT; i++) {
        small_link_entity *l = small_protocol_get_link(i);
        LOG_INFO("small_protocol_init:%s !\n", l->link.name);
        std::lock_guard<std::mutex> lock(l->link.send_lock);
        l->prot.tx_seq = 0;
        l->prot.rx_seq = 0;
    }
}

void small_protocol_reset_parse(uint32_t index)
{
    if (small_link_entity *l = small_protocol_get_link(index)) {
        l->prot.state = SMALL_ST_IDLE;
        l->prot.status = 0;
        l->prot.accepted = 0;
    }
}

int small_protocol_pack(uint8_t *out, uint32_t size, const link_pack_info *pack, uint16_t seq)
{
    if (pack->data_len > 0xFFFF || size < SMALL_PROT_OVERHEAD || pack->data_len > size - SMALL_PROT_OVERHEAD)
        return -1;
    uint32_t n = pack->data_len;
    out[0] = 0x55;
    out[1] = 0x66;
    out[2] = uint8_t((pack->need_ack & 1) | ((pack->ack & 1) << 1));
    put_le16(out + 3, uint16_t(n));
    put_le16(out + 5, seq);
    out[7] = pack->cmdid;
    if (n > 0) memcpy(out + SMALL_PROT_HEAD_LEN, pack->data, n);
    uint16_t crc = crc16_table_calc(out, SMALL_PROT_HEAD_LEN + n, 0);
    out[SMALL_PROT_HEAD_LEN + n] = uint8_t(crc);
    out[SMALL_PROT_HEAD_LEN + n + 1] = uint8_t(crc >> 8);
    return int(n + SMALL_PROT_OVERHEAD);
}

// The UART SDK link has no transport of its own: its frames travel as gimbal command 0x35 answers.
static uint32_t uart_sdk_write(const uint8_t *frame, uint32_t length)
{
    const small_protocol_gimbal_ops *ops = g_gimbal_ops.load();
    if (!ops || !ops->send_ack) {
        LOG_ERR("no gimbal link for uart sdk frame, len:%u\n", length);
        return 0;
    }
    return ops->send_ack(GIMBAL_CMD_SET, GIMBAL_CMD_UART_SDK, frame, length) < 0 ? 0 : length;
}

int small_protocol_send(const link_pack_info *pack)
{
    small_link_entity *l = small_protocol_get_link(pack->link_id);
    if (!l || l->link.prot_type != LINK_PROT_SMALL) {
        LOG_ERR("prot type:%d\n", l ? int(l->link.prot_type) : -1);
        return -1;
    }
    uint32_t max = l->link.link_id == 0 ? SMALL_PROT_GIMBAL_DATA_MAX : SMALL_PROT_DATA_MAX;
    if (pack->data_len > max) {
        LOG_ERR("%s pack_len:%d\n", l->link.name, int(pack->data_len + SMALL_PROT_HEAD_LEN));
        return -1;
    }
    uint8_t frame[SMALL_TX_MAX];
    std::lock_guard<std::mutex> lock(l->link.send_lock);
    uint16_t seq = uint16_t(l->prot.tx_seq + 1);
    int len = small_protocol_pack(frame, sizeof(frame), pack, seq);
    uint32_t taken;
    if (l->link.link_id == 0)
        taken = uart_sdk_write(frame, uint32_t(len));
    else if (l->link.write_to)
        taken = l->link.write_to(frame, uint32_t(len), pack->peer);
    else
        taken = l->link.write ? l->link.write(frame, uint32_t(len)) : 0;
    if (taken != uint32_t(len)) return -1;
    // Only a frame that went out uses up its number, so the peer sees no gaps.
    l->prot.tx_seq = seq;
    return len;
}

static void send_forward(const small_protocol_gimbal_ops *ops, uint8_t link, uint64_t peer,
                         const uint8_t *frame, uint32_t frame_len)
{
    if (ops->send_cmd(GIMBAL_CMD_SET, GIMBAL_CMD_SDK_FORWARD, frame, frame_len, 0) < 0)
        sdk_forward_cancel(link, peer, frame);
}

// Unhandled commands from the UDP and TCP clients go whole to the gimbal, which answers through gimbal
// command 0x16: the answer goes to the peer that sent the frame (control/sdk_forward.h). One that finds its
// source's places taken waits for one (small_protocol_forward_waiting).
static void forward_to_gimbal(small_link_entity *l, uint32_t frame_len)
{
    const uint8_t link = uint8_t(l->link.link_id);
    get_camera_state()->last_sdk_link.store(link, std::memory_order_relaxed);
    const small_protocol_gimbal_ops *ops = g_gimbal_ops.load();
    if (frame_len > GIMBAL_DATA_MAX || !ops || !ops->send_cmd) {
        count_line(LINE_NOT_FORWARDED, "%s cmdid:%02x not forwarded, len:%u", l->link.name, l->link.rx_buf[7],
                   frame_len);
        return;
    }
    const uint8_t *frame = l->link.rx_buf;
    if (sdk_forward_note(link, l->link.rx_peer, frame, frame_len, int64_t(link_get_ms())) == SDK_FORWARD_SEND)
        send_forward(ops, link, l->link.rx_peer, frame, frame_len);
}

void small_protocol_forward_waiting(void)
{
    const small_protocol_gimbal_ops *ops = g_gimbal_ops.load();
    if (!ops || !ops->send_cmd) return;
    uint8_t frame[SDK_FORWARD_FRAME_MAX];
    uint32_t length = 0;
    uint8_t link = 0;
    uint64_t peer = 0;
    while (sdk_forward_next(int64_t(link_get_ms()), frame, &length, &link, &peer))
        send_forward(ops, link, peer, frame, length);
}

static void check_and_dispatch(small_link_entity *l)
{
    small_prot_state &p = l->prot;
    const uint8_t *buf = l->link.rx_buf;
    uint32_t n = p.data_len;
    uint16_t calc = crc16_table_calc(buf, SMALL_PROT_HEAD_LEN + n, 0);
    uint8_t lo = buf[SMALL_PROT_HEAD_LEN + n], hi = buf[SMALL_PROT_HEAD_LEN + n + 1];
    if (uint8_t(calc) != lo || uint8_t(calc >> 8) != hi) {
        p.status = SMALL_REFUSED;
        count_line(LINE_BAD_CRC_UART + int(l->link.link_id), "check_data :err calc:%x [%x %x] recv:%x %x",
                   calc, calc & 0xFF, calc >> 8, lo, hi);
        return;
    }
    p.status = SMALL_ACCEPTED;
    p.accepted++;
    p.rx_seq = get_le16(buf + 5);
    uint8_t cmdid = buf[7];
    control_guard control(control_mutex());
    link_cmd_handler handler = l->link.get_cmd_func ? l->link.get_cmd_func(0, cmdid) : nullptr;
    if (handler) {
        link_call_handler(&l->link, handler, cmdid, buf[2], p.rx_seq, buf + SMALL_PROT_HEAD_LEN, n);
    } else if (l->link.link_id == 1 || l->link.link_id == 2) {
        forward_to_gimbal(l, n + SMALL_PROT_OVERHEAD);
    } else {
        count_line(LINE_NO_HANDLER, "no exit p_pack->cmdid:%02x", cmdid);
    }
}

// The data phase (the data and the first CRC byte) moves as one copy of what the piece holds of it.
static uint32_t take_data(small_link_entity *l, const uint8_t *data, uint32_t length)
{
    small_prot_state &p = l->prot;
    if (p.state != SMALL_ST_DATA) return 0;
    uint8_t *buf = l->link.rx_buf;
    uint32_t end = uint32_t(p.data_len) + SMALL_PROT_HEAD_LEN + 1;
    uint32_t k = end - p.write_index < length ? end - p.write_index : length;
    memcpy(buf + p.write_index, data, k);
    p.write_index = uint16_t(p.write_index + k);
    if (p.write_index >= end) p.state = SMALL_ST_CRC_HI;
    return k;
}

void small_prot_parse_char(small_link_entity *l, uint8_t byte)
{
    small_prot_state &p = l->prot;
    uint8_t *buf = l->link.rx_buf;
    switch (p.state) {
    case SMALL_ST_IDLE:
        if (byte == 0x55) {
            p.status = SMALL_SEEN_55;
            p.write_index = 0;
            buf[p.write_index++] = byte;
            p.state = SMALL_ST_MAGIC2;
        }
        break;
    case SMALL_ST_MAGIC2:
        if (byte == 0x66) {
            p.status = SMALL_SEEN_66;
            buf[p.write_index++] = byte;
            p.state = SMALL_ST_CTRL;
        } else {
            // A repeated 0x55 may start the frame: the buffer already begins with one.
            p.status = SMALL_REFUSED;
            if (byte != 0x55) p.state = SMALL_ST_IDLE;
        }
        break;
    case SMALL_ST_CTRL:
        p.status = SMALL_SEEN_CTRL;
        buf[p.write_index++] = byte;
        if (byte & 0xFC) {
            p.status = SMALL_REFUSED;
            p.state = SMALL_ST_IDLE;
        } else {
            p.state = SMALL_ST_LEN_LO;
        }
        break;
    case SMALL_ST_LEN_HI: {
        buf[p.write_index++] = byte;
        uint32_t n = get_le16(buf + 3);
        // In 32 bits: n + 10 must fit the buffer, which is at least the 10 bytes of an empty frame.
        if (n > uint32_t(p.buf_size) - SMALL_PROT_OVERHEAD) {
            p.status = SMALL_REFUSED;
            p.state = SMALL_ST_IDLE;
        } else {
            p.data_len = uint16_t(n);
            p.state = SMALL_ST_SEQ_LO;
        }
        break;
    }
    case SMALL_ST_DATA:
        take_data(l, &byte, 1);
        break;
    case SMALL_ST_CRC_HI:
        buf[p.write_index++] = byte;
        p.state = SMALL_ST_IDLE;
        check_and_dispatch(l);
        break;
    case SMALL_ST_LEN_LO:
    case SMALL_ST_SEQ_LO:
    case SMALL_ST_SEQ_HI:
    case SMALL_ST_CMD:
    case SMALL_ST_CRC_LO:
        buf[p.write_index++] = byte;
        p.state++;
        break;
    default:
        p.state = SMALL_ST_IDLE;
        break;
    }
}

int small_protocol_poll_link(uint32_t index)
{
    small_link_entity *l = small_protocol_get_link(index);
    if (!l || l->link.prot_type != LINK_PROT_SMALL || !l->link.read) return 0;
    uint8_t buf[POLL_READ_MAX];
    uint32_t n = l->link.read(buf, sizeof(buf));
    small_prot_parse_bytes(l, buf, n);
    return int(n);
}

void small_prot_parse_bytes(small_link_entity *l, const uint8_t *data, uint32_t length)
{
    link_parse_piece(l, data, length, take_data, small_prot_parse_char);
}

// Whether the CRC behind the n data bytes of the whole frame at data is theirs.
static bool crc_holds(const uint8_t *data, uint32_t n)
{
    const uint16_t crc = crc16_table_calc(data, SMALL_PROT_HEAD_LEN + n, 0);
    return data[SMALL_PROT_HEAD_LEN + n] == uint8_t(crc) &&
           data[SMALL_PROT_HEAD_LEN + n + 1] == uint8_t(crc >> 8);
}

// The parser from its idle state at data[0], as far as the bytes there take it: a frame taken whole (its
// length), bytes taken and refused (minus their count: the parser looks for the next frame after them; a
// refused control byte or length is never taken for the start of another), or 0 when nothing whole begins
// there (no 0x55: a byte passed; or a frame that the parser would still be reading at the end).
int small_protocol_frame_at(const uint8_t *data, uint32_t length, uint32_t buf_size)
{
    if (length < 2 || data[0] != 0x55 || data[1] == 0x55) return 0;
    if (data[1] != 0x66) return -2;
    if (length < 3) return 0;
    if (data[2] & 0xFC) return -3;
    if (length < 5) return 0;
    const uint32_t n = get_le16(data + 3);
    if (n > buf_size - SMALL_PROT_OVERHEAD) return -5;
    if (length < n + SMALL_PROT_OVERHEAD) return 0;
    return crc_holds(data, n) ? int(n + SMALL_PROT_OVERHEAD) : -int(n + SMALL_PROT_OVERHEAD);
}

bool small_protocol_frame_cut(const uint8_t *data, uint32_t length, uint32_t buf_size)
{
    if (length == 0 || data[0] != 0x55) return false;
    if (length == 1) return true;
    if (data[1] != 0x66) return false;
    if (length > 2 && (data[2] & 0xFC)) return false;
    if (length < 5) return true;
    const uint32_t n = get_le16(data + 3);
    return n <= buf_size - SMALL_PROT_OVERHEAD && length < n + SMALL_PROT_OVERHEAD;
}

uint32_t small_protocol_checked_length(const uint8_t *data, uint32_t length)
{
    if (length < SMALL_PROT_OVERHEAD || data[0] != 0x55 || data[1] != 0x66) return 0;
    const uint32_t n = get_le16(data + 3);
    if (n > length - SMALL_PROT_OVERHEAD) return 0;
    return crc_holds(data, n) ? n + SMALL_PROT_OVERHEAD : 0;
}
