// The camera's gimbal link against the board simulator over a real pseudo-terminal: requests and their
// answers, sequence numbers, senders on several threads, refusals and the simulator's injected traffic.
#include "../temp_root.h"
#include "control/aa_protocol.h"
#include "gimbal_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>

namespace
{

// Shorthand for the payloads sent and compared throughout; gimbal_request takes its data pointer
// from one of these, so the vector must outlive the send.
typedef std::vector<uint8_t> bytes;

// A received record as the handler saw it: the pack header plus its own copy of the data bytes,
// taken while the handler runs.
struct seen_frame {
    link_pack_info pack;
    bytes data;
};

// What the gimbal handlers saw, filled on the receive thread.
struct camera_side {
    // Static so the plain function pointer returned by lookup can reach it; it outlives each test,
    // which is why SetUp clears frames.
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline std::vector<seen_frame> frames;

    // Runs on the rig's receive thread: copies data_len bytes from p->data, then wakes any take
    // waiting on changed.
    static int record(link_pack_info *p)
    {
        std::lock_guard<std::mutex> g(lock);
        frames.push_back({*p, bytes(p->data, p->data + p->data_len)});
        changed.notify_all();
        return 0;
    }
    // Only command set 0x6B gets a handler; the command id is ignored, so every command of that
    // set is recorded and other sets get none.
    static link_cmd_handler lookup(uint8_t cmd_set, uint8_t) { return cmd_set == 0x6B ? record : nullptr; }
    // The first frame with that command id not yet taken, within the time; removed from the list.
    static bool take(uint8_t cmdid, seen_frame *out, int timeout_ms = 3000)
    {
        std::unique_lock<std::mutex> g(lock);
        // Evaluated under the lock, first before any wait, so a frame that arrived earlier is
        // returned at once; erasing the first match makes repeated takes return frames of one id
        // in arrival order.
        auto found = [&] {
            auto it = std::find_if(frames.begin(), frames.end(),
                                   [&](const seen_frame &f) { return f.pack.cmdid == cmdid; });
            if (it == frames.end()) return false;
            *out = *it;
            frames.erase(it);
            return true;
        };
        // Gives the predicate's last result: false when no matching frame came within timeout_ms.
        return changed.wait_for(g, std::chrono::milliseconds(timeout_ms), found);
    }
};

class GimbalLink : public ::testing::Test
{
  protected:
    gimbal_rig rig;
    // Declared after rig, so it binds to an already constructed member.
    child_process &sim = rig.sim;

    void SetUp() override
    {
        // Cleared before start, while no receive thread runs, so frames left from an earlier test
        // cannot be taken.
        camera_side::frames.clear();
        // The short zoom step keeps GpsAnswerAndZoomModel's 82 reports quick.
        ASSERT_TRUE(rig.start(temp_root(), camera_side::lookup, {"--zoom-step-ms", "10"}))
            << process_latest(&sim);
    }
    void TearDown() override { rig.stop(); }
    void control(const std::string &line) { rig.control(line); }
    // The simulator's log lines that match, once there are at least n of them (or the time is up).
    std::vector<std::smatch> sim_lines(const std::string &pattern, size_t n, int timeout_ms = 5000)
    {
        std::regex re(pattern);
        std::vector<std::smatch> found;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test_ms(timeout_ms));
        for (;;) {
            // The whole output is rescanned each round, so found holds every match from the start
            // and never a duplicate.
            found.clear();
            for (auto it = std::sregex_iterator(sim.output.begin(), sim.output.end(), re);
                 it != std::sregex_iterator(); ++it)
                found.push_back(*it);
            // Returns fewer than n on timeout, leaving callers to check the count; with a timeout
            // of 0 it scans exactly once.
            if (found.size() >= n || std::chrono::steady_clock::now() >= end) return found;
            // Bounds the pause between scans to 50 ms while the simulator's output is read in.
            process_wait_output(&sim, "\x01", 50);
        }
    }
    // Returns protocol_send's result: 13 bytes more than the data, so one data byte gives 14 and
    // 255 give 268, or -1 when refused.
    int send(uint8_t cmdid, const bytes &data, uint8_t need_ack = 1)
    {
        link_pack_info p = gimbal_request(cmdid, data, need_ack);
        return protocol_send(&p);
    }
};

// Three requests of 0x0D, each answered by the gimbal (46) with ack set and the level 10.
TEST_F(GimbalLink, RequestsGetTheirAnswersAndNumbersAdvance)
{
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(send(0x0D, {0}), 14);
        seen_frame f;
        ASSERT_TRUE(camera_side::take(0x0D, &f)) << process_latest(&sim);
        EXPECT_EQ(f.pack.src_addr, 46);
        EXPECT_EQ(f.pack.ack, 1);
        EXPECT_EQ(f.pack.prot_type, uint32_t(LINK_PROT_AA_V2));
        EXPECT_EQ(f.data, bytes{10});
    }
    // The simulator logs each received frame as source->destination; camera 44, gimbal 46.
    auto rx = sim_lines(R"(rx seq=(\d+) 44->46 set=6b cmd=0d req)", 3);
    ASSERT_EQ(rx.size(), 3u) << process_latest(&sim);
    int first = std::stoi(rx[0][1]);
    // Masking keeps a wrap correct: a first number of 65535 must be followed by 0.
    EXPECT_EQ(std::stoi(rx[1][1]), (first + 1) & 0xFFFF);
    EXPECT_EQ(std::stoi(rx[2][1]), (first + 2) & 0xFFFF);
}

TEST_F(GimbalLink, BoardAnswersWhatTheCameraReliesOn)
{
    const bytes small_request = {0x55, 0x66, 0x01, 0x01, 0x00, 0x01, 0x00, 0x70, 0x01, 0x95, 0xE5};
    const bytes small_answer = {0x55, 0x66, 0x02, 0x01, 0x00, 0x01, 0x00, 0x70, 0x01, 0x17, 0x3D};
    const struct {
        const char *name;
        uint8_t cmdid;
        bytes data;
        uint8_t need_ack;
        uint8_t answer_cmd;
        bytes answer;
    } rows[] = {
        {"app-log query", 0x14, {}, 1, 0x14, {0}},
        {"motion-mode query", 0x15, {}, 1, 0x15, {0}},
        {"mounting query", 0x17, {}, 1, 0x17, {1}},
        {"query 0x2E", 0x2E, {}, 1, 0x2E, {1}},
        {"forwarded small frame", 0x16, small_request, 0, 0x16, small_answer},
        {"absolute zoom 10x", 0x37, {10, 0}, 0, 0x0D, {92}},
        {"absolute zoom 2.5x", 0x37, {2, 5}, 0, 0x0D, {25}},
        {"relay 0x43", 0x43, {1, 2, 3}, 1, 0x43, {1, 2, 3}},
    };
    // The answer's command may differ from the request: absolute zoom 0x37 is answered by a 0x0D
    // level report, {2, 5} giving 25 and {10, 0} giving 92, the highest level the zoom test
    // reaches.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_GT(send(r.cmdid, r.data, r.need_ack), 0);
        seen_frame f;
        ASSERT_TRUE(camera_side::take(r.answer_cmd, &f)) << process_latest(&sim);
        EXPECT_EQ(f.data, r.answer);
        if (r.answer_cmd == 0x14 || r.answer_cmd == 0x15 || r.answer_cmd == 0x17) {
            EXPECT_EQ(f.pack.ack, 1) << "only answers count toward the information block";
        }
    }
}

TEST_F(GimbalLink, GpsAnswerAndZoomModel)
{
    ASSERT_GT(send(0x22, {0}), 0);
    seen_frame f;
    ASSERT_TRUE(camera_side::take(0x22, &f)) << process_latest(&sim);
    ASSERT_EQ(f.data.size(), 56u);
    int32_t lat, lon, alt;
    // memcpy avoids unaligned int32 reads at offsets 8, 12 and 16 of the 56-byte answer.
    memcpy(&lat, &f.data[8], 4);
    memcpy(&lon, &f.data[12], 4);
    memcpy(&alt, &f.data[16], 4);
    EXPECT_EQ(lat, 225401234);
    EXPECT_EQ(lon, 1139301234);
    EXPECT_EQ(alt, 12345);

    // Zoom in from 1.0x: every step of the level is reported, up to 92 and no further.
    ASSERT_GT(send(0x04, {1}), 0);
    // Level 10 is 1.0x; each report must be exactly one above the last, so 82 reports run from 11
    // to 92.
    int level = 10;
    while (level < 92) {
        ASSERT_TRUE(camera_side::take(0x0D, &f)) << process_latest(&sim);
        ASSERT_EQ(f.data.size(), 1u);
        EXPECT_EQ(f.data[0], level + 1);
        level = f.data[0];
    }
    // A short wait proves no report beyond 92 follows.
    EXPECT_FALSE(camera_side::take(0x0D, &f, 100));
    // 0xFF steps out once, from 92 to 91.
    ASSERT_GT(send(0x04, {0xFF}), 0);
    ASSERT_TRUE(camera_side::take(0x0D, &f)) << process_latest(&sim);
    EXPECT_EQ(f.data, bytes{91});
    ASSERT_GT(send(0x04, {0}), 0);
}

TEST_F(GimbalLink, SendersOnSeveralThreadsNeverMixFrames)
{
    enum { THREADS = 4, FRAMES = 100 };
    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; t++)
        senders.emplace_back([this, t] {
            for (int i = 0; i < FRAMES; i++) {
                // Bytes 0 and 1 name the sender and its index; the rest is t*16 + i%16, e.g.
                // thread 2, frame 19 fills with 0x23.
                bytes stats(27, uint8_t(t * 16 + i % 16));
                stats[0] = uint8_t(t);
                stats[1] = uint8_t(i);
                // need_ack 0 and the result is not checked; the simulator's log is what is
                // compared.
                send(0x02, stats, 0);
            }
        });
    for (auto &s : senders)
        s.join();
    auto rx =
        sim_lines(R"(rx seq=(\d+) 44->46 set=6b cmd=02 plain len=27 data=([0-9a-f]+))", THREADS * FRAMES);
    ASSERT_EQ(rx.size(), size_t(THREADS * FRAMES)) << process_latest(&sim).substr(0, 4000);
    EXPECT_EQ(sim.output.find("rx bad"), std::string::npos);
    EXPECT_EQ(sim.output.find("rx skip"), std::string::npos);
    std::vector<int> seqs, next(THREADS, 0);
    for (const auto &m : rx) {
        seqs.push_back(std::stoi(m[1]));
        std::string data = m[2];
        // The first two hex pairs of the logged data give back thread and index.
        int t = std::stoi(data.substr(0, 2), nullptr, 16), i = std::stoi(data.substr(2, 2), nullptr, 16);
        ASSERT_LT(t, THREADS);
        // Frames of one thread must come in order; threads may interleave freely.
        EXPECT_EQ(i, next[t]++) << "frames of one sender stay in order";
        char fill[3];
        snprintf(fill, sizeof(fill), "%02x", t * 16 + i % 16);
        for (size_t k = 4; k < data.size(); k += 2)
            ASSERT_EQ(data.substr(k, 2), fill) << data;
    }
    // Sequence numbers must rise by one in the order the simulator logged them, wrapping at 16
    // bits.
    for (size_t k = 1; k < seqs.size(); k++)
        EXPECT_EQ(seqs[k], (seqs[k - 1] + 1) & 0xFFFF) << "one number per frame, in line order";
}

TEST_F(GimbalLink, OversizeDataIsRefusedAndTheLineStaysClean)
{
    // 256 data bytes are refused with -1; 255 go out as 268 bytes.
    EXPECT_EQ(send(0x16, bytes(256, 0x33), 0), -1);
    EXPECT_EQ(send(0x16, bytes(255, 0x44), 0), 268);
    auto rx = sim_lines(R"(rx seq=\d+ 44->46 set=6b cmd=16 plain len=(\d+))", 1);
    ASSERT_EQ(rx.size(), 1u) << process_latest(&sim);
    EXPECT_EQ(rx[0][1], "255");
    // Used only as a 200 ms pause so stray bytes of the refused frame would have time to show.
    sim_lines("never", 1, 200);
    EXPECT_EQ(sim_lines(R"(cmd=16 plain)", 2, 0).size(), 1u) << "nothing of the refused frame went out";
    EXPECT_EQ(sim.output.find("rx bad"), std::string::npos);
}

TEST_F(GimbalLink, OnlyGoodFramesForTheCameraReachHandlers)
{
    for (const char *line : {"raw 00 11 aa 22 aa 09", "send 0d plain 5c cut=5:30", "send 0d plain 0b dst=31",
                             "send 0d plain 0c bad=data", "send 0d plain 0d dst=30",
                             "send 0d plain 0e bad=head", "send 0d plain 21", "send 1d plain"})
        control(line);
    // Each of the eight control lines gets one ok or error line, so all have been handled before
    // frames are checked.
    ASSERT_EQ(sim_lines(R"(ctl (ok|error))", 8).size(), 8u) << process_latest(&sim);
    EXPECT_NE(sim.output.find("ctl error send 1d plain"), std::string::npos) << "never the reboot command";
    seen_frame f;
    // Only the frames with 0x5C and then 0x21 may reach the handler; the raw bytes and the frames
    // sent with dst= or bad= options must not.
    ASSERT_TRUE(camera_side::take(0x0D, &f)) << process_latest(&sim);
    EXPECT_EQ(f.data, bytes{0x5C});
    ASSERT_TRUE(camera_side::take(0x0D, &f)) << process_latest(&sim);
    EXPECT_EQ(f.data, bytes{0x21});
    // A short wait confirms no further 0x0D frame arrives.
    EXPECT_FALSE(camera_side::take(0x0D, &f, 200));
}

} // namespace
