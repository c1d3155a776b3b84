#include "core/main_cmd.h"

#include "core/log.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Rows join as the modules they call (recorder, encoder settings) come in.
static const main_cmd_item g_main_cmds[] = {
    {0, nullptr},
};

void MAIN_HandleCommand(int command, int param1, int param2, int param3)
{
    LOG_INFO("command:%d param1:%d param2:%d param3:%d\n", command, param1, param2, param3);
    log_printf("command:%d\n", command);
    for (const main_cmd_item &item : g_main_cmds) {
        if (item.run && item.command == command) {
            item.run(param1, param2, param3);
            break;
        }
    }
    LOG_INFO("end\n");
}

int MAIN_ParseCommand(char *text)
{
    int values[4] = {0, 0, 0, 0};
    int count = 0;
    char *save = nullptr;
    for (char *piece = strtok_r(text, "-", &save); piece && count < 4; piece = strtok_r(nullptr, "-", &save))
        values[count++] = atoi(piece);
    if (values[0] == 0)
        return -1;
    MAIN_HandleCommand(values[0], values[1], values[2], values[3]);
    return 0;
}

void MAIN_SignalHandler(int signo)
{
    if (signo != SIGINT)
        return;
    // Only async-signal-safe calls here: the signal may land inside stdio or malloc.
    static const char msg[] = "catch Ctrl + C, exit normally\n";
    ssize_t r = write(STDOUT_FILENO, msg, sizeof(msg) - 1);
    (void)r;
    _exit(0);
}

int MAIN_SignalInit(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = MAIN_SignalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    return 0;
}
