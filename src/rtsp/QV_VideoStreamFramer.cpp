/*
 * Turns the callback source's reads into timed access units. The pump calls afterGetting, feed
 * cuts each read at start codes, and take_nal drops units until parameter sets appear, then closes
 * an access unit when a new picture begins. emit stamps the unit and hands it to the sink. Codec
 * subclasses only classify headers, and the standalone helpers share the start-code search.
 */
#include "rtsp/QV_VideoStreamFramer.h"

#include <cmath>
#include <cstdio>

static const uint8_t k_start_code[4] = {0, 0, 0, 1};

// Position of the next start code at or after from (a 4-byte one counts from its first zero), or len.
static uint32_t find_start_code(const uint8_t *buf, uint32_t len, uint32_t from, uint32_t *code_len)
{
    // For example, 00 00 00 01 67 returns 0 with code length 4, and 00 00 01 67 returns 0 with
    // code length 3.
    for (uint32_t i = from; i + 3 <= len; i++) {
        if (buf[i] != 0 || buf[i + 1] != 0) continue;
        if (buf[i + 2] == 1) {
            *code_len = 3;
            return i;
        }
        if (buf[i + 2] == 0 && i + 4 <= len && buf[i + 3] == 1) {
            *code_len = 4;
            return i;
        }
    }
    *code_len = 0;
    return len;
}

// Shared search of the two helpers; 1 when the unit ends at a further start code, 0 at the buffer's end,
// -1 without a first start code.
static int get_video_frame(const uint8_t *buf, uint32_t len, const uint8_t **start, uint32_t *unit_len,
                           uint8_t *nal_header)
{
    uint32_t code = 0;
    uint32_t at = find_start_code(buf, len, 0, &code);
    // A start code at the very end has no header byte behind it.
    if (code == 0 || at + code >= len) return -1;
    uint32_t next_code = 0;
    // Starting at at + 3 skips the found code: for a 3-byte code that is its header byte, for a
    // 4-byte code its final 01.
    uint32_t next = find_start_code(buf, len, at + 3, &next_code);
    *start = buf + at;
    *unit_len = next - at;
    *nal_header = buf[at + code];
    return next_code ? 1 : 0;
}

int QV_GetH265VideoFrame(const uint8_t *buf, uint32_t len, const uint8_t **start, uint32_t *unit_len,
                         uint8_t *nal_header)
{
    if (len == 0) {
        printf("what the fuck!!\n");
        return -1;
    }
    if (get_video_frame(buf, len, start, unit_len, nal_header) < 0) {
        printf("GetVideoFrame error!!!\n");
        return -1;
    }
    return 0;
}

int QV_GetH264VideoFrame(const uint8_t *buf, uint32_t len, const uint8_t **start, uint32_t *unit_len,
                         uint8_t *nal_header)
{
    return get_video_frame(buf, len, start, unit_len, nal_header) == 1 ? 0 : -1;
}

// A rate of 0 or below falls back to 30 frames per second.
QV_VideoStreamFramer::QV_VideoStreamFramer(QV_ByteStreamFileSource *source, double rate)
    : source_(source), rate_(rate > 0 ? rate : 30.0)
{
}

QV_VideoStreamFramer::~QV_VideoStreamFramer()
{
    stop();
    delete source_;
}

int QV_VideoStreamFramer::start(AccessUnitFunc sink, EndFunc on_end, void *client)
{
    // Stored before the pump starts, since the pump may deliver at once.
    sink_ = sink;
    on_end_ = on_end;
    client_ = client;
    return source_->startGettingFrames(afterGetting, onSourceClosure, this);
}

void QV_VideoStreamFramer::stop()
{
    source_->doStopGettingFrames();
}

void QV_VideoStreamFramer::afterGetting(void *self, const uint8_t *data, uint32_t size, struct timeval)
{
    static_cast<QV_VideoStreamFramer *>(self)->feed(data, size);
}

void QV_VideoStreamFramer::onSourceClosure(void *self)
{
    QV_VideoStreamFramer *f = static_cast<QV_VideoStreamFramer *>(self);
    if (f->on_end_) f->on_end_(f->client_);
}

void QV_VideoStreamFramer::emit()
{
    if (au_.empty()) return;
    // At 30 frames per second each unit lasts 33333333 ns. Frame 1 is stamped ceil(33333333.3) =
    // 33333334 ns, which at 90 kHz is 3000.00006 and floors to exactly 3000 ticks.
    uint64_t duration = uint64_t(1e9 / rate_);
    // Frame n is stamped n / rate after the first; a continued picture keeps the time of its start.
    uint64_t n = au_continues_ && frames_ > 0 ? frames_ - 1 : frames_++;
    // Rounded up: converters to a 90 kHz clock round down, so the ticks stay exact multiples.
    uint64_t pts = uint64_t(std::ceil(double(n) * 1e9 / rate_));
    if (sink_) sink_(client_, au_.data(), uint32_t(au_.size()), pts, duration);
    au_.clear();
    au_has_slice_ = false;
    au_continues_ = false;
}

void QV_VideoStreamFramer::take_nal(const uint8_t *nal, uint32_t size)
{
    nal_kind kind = classify(nal, size);
    // Until the first parameter set, every unit is dropped, slices included.
    if (!started_) {
        if (kind != NAL_PARAM) return;
        started_ = true;
    }
    bool slice = kind == NAL_FIRST_SLICE || kind == NAL_NEXT_SLICE;
    // A collected picture closes when a first slice, parameter set or access-unit opener arrives;
    // units classed as other stay with the current picture.
    if (au_has_slice_ && (kind == NAL_FIRST_SLICE || kind == NAL_PARAM || kind == NAL_AU_START)) emit();
    // A later slice that opens an empty buffer makes emit reuse the previous picture's time.
    if (au_.empty() && kind == NAL_NEXT_SLICE) au_continues_ = true;
    // Every unit gets a 4-byte code, whatever code it had in the input.
    au_.insert(au_.end(), k_start_code, k_start_code + 4);
    au_.insert(au_.end(), nal, nal + size);
    au_has_slice_ = au_has_slice_ || slice;
}

void QV_VideoStreamFramer::feed(const uint8_t *data, uint32_t size)
{
    uint32_t code = 0;
    uint32_t at = find_start_code(data, size, 0, &code);
    bool last_was_slice = false;
    while (code) {
        uint32_t begin = at + code;
        uint32_t next_code = 0;
        // When no further code follows, next is size, so the read's last unit runs to the end of
        // the data.
        uint32_t next = find_start_code(data, size, begin, &next_code);
        // Adjacent start codes leave an empty unit, which is skipped without changing
        // last_was_slice.
        if (next > begin) {
            nal_kind kind = classify(data + begin, next - begin);
            take_nal(data + begin, next - begin);
            last_was_slice = kind == NAL_FIRST_SLICE || kind == NAL_NEXT_SLICE;
        }
        at = next;
        code = next_code;
    }
    // The encoder's packs end on picture boundaries: a pack that ends with a slice ends its picture.
    if (last_was_slice && au_has_slice_) emit();
}

QV_VideoStreamFramer::nal_kind QV_H264VideoStreamFramer::classify(const uint8_t *nal, uint32_t size) const
{
    // The type is the low 5 bits of the one-byte header. Types 1 to 5 are slices, 7 and 8 are
    // parameter sets, 6 is SEI, and 9 is the access unit delimiter.
    uint8_t type = nal[0] & 0x1F;
    if (type >= 1 && type <= 5) // first_mb_in_slice is 0 when its Exp-Golomb code is the single bit 1
        return size > 1 && (nal[1] & 0x80) ? NAL_FIRST_SLICE : NAL_NEXT_SLICE;
    if (type == 7 || type == 8) return NAL_PARAM;
    if (type == 6 || type == 9 || (type >= 14 && type <= 18)) return NAL_AU_START;
    return NAL_OTHER;
}

QV_VideoStreamFramer::nal_kind QV_H265VideoStreamFramer::classify(const uint8_t *nal, uint32_t size) const
{
    // The header is two bytes, so the slice header starts at nal[2]. Types below 32 are slices and
    // 32 to 34 are parameter sets.
    uint8_t type = (nal[0] >> 1) & 0x3F;
    if (type < 32) // first_slice_segment_in_pic_flag leads the slice header
        return size > 2 && (nal[2] & 0x80) ? NAL_FIRST_SLICE : NAL_NEXT_SLICE;
    if (type >= 32 && type <= 34) return NAL_PARAM;
    if (type == 35 || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55))
        return NAL_AU_START;
    return NAL_OTHER;
}

QV_H264VideoStreamFramer *
QV_H264VideoStreamFramer::createNew(MediaServerEnv *, QV_ByteStreamFileSource *source, bool, double rate)
{
    // The environment and the start-code flag are unused; a null source gives null.
    return source ? new QV_H264VideoStreamFramer(source, rate) : nullptr;
}

QV_H265VideoStreamFramer *
QV_H265VideoStreamFramer::createNew(MediaServerEnv *, QV_ByteStreamFileSource *source, bool, double rate)
{
    return source ? new QV_H265VideoStreamFramer(source, rate) : nullptr;
}
