/*
 * Checks that root_path puts root_dir() in front of absolute paths, leaves relative ones as given,
 * returns the length written, and returns -1 when the buffer is too small.
 */
#include "root_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(RootPath, ResolvesFixedPathsUnderTheRoot)
{
    std::string root = root_dir();
    char out[64];
    EXPECT_EQ(root_path("/customer/video_config.ini", out, sizeof(out)), int(root.size() + 26));
    EXPECT_EQ(std::string(out), root + "/customer/video_config.ini");
    EXPECT_EQ(root_path("log/mp4v2.log", out, sizeof(out)), 13) << "relative paths stay relative";
    EXPECT_STREQ(out, "log/mp4v2.log");
    char small[8];
    EXPECT_EQ(root_path("/a/very/long/path", small, sizeof(small)), -1);
}

} // namespace
