// One camera program per root folder. The program holds an exclusive lock on its pid file
// "/var/run/camera.pid" (under the root folder) for its whole run; the kernel drops the lock when the
// process ends, however it ends. A camera started while another one on the same root folder still runs (a
// restart right after the stop signal, while the orderly stop still takes seconds) waits for it to end, so
// that it finds the gimbal port, the card and the listening ports free.
#pragma once

// Takes the lock, waiting while another camera holds it: one line naming that camera when the wait begins
// ("camera %d still runs on this root folder, waiting for it to end"; "camera %d of another pid namespace"
// when no process seen here by that pid holds the file), one when it goes on. Between tries
// it waits on wait_stop (up to the milliseconds given), which answers a stop signal's number or 0; a stop
// signal ends the wait. 0 once held, or when the pid file cannot be used (logged: the camera runs without
// it, as it would have); else the stop signal's number.
int run_lock_take(int (*wait_stop)(int wait_ms));
