// emu-clip FILE CODEC WIDTHxHEIGHT FPS_NUM/FPS_DEN GOP BITRATE
// emu-clip --cache FOLDER CODEC WIDTHxHEIGHT FPS_NUM/FPS_DEN GOP BITRATE
//
// Encodes one test clip of the host emulation into FILE (written under a temporary name and renamed).
// CODEC is h264 or h265, BITRATE in bit/s. The emulation runs it as a helper process for a clip its cache
// folder lacks, naming the file with emu_clip_file_name. With --cache it fills a cache folder ahead of the
// programs that use it (the tests' first step): the clip goes under the name the emulation looks for, unless
// it is there already, and under the lock the emulation takes, so a program that needs the clip meanwhile
// waits for this file instead of encoding it again.
// Exit status 0 when the file is written (or was there), 1 otherwise, with a line on standard error.
#include "host/emu_clip_codec.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A whole decimal number in [min, max] up to the separator `end` (0: the end of the text); the text after
// it through *rest.
bool parse(const char *text, char end, uint32_t min, uint32_t max, uint32_t *out, const char **rest = nullptr)
{
    char *stop = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &stop, 10);
    if (errno || stop == text || *text == '-' || *stop != end || v < min || v > max) return false;
    *out = uint32_t(v);
    if (rest) *rest = stop + 1;
    return true;
}

} // namespace

// The H.265 encoder's worker pool hands work between its threads with atomics of its own, in a library not
// built with the race checker, which therefore reads those hand-overs as races: what the encoder does inside
// itself is not checked. This program's own code has no thread of its own.
extern "C" const char *__tsan_default_suppressions()
{
    return "called_from_lib:libx265.so\n";
}

// libx265 keeps some of an encoder's buffers after it is closed; under LeakSanitizer that would turn a
// written clip into a failed run.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libx265.so\n";
}

int main(int argc, char **argv)
{
    const bool cache = argc == 8 && !strcmp(argv[1], "--cache");
    if (cache) {
        argv++;
        argc--;
    }
    if (argc != 7) {
        fprintf(stderr,
                "usage: emu-clip FILE h264|h265 WIDTHxHEIGHT FPS_NUM/FPS_DEN GOP BITRATE\n"
                "       emu-clip --cache FOLDER h264|h265 WIDTHxHEIGHT FPS_NUM/FPS_DEN GOP BITRATE\n");
        return 1;
    }
    emu_clip_key key{};
    const char *rest = nullptr;
    key.codec = !strcmp(argv[2], "h265") ? 3 : !strcmp(argv[2], "h264") ? 2 : 0;
    bool ok = key.codec && parse(argv[3], 'x', 16, 4096, &key.width, &rest) &&
              parse(rest, 0, 16, 4096, &key.height) && !(key.width & 1) && !(key.height & 1) &&
              parse(argv[4], '/', 1, 1000000, &key.fps_num, &rest) &&
              parse(rest, 0, 1, 1000000, &key.fps_den) && key.fps_num / key.fps_den <= 240 &&
              parse(argv[5], 0, 1, 100000, &key.gop) && parse(argv[6], 0, 1000, 1000000000, &key.bitrate);
    if (!ok) {
        fprintf(stderr, "emu-clip: bad clip \"%s %s %s %s %s\"\n", argv[2], argv[3], argv[4], argv[5],
                argv[6]);
        return 1;
    }
    emu_clip clip;
    std::string path = argv[1];
    int lock_fd = -1; // held until the exit
    if (cache) {
        mkdir(argv[1], 0755);
        path += "/" + emu_clip_file_name(key);
        lock_fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock_fd >= 0) flock(lock_fd, LOCK_EX);
        if (emu_clip_load(path, key, &clip) == 0) return 0;
    }
    std::string error;
    if (emu_clip_encode(key, &clip, &error) < 0) {
        fprintf(stderr, "emu-clip: %s: %s\n", emu_clip_key_text(key).c_str(), error.c_str());
        return 1;
    }
    if (emu_clip_save(path, clip) < 0) {
        fprintf(stderr, "emu-clip: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}
