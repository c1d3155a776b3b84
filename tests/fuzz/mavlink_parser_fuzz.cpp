// The MAVLink byte parser on any bytes. Every message it yields must be of a known id, carry zeros beyond
// its received length, and survive a round trip: unpacked, packed, framed again and parsed back to the
// same sender, id and payload.
#include "mavlink/mavlink_codec.h"
#include "mavlink/mavlink_msgs.h"

#include <cstdlib>
#include <cstring>

static void check_message(const mavlink_message_t &m)
{
    const mavlink_msg_desc *d = mavlink_msg_find(m.msgid);
    if (!d) abort();
    for (size_t i = m.len; i < sizeof m.payload; i++)
        if (m.payload[i] != 0) abort();
    alignas(8) uint8_t record[512] = {};
    uint8_t payload[MAVLINK_MAX_PAYLOAD_LEN] = {};
    mavlink_unpack(d, m.payload, record);
    mavlink_pack(d, record, payload);
    if (memcmp(payload, m.payload, d->len) != 0) abort();
    uint8_t frame[MAVLINK_MAX_FRAME_LEN];
    const int n = finalize(frame, m.msgid, payload, d->len, m.sysid, m.compid, m.seq);
    if (n <= 0) abort();
    mavlink_parser p{};
    mavlink_message_t back{};
    int got = 0;
    for (int i = 0; i < n; i++)
        for (int r = parse_byte(&p, frame[i], &back); r != 0; r = parse_again(&p, &back))
            got += r == 1;
    if (got != 1 || back.msgid != m.msgid || back.sysid != m.sysid || back.compid != m.compid ||
        memcmp(back.payload, m.payload, d->len) != 0)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mavlink_parser p{};
    mavlink_message_t m{};
    for (size_t i = 0; i < size; i++) {
        for (int r = parse_byte(&p, data[i], &m); r != 0; r = parse_again(&p, &m))
            if (r == 1) check_message(m);
        if (p.have > sizeof p.buf || (p.need && p.need > sizeof p.buf) || p.again_len != 0) abort();
    }
    return 0;
}
