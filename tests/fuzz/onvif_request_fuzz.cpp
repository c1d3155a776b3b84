// The ONVIF dispatcher and handlers on any bytes: once as one HTTP request to a context set up as the
// service thread's, once as one datagram to a context set up as the discovery thread's. Only the transport
// is replaced: the input is read from memory, and whatever would be sent (answers, faults, ProbeMatches)
// is dropped, so no socket is ever opened.
//
// Beyond crashes it fails when one message takes over a second of the thread's own CPU time (the clock on the
// wall would count a loaded machine), and when the service reads on past the end of a whole HTTP request (its
// head and the Content-Length bytes of its body), or gives it no answer, be its XML what it may: a real
// client would get none, or get it only once the receive time-out ended the wait, the one service thread held
// meanwhile; and when a datagram's message reads on into the next datagram, which may come from anybody. The
// service port's reception scans the same bytes for the end of the request: an end it names lies within the
// bytes, the header it names for "100 Continue" is one, and it decides the same when the bytes come whole
// as when they come in pieces (the first decision taken after a piece is the one taken on the whole).
#include "fuzz_pieces.h"
#include "onvif/onvif_reception.h"
#include "onvif/onvif_server.h"
#include "onvif/onvif_xml_counts.h"

#include "soapH.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <strings.h>
#include <time.h>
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

// True when the bytes are one whole POST request as a client sends it (what it then waits on): a request
// line "POST path HTTP/1.x", header lines that end with CRLF and hold no control characters, one
// Content-Length of up to nine digits and no Transfer-Encoding, and at least that many bytes of body after
// the empty line.
bool whole_http_request(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    long length = -1;
    size_t at = 0;
    for (size_t end; at <= head_end; at = end + 2) {
        end = text.find("\r\n", at);
        const std::string line = text.substr(at, end - at);
        if (line.empty() || line[0] == ' ' || line[0] == '\t' ||
            std::any_of(line.begin(), line.end(), [](char c) { return uint8_t(c) < 0x20 && c != '\t'; }))
            return false;
        if (at == 0) {
            const size_t path_end = line.find(' ', 5);
            if (line.compare(0, 5, "POST ") != 0 || path_end == std::string::npos || path_end == 5 ||
                (line.compare(path_end, 10, " HTTP/1.1") != 0 &&
                 line.compare(path_end, 10, " HTTP/1.0") != 0))
                return false;
        } else if (strncasecmp(line.c_str(), "Transfer-Encoding:", 18) == 0) {
            return false;
        } else if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
            const size_t digits = line.find_first_not_of(' ', 15);
            if (length >= 0 || digits == std::string::npos || digits + 9 < line.size() ||
                line.find_first_not_of("0123456789", digits) != std::string::npos)
                return false;
            length = atol(line.c_str() + digits);
        }
    }
    return length >= 0 && text.size() - (head_end + 4) >= size_t(length);
}

double thread_cpu_s()
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Serves one message; aborts when it took too long or left a whole request waiting.
void serve(struct soap *soap, const uint8_t *data, size_t size, bool http)
{
    if (!soap) return;
    input in = {data, size, false, 0};
    const double start = thread_cpu_s();
    soap->user = &in;
    soap->frecv = recv_input;
    soap->fsend = drop_send;
    soap->fopen = no_connect;
    soap->fclose = no_close;
    onvif_serve(soap);
    soap_destroy(soap);
    soap_end(soap);
    onvif_context_free(soap);
    if (thread_cpu_s() - start > 1.0) {
        fprintf(stderr, "one message took over a second of CPU time\n");
        abort();
    }
    if (http && (in.read_past_end || in.sent == 0) && whole_http_request(data, size)) {
        fprintf(stderr, "a whole request %s\n",
                in.read_past_end ? "left the service waiting for more" : "got no answer");
        abort();
    }
    if (!http && size > 0 && in.read_past_end) {
        fprintf(stderr, "a datagram's message read on into the next datagram\n");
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

// The reception's scan with room for exactly the bytes there.
void scan(const uint8_t *data, size_t size)
{
    size_t continue_at = 0;
    const long end = onvif_http_scan(reinterpret_cast<const char *>(data), size, size, &continue_at);
    if (end > long(size) || (continue_at && (continue_at + 7 > size ||
                                             strncasecmp(reinterpret_cast<const char *>(data) + continue_at,
                                                         "Expect:", 7) != 0))) {
        fprintf(stderr, "the scan named an end or a header that is not there\n");
        abort();
    }
}

// The reception's scan over the bytes as they come in pieces, each part in a buffer of its own (nothing past
// it to read), against the scan of the whole: the first answer that is not "partial" is the whole's, and
// so is the "100 Continue" header it names. The room is smaller than some inputs, so that "too long" and
// a full room are reached too.
void scan_in_pieces(const uint8_t *data, size_t size)
{
    enum { ROOM = 2048 };
    const char *text = reinterpret_cast<const char *>(data);
    size_t whole_continue = 0;
    const long whole = onvif_http_scan(text, size, ROOM, &whole_continue);
    bool decided = false;
    std::string part;
    fuzz_feed_pieces(data, size, 0, [&](const uint8_t *piece, uint32_t n) {
        if (decided) return;
        part.append(reinterpret_cast<const char *>(piece), n);
        const std::vector<char> own(part.begin(),
                                    part.end()); // exactly its bytes: a read past is ASan's to see
        size_t continue_at = 0;
        const long end = onvif_http_scan(own.data(), own.size(), ROOM, &continue_at);
        if (end == ONVIF_HTTP_PARTIAL) return;
        decided = true;
        if (end != whole || continue_at != whole_continue) {
            fprintf(stderr, "the scan of %zu bytes of %zu said %ld (continue at %zu); of all, %ld (%zu)\n",
                    own.size(), size, end, continue_at, whole, whole_continue);
            abort();
        }
    });
}

// The count of costly XML, which refuses a message before gSOAP parses it, decides the same on the bytes
// whole as in pieces.
void counts_in_pieces(const uint8_t *data, size_t size)
{
    onvif_xml_counts whole = {}, pieces = {};
    const bool whole_within = onvif_xml_counts_feed(&whole, reinterpret_cast<const char *>(data), size);
    bool within = true;
    fuzz_feed_pieces(data, size, 0, [&](const uint8_t *piece, uint32_t n) {
        within = within && onvif_xml_counts_feed(&pieces, reinterpret_cast<const char *>(piece), n);
    });
    if (within != whole_within) {
        fprintf(stderr, "the XML counts said %d in pieces, %d whole\n", within, whole_within);
        abort();
    }
}

// XML that the counts let through has no more attribute names for gSOAP than the counts counted: each
// element gSOAP reads adds the names of its attributes to one list (each distinct name once), so a name the
// counts missed (a shape of tag they read otherwise than gSOAP) is one that could be repeated at no cost to
// the count and at a growing one to gSOAP. The bytes are read as a whole document into gSOAP's DOM, which
// reads every element as the service's deserializers do, and sends nothing that would add names of its own.
void attribute_names_as_counted(const uint8_t *data, size_t size)
{
    // The DOM's reader, in the runtime library (the generated code declares it only when it imports the DOM).
    extern struct soap_dom_element *soap_in_xsd__anyType(struct soap *, const char *,
                                                         struct soap_dom_element *, const char *);
    onvif_xml_counts counts = {};
    if (!onvif_xml_counts_feed(&counts, reinterpret_cast<const char *>(data), size)) return;
    struct soap *soap = soap_new();
    if (!soap) return;
    input in = {data, size, false, 0};
    soap->user = &in;
    soap->frecv = recv_input;
    soap_set_imode(soap, SOAP_ENC_PLAIN); // the bytes are the document: no HTTP head, no MIME
    struct soap_dom_element dom;
    if (soap_begin_recv(soap) == SOAP_OK) soap_in_xsd__anyType(soap, nullptr, &dom, nullptr);
    size_t names = 0;
    for (const struct soap_attribute *a = soap->attributes; a; a = a->next)
        names++;
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    if (names > counts.attributes) {
        fprintf(stderr, "gSOAP read %zu attribute names, the counts counted %u\n", names, counts.attributes);
        abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    scan(data, size);
    scan_in_pieces(data, size);
    counts_in_pieces(data, size);
    attribute_names_as_counted(data, size);
    serve(onvif_service_context(), data, size, true);
    serve(onvif_discovery_context(), data, size, false);
    return 0;
}
