// A small recording program for the tests that kill a recording or starve it of room: it builds the video
// pipeline (CODEC_Init) under CAMERA_ROOT, starts the record writer, mounts the host SD card and records.
//   record_tool [--seconds S] [--starts N]
// Prints "mount R" and, for each of the N starts (default 1), "start R" and then "stopped" after S seconds
// (without --seconds it records until killed) or "ended, state R" when the recording ended by itself.
#include "core/main_cmd.h"
#include "core/module_storage.h"
#include "record/record.h"
#include "record/record_write.h"
#include "video/tavo_codec.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char *argv[])
{
    double seconds = -1;
    int starts = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
        if (strcmp(argv[i], "--starts") == 0) starts = atoi(argv[i + 1]);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CODEC_Init();
    for (int i = 0; i < 400 && !CODEC_IsPipeLineStarted(); i++)
        usleep(50 * 1000);
    record_video_data_write_init();
    record_sd_card_detect();
    StorageFindDevice();
    printf("mount %d\n", StorageMount(0));
    for (int s = 0; s < starts; s++) {
        printf("start %d\n", MP4_Init());
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds((long)(seconds * 1000));
        while (MP4_IsRunning() && (seconds < 0 || std::chrono::steady_clock::now() < until))
            usleep(10 * 1000);
        if (MP4_IsRunning()) {
            MAIN_Uninit();
            printf("stopped\n");
        } else {
            usleep(100 * 1000); // the record writer finishes the stop
            printf("ended, state %d\n", MP4_GetRecordState());
            MP4_Uninit(); // joins the ended thread
        }
    }
    fflush(stdout);
    _exit(0); // the pipeline's threads run on
}
