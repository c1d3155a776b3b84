// Numbered media files on the card (recordings Rec_NNNN.mp4, photos IMG_NNNN.jpg): the number after the
// highest one in a folder, and the creation of the next free name. A name taken between the scan and the
// creation (another writer, an entry that is not a media file) never gets overwritten: the next number is
// taken instead.
#pragma once

#include <cstddef>

enum {
    FILE_INDEX_MAX = 999999999,
    FILE_INDEX_TAKEN = -2, // a create function's answer: the name exists and was left untouched
};

// The larger of max and the number in a file name after prefix; max when the name is not one of the
// folder's files.
typedef int (*file_index_parse)(const char *name, const char *prefix, int max);
// Writes the fixed path of the given number into path; 0, or -1 when it does not fit.
typedef int (*file_index_name)(int index, char *path, size_t size);
// Creates the file at the resolved path: >= 0 on success, FILE_INDEX_TAKEN when it exists, another
// negative number with errno set on any other failure.
typedef int (*file_index_create)(const char *full_path, void *ctx);

// The leading run of decimal digits of text, whole; -1 without a digit or for a run above FILE_INDEX_MAX.
int file_index_digits(const char *text);

// 1 + the highest number that parse finds among the regular files of the folder (fixed path), at most
// FILE_INDEX_MAX; -1 when the folder cannot be read.
int file_index_next(const char *dir, file_index_parse parse, const char *prefix);

// Creates the next numbered file, taking the next number while a name is taken (at most 100 in a row;
// after the last number, the lowest one that no file has): path holds its fixed path, also the last one
// tried on failure. The create function's result, or -1 when the folder cannot be read or no name could be
// formed; errno tells why (a create function sets it on failure).
int file_index_create_next(const char *dir, file_index_parse parse, const char *prefix, file_index_name name,
                           file_index_create create, void *ctx, char *path, size_t size);
