// Test fixture of the video pipeline on the host emulation: a video_config.ini with tiny picture sizes (the
// emulation encodes a small clip per size once), the front end built, and every row taken down again after
// each test.
#pragma once

#include "../platform/emu_fixture.h"
#include "../test_time.h"

#include "chip/mi_venc.h"
#include "video/tavo_codec.h"
#include "video/tavo_codec_reader.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

// Settings with tiny sizes: main stream `codec` at 320 x 180 and 400 kbit/s, recording 320 x 180.
inline std::string tiny_video_config(unsigned codec = 3)
{
    return "[MAIN_STREAM_DEFAULT]\nDefaultConfig=0\nRES_Width=320\nRES_Heigh=180\nBitRate=400\nCodec=" +
           std::to_string(codec) + "\nFps=30\n[MEDIA_RECORD]\nRES_Width=320\nRES_Heigh=180\n";
}

// A sink that keeps every pack it is handed (with a copy of its payload).
struct recorded_pack {
    uint32_t seq, index, count;
    std::vector<uint8_t> data;
};
struct pack_recorder {
    std::mutex lock;
    std::vector<recorded_pack> packs;
    std::atomic<unsigned> frames{0}; // packs with index 0

    static pack_recorder &get()
    {
        static pack_recorder r;
        return r;
    }
    static void sink(const CODEC_StreamPack *p)
    {
        pack_recorder &r = get();
        std::lock_guard<std::mutex> guard(r.lock);
        r.packs.push_back({p->seq, p->index, p->count, std::vector<uint8_t>(p->data, p->data + p->length)});
        if (p->index == 0) r.frames++;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        packs.clear();
        frames = 0;
    }
    std::vector<recorded_pack> take()
    {
        std::lock_guard<std::mutex> guard(lock);
        return packs;
    }
};

// Waits up to timeout_ms (on the tests' time scale) for pred; true when it held.
template <typename Pred> bool wait_for(Pred pred, int timeout_ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test_ms(timeout_ms));
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class CodecFixture : public EmuFixture
{
  protected:
    void write_video_config(const std::string &text)
    {
        std::ofstream(root + "/customer/video_config.ini") << text;
    }

    // Settings read into the table and the front end built; the rows are left to the test.
    void build_front_end(const std::string &config = tiny_video_config())
    {
        write_video_config(config);
        CODEC_DefaultArgs();
        CODEC_GetTuningArgs()->iqserver_open = 0;
        ASSERT_EQ(CODEC_BaseModuleInit(CODEC_GetModuleArgs()), 0);
    }

    void SetUp() override
    {
        EmuFixture::SetUp();
        pack_recorder::get().clear();
        CODEC_SetMainStreamSink(pack_recorder::sink);
    }

    void TearDown() override
    {
        CODEC_SetMainStreamSink(nullptr);
        CODEC_SetRecordWriter(nullptr);
        for (MI_U32 row = 0; row < CODEC_CHANNEL_ROWS; row++)
            CODEC_StopRow(row);
        unlink((root + "/customer/video_config.ini").c_str());
        EmuFixture::TearDown();
    }
};
