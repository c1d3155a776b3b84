// Motion boxes and stream dumps of the video pipeline, which the camera program never starts: boxes around
// moving areas of a VDF motion map drawn into the OSD regions of the encoder rows, the loop that feeds
// them from the VDF module, and a loop that writes the raw frames of DIVP channel 2 into a file.
#pragma once

#include "chip/mi_common.h"

#include <atomic>
#include <cstdint>

enum {
    CODEC_MD_NO_OSD = 0xFFFF,  // a row without an OSD region
    CODEC_MD_MAX_BOXES = 6912, // box store of a row
    CODEC_MD_MAX_MAP = 13824,  // bytes of the largest motion map
    CODEC_MD_HIT_LEVEL = 20,   // a cell above this counts as a hit
};

struct CODEC_MdBox {
    uint32_t x;
    uint32_t y;
    uint16_t width;
    uint16_t height;
};

// Every row OSD handle and the 16 spare slots to none (start-up).
void CODEC_MdResetOsd(void);
// A row's stop: its OSD handle to none and its stored boxes cleared.
void CODEC_MdClearRow(uint32_t row);
// The region a row's boxes are drawn into (nothing in the program sets one).
void CODEC_MdSetRowOsd(uint32_t row, uint32_t handle);
uint32_t CODEC_MdGetRowOsd(uint32_t row);
// How many boxes were drawn last time on a row; the first max of them copied to out.
uint32_t CODEC_MdGetStoredBoxes(uint32_t row, CODEC_MdBox *out, uint32_t max);

// Hit cells of a block_width x block_height block at (row, column) of a map of cells_per_row x rows cells;
// only cells inside the map count.
int CODEC_MdCountHits(const uint8_t *map, uint32_t row, uint32_t column, uint32_t cells_per_row,
                      uint32_t rows, uint32_t block_width, uint32_t block_height);
// One box for every 4 x 2 block of more than 4 hits, scaled to the picture and made even; at most
// CODEC_MD_MAX_BOXES. The number of boxes, 0 for a missing map.
int CODEC_MdGetBoxes(const uint8_t *map, uint32_t cells_per_row, uint32_t rows, uint32_t picture_width,
                     uint32_t picture_height, CODEC_MdBox *boxes);
// Redraws the boxes of every row with an OSD region (under the pipeline lock): boxes that changed are
// cleared, new ones drawn in palette colour 2 with a border of 1. 0.
int CODEC_MdDrawBoxes(const uint8_t *map, uint32_t cells_per_row, uint32_t rows);

// The detection record of ST_VDFGetResult: it runs while `run` is set.
struct ST_VDF_Detect {
    uint32_t channel;
    std::atomic<uint8_t> run;
    uint32_t mode;  // 0 motion, otherwise occlusion
    uint16_t width; // picture size: the motion map has (width / 8) x (height / 8) cells
    uint16_t height;
};
int ST_VDFGetResult(ST_VDF_Detect *detect);

// Writes the frames of DIVP channel 2 port 0 to "divp2.es" in the working directory until `stop` is set;
// 0, also after a set-up failure.
int ST_DIVPGetResult(const std::atomic<uint8_t> *stop);
