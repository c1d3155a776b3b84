// ONVIF figures: Probe to ProbeMatches time and the GetProfiles round trip, p50 and p99 over 100 requests,
// against the endpoint's own threads in a private network namespace (run as root).
#include "../e2e/process.h"
#include "../e2e/sdk_client.h"
#include "onvif/onvif_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include "bench_args.h"
#include "core/program_usage.h"

namespace
{

// Each figure makes exactly this many calls, answered or not.
enum { REQUESTS = 100 };

// A WS-Discovery Probe, sent by unicast UDP to port 3702; `sizeof(PROBE) - 1` leaves out the
// terminating NUL.
const char PROBE[] =
    "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><e:Header><w:MessageID>uuid:1</w:MessageID>"
    "</e:Header><e:Body><d:Probe/></e:Body></e:Envelope>";
const char GET_PROFILES[] =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
    "<s:Body><GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/></s:Body>"
    "</s:Envelope>";

// Steady clock, so wall-clock jumps cannot skew a timing; only differences between two calls mean
// anything.
double now_us(void)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The address that main gives eth0 inside the namespace.
sockaddr_in camera_address(int port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "10.20.0.2", &a.sin_addr);
    return a;
}

// Microseconds from sending a Probe to its ProbeMatches; negative without an answer.
double probe_time(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = camera_address(3702);
    const double start = now_us();
    sendto(fd, PROBE, sizeof(PROBE) - 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    pollfd p = {fd, POLLIN, 0};
    char buf[65536];
    // Waits at most 2000 ms, and any single datagram counts as the answer, whatever it holds.
    const bool answered = poll(&p, 1, 2000) == 1 && recv(fd, buf, sizeof(buf), 0) > 0;
    const double took = now_us() - start;
    close(fd);
    return answered ? took : -1;
}

// Microseconds from connecting to the whole GetProfiles answer; negative on a failure.
double profiles_time(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = camera_address(8089);
    const double start = now_us();
    // The Content-Length counts the body without its NUL. "Connection: close" lets the read loop
    // end when the server closes the connection.
    std::string request =
        "POST /onvif/media HTTP/1.1\r\nHost: 10.20.0.2\r\nContent-Type: application/soap+xml\r\n"
        "Content-Length: " +
        std::to_string(sizeof(GET_PROFILES) - 1) + "\r\nConnection: close\r\n\r\n" + GET_PROFILES;
    // If connect fails, the send is skipped, the loop never runs and the empty answer yields -1.
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0 &&
              sdk_send_all(fd, sdk_bytes(request.begin(), request.end()));
    std::string answer;
    uint8_t buf[65536];
    // The loop reads until the peer closes or 2000 ms pass without data, so `took` includes the
    // connect, the send and the whole answer.
    for (long n; ok && (n = sdk_poll_recv(fd, 2000, buf, sizeof(buf))) > 0;)
        answer.append(reinterpret_cast<char *>(buf), size_t(n));
    const double took = now_us() - start;
    close(fd);
    // A reply counts only if it contains the closing envelope tag.
    return answer.find("</SOAP-ENV:Envelope>") != std::string::npos ? took : -1;
}

void report(const char *name, double (*one)(void))
{
    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < REQUESTS; i++) {
        const double t = one();
        if (t < 0)
            failed++;
        else
            times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    if (times.empty()) {
        printf("%s: no answers\n", name);
        return;
    }
    // Index is floor(q × count), clamped to the last element. With 100 answers, p50 is times[50]
    // and p99 is times[99]; with 10 answers, p99 is times[9], the maximum.
    const auto pick = [&](double q) {
        return times[std::min(times.size() - 1, size_t(q * double(times.size())))];
    };
    printf("%s: p50 %.0f us, p99 %.0f us over %zu requests (%d unanswered)\n", name, pick(0.50), pick(0.99),
           times.size(), failed);
}

} // namespace

int main(int argc, char **argv)
{
    const char *const usage =
        "usage: onvif_bench (as root)\nONVIF Probe and GetProfiles times, p50 and p99 over 100 "
        "requests, in a private network namespace.\n";
    if (program_usage(argc, argv, usage)) return 0;
    if (bench_args(argc, argv, usage) != 0) return 2;
    std::string why;
    if (!sdk_enter_private_net(&why)) {
        printf("onvif_bench skipped: %s\n", why.c_str());
        return 0;
    }
    // A veth pair gives eth0 a link that is up, the camera address, and a route that sends the
    // WS-Discovery multicast group out through it.
    shell_output("ip link add eth0 type veth peer name peer0 && ip addr add 10.20.0.2/24 dev eth0 && "
                 "ip link set eth0 up && ip link set peer0 up && ip route add 239.255.255.250/32 dev eth0");
    MST_ONVIF_StartTask();
    // Probes are retried for up to 5 s until one is answered, so the endpoint is serving before
    // timing starts; these warm-up probes are not reported.
    for (long end = sdk_now_ms() + 5000; sdk_now_ms() < end && probe_time() < 0;) {
    }
    report("ONVIF Probe to ProbeMatches", probe_time);
    report("ONVIF GetProfiles round trip", profiles_time);
    MST_ONVIF_StopTask();
    return 0;
}
