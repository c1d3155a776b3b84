// Runs a shell command line and waits for it.
//
// Command lines are built only from the program's own paths and integers, never from outside input.
#pragma once

// Runs command through "/bin/sh -c" and waits for that shell alone (other children of the process are
// left to their owners). Returns 0 when the shell exits with status 0; -1 when there is no command, no
// process could be started, or the command exits non-zero or is killed (with an error line).
int Command_System(const char *command);
