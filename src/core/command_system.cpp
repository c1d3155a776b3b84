#include "core/command_system.h"

#include "core/log.h"
#include "core/main_stop.h"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

// posix_spawn starts the shell the vfork way (no copy of this large process's memory) and reports a shell
// that cannot be started as an error; a child whose exec fails anyway exits with 127.
static int run_shell(const char *command, int *status)
{
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(command), nullptr};
    pid_t pid;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    main_stop_spawn_attr(&attr); // the shell gets Ctrl-C, which main takes for itself
    int err = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        errno = err;
        return -1;
    }
    while (waitpid(pid, status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

int Command_System(const char *command)
{
    if (!command) return -1;
    int status = 0;
    int ret = run_shell(command, &status);
    if (ret == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    if (ret == 0) ret = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    LOG_ERR("%s %d:execute cmd [%s] failed! ret = %d\n", "Command_System", __LINE__, command, ret);
    return -1;
}
