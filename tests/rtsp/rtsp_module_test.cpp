// The RTSP module's stream callbacks over the RTSP main-stream queue: whole packs through buffers of any
// size, the open's queue clear and IDR request, closed and null handles.
#include "../platform/emu_fixture.h"
#include "../test_time.h"
#include "control/stream_queue.h"
#include "rtsp/rtsp_module.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace
{

typedef std::vector<uint8_t> bytes;

bytes pattern(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i * 7 + seed);
    return b;
}

class RtspStream : public EmuFixture
{
  protected:
    RtspStreamHandle *h = nullptr;
    void SetUp() override
    {
        EmuFixture::SetUp();
        main_stream_queue_init();
        h = static_cast<RtspStreamHandle *>(RTSP_OpenStream("main.264", nullptr));
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        if (h) {
            EXPECT_EQ(RTSP_CloseStream(h, nullptr), 0);
        }
        EmuFixture::TearDown();
    }
    // Reads with buffers of `size` until an empty read; every read's length and the bytes in order.
    std::vector<int> read_all(int size, bytes *out)
    {
        std::vector<int> lengths;
        bytes buf(size_t(size) + 16, 0xEE);
        int n;
        while ((n = RTSP_ReadStream(h, buf.data(), size, nullptr, nullptr)) > 0) {
            EXPECT_EQ(buf[size_t(size)], 0xEE) << "written past the buffer";
            lengths.push_back(n);
            out->insert(out->end(), buf.begin(), buf.begin() + n);
        }
        return lengths;
    }
};

TEST_F(RtspStream, EveryPackArrivesWholeWhateverTheBufferSize)
{
    enum { FULL = RTSP_MAIN_STREAM_BUF_LEN };
    const struct {
        int size;
        std::vector<int> packs, reads;
    } rows[] = {
        {1000, {2500, 10}, {1000, 1000, 500, 10}},
        {2500, {2500, 10}, {2500, 10}},
        {FULL, {FULL, 7}, {FULL, 7}},
        {300000, {FULL}, {300000, FULL - 300000}}, // larger than any buffer the frame source uses
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.size);
        bytes want;
        for (int n : r.packs) {
            const bytes pack = pattern(size_t(n), uint8_t(want.size()));
            ASSERT_EQ(rtsp_write_main_stream_queue(pack.data(), uint32_t(n)), uint32_t(n));
            want.insert(want.end(), pack.begin(), pack.end());
        }
        bytes got;
        EXPECT_EQ(read_all(r.size, &got), r.reads);
        EXPECT_TRUE(got == want);
    }
}

// The first reader of the main stream starts with the newest packs; a reader opened while another reads
// (one read position) leaves the queue to it. Each open asks an IDR frame, and so does a reader leaving
// beside another.
TEST_F(RtspStream, OpenEmptiesTheQueueUnlessAReaderIsOpenAndAsksAnIdrFrame)
{
    const bytes old = pattern(100, 4);
    rtsp_write_main_stream_queue(old.data(), 100);
    rtsp_write_main_stream_queue(old.data(), 100);
    emu_journal_take();
    void *second = RTSP_OpenStream("main.264/track1", nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(static_cast<RtspStreamHandle *>(second)->channel, 0u);
    EXPECT_EQ(rtsp_main_stream_queue_used(), 2u) << "emptied under the open reader";
    std::vector<std::string> calls = emu_journal_take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "MI_VENC_RequestIdr(1, 1)"), 1)
        << ::testing::PrintToString(calls);
    // The reader that stays may have lost the key frame to the one that leaves: it is asked again; the last
    // reader leaves without asking.
    EXPECT_EQ(RTSP_CloseStream(second, nullptr), 0);
    calls = emu_journal_take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "MI_VENC_RequestIdr(1, 1)"), 1)
        << ::testing::PrintToString(calls);
    EXPECT_EQ(RTSP_CloseStream(h, nullptr), 0);
    h = nullptr;
    calls = emu_journal_take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "MI_VENC_RequestIdr(1, 1)"), 0)
        << ::testing::PrintToString(calls);

    void *first = RTSP_OpenStream("main.264", nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(rtsp_main_stream_queue_used(), 0u);
    calls = emu_journal_take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "MI_VENC_RequestIdr(1, 1)"), 1)
        << ::testing::PrintToString(calls);
    EXPECT_EQ(RTSP_CloseStream(first, nullptr), 0);

    void *other = RTSP_OpenStream("sub.264", nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(static_cast<RtspStreamHandle *>(other)->channel, 1u);
    uint8_t buf[64];
    EXPECT_EQ(RTSP_ReadStream(other, buf, sizeof(buf), nullptr, nullptr), 0)
        << "nothing feeds the sub stream";
    EXPECT_EQ(RTSP_CloseStream(other, nullptr), 0);
}

// A read never blocks for long, so the frame source's pump can always be stopped; a closed handle and a
// null handle read nothing.
TEST_F(RtspStream, ReadsComeBackSoonWithoutData)
{
    uint8_t buf[64];
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RTSP_ReadStream(h, buf, sizeof(buf), nullptr, nullptr), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(test_ms(1000)));

    rtsp_write_main_stream_queue(buf, sizeof(buf));
    h->open = 0;
    EXPECT_EQ(RTSP_ReadStream(h, buf, sizeof(buf), nullptr, nullptr), 0);
    EXPECT_EQ(RTSP_ReadStream(nullptr, buf, sizeof(buf), nullptr, nullptr), 0);
    EXPECT_EQ(RTSP_CloseStream(nullptr, nullptr), -1);
}

} // namespace
