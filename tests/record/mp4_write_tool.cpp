// Writes an H.265 elementary stream through the recording muxer, one access unit per frame, as a
// separate process, for the tests that cut or starve a recording:
//   mp4_write_tool OUT.mp4 IN.hevc [--pause-after N] [--file-limit BYTES] [--sync-fails 1]
// --pause-after: after N frames prints "paused" and waits to be killed (the file stays open);
// --file-limit: a file-size limit for the process, so writes fail with EFBIG;
// --sync-fails: every data sync fails with EIO (a card that loses written data), frames 5 ms apart so
// that the sync thread's failure is seen while the file is still written.
// Prints "create R", the first failed write as "error R at F", "errors C" and "close R".
#include "hevc_stream.h"
#include "record/mp4_muxer.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "core/program_usage.h"

static bool g_sync_fails;

// Stands in for the C library's sync, for the muxer linked into this tool.
extern "C" int fdatasync(int fd)
{
    if (!g_sync_fails) return (int)syscall(SYS_fdatasync, fd);
    errno = EIO;
    return -1;
}

int main(int argc, char *argv[])
{
    const char usage[] =
        "usage: mp4_write_tool OUT.mp4 IN.hevc [--pause-after N] [--file-limit BYTES] [--sync-fails 0|1]\n";
    if (program_usage(argc, argv, usage)) return 0;
    if (argc < 3) return program_refuse(usage, argc > 1 ? argv[1] : "(none)");
    if (argv[1][0] == '-' || argv[2][0] == '-') return program_refuse(usage, argv[argv[1][0] == '-' ? 1 : 2]);
    long pause_after = -1, value = 0;
    for (int i = 3; i < argc; i += 2) {
        const bool number = i + 1 < argc && program_number(argv[i + 1], 0, LONG_MAX, &value);
        if (number && strcmp(argv[i], "--pause-after") == 0) {
            pause_after = value;
        } else if (number && strcmp(argv[i], "--sync-fails") == 0 && value <= 1) {
            g_sync_fails = value != 0;
        } else if (number && strcmp(argv[i], "--file-limit") == 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {(rlim_t)value, (rlim_t)value};
            setrlimit(RLIMIT_FSIZE, &limit);
        } else {
            return program_refuse(usage, argv[i]);
        }
    }
    std::vector<access_unit> units = read_access_units(argv[2]);
    printf("create %d\n", HI_PDT_CreateMp4(argv[1]));
    int errors = 0;
    for (size_t i = 0; i < units.size(); i++) {
        HI_PDT_Pack pack = {units[i].data(), (uint32_t)units[i].size()};
        if (g_sync_fails) usleep(5000);
        int ret = HI_PDT_WriteFrame(&pack, 1, (uint32_t)(i + 1));
        if (ret < 0 && errors++ == 0) printf("error %d at %zu\n", ret, i);
        if ((long)i + 1 == pause_after) {
            printf("paused\n");
            fflush(stdout);
            for (;;)
                pause();
        }
    }
    printf("errors %d\n", errors);
    printf("close %d\n", HI_PDT_CloseMp4());
    return 0;
}
