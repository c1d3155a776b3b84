// OSD figures: text drawing with the linear character lookup, motion boxes on a large canvas, and the
// renderer writing a 16-line text.
#include "../temp_dir.h"
#include "host/emu_test_api.h"
#include "video/dmf_text.h"
#include "video/st_rgn.h"
#include "video/tavo_codec_md.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace
{

void fresh_region(MI_RGN_HANDLE handle, MI_U32 format, MI_U32 w, MI_U32 h)
{
    emu_reset();
    ST_OSD_Deinit();
    ST_OSD_Init();
    const MI_RGN_Attr attr = {0, format, w, h};
    ST_OSD_Create(handle, &attr);
    if (chdir(OSD_FONT_DIR) == 0) _OSD_BitmapFile_Init();
}

void BM_DrawText(benchmark::State &state)
{
    const bool hanzi = state.range(0);
    const uint32_t size = uint32_t(state.range(1));
    fresh_region(1, E_MI_RGN_PIXEL_FORMAT_I4, 2048, 2048);
    std::string text = hanzi ? "\xEF\xBB\xBF" : "";
    for (int i = 0; i < (hanzi ? 255 : 512); i++)
        text += hanzi ? "\xE9\xBD\x84" : "W"; // U+9F44: the last entry of the table
    MI_RGN_CanvasInfo *canvas = nullptr;
    ST_OSD_GetCanvas(1, &canvas);
    for (auto _ : state)
        ST_OSD_DrawText(1, 0, 0, text.c_str(), 1, size);
    state.SetLabel(hanzi ? "256 hanzi" : "512 ASCII");
}
BENCHMARK(BM_DrawText)->ArgsProduct({{0, 1}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond);

void BM_MdDrawBoxes(benchmark::State &state)
{
    fresh_region(1, E_MI_RGN_PIXEL_FORMAT_I4, 1024, 864);
    CODEC_MdResetOsd();
    CODEC_MdSetRowOsd(0, 1);
    // 128 x 108 cells, every cell a hit: 32 x 54 = 1728 boxes; alternate with an empty map so that every
    // pass clears and draws them all.
    const std::vector<uint8_t> full(128 * 108, 255), empty(128 * 108, 0);
    bool on = false;
    for (auto _ : state) {
        on = !on;
        CODEC_MdDrawBoxes(on ? full.data() : empty.data(), 128, 108);
    }
    CODEC_MdResetOsd();
}
BENCHMARK(BM_MdDrawBoxes)->Unit(benchmark::kMillisecond);

void BM_TextToFile16Lines(benchmark::State &state)
{
    DMF_LoadBitMapFile(16, 16, OSD_FONT_DIR "/hanzi_16x16");
    std::string text = "\xEF\xBB\xBF";
    for (int i = 0; i < 16 * 32 - 1; i++)
        text += i % 2 ? "\xE5\x95\x8A" : "A";
    temp_dir dir("osd_bench");
    const std::string path = dir.file("text.raw");
    for (auto _ : state)
        DMF_TextToFile(text.c_str(), path.c_str());
    DMF_UnloadBitMapFile();
}
BENCHMARK(BM_TextToFile16Lines)->Unit(benchmark::kMillisecond);

} // namespace
