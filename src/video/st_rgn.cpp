#include "video/st_rgn.h"

#include "video/st_common.h"

#include <mutex>

namespace
{

// One entry of the handle table; index = RGN region handle.
struct OSD_Handle {
    MI_S32 handle; // -1 while free
    MI_RGN_CanvasInfo canvas;
    MI_U32 pixel_format;
};

OSD_Handle osd_handles[MI_RGN_MAX_HANDLE];
bool osd_inited;
std::mutex osd_lock;

// Entries 0 to 15 are the OSD colours; a few more are set, every other entry is zero.
MI_RGN_PaletteTable make_palette(void)
{
    static const struct {
        int index;
        MI_RGN_PaletteElement argb;
    } entries[] = {
        {0, {255, 0, 0, 0}},         {1, {255, 255, 0, 0}},     {2, {255, 0, 255, 0}},
        {3, {255, 0, 0, 255}},       {4, {255, 255, 255, 0}},   {5, {255, 0, 112, 255}},
        {6, {255, 0, 255, 255}},     {7, {255, 255, 255, 255}}, {8, {255, 128, 0, 0}},
        {9, {255, 128, 128, 0}},     {10, {255, 128, 0, 128}},  {11, {255, 0, 128, 0}},
        {12, {255, 0, 0, 0}},        {13, {255, 0, 128, 128}},  {14, {255, 128, 128, 128}},
        {15, {255, 64, 64, 64}},     {17, {0, 0, 0, 30}},       {18, {0, 0, 255, 60}},
        {19, {0, 128, 0, 90}},       {20, {255, 0, 0, 120}},    {21, {0, 255, 255, 150}},
        {22, {255, 255, 0, 180}},    {23, {0, 255, 0, 210}},    {24, {255, 0, 255, 240}},
        {25, {192, 192, 192, 255}},  {26, {128, 128, 128, 10}}, {236, {192, 160, 224, 255}},
        {255, {192, 160, 224, 255}},
    };
    MI_RGN_PaletteTable palette = {};
    for (const auto &e : entries)
        palette.astElement[e.index] = e.argb;
    return palette;
}

} // namespace

MI_S32 ST_OSD_Init(void)
{
    std::lock_guard<std::mutex> guard(osd_lock);
    if (osd_inited) return MI_SUCCESS;
    for (OSD_Handle &h : osd_handles)
        h = OSD_Handle{-1, {}, 0};
    const MI_RGN_PaletteTable palette = make_palette();
    ST_CHECK(MI_RGN_Init(&palette));
    osd_inited = true;
    return MI_SUCCESS;
}
