// Entry point of the camera program: prints the chip id for "Uuid", else starts every subsystem in its
// fixed order and keeps the process alive until a stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT and the other
// signals main_stop.h names), which ends it in order.
#include "chip/mi_sys.h"
#include "control/custom_misc_func.h"
#include "control/server.h"
#include "control/udp_server.h"
#include "core/fd_budget.h"
#include "core/log.h"
#include "core/main_stop.h"
#include "core/program_usage.h"
#include "core/run_lock.h"
#include "core/stdout_relay.h"
#include "onvif/onvif_server.h"
#include "record/record_write.h"
#include "root_path.h"
#include "rtsp/rtsp_module.h"
#include "video/tavo_codec.h"
#include "video/tavo_cus3a.h"

#include <cerrno>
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
    if (argc == 2 && program_usage(argc, argv, root_usage())) return 0;

    // A TCP peer that goes away must give a send error, not kill the process.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before any thread: the relay thread too must leave the stop signals to main.
    if (main_stop_init() < 0) return 1;
    // A reader of the log that stops reading must cost log lines, never a stalled thread.
    if (stdout_relay_start() < 0) fprintf(stderr, "stdout relay: %s\n", strerror(errno));
    if (root_check() < 0) return 1;
    LOG_INFO("camera start, root folder \"%s\"\n", root_dir()[0] ? root_dir() : "/");
    // Before anything touches the root folder's links, card or ports: a camera still stopping there holds
    // them for some seconds more.
    if (int signo = run_lock_take(main_stop_poll)) {
        LOG_INFO("catch %s while waiting, exit\n", main_stop_signal_name(signo));
        while (log_drain() > 0) {
        }
        stdout_relay_stop();
        return 0;
    }

    // The control side first: its queues are connected to the main-stream reader before the pipeline
    // starts it, and the card is looked for before the recorder asks for it.
    // Before any listener: the soft descriptor limit raised and every listener's bound sized from it.
    fd_budget_init();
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

    main_stop_run(main_stop_wait());
    stdout_relay_stop();
    _exit(0); // threads without a stop still run: no static destructors under them
}
