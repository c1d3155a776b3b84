// Confined access to the media folders under /mnt/DCIM (resolved under the root folder).
//
// Every access goes through a descriptor of /mnt/DCIM and single, checked path components opened without
// following symbolic links, so no request text can read or remove anything outside the folders there.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// True when name[0..len) is a plain file or folder name: 1 to max bytes, no '/' or NUL, not "." or "..".
bool media_plain_name(const char *name, size_t len, size_t max);

// Lists the regular files of folder whose names do not begin with '.', in byte order. folder must be one
// component of 1 to 64 characters from [A-Za-z0-9._-], optionally followed by one '/'. Returns the count,
// or -1 when folder is refused or cannot be opened as a folder (refusals look like a missing folder).
int media_folder_list(const char *folder, std::vector<std::string> *names);

// Removes the regular file name (a plain name) in folder (a plain name); 0, or -1 when either is refused,
// the folder cannot be opened or the file is missing, not a regular file or cannot be removed.
int media_file_remove(const char *folder, const char *name);
