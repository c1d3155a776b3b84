/*
 * Turns a dash-separated console text into a command number and up to three integers, then
 * dispatches it through a fixed table to codec getters and setters or to recording start and stop.
 * MAIN_ParseCommand feeds MAIN_HandleCommand, which logs every command, including numbers with no
 * row, and runs nothing for those. MAIN_SignalInit installs a SIGINT handler that writes one line
 * and exits at once. MAIN_Uninit closes a running recording.
 */
#include "core/main_cmd.h"

#include "core/log.h"
#include "record/record.h"
#include "video/tavo_codec_settings.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static void cmd_get_stream_format(int chn, int, int)
{
    if (CODEC_GetStreamFormat(chn) == 0)
        LOG_INFO("[%d] H264\n", chn);
    else
        LOG_INFO("[%d] H265\n", chn);
}

static void cmd_set_stream_format(int row, int format, int) { CODEC_SetStreamFormat(row, format); }

static void cmd_get_resolution(int chn, int, int)
{
    uint32_t size[2] = {0, 0};
    CODEC_GetResolution(size, chn);
    LOG_INFO("[%d] height:%d width:%d\n", chn, (int)size[0], (int)size[1]);
}

static void cmd_set_resolution(int row, int width, int height)
{
    // With "6-1-1920-1080", width is 1920 and height is 1080, and they reach CODEC_SetResolution
    // in the order height, width.
    CODEC_SetResolution(row, uint32_t(height), uint32_t(width));
}

static void cmd_get_rate_type(int chn, int, int)
{
    if (CODEC_GetRateType(chn) == 0)
        LOG_INFO("[%d] VBR\n", chn);
    else
        LOG_INFO("[%d] CBR\n", chn);
}

static void cmd_set_rate_type(int chn, int constant, int) { CODEC_SetRateType(chn, constant); }
static void cmd_get_rate(int chn, int, int) { CODEC_GetRate(chn); }
static void cmd_set_rate(int chn, int rate, int) { CODEC_SetRate(chn, rate); }

static void cmd_record_start(int, int, int) { MP4_Init(); }
static void cmd_record_stop(int, int, int) { MP4_Uninit(); }

static const main_cmd_item g_main_cmds[] = {
    {1, cmd_record_start},      {2, cmd_record_stop},
    {3, cmd_get_stream_format}, {4, cmd_set_stream_format}, {5, cmd_get_resolution}, {6, cmd_set_resolution},
    {7, cmd_get_rate_type},     {8, cmd_set_rate_type},     {9, cmd_get_rate},       {10, cmd_set_rate},
};

void MAIN_HandleCommand(int command, int param1, int param2, int param3)
{
    LOG_INFO("command:%d param1:%d param2:%d param3:%d\n", command, param1, param2, param3);
    log_printf("command:%d\n", command);
    for (const main_cmd_item &item : g_main_cmds) {
        // A row with a null function is skipped; the first row whose number matches runs, and the
        // scan stops.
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
    // At most four fields are read: extra ones are ignored and missing ones stay 0. strtok_r
    // merges adjacent dashes, so "6--1" reads as 6 and 1, and no field can be negative.
    for (char *piece = strtok_r(text, "-", &save); piece && count < 4; piece = strtok_r(nullptr, "-", &save))
        values[count++] = atoi(piece);
    // atoi gives 0 for text that is not a number, so "abc" and an empty text both answer -1.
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

int MAIN_Uninit(void)
{
    // Checked first, so a stop with no recording running does nothing.
    if (MP4_IsRunning()) MP4_Uninit();
    return 0;
}
