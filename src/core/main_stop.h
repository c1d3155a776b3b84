// Orderly end of the camera program on SIGINT or SIGTERM (Ctrl-C, the run script's stop, a service
// manager). The handler only writes the signal's number into a pipe; main waits on it and stops in order:
// the recording is closed and synced, the servers and the record writer are stopped and the SD card is
// unmounted, so the next start finds the card as a fresh boot would. Threads without a stop end with the
// process.
#pragma once

// Installs the handlers for SIGINT and SIGTERM; 0, or -1 when the pipe cannot be made.
int main_stop_init(void);
// Blocks until SIGINT or SIGTERM arrives; returns the signal's number.
int main_stop_wait(void);
// The ordered stop after main_stop_wait. A step that hangs does not keep the process: after
// MAIN_STOP_BOUND_S seconds the alarm ends it.
void main_stop_run(int signo);

enum { MAIN_STOP_BOUND_S = 10 };
