// Seam to the system clock (wall-clock time of day).
//
// The camera has no battery clock: its time is set from outside and everything that shows the time of day
// (clock read-back, tick snapshot, file names, ...) reads it through clock_gettimeofday. On the camera the
// back-end sets the machine's clock (settimeofday, else a shell "date" command); on a PC the host back-end
// keeps an offset to the machine's clock inside the program and never changes the machine's clock.
#pragma once

#include <sys/time.h>
#include <time.h>

struct clock_ops {
    int (*get_time)(struct timeval *tv);       // 0 or -1, like gettimeofday
    int (*set_time)(const struct timeval *tv); // 0 or -1, like settimeofday
    int (*run_command)(const char *command);   // runs the shell fallback; 0 when it ran and succeeded
};

// The camera's form: the machine's clock, the shell through Command_System.
extern const clock_ops clock_system_ops;
// The PC's form: an offset kept by the program; shell commands are refused.
extern const clock_ops clock_host_ops;

// The back-end in use: the build's own (clock_host_ops on a PC) until clock_set_ops replaces it (tests);
// clock_set_ops(nullptr) goes back to the build's own.
const clock_ops *clock_get_ops(void);
void clock_set_ops(const clock_ops *ops);

// The time of day through the back-end in use.
int clock_gettimeofday(struct timeval *tv);
time_t clock_time(void);
