// Test fixture of the host emulation: a fresh root folder with an emu.conf, the emulation reset, the
// journal on; encoded clips shared by every build folder in build-cache/ at the repository root (the
// cache file names carry every encoding input, so sharing is safe).
#pragma once

#include "host/emu_test_api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

class EmuFixture : public ::testing::Test
{
  protected:
    std::string root;

    // Extra emu.conf lines for a test; pacing is off unless a test turns it on.
    virtual std::string emu_conf() { return ""; }

    // The root folder is read once per process: one folder for all tests of the process, removed at exit.
    static const std::string &process_root()
    {
        static const std::string dir = [] {
            char tmpl[] = "/tmp/emu-test-XXXXXX";
            std::string d = mkdtemp(tmpl) ? tmpl : "";
            setenv("CAMERA_ROOT", d.c_str(), 1);
            atexit([] {
                const char *r = getenv("CAMERA_ROOT");
                if (r && !strncmp(r, "/tmp/emu-test-", 14)) system((std::string("rm -rf ") + r).c_str());
            });
            return d;
        }();
        return dir;
    }

    void SetUp() override
    {
        root = process_root();
        ASSERT_FALSE(root.empty());
        ASSERT_EQ(system(("mkdir -p " + root + "/emu " + root + "/customer").c_str()), 0);
        configure(emu_conf());
    }

    // Writes emu.conf with the given extra lines and resets the emulation to it.
    void configure(const std::string &extra)
    {
        std::ofstream(root + "/emu/emu.conf")
            << "pacing=0\ncache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n"
            << extra;
        emu_reset();
        emu_journal_enable(true);
    }

    void TearDown() override { emu_reset(); }
};
