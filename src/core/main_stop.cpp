#include "core/main_stop.h"

#include "control/camera_state.h"
#include "control/control_lock.h"
#include "control/server.h"
#include "core/log.h"
#include "core/main_cmd.h"
#include "core/module_storage.h"
#include "onvif/onvif_server.h"
#include "record/record_write.h"
#include "rtsp/rtsp_module.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static int g_stop_pipe[2] = {-1, -1};

static void main_stop_handler(int signo)
{
    const int saved = errno; // async-signal-safe only: the signal may land anywhere
    const unsigned char b = (unsigned char)signo;
    ssize_t r = write(g_stop_pipe[1], &b, 1);
    (void)r;
    errno = saved;
}

int main_stop_init(void)
{
    if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        LOG_ERR("stop pipe: %s\n", strerror(errno));
        return -1;
    }
    fcntl(g_stop_pipe[0], F_SETFL, 0); // main blocks on the read end
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = main_stop_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART; // the other threads' calls go on as without the handler
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return 0;
}

int main_stop_wait(void)
{
    unsigned char b = 0;
    while (read(g_stop_pipe[0], &b, 1) != 1) {
    }
    return b;
}

void main_stop_run(int signo)
{
    alarm(MAIN_STOP_BOUND_S); // its default action ends the process
    LOG_INFO("catch %s, stopping\n", signo == SIGINT ? "Ctrl + C" : "SIGTERM");
    // Auto-start off in memory only (the setting stays), so the housekeeping thread does not start a new
    // recording behind the stop; then the recording is closed and synced.
    {
        control_guard control(control_mutex()); // no record command in between
        get_camera_sdk_state()->auto_start_record.store(0, std::memory_order_relaxed);
        MAIN_Uninit();
    }
    MST_ONVIF_StopTask();
    Commond_Server_Uninit();
    RTSP_Deinit();
    record_video_data_write_deinit();
    StorageStopDetectThread(); // unmounts the card as it ends
    LOG_INFO("exit normally\n");
    while (log_drain() > 0) {
    }
    fflush(stdout);
}
