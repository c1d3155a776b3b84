// Orderly end of the camera program on the stop signals: SIGINT, SIGTERM, SIGHUP and SIGQUIT (Ctrl-C, the
// run script's stop, a service manager's stop or reload, a closed terminal or lost session, Ctrl-\) and
// every other signal from outside whose default action would end it (main_stop.cpp names them). They
// are blocked in every thread from the start and taken by main with sigwait, so no
// work runs in a signal handler; main then stops in order: the recording is closed and synced, the servers
// and the record writer are stopped and the SD card is unmounted, so the next start finds the card as a
// fresh boot would. Threads without a stop end with the process. Programs that the camera starts get the
// signals unblocked again (main_stop_spawn_attr).
#pragma once

#include <spawn.h>

// Blocks the stop signals and ignores SIGXFSZ and SIGTTOU; call before any thread is created (threads inherit
// the mask). 0, or -1.
int main_stop_init(void);
// Waits until a stop signal arrives; returns the signal's number.
int main_stop_wait(void);
// Waits up to wait_ms for a stop signal: the signal's number, or 0 when none came.
int main_stop_poll(int wait_ms);
// The ordered stop after main_stop_wait; a photo that began before it is waited for before the card is
// unmounted. A step that hangs does not keep the process: after MAIN_STOP_BOUND_S seconds the alarm ends it,
// with a line saying so.
void main_stop_run(int signo);
// 1 once the ordered stop has begun (set under the control mutex, so a command handler that runs after the
// recording was closed sees it), else 0. Work on the card that a command would start (a recording, a photo,
// a format) is refused from then on: the card is about to be unmounted.
int main_stop_begun(void);
// How the stop's lines name a stop signal: "Ctrl + C" for SIGINT, else its name ("SIGTERM", "SIGUSR1",
// "SIGRTMIN+3", ...).
const char *main_stop_signal_name(int signo);
// Sets attr (initialised by the caller) so that a program started with it has no signal blocked.
void main_stop_spawn_attr(posix_spawnattr_t *attr);
// Has fn run at the end of the ordered stop, before "exit normally", once however often it is asked for: the
// program ends with _exit, which runs no atexit handler, so a module that started programs of its own ends
// them there. Up to MAIN_STOP_AT_END_MAX functions; -1 past that.
int main_stop_at_end(void (*fn)(void));

enum { MAIN_STOP_BOUND_S = 30, MAIN_STOP_AT_END_MAX = 4 };
