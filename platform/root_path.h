// Root folder of the system's fixed paths.
//
// Every fixed path (/customer/..., /mnt/..., /dev/ttyS1, /proc/partitions, ...) resolves under the folder
// named by the environment variable CAMERA_ROOT; unset or empty means "/", as on the camera itself. A relative
// CAMERA_ROOT names a folder under the working directory of the first use, and is used in that absolute form.
// Relative paths stay relative to the working directory.
#pragma once

#include <cstddef>

// The root folder without a trailing slash ("" for "/").
const char *root_dir(void);

// Writes the resolved form of path into out; returns its length, or -1 when it does not fit.
int root_path(const char *path, char *out, size_t size);

// root_dir and root_path stand alone (the root_folder library) for programs that need nothing else of the
// camera library; root_check and root_usage are in the camera library (root_check.cpp), as root_check logs
// through the camera's log.

// Checks that the root folder given by CAMERA_ROOT exists and is writable; logs an error line and returns -1
// when it is not. A relative CAMERA_ROOT is replaced in the environment by its absolute form, which the
// programs this one starts inherit. In host mode every fixed path must lie under a root folder of its own, never under the
// machine's own "/": without CAMERA_ROOT (or with it empty) the line says how to run the program, and -1.
int root_check(void);
// root_check for another program of the build that maps the fixed paths: the line names that program and
// is followed by its usage.
int root_check_program(const char *program, const char *usage);
// The camera program's usage text: its command lines and the root folder it needs.
const char *root_usage(void);
