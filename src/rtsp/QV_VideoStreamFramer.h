// H.264 and H.265 framers over a QV_ByteStreamFileSource: they cut what the source reads into NAL units,
// group them into access units and stamp each access unit at a fixed rate (start + n / rate), whatever
// the stream's parameter sets say. Nothing goes out before the first parameter sets (a receiver cannot
// decode without them). Output: one Annex-B access unit (4-byte start codes) per call of the sink.
//
// Packs are taken to end on picture boundaries, as the encoder delivers them: an access unit goes out as
// soon as a pack ends with a slice, so a picture does not wait for the next one. A slice that continues
// a picture already sent (not the picture's first slice) goes out with that picture's time.
#pragma once

#include "rtsp/QV_ByteStreamFileSource.h"
#include "rtsp/QV_FramedSource.h"

#include <cstdint>
#include <vector>

class QV_VideoStreamFramer : public QV_FramedSource
{
  public:
    // Receives each access unit with its time in nanoseconds from the first one.
    typedef FrameFunc AccessUnitFunc;

    // Stops the source and deletes it.
    ~QV_VideoStreamFramer() override;
    virtual bool isH264VideoStreamFramer() const { return false; }
    virtual bool isH265VideoStreamFramer() const { return false; }

    // Starts the source's pump thread; access units go to sink, the end of the stream to on_end.
    int start(AccessUnitFunc sink, EndFunc on_end, void *client) override;
    // Stops the source's pump (joined); idempotent.
    void stop() override;
    // Takes one read result of the source (NAL units with start codes); the pump calls it.
    void feed(const uint8_t *data, uint32_t size);
    double frameRate() const { return rate_; }

  protected:
    QV_VideoStreamFramer(QV_ByteStreamFileSource *source, double rate);
    enum nal_kind { NAL_OTHER, NAL_PARAM, NAL_AU_START, NAL_FIRST_SLICE, NAL_NEXT_SLICE };

  private:
    virtual nal_kind classify(const uint8_t *nal, uint32_t size) const = 0;
    static void afterGetting(void *self, const uint8_t *data, uint32_t size, struct timeval pts);
    static void onSourceClosure(void *self);
    void take_nal(const uint8_t *nal, uint32_t size);
    void emit();

    QV_ByteStreamFileSource *source_;
    double rate_;
    AccessUnitFunc sink_ = nullptr;
    EndFunc on_end_ = nullptr;
    void *client_ = nullptr;
    std::vector<uint8_t> au_;
    bool au_has_slice_ = false;
    bool au_continues_ = false; // starts with a later slice of the picture sent last
    bool started_ = false;      // parameter sets seen
    uint64_t frames_ = 0;
};

class QV_H264VideoStreamFramer : public QV_VideoStreamFramer
{
  public:
    // The payloader takes Annex-B access units, so start codes are always in the output; the flag is
    // kept for callers of the interface.
    static QV_H264VideoStreamFramer *createNew(MediaServerEnv *env, QV_ByteStreamFileSource *source,
                                               bool include_start_codes, double rate);
    bool isH264VideoStreamFramer() const override { return true; }
    // The pump calls classify: it is joined before this part of the object goes.
    ~QV_H264VideoStreamFramer() override { stop(); }

  private:
    using QV_VideoStreamFramer::QV_VideoStreamFramer;
    nal_kind classify(const uint8_t *nal, uint32_t size) const override;
};

class QV_H265VideoStreamFramer : public QV_VideoStreamFramer
{
  public:
    static QV_H265VideoStreamFramer *createNew(MediaServerEnv *env, QV_ByteStreamFileSource *source,
                                               bool include_start_codes, double rate);
    bool isH265VideoStreamFramer() const override { return true; }
    // The pump calls classify: it is joined before this part of the object goes.
    ~QV_H265VideoStreamFramer() override { stop(); }

  private:
    using QV_VideoStreamFramer::QV_VideoStreamFramer;
    nal_kind classify(const uint8_t *nal, uint32_t size) const override;
};

// Finds the first NAL unit in buf: *start at its start code (00 00 00 01 or 00 00 01), *unit_len up to
// the next start code (searched from 3 bytes behind the first) or the end of buf, *nal_header the byte
// behind the start code. 0, or -1 for an empty buffer ("what the fuck!!") or no start code
// ("GetVideoFrame error!!!").
int QV_GetH265VideoFrame(const uint8_t *buf, uint32_t len, const uint8_t **start, uint32_t *unit_len,
                         uint8_t *nal_header);
// The same search without messages; -1 also when no further start code follows, so the last unit of a
// buffer is never returned.
int QV_GetH264VideoFrame(const uint8_t *buf, uint32_t len, const uint8_t **start, uint32_t *unit_len,
                         uint8_t *nal_header);
