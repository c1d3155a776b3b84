// Confined access to the two media folders (101TAVO_IMG and 100TAVO_VID) under their root folder, a fixed
// path resolved under the root folder.
//
// Every access goes through a descriptor of the root folder and single, checked path components opened
// without following symbolic links, so no request text can read or remove anything outside the folders there.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// True when name[0..len) is a plain file or folder name: 1 to max bytes, no '/' or NUL, not "." or "..".
bool media_plain_name(const char *name, size_t len, size_t max);

struct dirent;

// The media folder that text names (its name, optionally followed by one '/'), or none: no other folder,
// hidden or not, is ever listed or changed.
const char *media_folder_of(const char *text);

// True for the temporary file of a conversion into the folder, "<destination>.XXXXXX.part": it becomes its
// destination once whole (or goes), so it is never a recording of its own to list, download or remove.
bool media_temporary_name(const char *name);
// filter_file: regular files whose names do not begin with '.' and are not temporary files; symbolic links
// are not regular files.
bool filter_file(int dir_fd, const struct dirent *e);
// filter_dir: folders whose names do not begin with '.'; symbolic links are not folders.
bool filter_dir(int dir_fd, const struct dirent *e);

// The number of files of folder under root that filter_file keeps, or -1 when folder is not a media folder
// or cannot be opened as a folder (refusals look like a missing folder).
int find_file_count(const char *root, const char *folder);
// The files [start, start + count) of that folder in byte order of their names into names (none past the
// end); returns the number of all its files, or -1 as find_file_count. Only the page is sorted.
int media_folder_page(const char *root, const char *folder, long long start, long long count,
                      std::vector<std::string> *names);
// All files of that folder in directory order (no order promised); the count, or -1 as find_file_count.
int media_folder_list(const char *root, const char *folder, std::vector<std::string> *names);

// Removes the regular file name (a plain name, not beginning with '.': only what the lists show) in the
// media folder under root; 0, -ENOENT when that file is not there as the lists show files (missing, its name
// or folder refused, the folder missing or no folder, no regular file), or the negative errno of a failure
// to open the folder or remove the file (-EROFS, -EBUSY, -EPERM, -EIO, ...).
int media_file_remove(const char *root, const char *folder, const char *name);
// Removes the media folder under root when it is empty, as remove() removes a folder; 0, or -1 when the
// folder is refused, missing, not a folder or not empty (its files stay).
int media_folder_remove(const char *root, const char *folder);
