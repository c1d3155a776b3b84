/*
 * Checks that tcp_client_server_scan, which counts frames and requests in the buffered bytes of a
 * waiting connection, agrees with the small- and long-protocol parsers on the same bytes. Each
 * table row puts a stray or broken head before a valid request. small_frame and long_frame build
 * frames with the real packers. The two ops tables connect the scan to each protocol's frame_at
 * and frame_cut, using the link buffer size as the frame limit, and say which frames are
 * keep-alives. Each row is fed to the parser with handler_capture in place of the command lookup,
 * then scanned whole, then scanned again in two parts for every cut point.
 */
#include "control/long_protocol.h"
#include "control/small_protocol.h"
#include "control/tcp_client_server.h"
#include "frame_util.h"

#include <gtest/gtest.h>

namespace
{

// ctrl bit 0 becomes need_ack and bit 1 becomes ack. The output gets 16 spare bytes beyond the
// data and is then shrunk to the length the packer wrote.
bytes small_frame(uint8_t ctrl, uint16_t seq, uint8_t cmdid, const bytes &data = {})
{
    link_pack_info p{};
    p.cmdid = cmdid;
    p.need_ack = ctrl & 1;
    p.ack = (ctrl >> 1) & 1;
    p.data = data.data();
    p.data_len = uint32_t(data.size());
    bytes out(data.size() + 16);
    out.resize(size_t(small_protocol_pack(out.data(), uint32_t(out.size()), &p, seq)));
    out[2] = ctrl; // reserved bits too
    return out;
}

// Only bit 0 of ctrl is passed to the packer; unlike small_frame, the control byte is not
// overwritten afterwards.
bytes long_frame(uint8_t ctrl, uint16_t seq, uint8_t cmdid, const bytes &data = {})
{
    link_pack_info p{};
    p.cmdid = cmdid;
    p.need_ack = ctrl & 1;
    p.data = data.data();
    p.data_len = uint32_t(data.size());
    bytes out(data.size() + 32);
    out.resize(size_t(long_protocol_pack(out.data(), uint32_t(out.size()), &p, seq)));
    return out;
}

const tcp_client_ops g_small_ops = [] {
    tcp_client_ops ops = {};
    ops.frame_at = [](const uint8_t *b, uint32_t n) {
        return small_protocol_frame_at(b, n, small_protocol_get_link(2)->prot.buf_size);
    };
    ops.frame_cut = [](const uint8_t *b, uint32_t n) {
        return small_protocol_frame_cut(b, n, small_protocol_get_link(2)->prot.buf_size);
    };
    // A small frame counts as a keep-alive when byte 7 is zero, as in beat, which is built with
    // command 0x00.
    ops.keep_alive = [](const uint8_t *f, uint32_t) { return f[7] == 0x00; };
    return ops;
}();

const tcp_client_ops g_long_ops = [] {
    tcp_client_ops ops = {};
    ops.frame_at = [](const uint8_t *b, uint32_t n) {
        return long_protocol_frame_at(b, n, long_protocol_get_link(0)->prot.buf_size);
    };
    ops.frame_cut = [](const uint8_t *b, uint32_t n) {
        return long_protocol_frame_cut(b, n, long_protocol_get_link(0)->prot.buf_size);
    };
    // A long frame counts as a keep-alive when byte 11 is 0x80 and need_ack is clear, as in lbeat.
    ops.keep_alive = [](const uint8_t *f, uint32_t) { return f[11] == 0x80 && !(f[4] & 1); };
    return ops;
}();

// A connection waiting its turn on TCP 37260 or 37256 is judged by a scan of its bytes: whether it holds a
// request decides whether it is served or closed at its turn. The scan must find what the link's parser
// takes from the same bytes when the connection is served, whatever stray head comes before the request,
// and the same however the bytes come (each cut: a look at the bytes up to it, then at all).
TEST(WaitingScan, FindsTheRequestsTheParserTakesAfterAnyHead)
{
    const bytes req = small_frame(1, 1, 0x03), beat = small_frame(0, 2, 0x00);
    const bytes lreq = long_frame(1, 1, 0x94), lbeat = long_frame(0, 2, 0x80);
    bytes bad_crc = req;
    // Flipping the last byte breaks the frame check sum while keeping the head whole.
    bad_crc.back() ^= 0xFF;
    bytes lbad_head = lreq;
    // Flipping byte 12 breaks the long head's check sum.
    lbad_head[12] ^= 0xFF;
    // lreq is carried as the data of a frame that then fails its check sum, so the request inside
    // it must not be counted; only the trailing lreq is.
    bytes lbad_crc = long_frame(1, 3, 0x96, lreq);
    lbad_crc.back() ^= 0xFF;
    // Only the first 16 bytes, the head, are used below, so the lreq that follows becomes the 100
    // bytes this head claims.
    const bytes lclaim = long_frame(1, 4, 0x96, bytes(100, 0));
    const struct {
        const char *name;
        bool small;
        bytes stream;
        uint32_t frames, requests;
        bool waits; // the scan stops at a frame not whole yet
    } rows[] = {
        {"a head whose length is past the buffer", true, cat(hex("55 66 01 FF FF 00 00"), req), 1, 1, false},
        {"a head with reserved control bits", true, cat(hex("55 66 04"), req), 1, 1, false},
        {"a 0x55 as control byte begins nothing", true, cat(hex("55 66 55 66 01 01 00"), req), 1, 1, false},
        {"a lone first byte", true, cat(hex("55"), req), 1, 1, false},
        {"a first byte twice", true, cat(hex("55 55"), req), 1, 1, false},
        {"a whole frame with a bad check sum", true, cat(bad_crc, req), 1, 1, false},
        {"reserved bits around a whole request", true, cat(small_frame(4, 9, 0x7E, req), req), 2, 2, false},
        {"a keep-alive, then a request", true, cat(beat, req), 2, 1, false},
        {"a head whose length bytes are the request's: lost to the parser too", true,
         cat(hex("55 66 01"), req), 0, 0, false},
        {"a head claiming 200 bytes: the request is its data", true, cat(hex("55 66 01 C8 00 01 00 7E"), req),
         0, 0, true},
        {"a magic cut short", false, cat(hex("55 66 AA"), lreq), 1, 1, false},
        {"a magic broken by a 0x55, which begins the next", false, cat(hex("55 66 55"), lreq), 1, 1, false},
        {"a long head with reserved control bits", false, cat(hex("55 66 AA BB 04"), lreq), 1, 1, false},
        {"a long head whose length is past the buffer", false, cat(hex("55 66 AA BB 00 FF FF FF FF"), lreq),
         1, 1, false},
        {"a long head with a bad head check sum", false,
         cat(bytes(lbad_head.begin(), lbad_head.begin() + 16), lreq), 1, 1, false},
        {"a whole long frame whose check sum fails, a request inside", false, cat(lbad_crc, lreq), 1, 1,
         false},
        {"a keep-alive, then a long request", false, cat(lbeat, lreq), 2, 1, false},
        {"a long head claiming 100 bytes: the request is its data", false,
         cat(bytes(lclaim.begin(), lclaim.begin() + 16), lreq), 0, 0, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const tcp_client_ops *ops = r.small ? &g_small_ops : &g_long_ops;
        const uint32_t n = uint32_t(r.stream.size());
        // The parser, fed the same bytes from its idle state.
        small_link_entity *sl = small_protocol_get_link(2);
        long_link_entity *ll = long_protocol_get_link(0);
        // The lookup is saved, swapped for handler_capture and restored after parsing, so later
        // rows and tests see the original lookup.
        link_cmd_lookup saved = r.small ? sl->link.get_cmd_func : ll->link.get_cmd_func;
        handler_capture::reset(r.small ? sl->link.rx_buf : ll->link.rx_buf,
                               r.small ? sl->prot.buf_size : ll->prot.buf_size);
        (r.small ? sl->link.get_cmd_func : ll->link.get_cmd_func) = handler_capture::lookup;
        if (r.small) {
            // Resetting puts the parser back in its idle state, so bytes left over from the
            // previous row cannot affect this one.
            small_protocol_reset_parse(2);
            small_prot_parse_bytes(sl, r.stream.data(), n);
        } else {
            long_protocol_reset_parse(0);
            long_prot_parse_bytes(ll, r.stream.data(), n);
        }
        (r.small ? sl->link.get_cmd_func : ll->link.get_cmd_func) = saved;
        // The parser's count of frames is the reference that the scan must match.
        EXPECT_EQ(handler_capture::frames.size(), r.frames) << "the parser";

        uint32_t frames = 0, requests = 0;
        const uint32_t stop = tcp_client_server_scan(ops, r.stream.data(), 0, n, &frames, &requests);
        EXPECT_EQ(frames, r.frames);
        EXPECT_EQ(requests, r.requests);
        // A stop offset below n means the scan halted at a frame that is not whole yet.
        EXPECT_EQ(stop < n, r.waits) << stop;
        for (uint32_t cut = 0; cut <= n; cut++) {
            uint32_t f = 0, q = 0;
            const uint32_t first = tcp_client_server_scan(ops, r.stream.data(), 0, cut, &f, &q);
            // The second call resumes from the offset the first returned, with f and q still
            // holding the first call's counts. For every cut, from 0 to n, the totals and the stop
            // must equal the single scan's.
            ASSERT_EQ(tcp_client_server_scan(ops, r.stream.data(), first, n, &f, &q), stop) << "cut " << cut;
            ASSERT_EQ(f, frames) << "cut " << cut;
            ASSERT_EQ(q, requests) << "cut " << cut;
        }
    }
}

} // namespace
