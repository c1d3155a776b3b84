// INI settings files.
//
// A file of lines, after a UTF-8 byte-order mark when there is one (the writer keeps it): "[NAME]" starts
// section NAME, which ends at the next line that starts with "["; a value
// line is the key, optional blanks, "=", optional blanks and the value; lines starting with "//" or "#"
// are comments. Paths are fixed paths of the system and resolve under the root folder (root_path).
// Lines end in "\n" or "\r\n"; only those characters are stripped from a value, trailing blanks stay.
#pragma once

#include <cstddef>
#include <cstdint>

enum { INI_LINE_MAX = 1023 }; // longest line the writer produces, line end included

// Copies the value of key in section into value (size bytes, NUL included). Returns 0 when found; -1 when
// the file cannot be opened, the key is not in its section, or the value does not fit (with an error line).
int ini_read_string(const char *section, const char *key, const char *path, char *value, size_t size);

// Replaces the value of an existing key in section; a key is never added. The new content goes to the copy
// "<path>.tmp", which is synced and renamed over the file only when every write succeeded, so the old file
// stays whole on any failure. Returns 0 when the file was rewritten or the key is not there (nothing is
// written then); -1 when the file cannot be read, the value holds control characters or makes the line
// longer than INI_LINE_MAX, or the copy cannot be written or renamed. Writers are serialised process-wide.
int ini_write_string(const char *section, const char *key, const char *value, const char *path);

// One value of a change that touches several keys.
struct ini_value {
    const char *section;
    const char *key;
    const char *value;
};
// Writes every value of one change in a single replace of the file, as ini_write_string writes one: after a
// crash at any moment the file holds all of them or none. 0 when all were written; -1 (nothing written)
// when any of them fails ini_write_string's checks or its key is not in its section.
int ini_write_values(const ini_value *values, size_t count, const char *path);

// Looks the file over before its values are read: logs one line for each thing that would make its values
// silently fall back to their defaults (the path is not a readable plain file; a line that starts with "["
// but is no section header "[NAME]"; a value line before the first section). 0 when there is none, else -1.
int ini_check_file(const char *path);

// The value read as an unsigned 32-bit number (base 0: "0x20" is 32, "010" is 8); def when the key is
// absent, and def with a warning line when the value is not a number in range.
uint32_t ini_read_uint(const char *section, const char *key, const char *path, uint32_t def);
// The same as a signed 32-bit number ("-0x10" is -16); def when absent, or with a warning line when the
// value is not a number in range. Nothing in the system calls it.
int32_t ini_read_int(const char *section, const char *key, const char *path, int32_t def);
