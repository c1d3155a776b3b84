#include "cgi/media_cgi.h"
#include "core/program_usage.h"

#include <cstdio>
#include <cstdlib>

static const char USAGE[] =
    "usage: media.cgi (run by the web server as a CGI program)\nLists, counts and deletes the photos "
    "and videos of the SD card under /cgi-bin/media.cgi/api/v1/...;\nsettings: CAMERA_ROOT, "
    "MEDIA_LAN_ADDRESS, MEDIA_HTTP_PORT, MEDIA_BODY_LIMIT (see the README).\n";

int main(int argc, char **argv)
{
    if (program_usage(argc, argv, USAGE)) return 0;
    if (argc > 1) return program_refuse(USAGE, argv[1]);
    // Without a root folder the card's folders would be this machine's own /mnt/DCIM, whose files a delete
    // would remove: refuse, as the camera does, and answer the web client with a failure, never a list.
    const char *root = getenv("CAMERA_ROOT");
    if (!root || !root[0]) {
        fprintf(stderr,
                "[ERROR]CAMERA_ROOT is not set: media.cgi would write to this machine's own folders\n%s",
                USAGE);
        fputs("Status: 500 Internal Server Error\nContent-Type:application/json\n\n"
              "{\"code\":500,\"success\":false,\"message\":\"no root folder\"}\n",
              stdout);
        return 2;
    }
    return media_cgi_main();
}
