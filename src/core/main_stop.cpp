#include "core/main_stop.h"

#include "control/camera_state.h"
#include "control/control_lock.h"
#include "control/photo_request.h"
#include "control/server.h"
#include "core/log.h"
#include "core/main_cmd.h"
#include "core/module_storage.h"
#include "core/stdout_relay.h"
#include "onvif/onvif_server.h"
#include "record/record_write.h"
#include "rtsp/rtsp_module.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

static std::atomic<int> g_stop_begun{0};

// The signals that stop the camera in order: every signal whose default action ends a process and that
// comes from outside it, whoever sends it: Ctrl-C, a stop, a closed terminal or a lost session (SIGHUP,
// also a service manager's reload), Ctrl-\, and the signals the camera gives no meaning of its own (the
// user signals, the timers' signals, SIGIO, SIGSTKFLT, the power failure, the CPU-time limit, the
// real-time signals). A sender of one of those can have meant nothing but the end that was their default
// action, and a service manager or `timeout -s` may be set to end the program with any of them: so they
// still end it, but as a stop does, the recording closed and the card unmounted. Ignoring them would keep
// a camera running that was asked to end. Left as they were, as a class: the signals that report a fault
// of the program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT), after which no stop
// can be trusted to run and a core is what is wanted; SIGKILL and SIGSTOP, which no program can take.
// SIGXFSZ, the file-size limit, is ignored instead (main_stop_init): the write that crosses the limit then
// fails with EFBIG, which the recorder handles as it handles a full card.
static const int STOP_SIGNALS[] = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,
                                   SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};

static void stop_signals(sigset_t *set)
{
    sigemptyset(set);
    for (int signo : STOP_SIGNALS)
        sigaddset(set, signo);
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; signo++)
        sigaddset(set, signo);
}

const char *main_stop_signal_name(int signo)
{
    static thread_local char name[16];
    if (signo == SIGINT) return "Ctrl + C";
    if (signo == SIGIO) return "SIGIO"; // sigabbrev_np names it by its other name, SIGPOLL
    if (signo >= SIGRTMIN && signo <= SIGRTMAX) {
        if (signo == SIGRTMIN) return "SIGRTMIN";
        snprintf(name, sizeof(name), "SIGRTMIN+%d", signo - SIGRTMIN);
        return name;
    }
    const char *abbrev = sigabbrev_np(signo);
    snprintf(name, sizeof(name), "SIG%s", abbrev ? abbrev : "?");
    return name;
}

int main_stop_init(void)
{
    // Past the file-size limit (RLIMIT_FSIZE, as a service manager may set it) a write fails with EFBIG
    // instead of ending the program: the recorder keeps the file's whole fragments and goes on.
    signal(SIGXFSZ, SIG_IGN);
    // Run in a terminal's background with "stty tostop", each line would stop the program (SIGTTOU) until
    // it is brought to the foreground, its stop too: its lines go out instead.
    signal(SIGTTOU, SIG_IGN);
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
    sigset_t ignored; // by this program only: a started program gets the default action back
    sigemptyset(&ignored);
    sigaddset(&ignored, SIGXFSZ);
    posix_spawnattr_setsigdefault(attr, &ignored);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

static std::mutex g_at_end_lock;
static void (*g_at_end[MAIN_STOP_AT_END_MAX])(void);
static int g_at_end_count;

int main_stop_at_end(void (*fn)(void))
{
    std::lock_guard<std::mutex> guard(g_at_end_lock);
    for (int i = 0; i < g_at_end_count; i++)
        if (g_at_end[i] == fn) return 0;
    if (g_at_end_count == MAIN_STOP_AT_END_MAX) return -1;
    g_at_end[g_at_end_count++] = fn;
    return 0;
}

// The line of a stop that reached its bound, formatted before the alarm is set.
static char g_bound_line[256];
static size_t g_bound_length;

// At the stop's bound: its line, written straight to the output (the log's own thread may be the one that
// hangs), then SIGALRM's default action ends the process as the alarm alone would have. A pid namespace's
// first process is not ended by a default action: it ends with the status a shell gives that signal.
static void on_stop_bound(int)
{
    ssize_t written = write(stdout_relay_output(), g_bound_line, g_bound_length);
    (void)written;
    signal(SIGALRM, SIG_DFL);
    sigset_t alarm_set;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    raise(SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_set, nullptr);
    _exit(128 + SIGALRM);
}

void main_stop_run(int signo)
{
    // The stop's bound: the alarm ends the process (on_stop_bound). SIGALRM is a stop signal too, blocked
    // in every thread; from here this thread takes it, so the alarm ends the process wherever the stop
    // hangs. One sent before (the one that began this stop, or a second) is dropped first, so it cannot end
    // the stop early.
    int n =
        LOG_ERR_FORMAT(g_bound_line, sizeof(g_bound_line),
                       "the stop did not end within %d s: the program ends, the rest of the stop undone\n",
                       int(MAIN_STOP_BOUND_S));
    g_bound_length = n < 0 ? 0 : std::min(size_t(n), sizeof(g_bound_line) - 1);
    signal(SIGALRM, SIG_IGN);
    signal(SIGALRM, on_stop_bound);
    sigset_t alarm_set;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    alarm(MAIN_STOP_BOUND_S);
    pthread_sigmask(SIG_UNBLOCK, &alarm_set, nullptr);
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
    // The programs the camera started (a clip encoder) end before it: left alone they would run on after it,
    // and the next start would do their work again beside them.
    int at_end_count;
    {
        std::lock_guard<std::mutex> guard(g_at_end_lock);
        at_end_count = g_at_end_count;
    }
    for (int i = 0; i < at_end_count; i++)
        g_at_end[i]();
    LOG_INFO("exit normally\n");
    while (log_drain() > 0) {
    }
    fflush(stdout);
}
