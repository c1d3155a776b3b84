// Seam to the shell commands whose effects reach outside the program: restarting the machine and adding
// the multicast route of the ONVIF discovery.
//
// The command lines are fixed texts of the program. On the camera the operations run them through the
// shell and answer its result; on a PC the host back-end only records the call and logs a line, never runs
// the command (tests and host runs must not reboot the machine or change its routes).
#pragma once

struct system_effect_ops {
    // Each runs its command line and answers the shell's result: 0 on success, negative on failure.
    int (*reboot)(const char *command);
    int (*add_route)(const char *command);
};

// The camera's form: "reboot" through Command_System, the route through system(3).
extern const system_effect_ops system_effect_system_ops;
// The PC's form: records and logs the command, answers 0.
extern const system_effect_ops system_effect_host_ops;

// The back-end in use: the build's own (system_effect_host_ops on a PC) until system_effect_set_ops
// replaces it (tests); system_effect_set_ops(nullptr) goes back to the build's own.
const system_effect_ops *system_effect_get_ops(void);
void system_effect_set_ops(const system_effect_ops *ops);

// The host back-end's record: how many commands it was given; the last one ("" before the first) copied
// into out.
unsigned system_effect_host_count(void);
void system_effect_host_last(char *out, unsigned size);
