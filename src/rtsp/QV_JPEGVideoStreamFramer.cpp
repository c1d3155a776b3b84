/*
 * Checks each JPEG picture the input reads before it is delivered. parseFrame walks the markers
 * from SOI to SOS, hands SOF0 segments to parseSOF0 for layout, type and size, hands DQT segments
 * to parseDQT for the tables, and skips other segments by their length. Tables and precision are
 * reset at SOI, and afterGettingFrame forwards a picture only when the walk returns 0.
 */
#include "rtsp/QV_JPEGVideoStreamFramer.h"

#include <cstdio>
#include <cstring>

#define WALK "QV_JPEGVideoStreamSource::afterGettingFrame1: "

enum {
    M_SOF0 = 0xC0,
    M_RST0 = 0xD0,
    M_RST7 = 0xD7,
    M_SOI = 0xD8,
    M_EOI = 0xD9,
    M_SOS = 0xDA,
    M_DQT = 0xDB,
    M_TEM = 0x01,
    DQT_TABLE_LEN = 65, // precision/id byte and 64 8-bit entries
    TABLE_LEN = 64,
};

QV_JPEGVideoStreamSource *QV_JPEGVideoStreamSource::createNew(MediaServerEnv *,
                                                              QV_ByteStreamFileSource *input)
{
    return input ? new QV_JPEGVideoStreamSource(input) : nullptr;
}

static uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

// seg: the segment behind its length field, len bytes.
int QV_JPEGVideoStreamSource::parseSOF0(const uint8_t *seg, uint32_t len)
{
    // The component list is 3 bytes per component behind the 6-byte header (precision, height,
    // width, count), so 3 components need 15 bytes, which covers every c[] read below.
    if (len < 6 || len < 6 + 3u * seg[5]) {
        printf(WALK "SOF0 segment too short\n");
        return -1;
    }
    if (seg[0] != 8 || seg[5] != 3) {
        printf(WALK "precision %u with %u components not supported\n", seg[0], seg[5]);
        return -1;
    }
    // Both chroma components use one table: table 1, or table 0 when the picture has a single table.
    const uint8_t *c = seg + 6;
    // Each component is id, sampling (horizontal << 4 | vertical) and table: luma id 1 on table 0,
    // chroma ids 2 and 3 at 1x1 on one shared table, 0 or 1.
    bool common = c[0] == 1 && c[2] == 0 && c[3] == 2 && c[4] == 0x11 && c[5] <= 1 && c[6] == 3 &&
                  c[7] == 0x11 && c[8] == c[5];
    if (!common || (c[1] != 0x21 && c[1] != 0x22)) {
        printf(WALK "component layout not supported\n");
        return -1;
    }
    type_ = c[1] == 0x21 ? 0 : 1;
    uint16_t h = be16(seg + 1), w = be16(seg + 3);
    height_px_.store(h);
    width_px_.store(w);
    // Units must fit a byte: 2040 / 8 = 255. A 2048-pixel-wide picture keeps its pixel width but
    // gets 0 units.
    bool fits = w <= MAX_UNITS_PIXELS && h <= MAX_UNITS_PIXELS;
    width_units_ = fits ? uint8_t(w / 8) : 0;
    height_units_ = fits ? uint8_t(h / 8) : 0;
    return 0;
}

// One segment may hold several tables; each must be 8-bit, and a picture has room for two.
int QV_JPEGVideoStreamSource::parseDQT(const uint8_t *seg, uint32_t len)
{
    // Each 8-bit table is 65 bytes, so 130 bytes hold exactly two tables.
    if (len == 0 || len % DQT_TABLE_LEN != 0) {
        printf(WALK "DQT segment of %u bytes not supported\n", len + 2);
        return -1;
    }
    for (uint32_t at = 0; at < len; at += DQT_TABLE_LEN) {
        if (seg[at] >> 4 != 0) {
            printf(WALK "16-bit quantization tables not supported\n");
            return -1;
        }
        // Two 64-byte tables fill the 128-byte store, and a third drops the picture, whether it
        // comes in this segment or a later one.
        if (tables_length_ + TABLE_LEN > TABLES_SIZE) {
            printf(WALK "more than two quantization tables not supported\n");
            return -1;
        }
        memcpy(tables_ + tables_length_, seg + at + 1, TABLE_LEN);
        tables_length_ = uint16_t(tables_length_ + TABLE_LEN);
        // Clears the bit of the table id (low nibble), marking that table as 8-bit.
        precision_ = uint8_t(precision_ & ~(1u << (seg[at] & 0x0F)));
    }
    return 0;
}

int QV_JPEGVideoStreamSource::parseFrame(const uint8_t *f, uint32_t size)
{
    if (size < 2 || f[size - 2] != 0xFF || f[size - 1] != M_EOI) printf(WALK "JPEG has no EOI_MARKER\n");
    bool sof = false;
    uint32_t at = 0;
    while (at < size) {
        if (f[at] != 0xFF) {
            printf(WALK "No START_MARKER, *pFrame = 0x%x\n", f[at]);
            break;
        }
        if (at + 1 >= size) break;
        uint8_t marker = f[at + 1];
        if (at == 0 && marker != M_SOI) {
            printf(WALK "JPEG has no SOI_MARKER\n");
            return -1;
        }
        if (marker == 0xFF) { // fill byte
            at++;
            continue;
        }
        if (marker == M_SOI) {
            if (at != 0) break; // a second picture start: the walk has gone wrong
            tables_length_ = 0;
            precision_ = 0;
            at += 2;
            continue;
        }
        if (marker == M_EOI) {
            printf("End of Image\n");
            break;
        }
        if ((marker >= M_RST0 && marker <= M_RST7) || marker == M_TEM) {
            at += 2;
            continue;
        }
        // The length field L counts itself but not the marker, so a segment at `at` ends at at + 2
        // + L, and an L below 2 is malformed. For example, APP0 at 2 with L = 16 puts the next
        // marker at 20.
        if (at + 4 > size || be16(f + at + 2) < 2 || at + 2 + be16(f + at + 2) > size) {
            printf(WALK "segment 0x%02x runs past the end of the picture\n", marker);
            return -1;
        }
        const uint8_t *seg = f + at + 4;
        uint32_t len = be16(f + at + 2) - 2u;
        if (marker == M_SOF0 && parseSOF0(seg, len) < 0) return -1;
        if (marker == M_SOF0) sof = true;
        if (marker == M_DQT && parseDQT(seg, len) < 0) return -1;
        // The scan header ends the walk: the entropy-coded data behind it is not checked.
        if (marker == M_SOS) {
            if (!sof || tables_length_ == 0) {
                printf(WALK "JPEG has no SOF0 or DQT before its scan\n");
                return -1;
            }
            return 0;
        }
        at += 2 + be16(f + at + 2); // DHT, APPn and the others are skipped by their length
    }
    // Reached on a non-marker byte, EOI, a second SOI, or a marker cut off at the end, before any
    // SOS.
    printf(WALK "JPEG has no SOS_MARKER\n");
    return -1;
}

void QV_JPEGVideoStreamSource::afterGettingFrame(const uint8_t *data, uint32_t size, struct timeval pts)
{
    // A duration of 0 means delivered pictures do not pace the input's next read.
    if (parseFrame(data, size) == 0) deliver(data, size, pts, 0);
}
