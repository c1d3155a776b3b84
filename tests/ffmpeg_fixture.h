// Test inputs encoded by the ffmpeg program, kept in build-cache/ffmpeg/ at the repository root (shared by
// the build folders and by every test process, as the emulation's clips are) under a name made from every
// input of the encoding: the command's arguments and the ffmpeg build. Each case runs as a process of its
// own: only the first one that needs a fixture encodes it; the others copy the file.
#pragma once

#include <string>

// Writes what `ffmpeg -v error -y ARGS FILE` writes into `file` (ARGS are shell words; FILE's extension is
// part of the name, as ffmpeg may take the format from it); 0, or -1 when ffmpeg fails (its message on
// standard error) or the copy cannot be written.
int ffmpeg_fixture(const std::string &args, const std::string &file);
