#include "mavlink/mavlink_codec.h"

#include "mavlink/mavlink_msgs.h"

#include <cstring>

uint16_t mavlink_crc_accumulate(uint8_t byte, uint16_t crc)
{
    uint8_t tmp = byte ^ uint8_t(crc & 0xFF);
    tmp ^= uint8_t(tmp << 4);
    return uint16_t((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4));
}

uint16_t mavlink_crc_calculate(const uint8_t *data, size_t len)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; i++)
        crc = mavlink_crc_accumulate(data[i], crc);
    return crc;
}

int crc_extra(uint32_t msgid)
{
    const mavlink_msg_desc *d = mavlink_msg_find(msgid);
    return d ? d->crc_extra : -1;
}

// The check sum of a frame: every byte after the start byte up to the end of the payload, then CRC_EXTRA.
static uint16_t frame_crc(const uint8_t *frame, size_t header_len, size_t payload_len, uint8_t extra)
{
    uint16_t crc = mavlink_crc_calculate(frame + 1, header_len - 1 + payload_len);
    return mavlink_crc_accumulate(extra, crc);
}

static void parser_reset(mavlink_parser *p)
{
    p->have = 0;
    p->need = 0;
}

static bool is_stx(uint8_t b)
{
    return b == MAVLINK_STX_V2 || b == MAVLINK_STX_V1;
}

// Puts count bytes in front of the held ones. Only a caller that never drains them fills the store: the
// newest held bytes then make room.
static void hold_in_front(mavlink_parser *p, const uint8_t *bytes, uint16_t count)
{
    const uint16_t cap = sizeof p->again;
    if (p->again_len > cap - count) p->again_len = uint16_t(cap - count);
    if (p->again_at < count) {
        memmove(p->again + count, p->again + p->again_at, p->again_len);
        p->again_at = count;
    }
    p->again_at = uint16_t(p->again_at - count);
    p->again_len = uint16_t(p->again_len + count);
    memcpy(p->again + p->again_at, bytes, count);
}

static void hold_behind(mavlink_parser *p, uint8_t byte)
{
    const uint16_t cap = sizeof p->again;
    if (p->again_at + p->again_len == cap) {
        if (p->again_len == cap) {
            p->again_at++; // the oldest gives way
            p->again_len--;
        }
        memmove(p->again, p->again + p->again_at, p->again_len);
        p->again_at = 0;
    }
    p->again[p->again_at + p->again_len++] = byte;
}

// A dropped frame: any byte behind its start byte may start the next one, so they are all examined again.
static int parser_fail(mavlink_parser *p, int why)
{
    hold_in_front(p, p->buf + 1, uint16_t(p->have - 1));
    parser_reset(p);
    return why;
}

// Checks a frame that is complete up to its check sum (and signature) and fills *out.
static int parser_finish(mavlink_parser *p, mavlink_message_t *out)
{
    const uint8_t *f = p->buf;
    const bool v2 = f[0] == MAVLINK_STX_V2;
    const size_t header = v2 ? MAVLINK_V2_HEADER_LEN : MAVLINK_V1_HEADER_LEN;
    const uint8_t len = f[1];
    const uint32_t msgid = v2 ? f[7] | f[8] << 8 | uint32_t(f[9]) << 16 : f[5];
    const mavlink_msg_desc *d = mavlink_msg_find(msgid);
    const uint16_t crc = frame_crc(f, header, len, d->crc_extra);
    if ((crc & 0xFF) != f[header + len] || (crc >> 8) != f[header + len + 1])
        return parser_fail(p, MAVLINK_PARSE_BAD_CRC);
    out->sysid = f[v2 ? 5 : 3];
    out->compid = f[v2 ? 6 : 4];
    out->seq = f[v2 ? 4 : 2];
    out->msgid = msgid;
    out->len = len;
    memset(out->payload, 0, sizeof out->payload);
    memcpy(out->payload, f + header, len);
    parser_reset(p);
    return 1;
}

static int parse_step(mavlink_parser *p, uint8_t byte, mavlink_message_t *out)
{
    if (p->have == 0) {
        if (is_stx(byte)) p->buf[p->have++] = byte;
        return 0;
    }
    p->buf[p->have++] = byte;
    const bool v2 = p->buf[0] == MAVLINK_STX_V2;
    if (p->need == 0) {
        // The length is known after byte 1; a v2 frame's size also needs its incompatibility flags.
        if (!v2) {
            p->need = uint16_t(MAVLINK_V1_HEADER_LEN + p->buf[1] + 2);
        } else if (p->have == 3) {
            if (p->buf[2] & ~MAVLINK_IFLAG_SIGNED) return parser_fail(p, MAVLINK_PARSE_BAD_FLAGS);
            const bool sig = p->buf[2] & MAVLINK_IFLAG_SIGNED;
            p->need = uint16_t(MAVLINK_V2_HEADER_LEN + p->buf[1] + 2 + (sig ? MAVLINK_SIGNATURE_LEN : 0));
        }
        return 0;
    }
    // A message this codec does not know is dropped at its header: its length then swallows nothing.
    const size_t header = v2 ? MAVLINK_V2_HEADER_LEN : MAVLINK_V1_HEADER_LEN;
    if (p->have == header) {
        const uint8_t *f = p->buf;
        const uint32_t msgid = v2 ? f[7] | f[8] << 8 | uint32_t(f[9]) << 16 : f[5];
        if (!mavlink_msg_find(msgid)) return parser_fail(p, MAVLINK_PARSE_UNKNOWN_ID);
    }
    if (p->have < p->need) return 0;
    return parser_finish(p, out);
}

int parse_again(mavlink_parser *p, mavlink_message_t *out)
{
    while (p->again_len > 0) {
        const uint8_t byte = p->again[p->again_at++];
        p->again_len--;
        const int r = parse_step(p, byte, out);
        if (r != 0) return r;
    }
    p->again_at = 0;
    return 0;
}

int parse_byte(mavlink_parser *p, uint8_t byte, mavlink_message_t *out)
{
    if (p->again_len == 0) return parse_step(p, byte, out);
    hold_behind(p, byte);
    return parse_again(p, out);
}

int finalize(uint8_t *out, uint32_t msgid, const uint8_t *payload, size_t len, uint8_t sysid, uint8_t compid,
             uint8_t seq)
{
    const mavlink_msg_desc *d = mavlink_msg_find(msgid);
    if (!d || len > MAVLINK_MAX_PAYLOAD_LEN) return -1;
    while (len > 1 && payload[len - 1] == 0)
        len--;
    const uint8_t head[MAVLINK_V2_HEADER_LEN] = {
        MAVLINK_STX_V2,      uint8_t(len),        0, 0, seq, sysid, compid, uint8_t(msgid),
        uint8_t(msgid >> 8), uint8_t(msgid >> 16)};
    memcpy(out, head, sizeof head);
    memcpy(out + MAVLINK_V2_HEADER_LEN, payload, len);
    const uint16_t crc = frame_crc(out, MAVLINK_V2_HEADER_LEN, len, d->crc_extra);
    out[MAVLINK_V2_HEADER_LEN + len] = uint8_t(crc);
    out[MAVLINK_V2_HEADER_LEN + len + 1] = uint8_t(crc >> 8);
    return int(MAVLINK_V2_HEADER_LEN + len + 2);
}
