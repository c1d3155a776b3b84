/*
 * Gives each test program one fresh root folder: a GoogleTest global environment, registered
 * during static initialization, makes /tmp/camera_test_XXXXXX with customer/store_data before the
 * first test, exports it as CAMERA_ROOT, and deletes the tree after the last test. The helpers
 * below join paths onto that root.
 */
#include "temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace
{

std::string g_root;

class TempRootEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/camera_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_root = tmpl;
        ASSERT_EQ(system(("mkdir -p " + g_root + "/customer/store_data").c_str()), 0);
        setenv("CAMERA_ROOT", g_root.c_str(), 1);
    }
    void TearDown() override
    {
        if (!g_root.empty()) system(("rm -rf " + g_root).c_str());
    }
};

const auto *g_env = ::testing::AddGlobalTestEnvironment(new TempRootEnvironment);

} // namespace

const std::string &temp_root(void)
{
    return g_root;
}

std::string temp_path(const std::string &path)
{
    return g_root + path;
}

void temp_write(const std::string &path, const std::string &text)
{
    std::ofstream f(temp_path(path), std::ios::binary | std::ios::trunc);
    f << text;
}

std::string temp_read(const std::string &path)
{
    std::ifstream f(temp_path(path), std::ios::binary);
    // A file that cannot be opened reads as "<missing>", so a test can compare it like any other
    // content.
    if (!f) return "<missing>";
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
