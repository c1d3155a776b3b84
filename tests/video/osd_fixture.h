// Test fixture of the OSD layer on the host emulation: the RGN module started afresh, the font files made by
// the build mapped, and helpers to make a region and read its canvas.
#pragma once

#include "../platform/emu_fixture.h"

#include "video/st_rgn.h"

#include <unistd.h>

#include <string>

class OsdFixture : public EmuFixture
{
  protected:
    MI_RGN_CanvasInfo *canvas = nullptr;

    void SetUp() override
    {
        EmuFixture::SetUp();
        restart_osd();
    }
    void TearDown() override
    {
        ST_OSD_Deinit();
        EmuFixture::TearDown();
    }

    // The OSD layer starts once per process; the emulation forgets its RGN module at every reset.
    static void restart_osd()
    {
        ST_OSD_Deinit();
        ASSERT_EQ(ST_OSD_Init(), 0);
    }
    // The fonts are opened from the working directory.
    static void map_fonts()
    {
        char cwd[4096];
        ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
        ASSERT_EQ(chdir(OSD_FONT_DIR), 0);
        _OSD_BitmapFile_Init();
        ASSERT_EQ(chdir(cwd), 0);
    }

    // A region with its canvas held.
    void make_region(MI_RGN_HANDLE handle, MI_U32 format, MI_U32 w, MI_U32 h)
    {
        const MI_RGN_Attr attr = {0, format, w, h};
        ASSERT_EQ(ST_OSD_Create(handle, &attr), 0);
        ASSERT_EQ(ST_OSD_GetCanvas(handle, &canvas), 0);
    }
    // I4 index or ARGB1555 value of a pixel.
    unsigned pixel(MI_U32 format, unsigned x, unsigned y) const
    {
        const uint8_t *row = canvas->virtAddr + size_t(y) * canvas->u32Stride;
        if (format == E_MI_RGN_PIXEL_FORMAT_I4) return (x & 1) ? row[x / 2] >> 4 : row[x / 2] & 0xF;
        return unsigned(row[x * 2] | row[x * 2 + 1] << 8);
    }
    // The canvas as rows of '#' (set) and '.'.
    std::string picture(MI_U32 format) const
    {
        std::string s;
        for (unsigned y = 0; y < canvas->u32Height; y++) {
            for (unsigned x = 0; x < canvas->u32Width; x++)
                s += pixel(format, x, y) ? '#' : '.';
            s += '\n';
        }
        return s;
    }
    unsigned set_pixels(MI_U32 format) const
    {
        unsigned n = 0;
        for (unsigned y = 0; y < canvas->u32Height; y++)
            for (unsigned x = 0; x < canvas->u32Width; x++)
                n += pixel(format, x, y) != 0;
        return n;
    }
};
