#include "control/camera_state.h"
#include "control/sdk_forward.h"
#include "core/byte_order.h"
#include "frame_util.h"

#include <gtest/gtest.h>

namespace
{

// A small-protocol frame as the tests need it: the forward keys on the command id and sequence number only.
bytes small_frame(uint8_t ctrl, uint16_t seq, uint8_t cmdid)
{
    link_pack_info p{};
    p.cmdid = cmdid;
    p.need_ack = ctrl & 1;
    p.ack = (ctrl >> 1) & 1;
    bytes out(16);
    out.resize(size_t(small_protocol_pack(out.data(), uint32_t(out.size()), &p, seq)));
    return out;
}

// A UDP sender as the link's peer: address a.b.c.d in the source bits, the port below.
uint64_t udp_peer(uint32_t address, uint16_t port)
{
    return (uint64_t(1) << 48) | (uint64_t(address) << 16) | port;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class SdkForward : public ::testing::Test
{
  protected:
    void SetUp() override { sdk_forward_reset(); }
    void TearDown() override { sdk_forward_reset(); }
    static int note(uint8_t link, uint64_t peer, uint16_t seq, uint8_t cmdid, int64_t now_ms)
    {
        const bytes f = small_frame(1, seq, cmdid);
        return sdk_forward_note(link, peer, f.data(), uint32_t(f.size()), now_ms);
    }
    // The link and peer the board's answer to (seq, cmdid) goes to; link 0 when it is dropped.
    static std::pair<uint8_t, uint64_t> answer(uint16_t seq, uint8_t cmdid, int64_t now_ms = 0)
    {
        const bytes a = small_frame(2, seq, cmdid);
        uint8_t link = 0;
        uint64_t peer = 0;
        if (sdk_forward_answer(a.data(), uint32_t(a.size()), now_ms, &link, &peer) != 0) return {0, 0};
        return {link, peer};
    }
};

const uint64_t A = udp_peer(0x7F000001, 4000), A2 = udp_peer(0x7F000001, 4001),
               B = udp_peer(0x7F000002, 4000), T = uint64_t(3) << 16;

// Each answer goes back to the forward it answers, by command id and sequence number, whatever order the
// answers come in; the same key from two peers is answered in the order the forwards went; an answer that
// matches none, or comes twice, or is no whole small-protocol frame, goes nowhere.
TEST_F(SdkForward, AnswersGoBackToTheForwardTheyAnswer)
{
    stdout_to_null quiet;
    ASSERT_EQ(note(1, A, 4242, 0x7D, 0), 0);
    ASSERT_EQ(note(1, B, 1, 0x7E, 0), 0);
    ASSERT_EQ(note(2, T, 4242, 0x7E, 0), 0);
    ASSERT_EQ(note(1, A2, 1, 0x7E, 0), 0);
    const struct {
        const char *name;
        uint16_t seq;
        uint8_t cmdid;
        uint8_t link;
        uint64_t peer;
    } rows[] = {
        {"TCP's 0x7E seq 4242, though UDP asked 4242 as well", 4242, 0x7E, 2, T},
        {"the first of two 0x7E seq 1: B's", 1, 0x7E, 1, B},
        {"the second: A's other port", 1, 0x7E, 1, A2},
        {"0x7E seq 1 a third time: none", 1, 0x7E, 0, 0},
        {"A's 0x7D", 4242, 0x7D, 1, A},
        {"0x7D again", 4242, 0x7D, 0, 0},
        {"a command never forwarded", 7, 0x70, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(answer(r.seq, r.cmdid), std::make_pair(r.link, r.peer));
    }
    EXPECT_EQ(sdk_forward_count(), 0u);
    ASSERT_EQ(note(1, A, 5, 0x70, 0), 0);
    bytes a = small_frame(2, 5, 0x70);
    uint8_t link = 0;
    uint64_t peer = 0;
    for (size_t cut : {size_t(0), size_t(7), a.size() - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(sdk_forward_answer(a.data(), uint32_t(cut), 0, &link, &peer), -1) << "a cut answer";
    }
    bytes longer = cat(a, {0});
    EXPECT_EQ(sdk_forward_answer(longer.data(), uint32_t(longer.size()), 0, &link, &peer), -1);
    EXPECT_EQ(sdk_forward_count(), 1u) << "the forward still waits for its answer";
    sdk_forward_cancel(1, A, small_frame(1, 5, 0x70).data());
    EXPECT_EQ(sdk_forward_count(), 0u);
}

// A source address (whatever its ports, connections or transport) holds its share of places and no more, and
// all sources together the table; what finds no place waits in its source's short queue, in the order sent,
// and goes once a place frees (an answer, or a place gone stale); beyond the queue, or after waiting the
// stale wait, a forward is refused.
TEST_F(SdkForward, ABurstWaitsForPlacesPerSourceAddress)
{
    stdout_to_null quiet;
    const int64_t t0 = 0;
    for (int i = 0; i < SDK_FORWARD_PER_SOURCE; i++)
        ASSERT_EQ(note(1, i % 2 ? A : A2, uint16_t(i), 0x7E, t0), SDK_FORWARD_SEND) << i;
    const uint64_t tcp_a = (uint64_t(5) << 48) | (uint64_t(0x7F000001) << 16);
    EXPECT_EQ(note(2, tcp_a, 100, 0x7E, t0), SDK_FORWARD_QUEUED) << "TCP from the same address shares it";
    for (int i = 1; i < SDK_FORWARD_QUEUE_PER_SOURCE; i++)
        ASSERT_EQ(note(1, A, uint16_t(100 + i), 0x7E, t0), SDK_FORWARD_QUEUED) << i;
    EXPECT_EQ(note(1, A2, 200, 0x7E, t0), SDK_FORWARD_REFUSED) << "the source's queue is full";
    EXPECT_EQ(note(1, B, 1, 0x7D, t0), SDK_FORWARD_SEND) << "another source has its places";
    EXPECT_EQ(sdk_forward_queued(), uint32_t(SDK_FORWARD_QUEUE_PER_SOURCE));

    uint8_t frame[SDK_FORWARD_FRAME_MAX];
    uint32_t length = 0;
    uint8_t link = 0;
    uint64_t peer = 0;
    EXPECT_EQ(sdk_forward_next(t0 + 1, frame, &length, &link, &peer), 0) << "no place is free yet";
    EXPECT_EQ(answer(3, 0x7E, t0 + 2), std::make_pair(uint8_t(1), A));
    ASSERT_EQ(sdk_forward_next(t0 + 2, frame, &length, &link, &peer), 1) << "the answer freed a place";
    EXPECT_EQ(std::make_pair(link, peer), std::make_pair(uint8_t(2), tcp_a))
        << "the oldest waiting goes first";
    EXPECT_EQ(get_le16(frame + 5), 100);
    EXPECT_EQ(length, uint32_t(small_frame(1, 100, 0x7E).size()));
    EXPECT_EQ(sdk_forward_next(t0 + 2, frame, &length, &link, &peer), 0);
    EXPECT_EQ(answer(100, 0x7E, t0 + 3), std::make_pair(uint8_t(2), tcp_a)) << "and is answered";

    // The rest of the share goes stale at t0 + stale time: seven places free for the seven oldest waiting.
    const int64_t t1 = t0 + SDK_FORWARD_STALE_MS;
    int sent = 0;
    while (sdk_forward_next(t1 - 1, frame, &length, &link, &peer))
        sent++;
    EXPECT_EQ(sent, 1) << "one place freed by the answer to the forward that went at t0 + 2";
    while (sdk_forward_next(t1, frame, &length, &link, &peer))
        sent++;
    EXPECT_EQ(sent, 1 + SDK_FORWARD_PER_SOURCE - 1);
    EXPECT_EQ(get_le16(frame + 5), 100 + 1 + sent - 1) << "in the order they came";
    EXPECT_EQ(sdk_forward_queued(), uint32_t(SDK_FORWARD_QUEUE_PER_SOURCE - 1 - SDK_FORWARD_PER_SOURCE));
    // What waits on has waited its time by the next free place: refused, never sent.
    EXPECT_EQ(sdk_forward_next(t0 + SDK_FORWARD_QUEUE_WAIT_MS, frame, &length, &link, &peer), 0);
    EXPECT_EQ(sdk_forward_queued(), 0u);

    // Every place taken by sources within their share: a new source waits for a place to go stale.
    sdk_forward_reset();
    const uint32_t sources = SDK_FORWARD_MAX / SDK_FORWARD_PER_SOURCE;
    for (uint32_t s = 0; s < sources; s++)
        for (int i = 0; i < SDK_FORWARD_PER_SOURCE; i++)
            ASSERT_EQ(note(1, udp_peer(0x0A000000 + s, 1), uint16_t(s * 100 + i), 0x7E, t0 + i), 0);
    EXPECT_EQ(note(1, B, 1, 0x7D, t0 + 10), SDK_FORWARD_QUEUED);
    EXPECT_EQ(sdk_forward_next(t1 - 1, frame, &length, &link, &peer), 0);
    EXPECT_EQ(sdk_forward_next(t1, frame, &length, &link, &peer), 1) << "the oldest of all went stale";
    EXPECT_EQ(answer(1, 0x7D, t1 + 1), std::make_pair(uint8_t(1), B));
}

// An answer goes to the oldest forward of its key still kept: in time, to that forward; once the forward went
// stale, nowhere (it is late), and the newer forwards of the key wait on for theirs. A key is kept until the
// late time, and not at all when its send failed.
TEST_F(SdkForward, StaleAndLateAnswersReachNoNewerForward)
{
    stdout_to_null quiet;
    using to = std::pair<uint8_t, uint64_t>;
    const to none = {0, 0}, to_a = {1, A}, to_b = {1, B};
    const int64_t stale = SDK_FORWARD_STALE_MS, late = SDK_FORWARD_LATE_MS;
    struct forward_at {
        uint64_t peer;
        uint16_t seq;
        int64_t ms;
        bool cancelled;
    };
    struct answer_at {
        uint16_t seq;
        int64_t ms;
        to expect;
    };
    const struct {
        const char *name;
        std::vector<forward_at> forwards;
        std::vector<answer_at> answers;
    } rows[] = {
        {"in time", {{A, 9, 0, false}}, {{9, stale - 1, to_a}}},
        {"a stale forward never matches", {{A, 9, 0, false}}, {{9, stale, none}, {9, stale + 1, none}}},
        {"a late answer beside a newer forward of the same key",
         {{A, 9, 0, false}, {B, 9, stale + 10, false}},
         {{9, stale + 450, none}, {9, stale + 460, to_b}}},
        {"a stale forward freed by a newer one of its source",
         {{A, 9, 0, false}, {A, 10, stale, false}, {B, 9, stale + 5, false}},
         {{9, stale + 6, none}, {10, stale + 7, to_a}, {9, stale + 8, to_b}}},
        {"a key forgotten at the late time", {{A, 9, 0, false}, {B, 9, late, false}}, {{9, late + 1, to_b}}},
        {"a forward whose send failed keeps no key", {{A, 9, 0, true}, {B, 9, 5, false}}, {{9, 6, to_b}}},
        {"sequence numbers across the wrap are other keys",
         {{A, 0xFFFF, 0, false}, {B, 0, 1, false}},
         {{0, 2, to_b}, {0xFFFF, 3, to_a}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        sdk_forward_reset();
        for (const forward_at &f : r.forwards) {
            ASSERT_EQ(note(1, f.peer, f.seq, 0x7E, f.ms), SDK_FORWARD_SEND);
            if (f.cancelled) sdk_forward_cancel(1, f.peer, small_frame(1, f.seq, 0x7E).data());
        }
        for (const answer_at &a : r.answers)
            EXPECT_EQ(answer(a.seq, 0x7E, a.ms), a.expect) << a.seq << " at " << a.ms;
    }
}

// Refused forwards and answers to no forward, however many, are one line a period each with their count:
// the first at once, the rest once the period has ended.
TEST_F(SdkForward, RefusalsAndStrayAnswersAreOneLineAPeriod)
{
    stdout_capture out;
    // Long enough ago that the housekeeping tick finds the period ended.
    const int64_t t0 = int64_t(link_get_ms()) - 10 * SDK_FORWARD_STALE_MS;
    for (int i = 0; i < SDK_FORWARD_PER_SOURCE + SDK_FORWARD_QUEUE_PER_SOURCE + 500; i++)
        note(1, A, uint16_t(i), 0x7E, t0 + i % 10);
    for (int i = 0; i < 1000; i++)
        answer(uint16_t(i), 0x7D, t0 + i % 10);
    EXPECT_EQ(count_of(out.text(), "forward to the board refused: 1 frames"), 1u) << out.text();
    EXPECT_EQ(count_of(out.text(), "board answer to no forward dropped: 1 frames"), 1u);
    EXPECT_EQ(count_of(out.text(), "]forward to the board refused") +
                  count_of(out.text(), "]board answer to no forward"),
              2u);
    sdk_forward_log_ontick();
    // With the forwards that waited in the queue all this time.
    const std::string rest = std::to_string(499 + SDK_FORWARD_QUEUE_PER_SOURCE);
    EXPECT_EQ(count_of(out.text(), "forward to the board refused: " + rest + " frames"), 1u) << out.text();
    EXPECT_EQ(count_of(out.text(), "board answer to no forward dropped: 999 frames"), 1u);
    sdk_forward_log_ontick();
    EXPECT_EQ(count_of(out.text(), "]forward to the board refused") +
                  count_of(out.text(), "]board answer to no forward"),
              4u)
        << "nothing more to tell";
}

} // namespace
