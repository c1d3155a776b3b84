// Percent-encoding of the path segments of the download URLs (RFC 3986), so that a listed URL names
// exactly its file for the web server that serves it and for the delete request that takes it back.
#pragma once

#include <string>

// The segment with every byte other than the unreserved characters (letters, digits, "-._~") written
// as %XX (upper-case hex digits): '%', '?', '#', '+', space and non-ASCII bytes included.
std::string media_url_encode(const std::string &segment);

// Decodes every %XX of a segment into out; 0, or -1 when a '%' is not followed by two hex digits or a
// byte decodes to '/' or NUL (a segment never holds them). Other bytes, '+' included, stand for
// themselves.
int media_url_decode(const char *segment, size_t len, std::string *out);
