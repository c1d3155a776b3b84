#include "ffmpeg_fixture.h"

#include "e2e/process.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Everything `ffmpeg -version` prints: its version, its configuration and the versions of its libraries.
const std::string &ffmpeg_build(void)
{
    static std::once_flag once;
    static std::string text;
    std::call_once(once, [] { text = shell_output("ffmpeg -version"); });
    return text;
}

uint64_t fnv1a(const std::string &text)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

bool copy_file(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    out << in.rdbuf();
    return bool(out.flush());
}

bool readable(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

} // namespace

int ffmpeg_fixture(const std::string &args, const std::string &file)
{
    const size_t dot = file.find_last_of("./");
    const std::string ext = dot != std::string::npos && file[dot] == '.' ? file.substr(dot) : "";
    const std::string dir = CAMERA_SOURCE_DIR "/build-cache/ffmpeg";
    char name[32];
    snprintf(name, sizeof(name), "%016llx", (unsigned long long)fnv1a(ffmpeg_build() + '\n' + args + ext));
    const std::string path = dir + "/" + name + ext;
    if (readable(path)) return copy_file(path, file) ? 0 : -1;

    mkdir(CAMERA_SOURCE_DIR "/build-cache", 0755);
    mkdir(dir.c_str(), 0755);
    // Processes that need the same fixture at once encode it once: the others wait for the first's file.
    int lock_fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd >= 0) flock(lock_fd, LOCK_EX);
    int result = 0;
    if (!readable(path)) {
        // Written under another name and renamed: a reader never sees half a file.
        const std::string tmp = dir + "/" + name + ".part" + std::to_string(getpid()) + ext;
        result = system(("ffmpeg -v error -y " + args + " '" + tmp + "'").c_str()) == 0 && readable(tmp) &&
                         rename(tmp.c_str(), path.c_str()) == 0
                     ? 0
                     : -1;
        unlink(tmp.c_str());
    }
    if (lock_fd >= 0) close(lock_fd);
    return result == 0 && copy_file(path, file) ? 0 : -1;
}
