// emu-clip FILE CODEC WIDTHxHEIGHT FPS_NUM/FPS_DEN GOP BITRATE
// emu-clip --cache FOLDER CODEC WIDTHxHEIGHT FPS_NUM/FPS_DEN GOP BITRATE
// emu-clip --prepare LIST FOLDER
//
// Encodes one test clip of the host emulation into FILE (written under a temporary name and renamed).
// CODEC is h264 or h265, BITRATE in bit/s. The emulation runs it as a helper process for a clip its cache
// folder lacks, naming the file with emu_clip_file_name. The other two forms fill a cache folder ahead of
// the programs that use it: --cache with one clip (the tests' first step runs several at once), --prepare
// with the clips of LIST (one clip a line, its five words as above; '#' starts a comment), a progress line
// each ("in the cache", or "encoding" and then "done"), before the run command starts the camera. A clip
// goes under the name the emulation looks for, unless it is there already, and under the lock the emulation
// takes, so a program that needs the clip meanwhile waits for this file instead of encoding it again.
// Exit status 0 when the files are written (or were there), 1 otherwise, with a line on standard error. The
// first form, run by a program with EMU_CLIP_PARENT set to its pid, ends when that program ends (SIGTERM).
#include "host/emu_clip_codec.h"
#include "core/program_usage.h"

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

const char USAGE[] = "usage: emu-clip FILE h264|h265 WIDTHxHEIGHT FPS_NUM/FPS_DEN GOP BITRATE\n"
                     "       emu-clip --cache FOLDER h264|h265 WIDTHxHEIGHT FPS_NUM/FPS_DEN GOP BITRATE\n"
                     "       emu-clip --prepare LIST FOLDER\n";

// The clip named by the five words (codec, size, rate, group, bit rate); false when one is not valid.
bool parse_key(const char *const words[5], emu_clip_key *key)
{
    const char *rest = nullptr;
    key->codec = !strcmp(words[0], "h265") ? 3 : !strcmp(words[0], "h264") ? 2 : 0;
    return key->codec && parse(words[1], 'x', 16, 4096, &key->width, &rest) &&
           parse(rest, 0, 16, 4096, &key->height) && !(key->width & 1) && !(key->height & 1) &&
           parse(words[2], '/', 1, 1000000, &key->fps_num, &rest) &&
           parse(rest, 0, 1, 1000000, &key->fps_den) && key->fps_num / key->fps_den <= 240 &&
           parse(words[3], 0, 1, 100000, &key->gop) && parse(words[4], 0, 1000, 1000000000, &key->bitrate);
}

int encode_to(const emu_clip_key &key, const std::string &path)
{
    emu_clip clip;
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

// Puts the clip into the cache folder unless it is there, under the emulation's lock: a program encoding it
// at the same time is waited for, and its file taken.
int cache_clip(const std::string &dir, const emu_clip_key &key)
{
    const std::string path = dir + "/" + emu_clip_file_name(key);
    const int lock_fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd >= 0) flock(lock_fd, LOCK_EX);
    emu_clip cached;
    const int status = emu_clip_load(path, key, &cached) == 0 ? 0 : encode_to(key, path);
    if (lock_fd >= 0) close(lock_fd);
    return status;
}

// Encodes the clips of the list that the folder lacks.
int prepare(const char *list, const std::string &dir)
{
    std::ifstream in(list);
    if (!in) {
        fprintf(stderr, "emu-clip: cannot read %s: %s\n", list, strerror(errno));
        return 1;
    }
    std::vector<emu_clip_key> keys;
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        std::istringstream words_in(line.substr(0, line.find('#')));
        std::string w[6];
        int n = 0;
        while (n < 6 && words_in >> w[n])
            n++;
        if (n == 0) continue;
        const char *const words[5] = {w[0].c_str(), w[1].c_str(), w[2].c_str(), w[3].c_str(), w[4].c_str()};
        emu_clip_key key{};
        if (n != 5 || !parse_key(words, &key)) {
            fprintf(stderr, "emu-clip: %s:%d: not a clip: \"%s\"\n", list, number, line.c_str());
            return 1;
        }
        keys.push_back(key);
    }
    for (size_t at = 1; (at = dir.find('/', at)) != std::string::npos; at++)
        mkdir(dir.substr(0, at).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    for (size_t i = 0; i < keys.size(); i++) {
        const std::string name = emu_clip_key_text(keys[i]), path = dir + "/" + emu_clip_file_name(keys[i]);
        emu_clip cached;
        if (emu_clip_load(path, keys[i], &cached) == 0) {
            printf("emu-clip: clip %zu of %zu, %s: in the cache\n", i + 1, keys.size(), name.c_str());
            continue;
        }
        printf("emu-clip: clip %zu of %zu, %s: encoding\n", i + 1, keys.size(), name.c_str());
        fflush(stdout);
        const auto t0 = std::chrono::steady_clock::now();
        if (int status = cache_clip(dir, keys[i])) return status;
        printf("emu-clip: clip %zu of %zu, %s: done in %.1f s\n", i + 1, keys.size(), name.c_str(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        fflush(stdout);
    }
    return 0;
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
    if (argc == 2 && program_usage(argc, argv, USAGE)) return 0;
    if (argc == 4 && !strcmp(argv[1], "--prepare")) return prepare(argv[2], argv[3]);
    const bool cache = argc == 8 && !strcmp(argv[1], "--cache");
    if (cache) {
        argv++;
        argc--;
    }
    if (argc != 7) return program_refuse(USAGE, argc > 1 ? argv[1] : "(none)");
    emu_clip_key key{};
    if (!parse_key(argv + 2, &key)) {
        fprintf(stderr, "emu-clip: bad clip \"%s %s %s %s %s\"\n", argv[2], argv[3], argv[4], argv[5],
                argv[6]);
        return 1;
    }
    if (!cache) {
        // A program's helper (EMU_CLIP_PARENT names that program's pid) ends with the program, however it
        // ends (a kill included), rather than encode on for no one; one that ended before this took effect
        // is no longer this process's parent.
        if (const char *parent = getenv(EMU_CLIP_PARENT_VARIABLE))
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) < 0 || getppid() != pid_t(atol(parent))) return 1;
        return encode_to(key, argv[1]);
    }
    mkdir(argv[1], 0755);
    return cache_clip(argv[1], key);
}
