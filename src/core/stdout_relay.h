// Keeps a slow or stuck standard output from stalling the camera's threads. The log, the pipeline wrappers
// and the libraries all write to standard output from many threads (the log even under its lock); when the
// reader of that output stops reading, each of those writes would block and take its thread with it.
//
// After stdout_relay_start, descriptor 1 is the write end of a pipe that never blocks: a write that finds no
// room is dropped (standard output is unbuffered from then on, so each printf of a line of up to 4096
// bytes is kept or dropped whole). One relay thread copies the pipe to
// the original standard output and is the only one that waits for it. A standard stream closed at the start is
// opened on /dev/null first, so that no file the program opens takes its number.
#pragma once

// 0 once the relay runs; negative when it could not be set up (standard output is then left as it was).
int stdout_relay_start(void);
// Hands on the last lines before the program ends (also run at exit, for a program that ends with _exit):
// descriptor 1 goes back to the original output, which closes the pipe's last write end unless a child
// process holds one, and the relay copies what was left, for at most a second.
void stdout_relay_stop(void);
// The original standard output while the relay runs (standard output itself before): for a line that must go
// out before the program ends at once, from a signal handler too.
int stdout_relay_output(void);
