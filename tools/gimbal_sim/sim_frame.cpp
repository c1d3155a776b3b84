/*
 * Builds version-2 0xAA frames and takes them back out of a buffered byte stream, and also
 * converts hex text and handles small-protocol 0x55 0x66 frames. A frame is a five-byte head
 * (0xAA, control byte, 0x02, data length, CRC-8 of the first four bytes), then sequence number
 * (little-endian), source, destination, command set, command id, the data, and a little-endian
 * CRC-16 over everything before it. sim_parser::next reports one event per call, so callers loop
 * until NEED_MORE.
 */
#include "sim_frame.h"

#include "control/check_sum.h"
#include "core/byte_order.h"

#include <cctype>
#include <cstdio>

sim_bytes sim_build(uint8_t form, uint16_t seq, uint8_t src, uint8_t dst, uint8_t cmdid,
                    const sim_bytes &data)
{
    size_t n = data.size() > SIM_DATA_MAX ? size_t(SIM_DATA_MAX) : data.size();
    // The control byte carries the form in bits 0-1 and check type 2 in bits 2-4, so SIM_REQUEST
    // gives 0x09. Byte 4 is a placeholder for the head CRC-8 filled in next.
    sim_bytes f = {0xAA, uint8_t(form | (2 << 2)), 0x02, uint8_t(n), 0};
    f[4] = crc8_table_calc(f.data(), 4, 0);
    sim_bytes rest = {uint8_t(seq), uint8_t(seq >> 8), src, dst, SIM_CMD_SET, cmdid};
    f.insert(f.end(), rest.begin(), rest.end());
    f.insert(f.end(), data.begin(), data.begin() + long(n));
    uint16_t crc = crc16_table_calc(f.data(), uint32_t(f.size()), 0);
    f.push_back(uint8_t(crc));
    f.push_back(uint8_t(crc >> 8));
    return f;
}

static bool head_ok(const uint8_t *h)
{
    // A control byte of 32 or more is rejected, and the check-type bits must read 2.
    return h[1] < 32 && ((h[1] >> 2) & 7) == 2 && h[2] == 0x02 && crc8_table_calc(h, 4, 0) == h[4];
}

sim_parser::result sim_parser::next(sim_frame *out, size_t *skipped)
{
    size_t skip = 0;
    // Leading junk is dropped and reported as its own SKIPPED event before any frame is tried.
    while (skip < buf.size() && buf[skip] != 0xAA)
        skip++;
    if (skip > 0) {
        buf.erase(buf.begin(), buf.begin() + long(skip));
        *skipped = skip;
        return SKIPPED;
    }
    if (buf.size() < 5) return NEED_MORE;
    if (!head_ok(buf.data())) {
        // Dropping only one byte lets the next call resync on a later 0xAA inside the rejected
        // bytes.
        buf.erase(buf.begin());
        return BAD_HEAD;
    }
    // For a length byte of 3, the frame is 11 + 3 + 2 = 16 bytes.
    size_t len = SIM_HEAD_LEN + buf[3] + 2;
    if (buf.size() < len) return NEED_MORE;
    uint16_t crc = crc16_table_calc(buf.data(), uint32_t(len - 2), 0);
    if (uint8_t(crc) != buf[len - 2] || uint8_t(crc >> 8) != buf[len - 1]) {
        buf.erase(buf.begin());
        return BAD_DATA;
    }
    out->ctrl = buf[1];
    out->seq = get_le16(&buf[5]);
    out->src = buf[7];
    out->dst = buf[8];
    out->cmd_set = buf[9];
    out->cmdid = buf[10];
    out->data.assign(buf.begin() + SIM_HEAD_LEN, buf.begin() + long(len - 2));
    buf.erase(buf.begin(), buf.begin() + long(len));
    return FRAME;
}

std::string sim_hex(const uint8_t *data, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", data[i]);
        s += b;
    }
    return s;
}

bool sim_parse_hex(const std::string &text, sim_bytes *out)
{
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

static size_t small_len(const sim_bytes &b, size_t at)
{
    // A small frame carries 10 bytes of overhead; a length field of 4 gives 14 bytes. Zero means
    // bad magic or fewer than 10 bytes left.
    if (b.size() - at < 10 || b[at] != 0x55 || b[at + 1] != 0x66) return 0;
    return 10 + size_t(get_le16(&b[at + 3]));
}

bool sim_small_answer(const sim_bytes &frame, sim_bytes *answer)
{
    size_t len = small_len(frame, 0);
    if (len == 0 || len != frame.size()) return false;
    uint16_t crc = crc16_table_calc(frame.data(), uint32_t(len - 2), 0);
    if (uint8_t(crc) != frame[len - 2] || uint8_t(crc >> 8) != frame[len - 1]) return false;
    *answer = frame;
    (*answer)[2] = uint8_t(((*answer)[2] & ~1) | 2);
    crc = crc16_table_calc(answer->data(), uint32_t(len - 2), 0);
    (*answer)[len - 2] = uint8_t(crc);
    (*answer)[len - 1] = uint8_t(crc >> 8);
    return true;
}

bool sim_small_split(const sim_bytes &bytes, std::vector<sim_bytes> *frames)
{
    for (size_t at = 0; at < bytes.size();) {
        size_t len = small_len(bytes, at);
        // On failure, any frames already appended stay in *frames.
        if (len == 0 || len > bytes.size() - at) return false;
        frames->emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + len));
        at += len;
    }
    return true;
}
