/*
 * Builds, checks and finds legacy long frames. Packing writes the head, its CRC, the data and one
 * closing CRC over everything before it, numbering each frame from a counter shared by all
 * threads. Unpacking checks one whole frame in a fixed order and copies the fields of commands
 * 0x81, 0x83 and 0x84 into a control_param. The assembler collects stream bytes into its frame
 * buffer, hands each whole frame to a callback, and on any refusal feeds the refused bytes back in
 * starting one byte later.
 */
#include "control/sdk_long_prot.h"

#include "control/check_sum.h"
#include "core/byte_order.h"
#include "core/log.h"

#include <atomic>
#include <cstring>

const uint8_t SDK_LONG_PROT_HEAD_STX[4] = {0x55, 0x66, 0xAA, 0xBB};

// fetch_add gives every concurrent pack its own number; only the low 16 bits travel, so the
// sequence wraps to 0 after 65535.
static std::atomic<uint32_t> g_seq{0};

// Used only for command 0x84's numbers, which travel high byte first: bytes 07 80 give 1920.
static uint16_t get_be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

static sdk_long_prot_pack head_decode(const uint8_t *p)
{
    sdk_long_prot_pack h;
    h.need_ack = p[4] & 1;
    h.ack = (p[4] >> 1) & 1;
    h.data_len = get_le16(p + 5);
    h.seq = get_le16(p + 7);
    h.cmdid = p[9];
    h.head_crc32 = get_le32(p + 10);
    return h;
}

int link_entity_sdk_long_prot_pack(const uint8_t *data, uint16_t data_len, uint8_t cmdid, uint8_t need_ack,
                                   uint8_t ack, uint8_t *out, uint32_t out_size)
{
    // A frame is its data plus 18 bytes, so 9 data bytes make a 27-byte frame; a null data pointer
    // is accepted only when data_len is 0.
    const uint32_t total = uint32_t(data_len) + SDK_LONG_PROT_OVERHEAD;
    if (!out || out_size < total || (data_len && !data)) return -1;
    memcpy(out, SDK_LONG_PROT_HEAD_STX, 4);
    out[4] = uint8_t((need_ack & 1) | (ack & 1) << 1);
    put_le16(out + 5, data_len);
    put_le16(out + 7, uint16_t(g_seq.fetch_add(1)));
    out[9] = cmdid;
    // The head CRC covers bytes 0-9, including the sequence number that was just written.
    put_le32(out + 10, crc32_table_calc(out, 10, 0));
    if (data_len) memcpy(out + SDK_LONG_PROT_HEAD_LEN, data, data_len);
    // The head's CRC continued over the data: one CRC over both.
    uint32_t crc = crc32_table_calc(out, SDK_LONG_PROT_HEAD_LEN, 0);
    crc = crc32_table_calc(out + SDK_LONG_PROT_HEAD_LEN, data_len, crc);
    put_le32(out + SDK_LONG_PROT_HEAD_LEN + data_len, crc);
    return int(total);
}

// The data a command needs before its fields are read.
static uint32_t command_data_min(uint8_t cmdid)
{
    switch (cmdid) {
    case 0x81:
    case 0x83:
        return 1;
    case 0x84:
        return SDK_LONG_PROT_ENCODE_PARAM_LEN;
    default:
        return 0;
    }
}

int link_entity_sdk_long_prot_unpack(const uint8_t *buf, uint32_t length, control_param *out)
{
    // Lengths 15 to 17 pass this check but fail the exact-length check below, because even an
    // empty frame is 18 bytes.
    if (!buf || length <= SDK_LONG_PROT_HEAD_LEN) return -2;
    if (memcmp(buf, SDK_LONG_PROT_HEAD_STX, 4) != 0) return -6;
    const sdk_long_prot_pack head = head_decode(buf);
    const uint32_t head_crc = crc32_table_calc(buf, 10, 0);
    LOG_INFO("\nSDK_LONG_PROT_HEAD_STX\n");
    LOG_INFO("p_pack->head_crc32 = %d\n", int32_t(head.head_crc32));
    LOG_INFO("CRC32_cal_pbuf = %d\n", int32_t(head_crc));
    if (head.head_crc32 != head_crc) return -5;
    LOG_INFO("p_pack->head_crc32\n");
    LOG_INFO("p_pack->data_len = %d\n", head.data_len);
    // Exactly one frame, and enough data for what the command reads: nothing is read past the buffer.
    const uint32_t n = head.data_len;
    // For a 0x84 frame, n must be at least 9 and length must then be n + 18, for example 27; a
    // 0x84 frame with n = 8 gets -3 even when its length matches.
    if (n + SDK_LONG_PROT_OVERHEAD != length || n < command_data_min(head.cmdid)) return -3;
    out->cmdid = head.cmdid;
    const uint8_t *data = buf + SDK_LONG_PROT_HEAD_LEN;
    // The closing CRC sits right after the data and covers the 14 head bytes plus the n data
    // bytes.
    if (crc32_table_calc(buf, SDK_LONG_PROT_HEAD_LEN + n, 0) != get_le32(data + n)) return -4;
    LOG_INFO("data_crc32\n");
    // Commands other than 0x81, 0x83 and 0x84 leave out's fields untouched apart from cmdid.
    switch (head.cmdid) {
    case 0x81:
        out->record_switch = data[0];
        break;
    case 0x83:
        out->media_channel = data[0];
        break;
    case 0x84:
        out->media_channel = data[0];
        out->stream_format = data[1];
        out->width = get_be16(data + 2);
        out->height = get_be16(data + 4);
        out->bitrate = get_be16(data + 6);
        out->frame_rate = data[8];
        break;
    default:
        break;
    }
    return 1;
}

void sdk_long_prot_assembler_reset(sdk_long_prot_assembler *a)
{
    a->have = 0;
}

// 0 more bytes needed, 1 a whole frame, -1 no frame starts at byte 0.
static int assembler_check(const sdk_long_prot_assembler *a)
{
    // Only the bytes held so far are compared, so a partial 55 66 keeps waiting, while a wrong
    // byte anywhere in the first four refuses at once.
    const uint32_t magic = a->have < 4 ? a->have : 4;
    if (memcmp(a->frame, SDK_LONG_PROT_HEAD_STX, magic) != 0) return -1;
    if (a->have < SDK_LONG_PROT_HEAD_LEN) return 0;
    const sdk_long_prot_pack head = head_decode(a->frame);
    // Refusing a data_len above 256 here keeps a frame within the 274-byte buffer, so have can
    // never pass its end.
    if (head.data_len > SDK_LONG_PROT_DATA_MAX) return -1;
    // The head CRC is checked once, at the moment the 14th byte arrives; later bytes skip that
    // check.
    if (a->have == SDK_LONG_PROT_HEAD_LEN && crc32_table_calc(a->frame, 10, 0) != head.head_crc32) return -1;
    return a->have == uint32_t(head.data_len) + SDK_LONG_PROT_OVERHEAD ? 1 : 0;
}

void sdk_long_prot_assembler_feed(sdk_long_prot_assembler *a, const uint8_t *data, uint32_t length,
                                  sdk_long_prot_frame_fn on_frame)
{
    // Bytes still to look at: after a refusal, those of the refused frame behind its first byte, then the
    // rest of the input. Together with the frame they never exceed one frame plus the byte being added.
    uint8_t pending[SDK_LONG_PROT_FRAME_MAX + 1];
    for (uint32_t i = 0; i < length; i++) {
        uint32_t pend_len = 1, pos = 0;
        pending[0] = data[i];
        while (pos < pend_len) {
            a->frame[a->have++] = pending[pos++];
            const int st = assembler_check(a);
            if (st == 0) continue;
            // A frame the callback does not take is treated like any other refusal below.
            if (st == 1 && on_frame(a->frame, a->have) == 1) {
                a->have = 0;
                continue;
            }
            uint8_t rest[SDK_LONG_PROT_FRAME_MAX + 1];
            // The held bytes minus the first one, followed by the unread pending bytes, are
            // scanned again. For example, 55 66 55 refuses on its third byte, then 66 55 is fed
            // back: 66 refuses, and 55 starts a new frame.
            const uint32_t from_frame = a->have - 1, from_pending = pend_len - pos;
            memcpy(rest, a->frame + 1, from_frame);
            memcpy(rest + from_frame, pending + pos, from_pending);
            pend_len = from_frame + from_pending;
            memcpy(pending, rest, pend_len);
            pos = 0;
            a->have = 0;
        }
    }
}
