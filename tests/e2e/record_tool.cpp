// A small recording program for the tests that kill a recording or starve it of room: it builds the video
// pipeline (CODEC_Init) under CAMERA_ROOT, starts the record writer, mounts the host SD card and records.
//   record_tool [--seconds S] [--starts N] [--gop FRAMES] [--frames N]
// Prints "mount R" and, for each of the N starts (default 1), "start R" and then "stopped" after S seconds
// (without --seconds it records until killed) or "ended, state R" when the recording ended by itself.
// --gop sets the key-frame interval of the recording encoder (VENC channel 0) before the first start.
// --frames (with pacing=0 in emu.conf) makes N frames after the start, each once the recorder took the one
// before, then prints "frames N" and waits to be killed.
#include "core/main_cmd.h"
#include "core/module_storage.h"
#include "record/record.h"
#include "record/record_write.h"
#include "video/tavo_codec.h"

#include "chip/mi_venc.h"
#include "host/emu_test_api.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include "core/program_usage.h"
#include "root_path.h"

// Makes n frames, each once the recording channel's last one was taken.
static void step_frames(int n)
{
    for (int i = 0; i < n; i++) {
        emu_step_frames(1);
        MI_VENC_ChnStat stat = {};
        for (int wait = 0;
             wait < 5000 && MI_VENC_QueryChnStatus(0, &stat) == MI_SUCCESS && stat.u32LeftStreamFrames > 0;
             wait++)
            usleep(1000);
    }
}

static const char USAGE[] =
    "usage: record_tool [--seconds S] [--starts N] [--gop FRAMES] [--frames N]\nRecords "
    "under CAMERA_ROOT (a program for the tests that kill or starve a recording).\n";

int main(int argc, char *argv[])
{
    if (program_usage(argc, argv, USAGE)) return 0;
    double seconds = -1;
    long starts = 1, gop = 0, frames = -1;
    for (int i = 1; i < argc; i += 2) {
        char *end = nullptr;
        const bool value = i + 1 < argc;
        if (value && strcmp(argv[i], "--seconds") == 0 && (seconds = strtod(argv[i + 1], &end)) >= 0 && !*end)
            continue;
        if (value && strcmp(argv[i], "--starts") == 0 && program_number(argv[i + 1], 0, 1000, &starts))
            continue;
        if (value && strcmp(argv[i], "--gop") == 0 && program_number(argv[i + 1], 1, 1000, &gop)) continue;
        if (value && strcmp(argv[i], "--frames") == 0 && program_number(argv[i + 1], 0, 1000000, &frames))
            continue;
        return program_refuse(USAGE, argv[i]);
    }
    // It mounts the card and runs the emulation: never on this machine's own /mnt, /dev and /var.
    if (root_check_program("record_tool", USAGE) < 0) return 2;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CODEC_Init();
    for (int i = 0; i < 400 && !CODEC_IsPipeLineStarted(); i++)
        usleep(50 * 1000);
    MI_VENC_ChnAttr attr;
    if (gop && MI_VENC_GetChnAttr(0, &attr) == MI_SUCCESS) {
        attr.stRcAttr.stAttrH265Cbr.u32Gop = gop; // the first word of every H.26x rate-control mode
        printf("gop %d\n", MI_VENC_SetChnAttr(0, &attr));
    }
    record_video_data_write_init();
    record_sd_card_detect();
    StorageFindDevice();
    printf("mount %d\n", StorageMount(0));
    for (int s = 0; s < starts; s++) {
        printf("start %d\n", MP4_Init());
        if (frames >= 0) {
            step_frames(int(frames));
            printf("frames %ld\n", frames);
            fflush(stdout);
            for (;;)
                pause();
        }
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
