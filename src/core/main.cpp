// Entry point of the camera program: prints the chip id for "Uuid", else starts every subsystem in its
// fixed order and keeps the process alive; the threads run until the process is killed.
#include "chip/mi_sys.h"
#include "control/custom_misc_func.h"
#include "control/server.h"
#include "control/udp_server.h"
#include "core/log.h"
#include "onvif/onvif_server.h"
#include "record/record_write.h"
#include "root_path.h"
#include "rtsp/rtsp_module.h"
#include "video/tavo_codec.h"
#include "video/tavo_cus3a.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc == 2 && strcmp(argv[1], "Uuid") == 0) {
        MI_U64 uuid = 0;
        MI_SYS_ReadUuid(&uuid);
        printf("%lld", (long long)uuid);
        return 0;
    }
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("%s", root_usage());
        return 0;
    }

    // A TCP peer that goes away must give a send error, not kill the process.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (root_check() < 0) return 1;
    LOG_INFO("camera start, root folder \"%s\"\n", root_dir()[0] ? root_dir() : "/");

    // The control side first: its queues are connected to the main-stream reader before the pipeline
    // starts it, and the card is looked for before the recorder asks for it.
    custom_camera_sdk_init();
    CODEC_Init();
    sleep(1); // gives the pipeline thread a head start
    cus3a_af_register();
    RTSP_Init();
    record_video_data_write_init();
    Commond_Server_Init();
    udp_server_init();
    MST_ONVIF_AddMulticastRoute();
    MST_ONVIF_StartTask();

    for (;;)
        sleep(1);
}
