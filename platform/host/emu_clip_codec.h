// Encoding of the emulation's test clips and pictures with libavcodec, and the clip file of the cache
// folder. Used by the clip encoder program (tools/emu_clip), which the emulation runs as a helper process
// so that the encoders' memory never stays in the camera program, and by the emulation to read the files.
//
// A clip is EMU_PICTURE_PERIOD frames, closed groups of pictures, no B-frames (decode order = display
// order), parameter sets in front of every IDR, 4-byte start codes, one access unit a frame. Looping it is
// legal because every group is closed; an IDR request continues from frame 0. The clip is encoded at the
// bit rate and frame rate it is asked for: its frames are as large as that rate makes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct emu_clip_key {
    uint32_t codec; // 2 H.264, 3 H.265
    uint32_t width, height;
    uint32_t gop;
    uint32_t bitrate;          // bit/s
    uint32_t fps_num, fps_den; // frame rate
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

// The environment variable through which a program that runs the clip encoder as its helper gives it its pid:
// the helper ends with that program.
#define EMU_CLIP_PARENT_VARIABLE "EMU_CLIP_PARENT"

// Name of a key, e.g. "h265-1280x720-f30-1-g60-b1646264-v4-av3876196": every input of the encoding, so a
// change of any of them gives another name.
std::string emu_clip_key_text(const emu_clip_key &key);
// File name of a clip in the cache folder (the key's name); build folders may share one cache folder.
std::string emu_clip_file_name(const emu_clip_key &key);
// Encodes a clip from nothing; 0, or -1 with the reason in *error.
int emu_clip_encode(const emu_clip_key &key, emu_clip *clip, std::string *error);
// Writes a clip file under a temporary name beside it and renames it, so readers never see a
// half-written file; 0 or -1.
int emu_clip_save(const std::string &path, const emu_clip &clip);
// Reads a clip file; 0, or -1 for a missing, short or malformed file.
int emu_clip_load(const std::string &path, const emu_clip_key &key, emu_clip *clip);

// One baseline JPEG picture of the test picture: FF D8, an 18-byte JFIF APP0 segment, then the tables.
// qfactor 1 to 100. 0 or -1.
int emu_jpeg_encode(uint32_t width, uint32_t height, uint32_t qfactor, uint32_t frame, const char *label,
                    std::vector<uint8_t> *out);
