#include "cgi/media_cgi.h"

int main()
{
    return media_cgi_main();
}
