// The command lines of the programs of the build: --help prints the usage and the program ends before it
// starts, opens or writes anything; an argument the program does not take ends it the same way, with the
// usage on standard error and the status 2.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// True, with the usage printed on standard output, when the first argument is "--help" or "-h".
inline bool program_usage(int argc, char **argv, const char *usage)
{
    if (argc < 2 || (strcmp(argv[1], "--help") != 0 && strcmp(argv[1], "-h") != 0)) return false;
    fputs(usage, stdout);
    return true;
}

// The status of a wrong command line, with the argument named and the usage on standard error.
inline int program_refuse(const char *usage, const char *argument)
{
    fprintf(stderr, "unknown or wrong argument: %s\n%s", argument, usage);
    return 2;
}

// A whole decimal number from min to max: true with *out set; "10x", "", " 5" and "-" are none.
inline bool program_number(const char *text, long min, long max, long *out)
{
    if (!text || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < min || v > max) return false;
    *out = v;
    return true;
}
