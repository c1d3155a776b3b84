// The emulation's moving test picture: a drifting gradient, scrolling colour bars, the frame number and a
// label, drawn by our own code. Every motion repeats after EMU_PICTURE_PERIOD frames, so a clip of that
// length loops without a jump.
#pragma once

#include <cstdint>

enum { EMU_PICTURE_PERIOD = 120 };

// Draws frame `frame` into planar YUV 4:2:0 planes (chroma planes half size each way).
void emu_draw_picture(uint8_t *y, int y_stride, uint8_t *u, int u_stride, uint8_t *v, int v_stride, int width,
                      int height, uint32_t frame, const char *label);
