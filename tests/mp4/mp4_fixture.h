// What the MP4 library's tests share: the H.264 fixture made by ffmpeg, writing it through the public API
// one access unit per sample (as a program written against mp4v2 does), and a walk over the boxes of a file.
#pragma once

#include <mp4v2/mp4v2.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

struct h264_access_unit {
    std::vector<uint8_t> sample; // NAL units with 4-byte big-endian lengths, parameter sets left out
    bool sync = false;
};

struct h264_stream {
    std::vector<std::vector<uint8_t>> sps, pps;
    std::vector<h264_access_unit> units;
};

// Splits an Annex B stream into access units; parameter sets go to sps and pps.
h264_stream h264_parse(const std::vector<uint8_t> &annexb);

// MP4SetTimeScale(90000), MP4AddH264VideoTrack at the frame rate, the parameter sets, MP4WriteSample for each
// unit. Answers the track id, MP4_INVALID_TRACK_ID on failure; the file stays open.
MP4TrackId h264_write(MP4FileHandle file, const h264_stream &stream, uint16_t width, uint16_t height,
                      uint32_t fps);

std::vector<uint8_t> read_bytes(const std::string &path);

// The raw stream of the checks: 3 s of 640x360 testsrc at 30 fps, libx264 without B-frames, made once per
// test program in dir.
std::string h264_fixture(const std::string &dir);

struct mp4_box {
    std::string type;
    uint64_t offset = 0, size = 0; // size with the header
    uint32_t header = 8;
};

// The boxes between begin and end (the whole file: 0 and the size).
std::vector<mp4_box> mp4_boxes(const std::vector<uint8_t> &file, uint64_t begin, uint64_t end);
// The box at the dotted path ("moov.trak.mdia.mdhd"; the children of 'stsd' start 8 bytes in, those of
// 'avc1' 78 bytes in); size 0 when missing.
mp4_box mp4_find(const std::vector<uint8_t> &file, const std::string &path);
uint64_t be(const std::vector<uint8_t> &b, uint64_t at, int bytes);
// The samples of the whole fragments (a 'moof' and its complete 'mdat') of a fragmented file, as far as
// it is written: what a recording being made holds for sure.
int mp4_whole_fragment_samples(const std::string &path);
// Waits until the file's whole fragments hold at least `samples`; false when the time ran out first.
bool mp4_wait_fragment_samples(const std::string &path, int samples, int timeout_ms);
void put_be(std::vector<uint8_t> &b, uint64_t at, int bytes, uint64_t value);
