#include "host/emu_clip.h"

#include "core/log.h"
#include "core/main_stop.h"
#include "host/emu_config.h"
#include "host/emu_core.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

// Clips in memory and the builds in progress.
std::mutex lock;
std::condition_variable built_cv;
std::map<std::string, std::shared_ptr<const emu_clip>> clips;
std::set<std::string> failed, building; // building: one detached thread each
std::set<pid_t> helpers;                // running encoder processes, ended when the program exits
bool exiting;

void make_dirs(const std::string &dir)
{
    for (size_t at = 1; (at = dir.find('/', at)) != std::string::npos; at++)
        mkdir(dir.substr(0, at).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
}

// The clip encoder program lies beside the running program (every program of a build is in its bin
// folder).
std::string helper_path(void)
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return "emu-clip";
    exe[n] = 0;
    char *slash = strrchr(exe, '/');
    if (slash) slash[1] = 0;
    return std::string(exe) + "emu-clip";
}

bool leaving(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return exiting;
}

// Runs the encoder program for the key with the clip file as its output; 0 when it ended well.
int run_helper(const emu_clip_key &k, const std::string &path)
{
    const std::string program = helper_path();
    const std::string codec = k.codec == 3 ? "h265" : "h264";
    const std::string size = std::to_string(k.width) + "x" + std::to_string(k.height);
    const std::string fps = std::to_string(k.fps_num) + "/" + std::to_string(k.fps_den);
    const std::string gop = std::to_string(k.gop), bitrate = std::to_string(k.bitrate);
    const char *argv[] = {program.c_str(), path.c_str(), codec.c_str(),   size.c_str(),
                          fps.c_str(),     gop.c_str(),  bitrate.c_str(), nullptr};
    // The helper gets none of this program's sockets or files: only the standard streams, for its lines.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr; // and Ctrl-C, which the camera's main takes for itself
    posix_spawnattr_init(&attr);
    main_stop_spawn_attr(&attr);
    // The helper ends with this program, a kill too: it learns whose helper it is from its environment.
    std::vector<std::string> env_text;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, EMU_CLIP_PARENT_VARIABLE "=", sizeof(EMU_CLIP_PARENT_VARIABLE)) != 0)
            env_text.push_back(*e);
    env_text.push_back(EMU_CLIP_PARENT_VARIABLE "=" + std::to_string(getpid()));
    std::vector<char *> env;
    for (std::string &e : env_text)
        env.push_back(&e[0]);
    env.push_back(nullptr);
    pid_t pid = -1;
    int err;
    {
        std::lock_guard<std::mutex> guard(lock);
        err = exiting ? ECANCELED
                      : posix_spawn(&pid, program.c_str(), &actions, &attr, const_cast<char **>(argv),
                                    env.data());
        if (!err) helpers.insert(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err) {
        LOG_ERR("emulation: cannot start the clip encoder %s: %s\n", program.c_str(), strerror(err));
        return -1;
    }
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        helpers.erase(pid);
    }
    if (ended == pid && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        if (!leaving()) // else ended by the exit
            LOG_ERR("emulation: the clip encoder for %s failed (status 0x%x)\n", emu_clip_key_text(k).c_str(),
                    unsigned(status));
        return -1;
    }
    return 0;
}

// A change of a channel's settings comes as several steps (a rebuild at the new size, then the frame rate,
// then the bit rate), each a key of its own: before a clip is encoded, the steps are given time to end, and
// the clip is encoded only when a video channel still wants it (or no video channel exists: a program that
// asks for clips itself).
const auto SETTLE_TIME = std::chrono::milliseconds(500);

bool still_wanted(const emu_clip_key &k)
{
    for (auto end = std::chrono::steady_clock::now() + SETTLE_TIME;
         std::chrono::steady_clock::now() < end && !leaving();)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string name = emu_clip_key_text(k);
    std::lock_guard<std::mutex> guard(emu_lock());
    bool any = false;
    for (const emu_venc &v : emu().venc) {
        if (!v.created || v.attr.stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE) continue;
        if (emu_clip_key_text(emu_venc_clip_key(v.attr)) == name) return true;
        any = true;
    }
    return !any;
}

// Reads the clip from the cache folder, or has it encoded into it first. Programs that share the cache
// folder (parallel tests) encode a clip once: the others wait for the first one's file instead of encoding
// it again beside it. The lock goes with the descriptor.
std::shared_ptr<const emu_clip> build(const emu_clip_key &k, bool *passed_by)
{
    auto clip = std::make_shared<emu_clip>();
    const std::string name = emu_clip_key_text(k);
    std::string dir = emu_get_config()->cache_dir;
    char tmp_dir[] = "/tmp/emu-clip-XXXXXX"; // no cache folder: the helper's file is read and removed
    if (dir.empty()) {
        if (!mkdtemp(tmp_dir)) {
            LOG_ERR("emulation: no folder for the clip %s\n", name.c_str());
            return nullptr;
        }
        dir = tmp_dir;
    }
    const std::string path = dir + "/" + emu_clip_file_name(k);
    if (emu_clip_load(path, k, clip.get()) == 0) {
        LOG_NOTE("emulation: clip %s read from %s\n", name.c_str(), dir.c_str());
        return clip;
    }

    if (!still_wanted(k)) {
        *passed_by = true;
        if (!leaving())
            LOG_NOTE("emulation: the clip %s is not encoded: its channel's settings changed meanwhile\n",
                     name.c_str());
        if (dir == tmp_dir) rmdir(tmp_dir);
        return nullptr;
    }
    make_dirs(dir);
    int lock_fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Polled, so that a program that exits meanwhile need not wait for the other one's encoding.
    for (bool said = false; lock_fd >= 0 && flock(lock_fd, LOCK_EX | LOCK_NB) < 0 && !leaving();
         said = true) {
        if (!said) LOG_NOTE("emulation: waiting for another program encoding the clip %s\n", name.c_str());
        usleep(50 * 1000);
    }
    bool ok = emu_clip_load(path, k, clip.get()) == 0;
    if (!ok && !leaving()) {
        LOG_NOTE("emulation: encoding the clip %s in a helper process (no file in %s yet); its encoder "
                 "channel sends frames once it is done\n",
                 name.c_str(), dir.c_str());
        const auto t0 = std::chrono::steady_clock::now();
        ok = run_helper(k, path) == 0 && emu_clip_load(path, k, clip.get()) == 0;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (ok)
            LOG_NOTE("emulation: clip %s encoded in %.1f s\n", name.c_str(), s);
        else if (!leaving())
            LOG_ERR("emulation: no clip %s: its encoder channel sends no frames\n", name.c_str());
    }
    if (lock_fd >= 0) close(lock_fd);
    if (dir == tmp_dir) {
        unlink(path.c_str());
        unlink((path + ".lock").c_str());
        rmdir(tmp_dir);
    }
    return ok ? clip : nullptr;
}

// Detached: a program that ends without waiting for its builds (by _exit) leaves no thread unjoined, and
// emu_clip_stop waits for them through `building`.
void build_main(emu_clip_key k)
{
    const std::string name = emu_clip_key_text(k);
    bool passed_by = false; // not failed: asked for again, it is built then
    std::shared_ptr<const emu_clip> clip = build(k, &passed_by);
    std::lock_guard<std::mutex> guard(lock);
    if (clip)
        clips[name] = clip;
    else if (!passed_by)
        failed.insert(name);
    building.erase(name);
    built_cv.notify_all();
}

// At exit, or at the end of the camera's ordered stop, the helpers still encoding are ended (their clip file
// is never half written), and the builds waited for, so none runs on while the program's objects are
// destroyed.
void stop_at_exit(void)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        exiting = true;
        for (pid_t pid : helpers)
            kill(pid, SIGTERM);
    }
    emu_clip_stop();
}

} // namespace

std::shared_ptr<const emu_clip> emu_clip_get(const emu_clip_key &key, bool wait)
{
    const std::string name = emu_clip_key_text(key);
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        auto it = clips.find(name);
        if (it != clips.end()) return it->second;
        if (failed.count(name)) return nullptr;
        if (!building.count(name)) {
            // The camera's ordered stop ends with _exit, which skips atexit: it asks for its own call.
            static std::once_flag at_exit;
            std::call_once(at_exit, [] {
                atexit(stop_at_exit);
                main_stop_at_end(stop_at_exit);
            });
            building.insert(name);
            std::thread(build_main, key).detach();
        }
        if (!wait) return nullptr;
        built_cv.wait(guard);
    }
}

void emu_clip_stop(void)
{
    std::unique_lock<std::mutex> guard(lock);
    built_cv.wait(guard, [] { return building.empty(); });
    failed.clear();
}
