// Runs the raw-stream converter, which the camera never starts: without arguments it mounts the card and
// converts /mnt/record under CAMERA_ROOT; given SRC DST it converts that one file, H.265 when the name
// holds only ".265", else H.264, and keeps the source.
#include "record/h264_to_mp4.h"

#include <cstdio>
#include <cstring>
#include "core/program_usage.h"

int main(int argc, char **argv)
{
    if (program_usage(argc, argv,
                      "usage: raw-to-mp4 [SRC DST]\nWithout arguments converts the raw recordings of "
                      "/mnt/record under CAMERA_ROOT; with SRC DST that one file.\n"))
        return 0;
    if (argc == 3) {
        bool h265 = strstr(argv[1], ".265") && !strstr(argv[1], ".264");
        int ret = h265 ? h265_to_mp4(argv[1], argv[2]) : h264_to_mp4(argv[1], argv[2]);
        printf("result %d\n", ret);
        return ret == 0 ? 0 : 1;
    }
    if (argc != 1) {
        fprintf(stderr, "usage: %s [SRC DST]\n", argv[0]);
        return 2;
    }
    if (h264_to_mp4_init() < 0) return 1;
    return h264_to_mp4_wait() == 0 ? 0 : 1;
}
