// Encoded test clips of the emulation: the test picture encoded once per codec, size, group of pictures,
// bit rate and frame-size limit with libavcodec, kept in memory and in a cache folder, and replayed in a
// loop by the encoder channels; JPEG pictures encoded on demand.
//
// A clip is EMU_PICTURE_PERIOD frames, closed groups of pictures, no B-frames (decode order = display
// order), parameter sets in front of every IDR, 4-byte start codes, one access unit a frame. Looping it is
// legal because every group is closed; an IDR request continues from frame 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct emu_clip_key {
    uint32_t codec; // 2 H.264, 3 H.265
    uint32_t width, height;
    uint32_t gop;
    uint32_t bitrate;         // bit/s
    uint32_t max_frame_bytes; // 0: no limit; else frames above it make the encoder try again lower
};

struct emu_clip_frame {
    uint32_t offset, length;
    bool idr;
};

struct emu_clip {
    emu_clip_key key;
    std::vector<uint8_t> data;
    std::vector<emu_clip_frame> frames;
};

// The clip for a key: from memory, from the cache folder, or encoded. With wait false the build runs on
// the emulation's builder thread and the answer is null until it is done.
std::shared_ptr<const emu_clip> emu_clip_get(const emu_clip_key &key, bool wait);
// Encodes a clip from nothing (no cache); 0 or -1.
int emu_clip_encode(const emu_clip_key &key, emu_clip *clip);
// File name of a clip in the cache folder; the name carries every input of the encoding, so build
// folders may share one cache folder.
std::string emu_clip_file_name(const emu_clip_key &key);
// Ends the builder thread after the build in progress; the clips kept in memory stay.
void emu_clip_stop(void);

// One baseline JPEG picture of the test picture: FF D8, an 18-byte JFIF APP0 segment, then the tables.
// qfactor 1 to 100. 0 or -1.
int emu_jpeg_encode(uint32_t width, uint32_t height, uint32_t qfactor, uint32_t frame, const char *label,
                    std::vector<uint8_t> *out);
