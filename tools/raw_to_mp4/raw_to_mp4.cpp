// Runs the raw-stream converter, which the camera never starts: without arguments it converts /mnt/record
// under CAMERA_ROOT, mounting the card only when it is not mounted and unmounting only what it mounted;
// given SRC DST it converts that one file, H.265 when the name holds only ".265", else H.264, and keeps the
// source. That form maps no fixed path, so it needs no root folder.
#include "record/h264_to_mp4.h"

#include <cstdio>
#include <cstring>
#include "core/program_usage.h"
#include "root_path.h"

static const char USAGE[] =
    "usage: raw-to-mp4          converts the raw recordings (.264, .265) of the card's /mnt/record under\n"
    "                           CAMERA_ROOT, mounting the card unless it is mounted\n"
    "       raw-to-mp4 SRC DST  converts the one file SRC into DST (no CAMERA_ROOT needed)\n"
    "Exit status: 0 when every file was converted, 1 when one was not, 2 for a wrong command line.\n"
    "CAMERA_ROOT names the folder that holds the system's fixed paths, e.g. "
    "CAMERA_ROOT=$PWD/build/host-root\n";

int main(int argc, char **argv)
{
    if (program_usage(argc, argv, USAGE)) return 0;
    if (argc == 3) {
        bool h265 = strstr(argv[1], ".265") && !strstr(argv[1], ".264");
        int ret = h265 ? h265_to_mp4(argv[1], argv[2]) : h264_to_mp4(argv[1], argv[2]);
        printf("result %d\n", ret);
        return ret == 0 ? 0 : 1;
    }
    if (argc != 1) {
        fputs(USAGE, stderr);
        return 2;
    }
    // Without a root folder the card would be this machine's own /dev/mmcblk0p1 and /mnt.
    if (root_check_program("raw-to-mp4", USAGE) < 0) return 2;
    if (h264_to_mp4_init() < 0) return 1;
    return h264_to_mp4_wait() == 0 ? 0 : 1;
}
