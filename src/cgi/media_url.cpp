/*
 * Turns file names into URL path segments and back: bytes outside the unreserved set become %XX,
 * and decoding refuses any segment that would yield '/' or NUL, so it stays one path component.
 */
#include "cgi/media_url.h"

#include <cstring>

static bool unreserved(unsigned char c)
{
    // The c test matters: strchr finds the terminating NUL when c is 0, which would let a NUL byte
    // through unencoded.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (c && strchr("-._~", c));
}

std::string media_url_encode(const std::string &segment)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : segment) {
        if (unreserved(c)) {
            out += char(c);
        } else {
            out += '%';
            // The high and low nibbles each pick a hex digit, so a space (0x20) becomes "%20".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int media_url_decode(const char *segment, size_t len, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < len; i++) {
        char c = segment[i];
        if (c == '%') {
            int hi = i + 2 < len ? hex_value(segment[i + 1]) : -1;
            int lo = hi >= 0 ? hex_value(segment[i + 2]) : -1;
            if (lo < 0) return -1;
            c = char(hi * 16 + lo);
            i += 2;
        }
        if (c == '/' || c == '\0') return -1;
        *out += c;
    }
    return 0;
}
