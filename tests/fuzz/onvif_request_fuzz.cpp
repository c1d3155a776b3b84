// The ONVIF dispatcher and handlers on any bytes: once as one HTTP request to a context set up as the
// service thread's, once as one datagram to a context set up as the discovery thread's. Only the transport
// is replaced: the input is read from memory, and whatever would be sent (answers, faults, ProbeMatches)
// is dropped, so no socket is ever opened.
#include "onvif/onvif_server.h"

#include "soapH.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

struct input {
    const uint8_t *data;
    size_t size;
};

size_t recv_input(struct soap *soap, char *buf, size_t len)
{
    input *in = static_cast<input *>(soap->user);
    const size_t n = len < in->size ? len : in->size;
    memcpy(buf, in->data, n);
    in->data += n;
    in->size -= n;
    return n;
}

int drop_send(struct soap *, const char *, size_t)
{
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

void serve(struct soap *soap, const uint8_t *data, size_t size)
{
    if (!soap) return;
    input in = {data, size};
    soap->user = &in;
    soap->frecv = recv_input;
    soap->fsend = drop_send;
    soap->fopen = no_connect;
    soap->fclose = no_close;
    soap_serve(soap);
    soap_destroy(soap);
    soap_end(soap);
    onvif_context_free(soap);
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
    serve(onvif_service_context(), data, size);
    serve(onvif_discovery_context(), data, size);
    return 0;
}
