// Settings of the media program, read from its environment (the web server's configuration sets them).
//
//   MEDIA_LAN_ADDRESS  the camera's LAN address in the download URLs when a request has no usable Host
//                      (default 192.168.1.25; at most 40 characters of a host name or address)
//   MEDIA_HTTP_PORT    the web server's port in those URLs (default 82)
//   MEDIA_BODY_LIMIT   the largest request body in bytes (default 1048576)
//
// A value that is missing or malformed gives the default, with a line on standard error.
#pragma once

#include <cstddef>

struct media_settings {
    char lan_address[41];
    unsigned port;
    size_t body_limit;
};

const media_settings *media_settings_get(void);

// True when text is 1 to 48 characters of letters, digits and ".-:[]", which is all a host name, an IPv4
// address or a bracketed IPv6 address with an optional port needs.
bool media_host_ok(const char *text);

// Folds text as a plain decimal number: at least one digit, digits only, at most max; -1 otherwise.
long long media_decimal(const char *text, long long max);
