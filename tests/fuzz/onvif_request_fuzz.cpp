// The ONVIF dispatcher and handlers on any bytes: once as one HTTP request to a context set up as the
// service thread's, once as one datagram to a context set up as the discovery thread's. Only the transport
// is replaced: the input is read from memory, and whatever would be sent (answers, faults, ProbeMatches)
// is dropped, so no socket is ever opened.
//
// Beyond crashes it fails when one message takes over a second, and when a whole HTTP request (its head and
// the Content-Length bytes of its body, well-formed XML) gets no answer because the service read on past its
// end: a real client would get none, and the service thread would wait until the receive time-out ends the
// connection.
#include "onvif/onvif_server.h"

#include "soapH.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace
{

struct input {
    const uint8_t *data;
    size_t size;
    bool read_past_end; // asked for more once all was read
    size_t sent;        // bytes answered
};

size_t recv_input(struct soap *soap, char *buf, size_t len)
{
    input *in = static_cast<input *>(soap->user);
    if (in->size == 0) in->read_past_end = true;
    const size_t n = len < in->size ? len : in->size;
    memcpy(buf, in->data, n);
    in->data += n;
    in->size -= n;
    return n;
}

int drop_send(struct soap *soap, const char *, size_t n)
{
    static_cast<input *>(soap->user)->sent += n;
    return SOAP_OK;
}

// The ProbeMatches "connection": a socket value that no close may reach.
SOAP_SOCKET no_connect(struct soap *, const char *, const char *, int)
{
    return SOAP_SOCKET(-2);
}

int no_close(struct soap *soap)
{
    soap->socket = SOAP_INVALID_SOCKET;
    return SOAP_OK;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Skips a name at at (ASCII letters, digits, "_-.:"); false when there is none.
bool skip_name(const std::string &x, size_t *at)
{
    const size_t start = *at;
    while (*at < x.size() &&
           (isalnum(static_cast<unsigned char>(x[*at])) || (x[*at] && strchr("_-.:", x[*at]))))
        (*at)++;
    return *at > start;
}

// True when every '&' in x[from, to) starts a reference ("&name;" or "&#digits;").
bool references_closed(const std::string &x, size_t from, size_t to)
{
    for (size_t at = x.find('&', from); at < to; at = x.find('&', at)) {
        at++;
        if (at < to && x[at] == '#') at++;
        if (!skip_name(x, &at) || at >= to || x[at] != ';') return false;
    }
    return true;
}

// True when the text is well-formed XML as far as a client can see: an optional declaration, comments, and
// one root element whose tags (ASCII names) nest and close by name, with quoted attributes without '<',
// and references that end with ';'.
// (Document types, CDATA and the names of references are not looked at: a text with a document type
// counts as not well-formed.)
bool well_formed_xml(const std::string &x)
{
    std::vector<std::string> open;
    bool root_done = false;
    for (size_t at = 0; at < x.size();) {
        if (x[at] != '<') {
            const size_t text_end = std::min(x.find('<', at), x.size());
            if (!references_closed(x, at, text_end)) return false;
            for (; at < text_end; at++)
                if (open.empty() && !is_blank(x[at])) return false;
            continue;
        }
        if (x.compare(at, 2, "<?") == 0 || x.compare(at, 4, "<!--") == 0) {
            const size_t end = x.find(x[at + 1] == '?' ? "?>" : "-->", at + 2);
            if (end == std::string::npos) return false;
            at = end + 2;
            continue;
        }
        at++;
        const bool closing = at < x.size() && x[at] == '/';
        if (closing) at++;
        const size_t name_at = at;
        if (!skip_name(x, &at)) return false;
        const std::string name = x.substr(name_at, at - name_at);
        if (closing) {
            while (at < x.size() && is_blank(x[at]))
                at++;
            if (at >= x.size() || x[at] != '>' || open.empty() || open.back() != name) return false;
            open.pop_back();
            root_done = open.empty();
            at++;
            continue;
        }
        if (root_done) return false;
        for (;;) { // attributes up to the tag's end
            while (at < x.size() && is_blank(x[at]))
                at++;
            if (at < x.size() && x[at] == '>') {
                open.push_back(name);
                at++;
                break;
            }
            if (x.compare(at, 2, "/>") == 0) {
                root_done = open.empty();
                at += 2;
                break;
            }
            if (!skip_name(x, &at) || at >= x.size() || x[at] != '=' || ++at >= x.size() ||
                (x[at] != '"' && x[at] != '\''))
                return false;
            const size_t end = x.find(x[at], at + 1);
            if (end == std::string::npos || x.find('<', at) < end || !references_closed(x, at, end))
                return false;
            at = end + 1;
        }
    }
    return root_done && open.empty();
}

// True when the bytes are one whole POST request with a Content-Length body (what a client then waits on)
// whose body is well-formed XML.
bool whole_http_request(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t head_end = text.find("\r\n\r\n");
    if (text.compare(0, 5, "POST ") != 0 || head_end == std::string::npos) return false;
    const std::string head = text.substr(0, head_end + 2);
    long length = -1;
    for (size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::string line = head.substr(at, end - at);
        if (strncasecmp(line.c_str(), "Transfer-Encoding:", 18) == 0) return false;
        if (strncasecmp(line.c_str(), "Content-Length:", 15) != 0) continue;
        char *rest = nullptr;
        length = strtol(line.c_str() + 15, &rest, 10);
        if (rest == line.c_str() + 15 || *rest != '\0' || length < 0) return false;
    }
    return length >= 0 && text.size() - (head_end + 4) >= size_t(length) &&
           well_formed_xml(text.substr(head_end + 4, size_t(length)));
}

// Serves one message; aborts when it took too long or left a whole request waiting.
void serve(struct soap *soap, const uint8_t *data, size_t size, bool http)
{
    if (!soap) return;
    input in = {data, size, false, 0};
    const auto start = std::chrono::steady_clock::now();
    soap->user = &in;
    soap->frecv = recv_input;
    soap->fsend = drop_send;
    soap->fopen = no_connect;
    soap->fclose = no_close;
    soap_serve(soap);
    soap_destroy(soap);
    soap_end(soap);
    onvif_context_free(soap);
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
        fprintf(stderr, "one message took over a second\n");
        abort();
    }
    if (http && in.read_past_end && in.sent == 0 && whole_http_request(data, size)) {
        fprintf(stderr, "a whole request got no answer: the service waited for more\n");
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The handlers log every request on standard output; libFuzzer reports on standard error.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    serve(onvif_service_context(), data, size, true);
    serve(onvif_discovery_context(), data, size, false);
    return 0;
}
