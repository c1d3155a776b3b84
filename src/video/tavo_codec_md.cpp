/*
 * Turns VDF motion maps into rectangles on the OSD regions of the encoder rows, and separately
 * dumps DIVP frames to a file. ST_VDFGetResult polls a VDF channel, copies each motion map into a
 * static buffer and passes it to CODEC_MdDrawBoxes. For each row that holds an OSD handle,
 * CODEC_MdDrawBoxes takes the pipeline lock and lets draw_row compute boxes with CODEC_MdGetBoxes
 * and CODEC_MdCountHits. draw_row then clears and draws only what differs from that row's stored
 * boxes. Row handles are atomics because the drawing loop reads them without a lock.
 * ST_DIVPGetResult stands apart: it waits on the DIVP channel descriptor and writes each frame's
 * planes until stopped.
 */
#include "video/tavo_codec_md.h"

#include "chip/mi_sys.h"
#include "chip/mi_vdf.h"
#include "core/log.h"
#include "video/st_rgn.h"
#include "video/tavo_codec.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace
{

// A block is 4 cells wide and 2 high; CODEC_MdGetBoxes steps through the map by these sizes and
// sizes each box from them.
const uint32_t kBlockWidth = 4, kBlockHeight = 2, kBoxColour = 2, kBoxBorder = 1;
const uint32_t kDumpChannel = 2;

// CODEC_MdDrawBoxes reads these before taking the pipeline lock, so each handle is atomic;
// CODEC_MD_NO_OSD makes a row be skipped.
std::atomic<uint32_t> row_osd[CODEC_CHANNEL_ROWS];
// Four groups of four region handles, set to none at start-up and not used otherwise.
uint32_t spare_osd[16];

// Boxes drawn per row; touched under the pipeline lock only.
struct box_store {
    // Slot i holds the box last drawn at index i, or zeros once cleared; draw_row compares boxes
    // by index only.
    CODEC_MdBox boxes[CODEC_MD_MAX_BOXES];
    uint32_t count;
};
box_store stores[CODEC_CHANNEL_ROWS];
// Scratch output of CODEC_MdGetBoxes, shared by all rows and used only inside draw_row while the
// pipeline lock is held.
CODEC_MdBox work[CODEC_MD_MAX_BOXES];

bool same_box(const CODEC_MdBox &a, const CODEC_MdBox &b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

OSD_Rect box_rect(const CODEC_MdBox &b)
{
    return OSD_Rect{b.x, b.y, b.width, b.height};
}

// Redraws one row's region; the pipeline lock is held.
void draw_row(uint32_t row, MI_RGN_HANDLE handle, const uint8_t *map, uint32_t cells_per_row, uint32_t rows)
{
    MI_RGN_CanvasInfo *canvas = nullptr;
    if (ST_OSD_GetCanvas(handle, &canvas) != MI_SUCCESS) return;
    box_store &s = stores[row];
    // Zeroed each time so indices past the new count compare as empty. With 3 stored boxes and 2
    // new ones, stored box 2 differs from the zero box at work[2] and is cleared.
    memset(work, 0, sizeof(work));
    // Boxes are scaled to the canvas size, so they come out in the region's own coordinates.
    const uint32_t n =
        uint32_t(CODEC_MdGetBoxes(map, cells_per_row, rows, canvas->u32Width, canvas->u32Height, work));
    for (uint32_t i = 0; i < s.count; i++) {
        CODEC_MdBox &old = s.boxes[i];
        // Slots with zero width or height were never drawn or were already cleared, so nothing is
        // cleared for them.
        if (!same_box(old, work[i]) && old.width && old.height) {
            ST_OSD_ClearRect(handle, box_rect(old));
            old = CODEC_MdBox{};
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        // A box identical to the stored one at its index is already on the canvas and is not drawn
        // again.
        if (!same_box(work[i], s.boxes[i]) && work[i].width && work[i].height) {
            ST_OSD_DrawRectI4(handle, box_rect(work[i]), kBoxBorder, kBoxColour);
            s.boxes[i] = work[i];
        }
    }
    ST_OSD_UpdateCanvas(handle);
    // The new count is stored only after drawing; CODEC_MdGetStoredBoxes reads it under the same
    // lock.
    s.count = n;
}

} // namespace

void CODEC_MdResetOsd(void)
{
    for (auto &h : row_osd)
        h = CODEC_MD_NO_OSD;
    std::fill(std::begin(spare_osd), std::end(spare_osd), uint32_t(CODEC_MD_NO_OSD));
}

void CODEC_MdClearRow(uint32_t row)
{
    if (row >= CODEC_CHANNEL_ROWS) return;
    row_osd[row] = CODEC_MD_NO_OSD;
    stores[row] = box_store{};
}

void CODEC_MdSetRowOsd(uint32_t row, uint32_t handle)
{
    if (row < CODEC_CHANNEL_ROWS) row_osd[row] = handle;
}

uint32_t CODEC_MdGetRowOsd(uint32_t row)
{
    return row < CODEC_CHANNEL_ROWS ? row_osd[row].load() : uint32_t(CODEC_MD_NO_OSD);
}

uint32_t CODEC_MdGetStoredBoxes(uint32_t row, CODEC_MdBox *out, uint32_t max)
{
    if (row >= CODEC_CHANNEL_ROWS) return 0;
    // The drawing changes the store under the pipeline lock.
    CODEC_PipeLineLock();
    // The full count is returned even when it exceeds max, so a caller can tell that only max
    // boxes were copied.
    const uint32_t count = stores[row].count;
    std::copy(stores[row].boxes, stores[row].boxes + std::min(count, max), out);
    CODEC_PipeLineUnlock();
    return count;
}

int CODEC_MdCountHits(const uint8_t *map, uint32_t row, uint32_t column, uint32_t cells_per_row,
                      uint32_t rows, uint32_t block_width, uint32_t block_height)
{
    if (!map) return 0;
    int hits = 0;
    // The loops stop at the map edge as well as at the block edge: with 10 cells per row, a block
    // at column 8 counts only columns 8 and 9.
    for (uint32_t r = row; r < rows && r - row < block_height; r++)
        for (uint32_t c = column; c < cells_per_row && c - column < block_width; c++)
            if (map[size_t(r) * cells_per_row + c] > CODEC_MD_HIT_LEVEL) hits++;
    return hits;
}

int CODEC_MdGetBoxes(const uint8_t *map, uint32_t cells_per_row, uint32_t rows, uint32_t picture_width,
                     uint32_t picture_height, CODEC_MdBox *boxes)
{
    // A map with no cells in either direction yields no boxes, which also keeps the divisions
    // below off zero.
    if (!map || !boxes || !cells_per_row || !rows) return 0;
    int n = 0;
    for (uint32_t r = 0; r < rows; r += kBlockHeight)
        for (uint32_t c = 0; c < cells_per_row && n < CODEC_MD_MAX_BOXES; c += kBlockWidth) {
            // More than 4 of a block's 8 cells must be hits.
            if (CODEC_MdCountHits(map, r, c, cells_per_row, rows, kBlockWidth, kBlockHeight) <= 4) continue;
            CODEC_MdBox &b = boxes[n++];
            // The 64-bit products keep the multiplication from overflowing, and & ~1u rounds down
            // to even. For a 1920 x 1080 canvas and an 80 x 60 map, the block at column 8, row 2
            // gives x = 1920*8/80 = 192, y = 1080*2/60 = 36, width 1920*4/80 = 96 and height
            // 1080*2/60 = 36.
            b.x = uint32_t(uint64_t(picture_width) * c / cells_per_row) & ~1u;
            b.y = uint32_t(uint64_t(picture_height) * r / rows) & ~1u;
            b.width = uint16_t(uint64_t(picture_width) * kBlockWidth / cells_per_row) & ~1u;
            b.height = uint16_t(uint64_t(picture_height) * kBlockHeight / rows) & ~1u;
        }
    return n;
}

int CODEC_MdDrawBoxes(const uint8_t *map, uint32_t cells_per_row, uint32_t rows)
{
    for (uint32_t row = 0; row < CODEC_CHANNEL_ROWS; row++) {
        // Each row takes and releases the lock on its own, so other pipeline work can run between
        // rows.
        const uint32_t handle = row_osd[row];
        if (handle == CODEC_MD_NO_OSD) continue;
        CODEC_PipeLineLock();
        draw_row(row, handle, map, cells_per_row, rows);
        CODEC_PipeLineUnlock();
    }
    return 0;
}

#define MD_DBG(fmt, ...) printf("\033[0;32m[DBG]:%s[%d]: \033[0m" fmt, __func__, __LINE__, ##__VA_ARGS__)

int ST_VDFGetResult(ST_VDF_Detect *detect)
{
    if (!detect) return 0;
    const bool motion = detect->mode == 0;
    // One map cell covers 8 x 8 pixels: a 640 x 480 picture gives 80 x 60 = 4800 cells.
    const uint32_t cells_per_row = detect->width / 8u, rows = detect->height / 8u;
    if (motion)
        MD_DBG("Get md result, chn:%d\n", int(detect->channel));
    else
        MD_DBG("Get od result, chn:%d\n", int(detect->channel));
    // Static, so the buffer stays off the thread's stack; every call of this function uses the
    // same buffer.
    static uint8_t map[CODEC_MD_MAX_MAP];
    while (detect->run) {
        MI_VDF_Result result = {};
        // Zeroed on every pass, so an occlusion result never carries over the previous motion map.
        memset(map, 0, sizeof(map));
        result.enWorkMode = detect->mode;
        // With a timeout of 0 the call returns at once; the 30 ms sleep paces the loop.
        if (MI_VDF_GetResult(detect->channel, &result, 0) == MI_SUCCESS &&
            (result.u8MdReady == 1 || result.u8OdReady == 1)) {
            bool usable = true;
            if (motion) {
                // A map of another size than the record's would be read with the wrong geometry.
                usable = result.pu8MdMap && result.u32MdMapSize == cells_per_row * rows &&
                         result.u32MdMapSize <= sizeof(map);
                if (usable)
                    memcpy(map, result.pu8MdMap, result.u32MdMapSize);
                else
                    LOG_ERR("VDF chn %u: motion map of %u bytes, expected %ux%u cells, skipped\n",
                            detect->channel, result.u32MdMapSize, cells_per_row, rows);
            }
            // The map was copied out first because its memory goes back to VDF here; the drawing
            // then works on the copy.
            MI_VDF_PutResult(detect->channel, &result);
            // For occlusion results the map is all zero, so no boxes are found and any boxes shown
            // are cleared.
            if (usable) CODEC_MdDrawBoxes(map, cells_per_row, rows);
        }
        usleep(30 * 1000);
    }
    return 0;
}

int ST_DIVPGetResult(const std::atomic<uint8_t> *stop)
{
    const MI_SYS_ChnPort port = {E_MI_MODULE_ID_DIVP, 0, kDumpChannel, 0};
    MI_S32 fd = -1;
    if (MI_S32 err = MI_SYS_GetFd(&port, &fd)) {
        printf("MI_SYS_GetFd 0, error, %X\n", unsigned(err));
        return 0;
    }
    if (MI_S32 err = MI_SYS_SetChnOutputPortDepth(&port, 2, 3)) {
        printf("MI_SYS_SetChnOutputPortDepth err:%x, chn:%d,port:%d\n", unsigned(err), int(port.u32ChnId),
               int(port.u32PortId));
        MI_SYS_CloseFd(fd);
        return 0;
    }
    char name[32];
    snprintf(name, sizeof(name), "divp%d.es", int(kDumpChannel));
    printf("start to record %s\n", name);
    // The file is truncated at each start; when it cannot be opened, frames are still taken and
    // given back.
    const int file = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) printf("create %s fail\n", name);
    uint32_t frames = 0;
    // With a null stop pointer the loop never ends.
    while (!stop || !*stop) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        // The 1 s timeout makes the loop check the stop flag at least once a second even when no
        // frames come.
        timeval tv = {1, 0};
        const int ready = select(fd + 1, &set, nullptr, nullptr, &tv);
        if (ready < 0) {
            printf("select failed!\n");
            usleep(10 * 1000);
            continue;
        }
        if (ready == 0) {
            printf("get divp frame time out\n");
            continue;
        }
        MI_SYS_BufInfo info = {};
        MI_SYS_BUF_HANDLE handle = nullptr;
        if (MI_SYS_ChnOutputPortGetBuf(&port, &info, &handle) != MI_SUCCESS) {
            usleep(10 * 1000);
            continue;
        }
        if (file >= 0) {
            // Each plane from its own address: the chroma plane need not follow the luma plane.
            const MI_SYS_FrameData &f = info.stFrameData;
            const size_t luma = size_t(f.u32Stride[0]) * f.u16Height;
            // The chroma plane is taken as half the luma height: with stride 1920 and height 1080
            // that writes 2073600 + 1036800 bytes.
            const size_t chroma = size_t(f.u32Stride[1]) * f.u16Height / 2;
            if (write(file, f.pVirAddr[0], luma) != ssize_t(luma) ||
                (f.pVirAddr[1] && write(file, f.pVirAddr[1], chroma) != ssize_t(chroma)))
                printf("write %s fail\n", name);
        }
        printf("channelId[%u] u32GetFramesCount[%u]\n", kDumpChannel, ++frames);
        // The buffer goes back on every path that got one, whether or not it was written.
        MI_SYS_ChnOutputPortPutBuf(handle);
    }
    if (file >= 0) close(file);
    MI_SYS_CloseFd(fd);
    return 0;
}
