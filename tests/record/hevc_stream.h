// H.265 test streams for the recording tests: encoded by the ffmpeg program, split into access units as
// the encoder hands them out (4-byte start codes, one unit per frame).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef std::vector<uint8_t> access_unit;

// Encodes frames of a moving test picture (30 frames a second, a key frame with parameter sets every
// keyint frames, no B-frames) at the given size and bit rate (0: the encoder's default) into an
// elementary stream file; false when ffmpeg fails.
bool make_hevc_stream(const std::string &path, int width, int height, int frames, int kbps = 0,
                      int keyint = 30);
// The access units of an elementary stream file, start codes rewritten to 4 bytes.
std::vector<access_unit> read_access_units(const std::string &path);
// The NAL units of one access unit, each with its start code (for frames handed over in several packs).
std::vector<access_unit> split_nal_units(const access_unit &unit);
