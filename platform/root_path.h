// Root folder of the system's fixed paths.
//
// Every fixed path (/customer/..., /mnt/..., /dev/ttyS1, /proc/partitions, ...) resolves under the folder
// named by the environment variable CAMERA_ROOT; unset or empty means "/", as on the camera itself.
// Relative paths stay relative to the working directory.
#pragma once

#include <cstddef>

// The root folder without a trailing slash ("" for "/").
const char *root_dir(void);

// Writes the resolved form of path into out; returns its length, or -1 when it does not fit.
int root_path(const char *path, char *out, size_t size);

// Checks that a root folder given by CAMERA_ROOT exists and is writable; logs an error line and returns -1
// when it is not. Without CAMERA_ROOT there is nothing to check.
int root_check(void);
