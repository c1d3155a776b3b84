// --help of the programs of the build: the usage is printed and the program ends before it starts,
// opens or writes anything.
#pragma once

#include <cstdio>
#include <cstring>

// True, with the usage printed on standard output, when the first argument is "--help" or "-h".
inline bool program_usage(int argc, char **argv, const char *usage)
{
    if (argc < 2 || (strcmp(argv[1], "--help") != 0 && strcmp(argv[1], "-h") != 0)) return false;
    fputs(usage, stdout);
    return true;
}
