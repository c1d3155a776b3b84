// A folder of a test's own under TMPDIR (default /tmp), made fresh by mkdtemp and removed with everything in
// it when the object goes, however the test ends (a failed ASSERT returns through it too): two test runs at
// once on one machine never share a file.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class temp_dir
{
  public:
    explicit temp_dir(const std::string &tag)
    {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/" + tag + "-XXXXXX";
        if (mkdtemp(&templ[0])) dir_ = templ;
    }
    ~temp_dir()
    {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    // "" when the folder could not be made.
    const std::string &path() const { return dir_; }
    std::string file(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};
