// The encoded-frame readers on the host emulation: every pack handed on in order, odd packs, the recording
// fetch and its writer's errors, the IDR request, the bounded frame getter, and the live reader thread
// across a row rebuild.
#include "codec_fixture.h"

#include "video/tavo_codec_settings.h"

#include <algorithm>
#include <cstring>

namespace
{

class Reader : public CodecFixture
{
  protected:
    CODEC_FREAM_Cache_s cache;

    void SetUp() override
    {
        CodecFixture::SetUp();
        cache.frame_count = 0;
        cache.buffer = nullptr;
        cache.size = 0x80000;
        cache.length = 0;
        cache.pts = 0;
    }

    // Makes one frame on every running channel.
    static void step() { ASSERT_GE(emu_step_frames(1), 1u); }

    static bool starts_with_start_code(const std::vector<uint8_t> &d)
    {
        return d.size() > 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
    }
    static int hevc_type(const std::vector<uint8_t> &d) { return (d[4] >> 1) & 0x3F; }
    static size_t count_calls(const std::vector<std::string> &journal, const std::string &op)
    {
        return size_t(std::count_if(journal.begin(), journal.end(), [&](const std::string &c) {
            return c.compare(0, op.size() + 1, op + "(") == 0;
        }));
    }
};

// One pack per NAL unit, each pointing 3 bytes before its payload: the sink sees every pack of every frame
// in order, from the payload on, with continuous sequence numbers.
TEST_F(Reader, HandsEveryPackInOrder)
{
    build_front_end();
    emu_venc_pack_layout(1, true, 3, 0);
    ASSERT_EQ(CODEC_StartRow(1), 0);
    const unsigned frames = 70; // past the second IDR (group of pictures 60)
    for (unsigned i = 0; i < frames; i++) {
        step();
        ASSERT_GT(ST_GetDataDirect(1, &cache), 0);
    }
    EXPECT_EQ(cache.frame_count, frames);

    const std::vector<recorded_pack> packs = pack_recorder::get().take();
    ASSERT_FALSE(packs.empty());
    uint32_t seq = packs[0].seq, expect_index = 0, idr_frames = 0;
    for (size_t i = 0; i < packs.size(); i++) {
        const recorded_pack &p = packs[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(p.seq, seq);
        EXPECT_EQ(p.index, expect_index);
        ASSERT_TRUE(starts_with_start_code(p.data)) << "payload must start at data + offset";
        if (p.index == 0 && hevc_type(p.data) == 32) {
            idr_frames++;
            ASSERT_EQ(p.count, 4u) << "VPS, SPS, PPS and the IDR slice";
            EXPECT_EQ(hevc_type(packs[i + 1].data), 33);
            EXPECT_EQ(hevc_type(packs[i + 2].data), 34);
            EXPECT_TRUE(hevc_type(packs[i + 3].data) == 19 || hevc_type(packs[i + 3].data) == 20);
        }
        if (++expect_index == p.count) {
            expect_index = 0;
            seq++;
        }
    }
    EXPECT_EQ(expect_index, 0u) << "last frame incomplete";
    EXPECT_EQ(seq - packs[0].seq, frames);
    EXPECT_EQ(idr_frames, 2u);
}

TEST_F(Reader, PackWithoutDataIsSkipped)
{
    build_front_end();
    emu_venc_pack_layout(1, false, 0, 1);
    ASSERT_EQ(CODEC_StartRow(1), 0);
    step();
    testing::internal::CaptureStdout();
    EXPECT_GT(ST_GetDataDirect(1, &cache), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("begins with a pack without data"), std::string::npos) << out;
    step();
    EXPECT_GT(ST_GetDataDirect(1, &cache), 0);
    const std::vector<recorded_pack> packs = pack_recorder::get().take();
    ASSERT_EQ(packs.size(), 2u);
    EXPECT_EQ(packs[0].index, 1u);
    EXPECT_EQ(packs[0].count, 2u);
    EXPECT_EQ(packs[1].index, 0u);
    EXPECT_EQ(packs[1].seq, packs[0].seq + 1);
    EXPECT_EQ(cache.frame_count, 2u);
}

// The descriptor is given back on every path: a stream, a time-out, a failed status read (answered with
// its error word), a failed stream get; a channel that is not there answers its error word.
TEST_F(Reader, DescriptorReleasedOnEveryPath)
{
    build_front_end();
    ASSERT_EQ(CODEC_StartRow(1), 0);
    step();
    emu_journal_take();
    EXPECT_GT(ST_GetDataDirect(1, &cache), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(ST_GetDataDirect(1, &cache), 0); // nothing pending: 1 s
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[WARNING]s32Ret:0"), std::string::npos);

    const MI_S32 word = MI_DEF_ERR(E_MI_MODULE_ID_VENC, E_MI_ERR_FAILED);
    step();
    emu_inject_failure("MI_VENC_QueryChnStatus", 1, word);
    EXPECT_EQ(ST_GetDataDirect(1, &cache), word);
    emu_inject_failure("MI_VENC_GetStream", 1, word);
    EXPECT_EQ(ST_GetDataDirect(1, &cache), 0);
    emu_clear_failures();

    const std::vector<std::string> journal = emu_journal_take();
    EXPECT_EQ(count_calls(journal, "MI_VENC_GetFd"), 4u);
    EXPECT_EQ(count_calls(journal, "MI_VENC_CloseFd"), 4u);
    EXPECT_EQ(count_calls(journal, "MI_VENC_ReleaseStream"), 1u);
    EXPECT_LT(ST_GetDataDirect(2, &cache), 0);
    EXPECT_EQ(cache.frame_count, 1u);
}

struct record_writer {
    static std::vector<std::vector<uint8_t>> frames;
    static int answer;
    static int write(const CODEC_StreamPack *packs, uint32_t count)
    {
        std::vector<uint8_t> frame;
        for (uint32_t i = 0; i < count; i++)
            frame.insert(frame.end(), packs[i].data, packs[i].data + packs[i].length);
        frames.push_back(frame);
        return answer;
    }
};
std::vector<std::vector<uint8_t>> record_writer::frames;
int record_writer::answer;

// The recording fetch hands each whole frame to the writer and passes a write failure on as a negative
// result, so the recorder ends the file.
TEST_F(Reader, RecordFetchPassesWriterFailureOn)
{
    build_front_end();
    ASSERT_EQ(CODEC_StartRow(0), 0);
    record_writer::frames.clear();
    record_writer::answer = 100;
    CODEC_SetRecordWriter(record_writer::write);
    ST_VIDEO_FRAME req = {};
    req.size = 0x80000;

    EXPECT_EQ(CODEC_GetRecordFrame(&req), 0) << "nothing pending";
    step();
    const MI_S32 first = CODEC_GetRecordFrame(&req);
    ASSERT_EQ(record_writer::frames.size(), 1u);
    EXPECT_EQ(first, MI_S32(record_writer::frames[0].size()));
    EXPECT_TRUE(starts_with_start_code(record_writer::frames[0]));
    EXPECT_EQ(hevc_type(record_writer::frames[0]), 32) << "the key frame with its parameter sets, one pack";

    record_writer::answer = -28;
    step();
    EXPECT_EQ(CODEC_GetRecordFrame(&req), -28);
    EXPECT_EQ(record_writer::frames.size(), 2u);

    req.size = 10;
    record_writer::answer = 0; // the writer dropped it: still a frame read
    step();
    EXPECT_EQ(CODEC_GetRecordFrame(&req), 10);
}

TEST_F(Reader, IdrOnRequest)
{
    build_front_end();
    ASSERT_EQ(CODEC_StartRow(1), 0);
    for (int i = 0; i < 5; i++) {
        step();
        ASSERT_GT(ST_GetDataDirect(1, &cache), 0);
    }
    EXPECT_NE(hevc_type(pack_recorder::get().take().back().data), 32);
    emu_journal_take();
    EXPECT_EQ(CODEC_RequestIdr(3), -1);
    EXPECT_EQ(CODEC_RequestIdr(-1), -1);
    EXPECT_TRUE(emu_journal_take().empty());
    EXPECT_EQ(CODEC_RequestIdr(1), 0);
    EXPECT_EQ(emu_journal_take(), std::vector<std::string>{"MI_VENC_RequestIdr(1, 1)"});
    pack_recorder::get().clear();
    step();
    ASSERT_GT(ST_GetDataDirect(1, &cache), 0);
    EXPECT_EQ(hevc_type(pack_recorder::get().take().front().data), 32);
    // A refused request is logged and still answers 0.
    emu_inject_failure("MI_VENC_RequestIdr", 1, MI_DEF_ERR(E_MI_MODULE_ID_VENC, E_MI_ERR_BUSY));
    testing::internal::CaptureStdout();
    EXPECT_EQ(CODEC_RequestIdr(1), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("request IDR fail, error:a0020212"),
              std::string::npos);
}

uint32_t take_entry(uint8_t *dest)
{
    for (uint32_t i = 0; i < 1000; i++)
        dest[i] = uint8_t(i);
    return 1000;
}

TEST_F(Reader, MainStreamFrameBoundedByRequest)
{
    std::vector<uint8_t> small(100, 0xEE), whole(4096, 0xEE);
    ST_VIDEO_FRAME req = {};
    req.buffer = small.data();
    req.size = uint32_t(small.size());
    EXPECT_EQ(CODEC_GetMainStreamFrame(&req), 0) << "no source";

    CODEC_SetMainStreamSource(take_entry, 4096);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CODEC_GetMainStreamFrame(&req), 100);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("frame of 1000 bytes cut to the 100 bytes"),
              std::string::npos);
    EXPECT_EQ(req.length, 100u);
    EXPECT_EQ(small[99], 99);

    req.buffer = whole.data();
    req.size = uint32_t(whole.size());
    EXPECT_EQ(CODEC_GetMainStreamFrame(&req), 1000);
    EXPECT_EQ(whole[999], uint8_t(999));
    EXPECT_EQ(whole[1000], 0xEE);
    CODEC_SetMainStreamSource(nullptr, 0);
}

// The whole start on its thread, frames flowing to the sink, a rebuild of the live row while the reader
// waits, and the reader joined by CODEC_Uninit.
TEST_F(Reader, LiveReaderSurvivesRowRebuild)
{
    write_video_config(tiny_video_config());
    pack_recorder &rec = pack_recorder::get();
    ASSERT_EQ(CODEC_Init(), 0);
    CODEC_ModuleState_s *state = CODEC_GetModuleState();
    ASSERT_TRUE(wait_for([&] { return state->pipeline_started && state->main_thread_started; }));
    ASSERT_TRUE(emu_chain_running(1));

    auto frame_through = [&] {
        const unsigned before = rec.frames;
        if (emu_step_frames(1) == 0) return false;
        return wait_for([&] { return rec.frames > before; }, 3000);
    };
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(frame_through()) << i;
    EXPECT_EQ(CODEC_SetResolution(1, 144, 256), 0); // the reader waits on the descriptor meanwhile
    uint32_t size[2] = {};
    CODEC_GetResolution(size, 1);
    EXPECT_EQ(size[0], 144u);
    EXPECT_EQ(size[1], 256u);
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(frame_through()) << i;

    const std::vector<recorded_pack> packs = rec.take();
    ASSERT_EQ(packs.size(), 20u);
    for (size_t i = 1; i < packs.size(); i++)
        EXPECT_EQ(packs[i].seq, packs[i - 1].seq + 1);
    EXPECT_EQ(hevc_type(packs[10].data), 32) << "the rebuilt row starts with a key frame";

    testing::internal::CaptureStdout();
    EXPECT_EQ(CODEC_Uninit(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CODEC_MainThread exit"), std::string::npos) << out;
    EXPECT_EQ(emu_bind_count(), 0u);
    EXPECT_EQ(CODEC_Uninit(), -1);
}

// The copying reader: whole packs while they fit, the sequence raised, the time stamp of the first pack.
TEST_F(Reader, DirectCopyReaderTakesWholePacksThatFit)
{
    build_front_end();
    emu_venc_pack_layout(1, true, 0, 0);
    ASSERT_EQ(CODEC_StartRow(1), 0);
    std::vector<uint8_t> buffer(0x80000, 0xEE);
    ST_VIDEO_FRAME req = {};
    req.buffer = buffer.data();
    req.size = uint32_t(buffer.size());
    step();
    const MI_S32 whole = ST_GetDataDirect_SY(1, &req);
    ASSERT_GT(whole, 0);
    EXPECT_EQ(req.length, uint32_t(whole));
    EXPECT_EQ(req.sequence, 1u);
    EXPECT_TRUE(starts_with_start_code(buffer));
    EXPECT_EQ(hevc_type(buffer), 32) << "the first frame opens with the VPS pack";
    EXPECT_TRUE(pack_recorder::get().take().empty()) << "the copying reader feeds no sink";

    // Room for the parameter sets but not the IDR slice: the packs before it, nothing cut.
    CODEC_RequestIdr(1);
    step();
    req.size = 80;
    const MI_S32 head = ST_GetDataDirect_SY(1, &req);
    EXPECT_GT(head, 0);
    EXPECT_EQ(req.length, uint32_t(head));
    EXPECT_LT(req.length, 80u);
    EXPECT_EQ(req.sequence, 2u);
    EXPECT_EQ(hevc_type(buffer), 32);

    // Nothing to read: 0 after the wait, the request untouched.
    EXPECT_EQ(ST_GetDataDirect_SY(1, &req), 0);
    EXPECT_EQ(req.sequence, 2u);
}

TEST_F(Reader, CloseStreamReleasesTheIdrHandle)
{
    build_front_end();
    ASSERT_EQ(CODEC_StartRow(1), 0);
    ASSERT_EQ(CODEC_RequestIdr(1), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CODEC_CloseStream(), 0);
    EXPECT_EQ(CODEC_CloseStream(), 0) << "a second close finds no handle";
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("close \"\" success"), std::string::npos) << out;
}

// The sub reader loop reads VENC channel 1 and ends with the codec-running flag, or on a read error.
TEST_F(Reader, SubThreadEndsWithTheCodecOrOnAnError)
{
    build_front_end();
    CODEC_ModuleState_s *state = CODEC_GetModuleState();
    state->codec_running = 0;
    EXPECT_EQ(CODEC_SubThread(nullptr), nullptr);
    state->codec_running = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CODEC_SubThread(nullptr), nullptr) << "VENC channel 1 is not built";
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Read frame error"), std::string::npos);
    state->codec_running = 0;
}

} // namespace
