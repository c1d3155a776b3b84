// The ONVIF threads in this process, in a private network namespace whose eth0 is one end of a veth pair;
// and the service's reading of a request, served from memory as the service thread serves a buffered one.
#include "../cannot_run.h"
#include "../e2e/process.h"
#include "../e2e/sdk_client.h"
#include "onvif/onvif_server.h"
#include "onvif/onvif_xml_counts.h"

#include "soapH.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace
{

bool wait_until(const std::atomic<int32_t> &flag, int timeout_ms)
{
    return poll_until([&] { return flag.load() != 0; }, timeout_ms, 20);
}

// A stop asked while eth0's lost address restarts the threads ends the pair that the restart started: the
// restart must not undo the stop, nor replace the handles that the stop joins.
TEST(OnvifThreads, StopDuringTheRestartEndsTheThreads)
{
    std::string why;
    if (!sdk_enter_private_net(&why)) CANNOT_RUN_HERE() << why;
    shell_output("ip link add eth0 type veth peer name peer0 && ip addr add 10.30.0.2/24 dev eth0 && "
                 "ip link set eth0 multicast on up && ip route add 239.255.255.250/32 dev eth0");
    MST_ONVIF_StartTask();
    ASSERT_TRUE(wait_until(onvif_ip_ready, 5000));
    shell_output("ip addr del 10.30.0.2/24 dev eth0");
    // The service thread looks at the address once per accept time-out.
    ASSERT_TRUE(wait_until(onvif_task_restarted, 5000));
    std::atomic<int32_t> stopped{0};
    std::thread([&stopped] {
        MST_ONVIF_StopTask();
        stopped.store(1);
    }).detach();
    // The new pair pauses 2 s before it binds; then each thread sees the flag within its time-out.
    EXPECT_TRUE(wait_until(stopped, 8000)) << "MST_ONVIF_StopTask did not return";
}

struct memory_peer {
    std::string request;
    size_t at;
    std::string answer;
    bool read_past_end; // asked for more once all was read
};

size_t memory_recv(struct soap *soap, char *buf, size_t len)
{
    memory_peer *p = static_cast<memory_peer *>(soap->user);
    if (p->at == p->request.size()) p->read_past_end = true;
    const size_t n = std::min(len, p->request.size() - p->at);
    memcpy(buf, p->request.data() + p->at, n);
    p->at += n;
    return n;
}

int memory_send(struct soap *soap, const char *data, size_t n)
{
    static_cast<memory_peer *>(soap->user)->answer.append(data, n);
    return SOAP_OK;
}

// The service context's answer to the bytes; *read_past_end tells whether it asked for more than them.
std::string serve_from_memory(const std::string &request, bool *read_past_end = nullptr)
{
    struct soap *soap = onvif_service_context();
    memory_peer peer = {request, 0, "", false};
    soap->user = &peer;
    soap->frecv = memory_recv;
    soap->fsend = memory_send;
    onvif_serve(soap);
    soap_destroy(soap);
    soap_end(soap);
    onvif_context_free(soap);
    if (read_past_end) *read_past_end = peer.read_past_end;
    return peer.answer;
}

std::string chunked(const std::string &body, const std::vector<size_t> &cuts)
{
    std::string out = "POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        const size_t to = i < cuts.size() ? cuts[i] : body.size();
        char size[20];
        snprintf(size, sizeof(size), "%zx\r\n", to - from);
        if (to > from) out += size + body.substr(from, to - from) + "\r\n";
        from = to;
    }
    return out + "0\r\n\r\n";
}

// The counts read a chunked body as gSOAP parses it, its framing taken off: a chunk that ends anywhere inside
// a declaration (its name, its '=', its value) hides it from the count no more than it hides it from gSOAP,
// and splits no name into two. With as many declarations as allowed the request is answered at every cut,
// with one more it is refused at every cut; and the same with a chunk for each byte.
TEST(OnvifReading, ChunkFramingAnywhereInATagIsReadAsGsoapReadsIt)
{
    const std::string env = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header><h";
    const std::string rest = "/></s:Header><s:Body><GetSystemDateAndTime "
                             "xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body></s:Envelope>";
    for (const int declarations : {int(ONVIF_XML_NAMESPACES_MAX), int(ONVIF_XML_NAMESPACES_MAX) + 1}) {
        std::string tag;
        for (int i = 0; i < declarations - 2; i++) // the Envelope and the request declare one each
            tag += " xmlns:p" + std::to_string(i) + "='u'";
        const std::string body = env + tag + rest;
        const bool within = declarations <= ONVIF_XML_NAMESPACES_MAX;
        const char *expected = within ? "<tds:GetSystemDateAndTimeResponse>"
                                      : "more elements, attributes or namespaces than any request";
        std::vector<size_t> every_byte;
        for (size_t i = 1; i < body.size(); i++)
            every_byte.push_back(i);
        const std::string whole = "POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_NE(serve_from_memory(whole).find(expected), std::string::npos) << declarations << ", whole";
        EXPECT_NE(serve_from_memory(chunked(body, every_byte)).find(expected), std::string::npos)
            << declarations << ", a chunk for each byte";
        int wrong = 0;
        for (size_t cut = env.size() - 2; cut <= env.size() + tag.size() + 2; cut++) {
            const std::string answer = serve_from_memory(chunked(body, {cut}));
            if (answer.find(expected) == std::string::npos && wrong++ < 3)
                ADD_FAILURE() << declarations << " declarations, a chunk ending at " << cut << " ("
                              << body.substr(cut - 8, 8) << "|" << body.substr(cut, 8)
                              << "): " << answer.substr(0, 600);
        }
        EXPECT_EQ(wrong, 0) << declarations << " declarations: cuts answered otherwise";
    }
}

// The counts read the body alone: a header line that looks like markup (an open tag, an open quote) puts
// them in no state that hides the body's declarations, and refuses no request.
TEST(OnvifReading, TheHttpHeadIsNoPartOfTheXmlCounted)
{
    for (const int declarations : {int(ONVIF_XML_NAMESPACES_MAX), int(ONVIF_XML_NAMESPACES_MAX) + 1}) {
        std::string tag;
        for (int i = 0; i < declarations - 2; i++)
            tag += " xmlns:p" + std::to_string(i) + "=\"u\"";
        const std::string body =
            "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header><h" + tag +
            "/></s:Header><s:Body><GetSystemDateAndTime "
            "xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body></s:Envelope>";
        for (const char *header : {"X-A: <a '", "X-A: <!--", "X-A: <a b"}) {
            const std::string request =
                "POST /onvif/device_service HTTP/1.1\r\nHost: x\r\n" + std::string(header) +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            const char *expected = declarations <= ONVIF_XML_NAMESPACES_MAX
                                       ? "<tds:GetSystemDateAndTimeResponse>"
                                       : "more elements, attributes or namespaces than any request";
            EXPECT_NE(serve_from_memory(request).find(expected), std::string::npos)
                << declarations << " declarations behind the header " << header;
        }
    }
}

// A request line's path that reads as a number is no status: after a "100" gSOAP would read one more head,
// the body, and go on reading past the request. Each is answered from its own bytes.
TEST(OnvifReading, APathThatReadsAsAStatusIsServedAsAnyOther)
{
    const std::string body = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>"
                             "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"
                             "</s:Body></s:Envelope>";
    for (const char *line :
         {"POST 100 HTTP/1.1", "POST 0100 HTTP/1.1", "POST +100 HTTP/1.1", "POST 100 HTTP/1.0",
          "POST 200 HTTP/1.1", "POST /onvif/device_service HTTP/1.1"}) {
        for (const char *headers :
             {"Content-Length: %zu\r\n", "Host: x\r\nContent-Length: %zu\r\nX-A: 1\r\n"}) {
            char head[200];
            snprintf(head, sizeof(head), headers, body.size());
            bool read_past_end = true;
            const std::string answer =
                serve_from_memory(std::string(line) + "\r\n" + head + "\r\n" + body, &read_past_end);
            EXPECT_FALSE(read_past_end) << line << " / " << head;
            EXPECT_NE(answer.find("<tds:GetSystemDateAndTimeResponse>"), std::string::npos)
                << line << " / " << head << ": " << answer.substr(0, 400);
        }
    }
}

} // namespace
