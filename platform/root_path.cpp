#include "root_path.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

static const std::string &root_string()
{
    static const std::string root = [] {
        const char *env = getenv("CAMERA_ROOT");
        std::string r = env ? env : "";
        // A relative root is taken from the working folder at the first use: the card's link and the paths
        // handed to other programs must mean the same from every folder.
        if (!r.empty() && r[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof(cwd))) r = (std::filesystem::path(cwd) / r).lexically_normal().string();
        }
        while (!r.empty() && r.back() == '/')
            r.pop_back();
        return r;
    }();
    return root;
}

const char *root_dir(void)
{
    return root_string().c_str();
}

int root_path(const char *path, char *out, size_t size)
{
    int n = path[0] == '/' ? snprintf(out, size, "%s%s", root_dir(), path) : snprintf(out, size, "%s", path);
    if (n < 0 || (size_t)n >= size) return -1;
    return n;
}
