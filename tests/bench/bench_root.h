// A fresh root folder for a benchmark process: CAMERA_ROOT set to it, the emulation paced in real time and
// sharing the build's clip cache.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

inline void bench_host_root(const char *tag)
{
    std::string tmpl = std::string("/tmp/") + tag + "-XXXXXX";
    const std::string root = mkdtemp(&tmpl[0]);
    setenv("CAMERA_ROOT", root.c_str(), 1);
    std::string cmd = "mkdir -p " + root + "/emu " + root + "/customer";
    if (system(cmd.c_str()) != 0) abort();
    std::ofstream(root + "/emu/emu.conf")
        << "pacing=1\ncache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n";
}
