#include "cgi/media_cgi.h"
#include "core/program_usage.h"

int main(int argc, char **argv)
{
    if (program_usage(
            argc, argv,
            "usage: media.cgi (run by the web server as a CGI program)\nLists, counts and deletes the photos "
            "and videos of the SD card under /cgi-bin/media.cgi/api/v1/...;\nsettings: CAMERA_ROOT, "
            "MEDIA_LAN_ADDRESS, MEDIA_HTTP_PORT, MEDIA_BODY_LIMIT (see the README).\n"))
        return 0;
    return media_cgi_main();
}
