// The emulation encodes a channel at the rate its attributes ask for, whatever size its frames come out:
// a main stream of 2560 x 1440 at 12 Mbit/s (the recording's size and rate, so its clip is shared) makes
// key frames larger than a slot of the SDK stream queue. The program refuses those whole with its log line,
// and still hands every frame to the RTSP queue (where it fits) and counts each in the link statistics.
#include "../video/log_capture.h"
#include "emu_fixture.h"
#include "emu_pipeline.h"

#include "control/camera_state.h"
#include "control/long_protocol.h"
#include "control/sdk_stream.h"
#include "control/stream_queue.h"
#include "control/video_link_info.h"
#include "video/tavo_codec.h"
#include "video/tavo_codec_reader.h"

#include <algorithm>

namespace
{

class EmuFrameSize : public EmuFixture
{
  protected:
    void TearDown() override
    {
        get_camera_sdk_state()->sdk_stream_on = 0;
        CODEC_SetMainStreamSink(nullptr);
        EmuFixture::TearDown();
    }
};

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST_F(EmuFrameSize, OversizeLiveFramesAreTheProgramsToRefuse)
{
    CODEC_ModuleArgs_s args = {0, 1, 0, 0, 0, 0, 1};
    ASSERT_EQ(CODEC_BaseModuleInit(&args), 0);
    ASSERT_EQ(start_row(1, -1, 1, venc_attr(E_MI_VENC_MODTYPE_H265E, 2560, 1440, 30, 12582912), 2560, 1440),
              0);
    main_stream_queue_init();
    long_protocol_init();
    video_data_diag_init();
    get_camera_sdk_state()->sdk_stream_on = 1;

    CODEC_FREAM_Cache_s cache = {};
    cache.size = 0x80000;
    const unsigned frames = 65; // key frames 0, 30 and 60
    std::vector<uint32_t> sizes;
    unsigned in_rtsp = 0, in_sdk = 0;
    std::vector<uint8_t> slot(RTSP_MAIN_STREAM_BUF_LEN);
    log_capture_start();
    for (unsigned i = 0; i < frames; i++) {
        ASSERT_EQ(emu_step_frames(1), 1u);
        const MI_S32 n = ST_GetDataDirect(1, &cache);
        ASSERT_GT(n, 0);
        sizes.push_back(uint32_t(n));
        while (rtsp_read_main_stream_queue(slot.data()) > 0)
            in_rtsp++;
        while (read_main_stream_queue(slot.data()) > 0)
            in_sdk++;
    }
    const std::string log = log_capture_take();

    // A pack fits an SDK slot when its long frame (head, stream head, data, check sum) does.
    const uint32_t fits = MAIN_STREAM_BUF_LEN - LONG_PROT_OVERHEAD - STREAM_HEAD_LEN;
    const unsigned oversize =
        unsigned(std::count_if(sizes.begin(), sizes.end(), [&](uint32_t s) { return s > fits; }));
    const uint32_t largest = *std::max_element(sizes.begin(), sizes.end());
    ASSERT_GT(oversize, 0u) << "largest frame " << largest << ": the clip was encoded below its rate";
    EXPECT_EQ(count_of(log, "MAIN_STREAM_BUF_LEN:204800"), oversize) << log;
    EXPECT_EQ(in_sdk, frames - oversize);
    const unsigned rtsp_oversize = unsigned(
        std::count_if(sizes.begin(), sizes.end(), [](uint32_t s) { return s > RTSP_MAIN_STREAM_BUF_LEN; }));
    EXPECT_EQ(count_of(log, "RTSP_MAIN_STREAM_BUF_LEN:358400"), rtsp_oversize) << log;
    EXPECT_EQ(in_rtsp, frames - rtsp_oversize);
    const video_link_group &sdk = get_video_link_info()->group[VIDEO_LINK_SDK_STREAM];
    EXPECT_EQ(sdk.frame_counter.load(), frames);
    EXPECT_EQ(sdk.largest.load(), largest);
}

} // namespace
