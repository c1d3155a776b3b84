#include "core/main_stop.h"

#include "control/camera_state.h"
#include "control/control_lock.h"
#include "control/photo_request.h"
#include "control/server.h"
#include "core/log.h"
#include "core/main_cmd.h"
#include "core/module_storage.h"
#include "onvif/onvif_server.h"
#include "record/record_write.h"
#include "rtsp/rtsp_module.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

static std::atomic<int> g_stop_begun{0};

// Every signal whose default action ends the program and that a user or a service manager sends: Ctrl-C,
// a stop, a closed terminal or a lost session (SIGHUP, also a service manager's reload), Ctrl-\.
static const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

static void stop_signals(sigset_t *set)
{
    sigemptyset(set);
    for (int signo : STOP_SIGNALS)
        sigaddset(set, signo);
}

const char *main_stop_signal_name(int signo)
{
    switch (signo) {
    case SIGINT:
        return "Ctrl + C";
    case SIGHUP:
        return "SIGHUP";
    case SIGQUIT:
        return "SIGQUIT";
    default:
        return "SIGTERM";
    }
}

int main_stop_init(void)
{
    sigset_t set;
    stop_signals(&set);
    const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (err != 0) LOG_ERR("blocking the stop signals: %s\n", strerror(err));
    return err == 0 ? 0 : -1;
}

int main_stop_wait(void)
{
    sigset_t set;
    stop_signals(&set);
    int signo = 0;
    while (sigwait(&set, &signo) != 0) {
    }
    return signo;
}

int main_stop_poll(int wait_ms)
{
    sigset_t set;
    stop_signals(&set);
    struct timespec left = {wait_ms / 1000, long(wait_ms % 1000) * 1000000L};
    int signo;
    while ((signo = sigtimedwait(&set, nullptr, &left)) < 0 && errno == EINTR) {
    }
    return signo < 0 ? 0 : signo;
}

int main_stop_begun(void)
{
    return g_stop_begun.load(std::memory_order_acquire);
}

void main_stop_spawn_attr(posix_spawnattr_t *attr)
{
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK);
}

void main_stop_run(int signo)
{
    alarm(MAIN_STOP_BOUND_S); // its default action ends the process
    LOG_INFO("catch %s, stopping\n", main_stop_signal_name(signo));
    // Auto-start off in memory only (the setting stays), so the housekeeping thread does not start a new
    // recording behind the stop; then the recording is closed and synced.
    {
        control_guard control(control_mutex()); // no record command in between
        g_stop_begun.store(1, std::memory_order_release);
        get_camera_sdk_state()->auto_start_record.store(0, std::memory_order_relaxed);
        MAIN_Uninit();
    }
    photo_request_wait_capture(); // a photo that began before the stop goes onto the card first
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
