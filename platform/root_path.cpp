#include "root_path.h"

#include <cstdio>
#include <cstdlib>
#include <string>

static const std::string &root_string()
{
    static const std::string root = [] {
        const char *env = getenv("CAMERA_ROOT");
        std::string r = env ? env : "";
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
