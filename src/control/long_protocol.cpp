#include "control/long_protocol.h"

#include "control/check_sum.h"
#include "control/control_lock.h"
#include "control/stream_queue.h"
#include "control/camera_state.h"
#include "core/byte_order.h"
#include "core/log.h"
#include "core/log_window.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

enum {
    LONG_ST_IDLE = 0,
    LONG_ST_MAGIC2 = 1,
    LONG_ST_MAGIC3 = 2,
    LONG_ST_MAGIC4 = 3,
    LONG_ST_CTRL = 4,
    LONG_ST_LEN0 = 5,
    LONG_ST_LEN3 = 8,
    LONG_ST_SEQ_LO = 9,
    LONG_ST_HCRC3 = 15,
    LONG_ST_DATA = 16,
    LONG_ST_FCRC_B1 = 18, // the first frame-CRC byte is taken in the data state
    LONG_ST_FCRC3 = 20,
};

enum { LONG_ACCEPTED = 6, LONG_REFUSED = 7, REFUSAL_LOG_PERIOD_MS = 1000, REFUSAL_TEXT = 64 };

enum { LONG_HEAD_CRC_AT = 12 };

// Junk must not flood the log: a refusal's line, with its detail, is written once a period, the latest one
// with the count of refusals and bytes of the period. The parse thread counts, the housekeeping thread
// writes what a period left.
struct refusal_line {
    log_window window;
    char text[REFUSAL_TEXT];
    uint64_t bytes; // since the last line
};
static std::mutex g_refusal_lock;
static refusal_line g_refusals = {log_window_make(REFUSAL_LOG_PERIOD_MS), "", 0};

static void write_refusals(uint64_t count)
{
    if (count == 1)
        LOG_ERR("%s\n", g_refusals.text);
    else
        LOG_ERR("%s (%llu refusals, %llu bytes)\n", g_refusals.text, static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(g_refusals.bytes));
    g_refusals.bytes = 0;
}

__attribute__((format(printf, 2, 3))) static void refused(uint32_t bytes, const char *format, ...)
{
    std::lock_guard<std::mutex> lock(g_refusal_lock);
    va_list args;
    va_start(args, format);
    vsnprintf(g_refusals.text, sizeof(g_refusals.text), format, args);
    va_end(args);
    g_refusals.bytes += bytes;
    if (uint64_t count = log_window_count(&g_refusals.window, int64_t(link_get_ms()), 1))
        write_refusals(count);
}

void long_protocol_log_ontick(void)
{
    std::lock_guard<std::mutex> lock(g_refusal_lock);
    if (uint64_t count = log_window_due(&g_refusals.window, int64_t(link_get_ms()))) write_refusals(count);
}

void long_protocol_init(void)
{
    {
        std::lock_guard<std::mutex> lock(g_refusal_lock);
        g_refusals.window = log_window_make(REFUSAL_LOG_PERIOD_MS);
        g_refusals.bytes = 0;
    }
    for (uint32_t i = 0; i < LONG_LINK_COUNT; i++) {
        long_link_entity *l = long_protocol_get_link(i);
        LOG_INFO("long_protocol_init:%s !\n", l->link.name);
        std::lock_guard<std::mutex> lock(l->link.send_lock);
        l->prot.tx_seq = 0;
        l->prot.rx_seq = 0;
    }
}

int long_protocol_pack(uint8_t *out, uint32_t size, const link_pack_info *pack, uint16_t seq)
{
    if (size < LONG_PROT_OVERHEAD || pack->data_len > size - LONG_PROT_OVERHEAD) return -1;
    uint32_t n = pack->data_len;
    out[0] = uint8_t(SDK_LONG_PROT_HEAD_STX >> 24);
    out[1] = uint8_t(SDK_LONG_PROT_HEAD_STX >> 16);
    out[2] = uint8_t(SDK_LONG_PROT_HEAD_STX >> 8);
    out[3] = uint8_t(SDK_LONG_PROT_HEAD_STX);
    out[4] = uint8_t((pack->need_ack & 1) | ((pack->ack & 1) << 1));
    put_le32(out + 5, n);
    put_le16(out + 9, seq);
    out[11] = pack->cmdid;
    put_le32(out + LONG_HEAD_CRC_AT, crc32_table_calc(out, LONG_HEAD_CRC_AT, 0));
    if (n > 0) memcpy(out + LONG_PROT_HEAD_LEN, pack->data, n);
    put_le32(out + LONG_PROT_HEAD_LEN + n, crc32_table_calc(out, LONG_PROT_HEAD_LEN + n, 0));
    return int(n + LONG_PROT_OVERHEAD);
}

int long_protocol_send(const link_pack_info *pack)
{
    long_link_entity *l = long_protocol_get_link(pack->link_id);
    if (!l || l->link.prot_type != LINK_PROT_LONG) {
        LOG_INFO("prot type:%d\n", l ? int(l->link.prot_type) : -1);
        return -1;
    }
    if (pack->data_len > LONG_PROT_DATA_MAX) {
        LOG_INFO("%s pack_len:%d,max:%u\n", l->link.name, int(pack->data_len + LONG_PROT_HEAD_LEN),
                 LONG_TX_MAX);
        return -1;
    }
    // Video goes through the SDK stream queue, which the camera-SDK send thread drains.
    bool video = pack->cmdid == LONG_PROT_VIDEO_CMD;
    if (!video && !l->link.write) {
        LOG_ERR("%s has no transport\n", l->link.name);
        return -1;
    }
    // A send from inside a send on the same thread (the stream queue's app-log line about an overflow) would
    // wait for the lock it holds itself: it is refused instead.
    thread_local bool sending = false;
    if (sending) return -1;
    std::lock_guard<std::mutex> lock(l->link.send_lock);
    sending = true;
    uint16_t seq = uint16_t(l->prot.tx_seq + 1);
    int len = long_protocol_pack(l->tx_buf, LONG_TX_MAX, pack, seq);
    uint32_t taken =
        video ? write_main_stream_queue(l->tx_buf, uint32_t(len)) : l->link.write(l->tx_buf, uint32_t(len));
    sending = false;
    if (taken != uint32_t(len)) return -1;
    // Only a frame that went out uses up its number, so the peer sees no gaps.
    l->prot.tx_seq = seq;
    return len;
}

void long_protocol_reset_parse(uint32_t index)
{
    long_link_entity *l = long_protocol_get_link(index);
    if (!l) return;
    l->prot.state = LONG_ST_IDLE;
    l->prot.status = 0;
    l->prot.write_index = 0;
    l->prot.data_len = 0;
    l->prot.accepted = 0;
}

static const uint8_t g_magic[4] = {0x55, 0x66, 0xAA, 0xBB};

// How far the bytes at data hold a head that the parser takes: 0 when it takes all of them (the frame is
// not whole yet, or is); else minus the count of bytes it takes and refuses before it looks for the next
// frame (a wrong magic byte that is a 0x55 begins that frame).
static int head_refused(const uint8_t *data, uint32_t length, uint32_t buf_size)
{
    for (uint32_t k = 1; k < sizeof(g_magic) && k < length; k++)
        if (data[k] != g_magic[k]) return data[k] == 0x55 ? -int(k) : -int(k + 1);
    if (length > 4 && (data[4] & 0xFC)) return -5;
    if (length < 9) return 0;
    if (get_le32(data + 5) > buf_size - LONG_PROT_OVERHEAD) return -9;
    if (length >= LONG_PROT_HEAD_LEN &&
        crc32_table_calc(data, LONG_HEAD_CRC_AT, 0) != get_le32(data + LONG_HEAD_CRC_AT))
        return -LONG_PROT_HEAD_LEN;
    return 0;
}

int long_protocol_frame_at(const uint8_t *data, uint32_t length, uint32_t buf_size)
{
    if (length == 0 || data[0] != 0x55) return 0;
    if (int refused = head_refused(data, length, buf_size)) return refused;
    if (length < LONG_PROT_HEAD_LEN) return 0;
    const uint32_t n = get_le32(data + 5);
    if (length < LONG_PROT_OVERHEAD || n > length - LONG_PROT_OVERHEAD) return 0;
    const int whole = int(n + LONG_PROT_OVERHEAD);
    return crc32_table_calc(data, LONG_PROT_HEAD_LEN + n, 0) == get_le32(data + LONG_PROT_HEAD_LEN + n)
               ? whole
               : -whole;
}

bool long_protocol_frame_cut(const uint8_t *data, uint32_t length, uint32_t buf_size)
{
    if (length == 0 || data[0] != 0x55 || head_refused(data, length, buf_size) != 0) return false;
    return length < LONG_PROT_HEAD_LEN || get_le32(data + 5) + uint64_t(LONG_PROT_OVERHEAD) > length;
}

// After a wrong magic byte a 0x55 may begin the next frame.
static void resync(long_prot_state &p, uint8_t byte)
{
    if (byte == 0x55) {
        p.status = 1;
        p.state = LONG_ST_MAGIC2;
        p.write_index = 1;
    } else {
        p.status = LONG_REFUSED;
        p.state = LONG_ST_IDLE;
    }
}

static void check_and_dispatch(long_link_entity *l)
{
    long_prot_state &p = l->prot;
    const uint8_t *buf = l->link.rx_buf;
    uint32_t n = p.data_len;
    uint32_t calc = crc32_table_calc(buf, LONG_PROT_HEAD_LEN + n, 0);
    uint32_t recv = get_le32(buf + LONG_PROT_HEAD_LEN + n);
    if (calc != recv) {
        p.status = LONG_REFUSED;
        refused(p.write_index, "pack crc err:%08x, %08x", recv, calc);
        return;
    }
    p.status = LONG_ACCEPTED;
    p.accepted++;
    p.rx_seq = get_le16(buf + 9);
    uint8_t cmdid = buf[11];
    control_guard control(control_mutex());
    link_cmd_handler handler = l->link.get_cmd_func ? l->link.get_cmd_func(0, cmdid) : nullptr;
    if (handler) link_call_handler(&l->link, handler, cmdid, buf[4], p.rx_seq, buf + LONG_PROT_HEAD_LEN, n);
}

// The data phase (the data and the first frame-CRC byte) moves as one copy of what the piece holds of it.
static uint32_t take_data(long_link_entity *l, const uint8_t *data, uint32_t length)
{
    long_prot_state &p = l->prot;
    if (p.state != LONG_ST_DATA) return 0;
    uint8_t *buf = l->link.rx_buf;
    uint32_t end = p.data_len + LONG_PROT_HEAD_LEN + 1;
    uint32_t k = end - p.write_index < length ? end - p.write_index : length;
    memcpy(buf + p.write_index, data, k);
    p.write_index += k;
    if (p.write_index >= end) p.state = LONG_ST_FCRC_B1;
    return k;
}

void long_prot_parse_char(long_link_entity *l, uint8_t byte)
{
    const uint8_t *magic = g_magic;
    long_prot_state &p = l->prot;
    uint8_t *buf = l->link.rx_buf;
    switch (p.state) {
    case LONG_ST_IDLE:
        if (byte == 0x55) {
            p.status = 1;
            p.write_index = 0;
            buf[p.write_index++] = byte;
            p.state = LONG_ST_MAGIC2;
        }
        break;
    case LONG_ST_MAGIC2:
    case LONG_ST_MAGIC3:
    case LONG_ST_MAGIC4:
        if (byte == magic[p.state]) {
            p.status = p.state + 1;
            buf[p.write_index++] = byte;
            p.state++;
        } else {
            refused(p.write_index + (byte != 0x55), "%u byte:%02x", p.state, byte);
            resync(p, byte);
        }
        break;
    case LONG_ST_CTRL:
        p.status = 5;
        buf[p.write_index++] = byte;
        if (byte & 0xFC) {
            p.status = LONG_REFUSED;
            p.state = LONG_ST_IDLE;
            refused(p.write_index, "ctrl byte:%02x", byte >> 2);
        } else {
            p.state = LONG_ST_LEN0;
        }
        break;
    case LONG_ST_LEN3: {
        buf[p.write_index++] = byte;
        uint32_t n = get_le32(buf + 5);
        // Compared without adding to n, which would wrap for lengths near 2^32.
        if (n > p.buf_size - LONG_PROT_OVERHEAD) {
            refused(p.write_index, "data_len:%d,buf_len:%u", int(n), p.buf_size);
            p.status = LONG_REFUSED;
            p.state = LONG_ST_IDLE;
        } else {
            p.data_len = n;
            p.state = LONG_ST_SEQ_LO;
        }
        break;
    }
    case LONG_ST_HCRC3: {
        buf[p.write_index++] = byte;
        uint32_t calc = crc32_table_calc(buf, LONG_HEAD_CRC_AT, 0);
        uint32_t recv = get_le32(buf + LONG_HEAD_CRC_AT);
        if (calc != recv) {
            refused(p.write_index, "head crc err:%08x, %08x", recv, calc);
            p.status = LONG_REFUSED;
            p.state = LONG_ST_IDLE;
        } else {
            p.state = LONG_ST_DATA;
        }
        break;
    }
    case LONG_ST_DATA:
        take_data(l, &byte, 1);
        break;
    case LONG_ST_FCRC3:
        buf[p.write_index++] = byte;
        p.state = LONG_ST_IDLE;
        check_and_dispatch(l);
        break;
    default:
        if (p.state > LONG_ST_FCRC3) {
            p.state = LONG_ST_IDLE;
            break;
        }
        // length bytes 0-2, sequence, command id, head CRC bytes 0-2, frame CRC bytes 1-2
        buf[p.write_index++] = byte;
        p.state++;
        break;
    }
}

void long_prot_parse_bytes(long_link_entity *l, const uint8_t *data, uint32_t length)
{
    link_parse_piece(l, data, length, take_data, long_prot_parse_char);
}

void tcp_camera_parse_char(uint8_t byte)
{
    long_prot_parse_char(long_protocol_get_link(0), byte);
}
