// Random texts through the conversion, the OSD text drawing on a small canvas at every size, and the
// renderer's buffer form: no read or write outside the buffers, fonts and canvases.
#include "host/emu_test_api.h"
#include "video/dmf_text.h"
#include "video/st_rgn.h"

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

const MI_RGN_HANDLE kRegion = 5;

bool setup()
{
    emu_reset();
    ST_OSD_Init();
    const MI_RGN_Attr attr = {0, E_MI_RGN_PIXEL_FORMAT_I4, 96, 40};
    ST_OSD_Create(kRegion, &attr);
    // The fonts open from the working directory; libFuzzer's paths may be relative to it.
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) && chdir(OSD_FONT_DIR) == 0) {
        _OSD_BitmapFile_Init();
        if (chdir(cwd) != 0) return false;
    }
    DMF_LoadBitMapFile(16, 16, OSD_FONT_DIR "/hanzi_16x16");
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = setup();
    (void)ready;
    if (size < 1) return 0;
    const uint32_t font_size = data[0] % 5;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *t = text.c_str(); // stops at the first NUL, as a caller's text would

    uint8_t buf[DMF_TEXT_BUF_SIZE];
    int count = 0;
    _OSD_TextToGb2312(t, &count, buf, sizeof(buf));
    DMF_TextToGb2312(t, &count, buf, sizeof(buf));

    MI_RGN_CanvasInfo *canvas = nullptr;
    if (ST_OSD_GetCanvas(kRegion, &canvas) == 0) {
        ST_OSD_DrawText(kRegion, data[0] & 0x3F, data[0] >> 6, t, 1, font_size);
        ST_OSD_UpdateCanvas(kRegion);
    }
    std::vector<uint16_t> pixels(640 * 320);
    DMF_ImageBuffer out = {640, 320, pixels.data()};
    DMF_TextToBuffer(t, &out);
    return 0;
}
