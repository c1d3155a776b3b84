// The camera's ONVIF endpoint: the WS-Discovery thread "ONVIF_Discovery" (SOAP over UDP port 3702 in the
// multicast group 239.255.255.250) and the service thread "ONVIF_Accept" (SOAP over HTTP on TCP port
// 8089, one request per connection, 2-second time-outs). The discovery thread answers each source address
// within a budget of its own and all of them within a shared one (onvif_rate.h), and logs the lines that
// its datagrams repeat (a served one's, a refusal) once a period with the count of the others. The service
// thread reads its connections side by side until each request is whole (onvif_reception.h, 3 seconds from
// the accept) and serves whole requests one at a time. Both hand each message to the generated dispatcher
// soap_serve_request, which calls the handlers.
//
// Each thread owns its gSOAP context and ends by the stop flag: the discovery thread looks at it at least
// every second (its receive time-out), the service thread at least every 2 seconds (its accept time-out).
// When eth0 loses the IPv4 address that it had, the service thread replaces both threads once in the life
// of the process: it stops and joins the discovery thread, ends its own context and starts a new pair,
// which waits 2 seconds and binds the ports again. A stop asked meanwhile ends whichever pair is running.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

struct soap;

extern std::atomic<int32_t> onvif_task_stop;      // 1 asks both threads to end; set by MST_ONVIF_StopTask
extern std::atomic<int32_t> onvif_ip_ready;       // 1 once the service thread has seen eth0's address
extern std::atomic<int32_t> onvif_task_restarted; // 1 after the one restart; never cleared
extern pthread_t onvif_discovery_tid;
extern pthread_t onvif_accept_tid;

// Routes the discovery group to eth0 through the platform's route effect; its result.
int MST_ONVIF_AddMulticastRoute(void);
// Starts the two threads.
void MST_ONVIF_StartTask(void);
// Asks both threads to end and joins them.
void MST_ONVIF_StopTask(void);

// The threads' gSOAP contexts, not yet bound: discovery (SOAP over UDP, namespaces ignored, 1 s receive
// time-out, the small discovery namespace table) and service (SOAP over HTTP, 2-second time-outs for each
// read and write and 3 seconds for a whole answer, the full namespace table), both with a 64 KiB limit on a
// request; NULL without memory.
struct soap *onvif_discovery_context(void);
struct soap *onvif_service_context(void);
// Reads one message on either context and runs the dispatcher on it, as soap_serve does, but never reads
// past the message's end (an HTTP request's Content-Length body, one datagram): a request whose XML wants
// more is answered with a Sender fault at once, a datagram not at all. The dispatcher's result, or the
// fault's.
int onvif_serve(struct soap *soap);
// Closes the context's socket and frees the context with all that it allocated.
void onvif_context_free(struct soap *soap);
// Whether the request being served on the context writes its own log lines (the handlers', its fault): every
// request of the service port; on the discovery port, whose datagrams anyone can repeat at will, the first
// datagram served in a period of 10 s, the others counted in a line at its end.
bool onvif_request_logged(const struct soap *soap);
