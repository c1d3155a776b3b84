/*
 * Checks, before anything writes, that CAMERA_ROOT names an existing folder this process can write
 * to and enter. Otherwise it logs the reason and answers -1. root_check is the camera's own call,
 * made with its usage text.
 */
#include "root_path.h"

#include "core/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

int root_check(void)
{
    return root_check_program("the camera", root_usage());
}

int root_check_program(const char *program, const char *usage)
{
    const char *env = getenv("CAMERA_ROOT");
    // An unset and an empty variable both fail, so fixed paths are never resolved against the
    // machine's own folders.
    if (!env || !env[0]) {
        LOG_ERR("CAMERA_ROOT is not set: %s would write to this machine's own folders\n%s", program, usage);
        return -1;
    }
    struct stat st;
    if (stat(env, &st) != 0) {
        LOG_ERR("root folder %s: %s\n", env, strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        LOG_ERR("root folder %s is not a folder\n", env);
        return -1;
    }
    if (access(env, W_OK | X_OK) != 0) {
        LOG_ERR("root folder %s is not writable: %s\n", env, strerror(errno));
        return -1;
    }
    // Only after every check has passed, a value not starting with '/' is overwritten with
    // root_dir()'s result.
    if (env[0] != '/') setenv("CAMERA_ROOT", root_dir(), 1);
    return 0;
}

const char *root_usage(void)
{
    return "usage: camera          runs the camera under the root folder CAMERA_ROOT\n"
           "       camera Uuid     prints the chip id\n"
           "       camera --help   prints this text\n"
           "CAMERA_ROOT names the folder that holds every fixed path of the system (customer/ settings,\n"
           "mnt/, dev/ttyS1, the emulation's emu/); scripts/run-host.sh prepares build/host-root and runs "
           "the\n"
           "camera there, or by hand: CAMERA_ROOT=$PWD/build/host-root build/bin/camera\n";
}
