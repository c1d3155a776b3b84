#include "onvif/onvif_server.h"
#include "core/log.h"

#include "core/log_window.h"
#include "onvif/onvif_namespaces.h"
#include "onvif/onvif_net.h"
#include "onvif/onvif_rate.h"
#include "onvif/onvif_reception.h"
#include "onvif/onvif_xml_counts.h"
#include "system_effect.h"

#include "soapH.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
    DISCOVERY_PORT = 3702,
    SERVICE_PORT = 8089,
    // The service port's listen queue holds the newcomers that wait for a place of the reception
    // (onvif_reception.h): with a short one the kernel drops the handshakes of those beyond it, and they come
    // in only at TCP's next retransmission, a second or more later.
    BIND_BACKLOG = 128,
    SERVICE_TIMEOUT_S = 2,
    // The whole of a request's receipt (from the accept), or of an answer's sending: the 2-second
    // time-outs apply to each write alone, so a client reading a byte at a time would hold the one
    // service thread for as long as it liked.
    SERVICE_TRANSFER_TIMEOUT_S = 3,
    DISCOVERY_RECV_TIMEOUT_S = 1,
    REQUEST_MAX_BYTES = 64 * 1024,
    HEAD_MAX_BYTES = 8 * 1024, // room for an HTTP head beside the largest request
    RESTART_DELAY_S = 2,
    ROUTE_COMMAND_SIZE = 256,
    SOAP_MODE_DISCOVERY = SOAP_IO_UDP | SOAP_XML_IGNORENS,
    DISCOVERY_LOG_PERIOD_MS = 10000,
};

static const char ONVIF_IF[] = "eth0";
static const char DISCOVERY_GROUP[] = "239.255.255.250";
static const char SOURCE_PATH[] = "onvif/onvif_server";
static const char BUILD_TIME[] = __DATE__ " " __TIME__;

std::atomic<int32_t> onvif_task_stop;
std::atomic<int32_t> onvif_ip_ready;
std::atomic<int32_t> onvif_task_restarted;
pthread_t onvif_discovery_tid;
pthread_t onvif_accept_tid;

// Guards the two thread handles: a restart replaces them while MST_ONVIF_StopTask may be reading them.
static pthread_mutex_t threads_lock = PTHREAD_MUTEX_INITIALIZER;
// 1 asks the discovery thread to end for a restart; the stop flag stays the owner's alone, so that a stop
// asked during a restart is never undone by it.
static std::atomic<int32_t> discovery_restart_end;

static bool stop_requested(void)
{
    return onvif_task_stop.load(std::memory_order_acquire) != 0;
}

static bool discovery_should_end(void)
{
    return stop_requested() || discovery_restart_end.load(std::memory_order_acquire) != 0;
}

int MST_ONVIF_AddMulticastRoute(void)
{
    char command[ROUTE_COMMAND_SIZE];
    snprintf(command, sizeof(command), "route add -net %s netmask 255.255.255.255 %s", DISCOVERY_GROUP,
             ONVIF_IF);
    return system_effect_get_ops()->add_route(command);
}

// The common start of both threads: the pause after a restart, the thread's name.
static void thread_begin(const char *name)
{
    if (onvif_task_restarted.load(std::memory_order_acquire)) sleep(RESTART_DELAY_S);
    prctl(PR_SET_NAME, name);
}

// Binds the context to the port, once a second until it is free (or should_end answers true).
static bool bind_until_free(struct soap *soap, int port, bool (*should_end)(void))
{
    while (!soap_valid_socket(soap_bind(soap, nullptr, port, BIND_BACKLOG))) {
        if (should_end()) return false;
        sleep(1);
    }
    return true;
}

struct soap *onvif_discovery_context(void)
{
    struct soap *soap = soap_new2(SOAP_MODE_DISCOVERY, SOAP_MODE_DISCOVERY);
    if (!soap) return nullptr;
    soap_set_namespaces(soap, onvif_discovery_namespaces);
    // Shared with other listeners of the port on the host, and free again at once for a restart.
    soap->bind_flags = SO_REUSEADDR;
    soap->recv_timeout = DISCOVERY_RECV_TIMEOUT_S;
    soap->recv_maxlength = REQUEST_MAX_BYTES;
    return soap;
}

struct soap *onvif_service_context(void)
{
    struct soap *soap = soap_new2(0, 0);
    if (!soap) return nullptr;
    soap->send_timeout = SERVICE_TIMEOUT_S;
    soap->recv_timeout = SERVICE_TIMEOUT_S;
    soap->accept_timeout = SERVICE_TIMEOUT_S;
    soap->transfer_timeout = SERVICE_TRANSFER_TIMEOUT_S;
    soap->recv_maxlength = REQUEST_MAX_BYTES;
    soap->bind_flags = SO_REUSEADDR;
    soap_set_namespaces(soap, onvif_namespaces);
    return soap;
}

void onvif_context_free(struct soap *soap)
{
    soap_closesock(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

// gSOAP reads on past a message's end when its XML leaves something open in gSOAP's eyes (an empty
// Envelope, a '?' followed by '<' inside a processing instruction): over TCP it then waits for more until
// the time-out, holding the one service thread; over UDP it takes in the next datagram, from any sender. So
// the reads of one message stop at its end (the Content-Length body of an HTTP request, one datagram), and
// an HTTP request that wanted more is answered with a Sender fault (a datagram, like any broken one, is
// not answered).
//
// The XML counts read the message as gSOAP's parser will: the body alone, after gSOAP has taken off the
// HTTP head and any chunk framing (a chunk may end inside a name). gSOAP hands each piece it will parse to
// its prepare hook before parsing it: first the raw bytes it read (which hold the head when there is one),
// then, once the head is parsed, the body that followed it, each chunk's bytes without their framing.
struct message_bound {
    size_t (*frecv)(struct soap *, char *, size_t);
    int (*fparse)(struct soap *);
    int (*fparsehdr)(struct soap *, const char *, const char *);
    size_t read;     // bytes handed to gSOAP
    size_t head_end; // where the HTTP head ends, as gSOAP's parse of it left it; 0 before
    bool ended;      // gSOAP asked for bytes past the end
    bool counting;   // what gSOAP prepares is the message's XML (its head, if any, is behind)
    bool refused;    // the counts refused the XML: gSOAP parses none of it
    onvif_xml_counts counts;
};
static thread_local message_bound *t_bound;

static size_t bounded_recv(struct soap *soap, char *buf, size_t len)
{
    message_bound *b = t_bound;
    const bool at_end = (soap->imode & SOAP_IO_UDP)
                            ? b->read > 0
                            : b->head_end && soap->length > 0 && (soap->imode & SOAP_IO) != SOAP_IO_CHUNK &&
                                  b->read >= b->head_end + soap->length;
    if (at_end) {
        b->ended = true;
        return 0;
    }
    if (b->refused) return 0;
    const size_t n = b->frecv(soap, buf, len);
    b->read += n;
    return n;
}

// Counts XML that gSOAP is about to parse; once refused, the message ends for gSOAP there.
static bool count_xml(message_bound *b, const char *data, size_t len)
{
    if (!b->refused && !onvif_xml_counts_feed(&b->counts, data, len)) b->refused = true;
    return !b->refused;
}

static int counted_prepare(struct soap *soap, const char *data, size_t len)
{
    message_bound *b = t_bound;
    if (!b->counting || count_xml(b, data, len)) return SOAP_OK;
    // gSOAP's error alone does not keep it from what its buffer holds (a look past a '<' or a '/' that ends
    // one chunk goes on with the next chunk's bytes): they are taken away, and so is the rest of the chunk.
    soap->buflen = size_t(data - soap->buf);
    soap->chunksize = 0;
    soap->chunkbuflen = 0;
    return soap->error = SOAP_EOF;
}

static int bounded_parse(struct soap *soap)
{
    message_bound *b = t_bound;
    const int ret = b->fparse(soap);
    b->head_end = b->read - (soap->buflen - soap->bufidx);
    // What gSOAP prepares from here on is the body.
    b->counts = {};
    b->counting = true;
    return ret;
}

// gSOAP takes the number after a request line's first blank for a status, as in a response's line, and
// reads one more head after a "100": "POST 100 HTTP/1.1" would have the body read as a head and the
// reads go on past the message. A request line has no status.
static int request_header(struct soap *soap, const char *key, const char *value)
{
    if (strncmp(soap->msgbuf, "HTTP/", 5) != 0) soap->status = 0;
    return t_bound->fparsehdr(soap, key, value);
}

static int send_fault(struct soap *soap)
{
    if (t_bound->refused) {
        if (soap->imode & SOAP_IO_UDP) return soap->error;
        // Refused before gSOAP read the Envelope's version: the fault goes out in the one that the request's
        // content type names (SOAP 1.1's text/xml, else 1.2), and its text where that version keeps it.
        if (soap->version == 0)
            soap_set_version(
                soap, soap->http_content && strncasecmp(soap->http_content, "text/xml", 8) == 0 ? 1 : 2);
        soap_sender_fault(soap,
                          t_bound->counts.malformed
                              ? "The message's XML is not well-formed"
                              : "The message holds more elements, attributes or namespaces than any request",
                          nullptr);
    } else if (soap->error == SOAP_EOF && t_bound->ended && !(soap->imode & SOAP_IO_UDP)) {
        soap_sender_fault(soap, "The message ended before its XML did", nullptr);
    }
    return soap_send_fault(soap);
}

// gSOAP's soap_begin_serve and soap_serve, with the faults above and below.
static int begin_serve(struct soap *soap)
{
    soap_begin(soap);
    message_bound *b = t_bound;
    b->counts = {};
    b->counting = false;
    const int received = soap_begin_recv(soap);
    // A message without an HTTP head: what gSOAP read so far is where its XML starts.
    if (!received && !b->counting) {
        b->counting = true;
        if (!count_xml(b, soap->buf, soap->buflen)) soap->error = SOAP_EOF;
    }
    if (received || soap->error || soap_envelope_begin_in(soap) || soap_recv_header(soap) ||
        soap_body_begin_in(soap)) {
        // gSOAP leaves a request whose root is no Envelope to a REST handler, and closes without an
        // answer when there is none: SOAP's answer to it is a VersionMismatch fault.
        if (soap->error == SOAP_POST) soap->error = SOAP_VERSIONMISMATCH;
        if (soap->error < SOAP_STOP) return send_fault(soap);
        return soap_closesock(soap);
    }
    return SOAP_OK;
}

static int serve(struct soap *soap)
{
    soap->keep_alive = soap->max_keep_alive + 1;
    do {
        if (soap->keep_alive > 0 && soap->max_keep_alive > 0) soap->keep_alive--;
        if (begin_serve(soap)) {
            if (soap->error >= SOAP_STOP) continue;
            return soap->error;
        }
        if ((soap_serve_request(soap) || (soap->fserveloop && soap->fserveloop(soap))) && soap->error &&
            soap->error < SOAP_STOP)
            return send_fault(soap);
    } while (soap->keep_alive);
    return SOAP_OK;
}

int onvif_serve(struct soap *soap)
{
    message_bound bound = {soap->frecv, soap->fparse, soap->fparsehdr, 0, 0, false, false, false, {}};
    t_bound = &bound;
    soap->frecv = bounded_recv;
    soap->fparse = bounded_parse;
    soap->fparsehdr = request_header;
    int (*const fpreparerecv)(struct soap *, const char *, size_t) = soap->fpreparerecv;
    soap->fpreparerecv = counted_prepare;
    const int ret = serve(soap);
    soap->frecv = bound.frecv;
    soap->fparse = bound.fparse;
    soap->fparsehdr = bound.fparsehdr;
    soap->fpreparerecv = fpreparerecv;
    t_bound = nullptr;
    return ret;
}

static int64_t monotonic_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The discovery thread's context while the datagram it serves is one whose lines are not written; any other
// context (the service port's, a test's) always logs. Each thread's own, so that no slot of the context
// that its user may hold is borrowed.
static thread_local const struct soap *t_quiet = nullptr;

bool onvif_request_logged(const struct soap *soap)
{
    return soap != t_quiet;
}

// A line of the discovery thread that outside input repeats: the first of its events in a period is
// written, the others are counted into a line of their own (count_format, "%llu") at the period's end.
struct discovery_line {
    log_window window;
    const char *count_format;
};

// The discovery thread's repeated lines: a served datagram's own (the handlers', its fault, "RECEIVE
// count"), and the refusals of datagrams beyond their source's share or beyond all sources' budget.
struct discovery_log {
    discovery_line served, over_share, over_total;
};

static discovery_log discovery_log_make(void)
{
    const log_window w = log_window_make(DISCOVERY_LOG_PERIOD_MS);
    return {{w, "discovery: %llu more datagrams served, not logged one by one\n"},
            {w, "discovery: %llu more datagrams from addresses beyond their share went unanswered\n"},
            {w, "discovery: %llu more datagrams beyond the budget of all sources went unanswered\n"}};
}

// Counts one event of the line at now_ms: true when its own lines are written now. Events of an ended
// period that no tick wrote yet get their count line first.
static bool discovery_line_now(discovery_line *line, int64_t now_ms)
{
    const uint64_t n = log_window_count(&line->window, now_ms, 1);
    if (n > 1) LOG_PLAIN(line->count_format, (unsigned long long)(n - 1));
    return n > 0;
}

static void discovery_line_tick(discovery_line *line, int64_t now_ms)
{
    const uint64_t n = log_window_due(&line->window, now_ms);
    if (n) LOG_PLAIN(line->count_format, (unsigned long long)n);
}

// Waits up to the receive time-out for a datagram on the discovery socket: 1 when one is there that its
// source's answer budget and the total allow (onvif_serve reads it next; *logged tells whether its lines
// are written), 0 when none came or when it was read and dropped unanswered.
static int discovery_next_datagram(struct soap *soap, struct onvif_rate *rate, discovery_log *log,
                                   bool *logged)
{
    struct pollfd p = {soap->master, POLLIN, 0};
    const int ready = poll(&p, 1, DISCOVERY_RECV_TIMEOUT_S * 1000);
    const int64_t now = monotonic_ms();
    for (discovery_line *line : {&log->served, &log->over_share, &log->over_total})
        discovery_line_tick(line, now);
    if (ready != 1) return 0;
    struct sockaddr_in from = {};
    socklen_t from_len = sizeof(from);
    char byte;
    if (recvfrom(soap->master, &byte, 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                 &from_len) < 0)
        return 0;
    const int taken = onvif_rate_take(rate, from.sin_addr.s_addr, now);
    if (taken == ONVIF_RATE_ANSWER) {
        *logged = discovery_line_now(&log->served, now);
        return 1;
    }
    recv(soap->master, &byte, 1, MSG_DONTWAIT); // a short read drops the whole datagram
    if (taken == ONVIF_RATE_SOURCE_SPENT && discovery_line_now(&log->over_share, now)) {
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
        LOG_PLAIN(
            "discovery: %s sends beyond its share of %d answers a second, its datagrams go unanswered\n", ip,
            int(ONVIF_RATE_PER_S));
    }
    if (taken == ONVIF_RATE_TOTAL_SPENT && discovery_line_now(&log->over_total, now))
        LOG_PLAIN("discovery: more than %d datagrams a second from all sources, those beyond go unanswered\n",
                  int(ONVIF_RATE_TOTAL_PER_S));
    return 0;
}

static void *thread_discovery(void *)
{
    thread_begin("ONVIF_Discovery");
    unsigned count = 0;
    // The thread's own context, never shared: a restart's new thread makes its own, and a stop lets the
    // thread close it (no other thread closes a socket that this one may be reading).
    struct soap *ServerSoap = onvif_discovery_context();
    if (!ServerSoap) return nullptr;
    LOG_PLAIN("[%s][%d][%s][%s] start ServerSoap.version = %d \n", SOURCE_PATH, __LINE__, BUILD_TIME,
              __func__, ServerSoap->version);
    if (bind_until_free(ServerSoap, DISCOVERY_PORT, discovery_should_end)) {
        LOG_PLAIN("[%s][%d][%s][%s] start ServerSoap.version = %d \n", SOURCE_PATH, __LINE__, BUILD_TIME,
                  __func__, ServerSoap->version);
        struct ip_mreq group = {};
        group.imr_multiaddr.s_addr = inet_addr(DISCOVERY_GROUP);
        group.imr_interface.s_addr = htonl(INADDR_ANY);
        // Without eth0 (and so without a route for the group) the join fails once a second until eth0
        // comes: the failure is logged when it starts or its cause changes, and the join once it works.
        unsigned failed = 0;
        int logged_errno = 0;
        while (!discovery_should_end() &&
               setsockopt(ServerSoap->master, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) < 0) {
            const int err = errno;
            sleep(1);
            failed++;
            if (err != logged_errno)
                LOG_PLAIN("setsockopt error! error code = %d,err string = %s\n", err, strerror(err));
            logged_errno = err;
        }
        if (failed && !discovery_should_end())
            LOG_PLAIN("joined the discovery group %s after %u failed tries\n", DISCOVERY_GROUP, failed);
    }
    // This thread's alone; a restart's new thread takes them over after the join.
    static struct onvif_rate rate;
    static discovery_log lines = discovery_log_make();
    bool logged = true;
    while (!discovery_should_end()) {
        if (!discovery_next_datagram(ServerSoap, &rate, &lines, &logged)) continue;
        t_quiet = logged ? nullptr : ServerSoap;
        const int ret = onvif_serve(ServerSoap);
        // A receive time-out only gives the loop a look at the stop flag.
        const bool idle = ret != SOAP_OK && ServerSoap->errnum == 0 && ServerSoap->error == SOAP_EOF;
        if (ret != SOAP_OK && !idle && logged) soap_print_fault(ServerSoap, stderr);
        soap_destroy(ServerSoap);
        soap_end(ServerSoap);
        if (idle) continue;
        const uint32_t peer = ntohl(ServerSoap->peer.in.sin_addr.s_addr);
        if (logged)
            LOG_PLAIN("RECEIVE count %d, connection from IP = %lu.%lu.%lu.%lu socket = %d \r\n", count,
                      (unsigned long)(peer >> 24), (unsigned long)(peer >> 16 & 0xff),
                      (unsigned long)(peer >> 8 & 0xff), (unsigned long)(peer & 0xff), ServerSoap->socket);
        count++;
    }
    onvif_context_free(ServerSoap);
    return nullptr;
}

static void *thread_onvif_handle(void *);

static void start_threads(void)
{
    pthread_create(&onvif_discovery_tid, nullptr, thread_discovery, nullptr);
    pthread_create(&onvif_accept_tid, nullptr, thread_onvif_handle, nullptr);
}

// Run by the service thread when eth0 lost its address: the old discovery thread ends and is joined
// before the new pair starts, so no two threads ever share a context or a port binding. Once a stop was
// asked nothing is replaced: MST_ONVIF_StopTask joins this thread and the old discovery thread.
static void restart_threads(struct soap *soap)
{
    onvif_task_restarted.store(1, std::memory_order_release);
    onvif_ip_ready.store(0, std::memory_order_relaxed);
    onvif_context_free(soap);
    pthread_mutex_lock(&threads_lock);
    if (!stop_requested()) {
        discovery_restart_end.store(1, std::memory_order_release);
        pthread_join(onvif_discovery_tid, nullptr);
        discovery_restart_end.store(0, std::memory_order_release);
        // Nobody joins this thread once its handle names the new service thread.
        pthread_detach(pthread_self());
        start_threads();
    }
    pthread_mutex_unlock(&threads_lock);
}

// The request being served: gSOAP reads its bytes from here, never from the socket, so that no client can
// hold the one service thread by sending slowly.
struct buffered_request {
    const std::string *bytes;
    size_t at;
};
static thread_local buffered_request *t_request;

static size_t request_recv(struct soap *, char *buf, size_t len)
{
    buffered_request *q = t_request;
    const size_t left = q->bytes->size() - q->at;
    const size_t n = len < left ? len : left;
    memcpy(buf, q->bytes->data() + q->at, n);
    q->at += n;
    return n;
}

// Serves a whole request read by the reception on the service context, as soap_accept and soap_serve would
// with its connection; the connection is closed after the answer.
static void serve_request(struct soap *soap, struct onvif_request *request)
{
    soap->socket = request->fd;
    soap->peer.in = request->peer;
    soap->peerlen = sizeof(request->peer);
    soap->ip = ntohl(request->peer.sin_addr.s_addr);
    soap->port = ntohs(request->peer.sin_port);
    soap->keep_alive = 0;
    soap->error = SOAP_OK;
    soap->errnum = 0;
    buffered_request q = {&request->bytes, 0};
    t_request = &q;
    size_t (*const frecv)(struct soap *, char *, size_t) = soap->frecv;
    soap->frecv = request_recv;
    onvif_serve(soap);
    soap->frecv = frecv;
    t_request = nullptr;
    soap_destroy(soap);
    soap_end(soap);
    if (soap_valid_socket(soap->socket)) {
        soap->keep_alive = 0;
        soap_closesock(soap);
    }
}

static void *thread_onvif_handle(void *)
{
    LOG_PLAIN("[%s][%d][%s][%s] start \n", SOURCE_PATH, __LINE__, BUILD_TIME, __func__);
    thread_begin("ONVIF_Accept");
    struct soap *AcceptSoap = onvif_service_context(); // the thread's own, as ServerSoap
    if (!AcceptSoap) return nullptr;
    bind_until_free(AcceptSoap, SERVICE_PORT, stop_requested);
    // Connections are taken as they come, side by side, and read until their request is whole.
    if (soap_valid_socket(AcceptSoap->master))
        fcntl(AcceptSoap->master, F_SETFL, fcntl(AcceptSoap->master, F_GETFL) | O_NONBLOCK);
    static struct onvif_reception reception; // this thread's alone; a restart's new thread takes it over
    struct onvif_request request;
    while (!stop_requested()) {
        uint32_t address = 0;
        netGetIp(ONVIF_IF, &address);
        if (address != 0) {
            onvif_ip_ready.store(1, std::memory_order_relaxed);
        } else if (onvif_ip_ready.load(std::memory_order_relaxed) &&
                   !onvif_task_restarted.load(std::memory_order_acquire)) {
            onvif_reception_clear(&reception);
            restart_threads(AcceptSoap);
            return nullptr;
        }
        if (onvif_reception_next(&reception, AcceptSoap->master, SERVICE_TIMEOUT_S * 1000,
                                 REQUEST_MAX_BYTES + HEAD_MAX_BYTES, SERVICE_TRANSFER_TIMEOUT_S * 1000,
                                 &request))
            serve_request(AcceptSoap, &request);
    }
    onvif_reception_clear(&reception);
    onvif_context_free(AcceptSoap);
    return nullptr;
}

void MST_ONVIF_StartTask(void)
{
    pthread_mutex_lock(&threads_lock);
    onvif_task_stop.store(0, std::memory_order_release);
    start_threads();
    pthread_mutex_unlock(&threads_lock);
}

void MST_ONVIF_StopTask(void)
{
    pthread_mutex_lock(&threads_lock);
    onvif_task_stop.store(1, std::memory_order_release);
    const pthread_t discovery = onvif_discovery_tid, service = onvif_accept_tid;
    pthread_mutex_unlock(&threads_lock);
    // Each thread closes its own context when it sees the flag.
    LOG_PLAIN("onvif stop %s LINE=%d\n", __func__, 234);
    LOG_PLAIN("onvif stop %s LINE=%d\n", __func__, 238);
    pthread_join(discovery, nullptr);
    LOG_PLAIN("onvif stop %s LINE=%d\n", __func__, 241);
    pthread_join(service, nullptr);
    LOG_PLAIN("onvif stop %s LINE=%d\n", __func__, 244);
}
