// JPEG video source: whole JPEG pictures read by a QV_ByteStreamFileSource, checked by a walk over their
// markers and handed on whole (the payloader re-parses them, keeps quality 255 and sends the tables in
// band). The walk keeps what an RTP/JPEG header tells: type, size in pixels and in 8-pixel units, and the
// quantisation tables.
//
// Accepted: baseline pictures (SOF0) with 8-bit data, three components in the 4:2:2 (type 0) or 4:2:0
// (type 1) layout (luma on table 0, both chroma components on one table), at most two 8-bit tables (one DQT
// segment may hold both). Every segment is bounded by the picture. Anything else is dropped with a line on
// standard output; a picture without EOI is told but still sent when its walk succeeds.
#pragma once

#include "rtsp/QV_FramedSource.h"

#include <atomic>
#include <cstdint>

class QV_JPEGVideoStreamSource : public QV_FramedFilter
{
  public:
    enum { TABLES_SIZE = 128, MAX_UNITS_PIXELS = 2040 };
    // Null without input source.
    static QV_JPEGVideoStreamSource *createNew(MediaServerEnv *env, QV_ByteStreamFileSource *input);
    ~QV_JPEGVideoStreamSource() override { stop(); }

    // Walks one picture: 0 when it is accepted (the fields describe it), -1 when it is dropped.
    int parseFrame(const uint8_t *frame, uint32_t size);

    uint8_t type() const { return type_; }
    uint8_t qFactor() const { return 255; }
    uint8_t width() const { return width_units_; }
    uint8_t height() const { return height_units_; }
    const uint8_t *quantizationTables(uint8_t &precision, uint16_t &length) const
    {
        precision = precision_;
        length = tables_length_;
        return tables_;
    }
    // Read by the SDP builder while the pump parses.
    uint16_t widthPixels() const { return width_px_.load(); }
    uint16_t heightPixels() const { return height_px_.load(); }

  private:
    explicit QV_JPEGVideoStreamSource(QV_ByteStreamFileSource *input) : QV_FramedFilter(input) {}
    void afterGettingFrame(const uint8_t *data, uint32_t size, struct timeval pts) override;
    int parseSOF0(const uint8_t *seg, uint32_t len);
    int parseDQT(const uint8_t *seg, uint32_t len);

    uint8_t type_ = 0;
    uint8_t width_units_ = 0;
    uint8_t height_units_ = 0;
    uint8_t precision_ = 0;
    uint8_t tables_[TABLES_SIZE] = {};
    uint16_t tables_length_ = 0;
    std::atomic<uint16_t> width_px_{0};
    std::atomic<uint16_t> height_px_{0};
};
